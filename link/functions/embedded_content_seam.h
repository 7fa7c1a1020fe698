// What node re-encoding hands to the function compilers, the value re-encoder and the resource payloads.
// Payloads are attached here, and functions compiled through the link's function cache (outside a link, or
// for a host without its code generator, a function consumes its u32 offset and writes nothing). Pixel
// functions of GPU engines are left to the GPU generators.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/import/builder_records.h"

namespace talvex {

struct BufferView;
struct DataBlock;
struct HostGeneratorFactory;
struct RelinkContext;

struct BitmapPayloadRequest {
  BinaryCursor source{};
  std::uint32_t sourceFormat = 0;
  std::uint32_t targetFormat = 0;
  std::uint64_t pixelCount = 0;
  std::uint64_t outputSize = 0;
};

// Two JPEG streams; the bytes are cut at the data chunk's end, the lengths are as read.
struct BlobPayloadRequest {
  BinaryCursor first{};
  std::uint64_t length1 = 0;
  BinaryCursor second{};
  std::uint64_t length2 = 0;
};

struct RecordArrayPayloadRequest {
  BinaryCursor source{};
  std::uint32_t count = 0;
  std::uint32_t form = 0;
  bool wide = false;
};

// Data-chunk offsets of value records -> their blocks, per value node.
using ValueRecordMemo = BuilderMap<std::uint32_t, DataBlock*>;

// One entry per reference slot of the node (none: no index yet) and the next index to give.
struct DenseIndexList {
  BuilderVector<std::uint32_t> indices;
  std::uint32_t next = 0;
};

class EmbeddedContentSeam {
 public:
  EmbeddedContentSeam() = default;
  EmbeddedContentSeam(const EmbeddedContentSeam&) = delete;
  EmbeddedContentSeam& operator=(const EmbeddedContentSeam&) = delete;
  virtual ~EmbeddedContentSeam();

  // Reads the u32 data offset of a program from the cursor and writes the function reference into the view.
  // Returns the code the flag bytes record: 2 when a reference was written, 0 when nothing was.
  virtual std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                                BinaryCursor& cursor, std::uint32_t selector);
  // Writes the reference of a function returning value; consumes the node's pending prefix. Code as above.
  virtual std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                                std::uint32_t selector);
  // The pixel function of a function node on an engine with a GPU generator: reads the program's u32 offset
  // and writes a block reference to the compiled shader. Code as above.
  virtual std::uint8_t compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor);
  // Reads the u32 offset of a value record and returns its block, or none. May raise denseMode.
  virtual DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                                   ValueRecordMemo& memo);
  // Turns the dense-index fixups of the block and of the blocks it refers to into indices.
  virtual void resolveIndexFixups(DataBlock& block, DenseIndexList& list);
  // Each gives the block its payload (and so its size); false leaves the block empty.
  virtual bool attachBitmapPayload(DataBlock& block, const BitmapPayloadRequest& request);
  virtual bool attachBlobPayload(DataBlock& block, const BlobPayloadRequest& request);
  virtual bool attachRecordArrayPayload(DataBlock& block, const RecordArrayPayloadRequest& request);

  // The host code generators; none means the build's own.
  const HostGeneratorFactory* hostGenerators = nullptr;
  // Functions compiled so far (host code and function bytecode).
  std::uint64_t compileCount = 0;
};

// The largest resource the linked image can hold; a larger bitmap is refused (the re-encoder fails the link).
inline constexpr std::uint64_t kMaxResourceBytes = 0xFFFFFFFFull;

}  // namespace talvex
