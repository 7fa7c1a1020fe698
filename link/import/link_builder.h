// The workspace of one link: every imported node, output and input, every data block and all generated code.
// Assemblies are imported one after the other; outputs, connections and serialisation then work on the same
// builder, which is torn down once the image and the cache description are written.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/target_settings.h"
#include "codegen/ir.h"
#include "codegen/slot_counts.h"
#include "link/functions/function_cache.h"
#include "link/functions/function_compiler_seam.h"
#include "link/import/builder_records.h"
#include "link/import/content_seams.h"
#include "link/import/node_reencoder.h"
#include "link/import/payload_factory.h"
#include "link/import/value_record_seam.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "talvex_linker.h"

namespace talvex {

struct Assembly;
struct InputConstant;

// The link state's constant inputs by uid.
using InputConstantMap = BuilderMap<std::uint32_t, InputConstant>;

// One per imported assembly that carries a cache identity.
struct CacheRecord {
  std::uint32_t cacheIdLow = 0;
  std::uint32_t cacheIdHigh = 0;
  std::uint32_t nodeCount = 0;
  std::uint32_t inputCount = 0;  // inputs of unknown type included
  std::uint32_t firstNode = 0;   // global index of the assembly's first node; its nodes follow in order
};

inline constexpr std::uint32_t kFirstAssemblyOrdinal = 0x80000000u;

// Members are declared in construction order, so they are released in the reverse one: scratch vectors,
// shared records, function cache, code view, module, cache records, body room, pool (payloads with it), resource list, both
// writers and buffers, node records, inputs, outputs, their arena.
struct LinkBuilder {
  // Takes the first block of the pool as the code block (alignment 16) with the code view on it. A seam
  // left none is the builder's own. Throws std::bad_alloc with nothing left behind.
  LinkBuilder(TargetSettings& settings, const InputConstantMap* inputConstants, ContentSeams seams = {});
  LinkBuilder(const LinkBuilder&) = delete;
  LinkBuilder& operator=(const LinkBuilder&) = delete;
  ~LinkBuilder() = default;

  std::uint32_t assemblyOrdinal = kFirstAssemblyOrdinal;  // raised by every import; part of function keys
  TargetSettings* settings = nullptr;                      // engine, options, message queue
  const InputConstantMap* inputConstants = nullptr;        // read only; may be none
  BumpArena tableArena;  // the nodes of outputs and inputs
  OutputMap outputs{OutputMap::allocator_type(&tableArena)};  // of every imported assembly, and created ones
  InputMap inputs{InputMap::allocator_type(&tableArena)};     // every input of known type of every assembly
  BuilderVector<NodeRecord> nodes;  // global node index = position
  TailFunctionMap tailFunctions;    // of the nodes that have one
  PlainNamers plainNamers;          // who names each node in the plain bodies, kept as they are made
  ByteBuffer dataBuffer;            // node bodies, values, sub-records, shaders, function bytecode
  ByteWriter dataWriter{dataBuffer};
  ByteBuffer codeBuffer;  // the host code of every function
  ByteWriter codeWriter{codeBuffer};
  BuilderVector<DataBlock*> resources;  // resource index = position
  BlockPool pool;                       // every block of the link
  // The block every imported body is written on: a plain one needs no block of its own, any other gets one
  // with its fixup list allocated once, at its size.
  DataBlock bodyRoom{&pool.fixupArena};
  std::uint8_t prune = 0;               // a selection or connection removed outputs
  // Slot-file high-water marks, in 32 bits so that passing a 16-bit slot field is seen, never wrapped; file1Base
  // is file 1's count when the current import began. limitExceeded: something asked for more than a field of
  // the image can hold, and the link fails. Code generators raise the counts through their context.
  SlotCounts slotCounts;
  BuilderVector<CacheRecord> cacheRecords;
  IrModule module;  // shared by every code generator of the link
  DataBlock* codeBlock = nullptr;
  BufferView codeView;  // host code is appended here, each function at a multiple of 16
  FunctionCache functionCache;
  SharedRecordMap sharedRecords;  // records of opcodes 34 and 35 by id
  DenseIndexMap denseIndexMap;    // reference slots of the node being re-encoded
  BuilderVector<std::uint32_t> dependencies;  // added by function compilation for the current node
  FunctionCompilerSeam ownFunctions;
  PayloadFactory ownPayloads;
  ValueRecordSeam ownValues;
  ContentSeams seams;  // every one set
  RelinkTables tables;  // the members above as the re-encoder sees them
};

// Copies one assembly in: its outputs and inputs join the tables, every node gets a record and a re-encoded
// body, oversized nodes are scaled down to option 2's limit, and functions that touch variables are dropped
// from the cache. Counts into metrics. Hostile bytes never fail it; it throws only std::bad_alloc.
void importAssembly(LinkBuilder& builder, const Assembly& assembly, LinkMetrics& metrics);

// The node's tail function result, or none.
inline FunctionResult tailFunctionOf(const LinkBuilder& builder, std::uint32_t node) {
  const auto found = builder.tailFunctions.find(node);
  return found == builder.tailFunctions.end() ? FunctionResult{} : found->second;
}

// The code block's size brought up to what the code view has written.
void syncCodeBlockSize(LinkBuilder& builder) noexcept;

inline constexpr std::uint32_t kNoSizeLimit = 0xFFFFFFFFu;
// floor(log2) of option 2's low 32 bits, or none for 0.
std::uint32_t sizeLimitExponent(std::uint64_t option2) noexcept;

struct ClampedHeader {
  std::uint32_t header = 0;
  bool refused = false;  // a bitmap compositing node that cannot be scaled down: header kept
};
// Size nibbles above the limit exponent become the limit, unless the node is a bitmap compositing node
// (opcodes 32, 33) with a source format, which keeps its size and is refused.
inline ClampedHeader clampNodeHeader(std::uint32_t header, std::uint32_t limit) noexcept {
  if (limit == kNoSizeLimit) return {header, false};
  const std::uint32_t a = (header >> 8) & 15;
  const std::uint32_t b = (header >> 12) & 15;
  if (a <= limit && b <= limit) return {header, false};
  const bool bitmapWithSource = (header & 0xFE) == 32 && ((header >> 24) & 63) != 0;
  if (bitmapWithSource) return {header, true};
  const std::uint32_t size = (std::min(b, limit) << 4) | std::min(a, limit);
  return {(header & ~0xFF00u) | (size << 8), false};
}

}  // namespace talvex
