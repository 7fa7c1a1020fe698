// Re-encodes one node from its assembly's data chunk into a node body of the link: operands translated,
// references turned into fixups, resources and sub-records made into blocks, dependencies recorded, metrics
// counted.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/import/builder_records.h"
#include "link/import/content_seams.h"
#include "link/import/node_encoding.h"
#include "talvex_linker.h"

namespace talvex {

struct BlockPool;
struct BufferView;
struct ByteWriter;
struct DataBlock;
struct LinkBuilder;

// The link-wide members the re-encoder reads and fills; the link builder owns them.
struct RelinkTables {
  BlockPool* pool = nullptr;
  ByteWriter* dataWriter = nullptr;           // blocks written here start at its end
  BuilderVector<DataBlock*>* resources = nullptr;  // resource index = position
  InputMap* inputs = nullptr;                 // default words and readers of every imported input
  SharedRecordMap* sharedRecords = nullptr;
  BuilderVector<NodeRecord>* nodes = nullptr;
  ContentSeams seams;  // every one set
  std::uint32_t engine = 0;
};

struct RelinkContext {
  NodeRecord* node = nullptr;  // its header is the input header word after the size clamp
  DenseIndexMap* denseMap = nullptr;
  BufferView* view = nullptr;  // on the node's body block, at position 4 on entry
  BinaryCursor data{};         // the assembly's data chunk
  // The node's pending prefix, attached to the next function compiled for it.
  std::uint32_t prefixLiteral = 0;
  BinaryCursor prefixProgram{};
  std::uint8_t prefixFlag = 0;
  OutputNodeHeader header{};
  BinaryCursor references{};  // the node's reference words, cut at the span end
  std::uint32_t referenceCount = 0;
  std::uint32_t formatVersion = 0;
  BuilderVector<std::uint32_t>* dependencies = nullptr;  // added to by function compilation
  RelinkTables* link = nullptr;
  std::uint32_t base = 0;   // global index of the assembly's first node
  std::uint32_t local = 0;  // this node's index in its assembly
  const UidRenameMap* uidRenames = nullptr;
  LinkBuilder* builder = nullptr;  // none when nodes are re-encoded outside a link
  FunctionResult* tail = nullptr;  // where the node's tail function result goes; none: dropped
  // Per local variable number, the global index of the node that last wrote it, or none; one per import.
  BuilderVector<std::uint32_t>* setters = nullptr;
};

bool hasPendingPrefix(const RelinkContext& context);
inline void clearPendingPrefix(RelinkContext& context) {
  context.prefixLiteral = 0;
  context.prefixProgram = {};
  context.prefixFlag = 0;
}

// The cursor stands after the header word; consumes the body and writes the output body behind the reserved
// header. The header bytes are left in context.header for the caller to write at position 0.
void reencodeNode(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics);
// reencodeNode's two halves, for a caller that counts the nodes' metrics over many nodes at once: the body
// alone (with the metrics its operands and resources add), and the metrics of a node by its header and the
// header of the node its first reference reads (its own when it reads none other).
void encodeNodeBody(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics);
// The header of the node an opcode 20 or 21 record (at index `self` of `nodes`) reads: its first dependency,
// the first reference it wrote; its own when it reads itself or no node there is. Other opcodes' own.
inline std::uint32_t firstReadHeader(const BuilderVector<NodeRecord>* nodes, std::size_t self,
                                     const NodeRecord& record) noexcept {
  if ((record.header & 0xFE) != 20 || record.dependencies.empty() || nodes == nullptr) return record.header;
  const std::uint32_t read = record.dependencies[0];
  return read < nodes->size() && read != self ? (*nodes)[read].header : record.header;
}
inline void countNodeMetrics(LinkMetrics& metrics, std::uint32_t header, std::uint32_t readHeader) noexcept {
  ++metrics.nodeCount;
  const std::uint32_t sizeX = node_header::kSizeX.of(header);
  const std::uint32_t sizeY = node_header::kSizeY.of(header);
  if (node_header::kTailFunction.of(header) && (sizeX > 8 || sizeY > 8)) ++metrics.largeNodeCount;
  const std::uint32_t opcode = node_header::kOpcode.of(header);
  if ((opcode & 0xFE) == 12 && (sizeX | sizeY) != 0) ++metrics.sizedNodeCount;
  if ((opcode & 0xFE) == 20 && (readHeader & 0xFE) != 10) ++metrics.foreignOperandNodeCount;
}

// The data chunk from an offset to its end; an offset beyond the chunk gives the empty span.
BinaryCursor dataSpanAt(const BinaryCursor& data, std::uint32_t offset);

// Global index a local node index names: an earlier node of the assembly, or else its first node.
std::uint32_t globalNodeIndex(const RelinkContext& context, std::uint32_t local);
// The record of that global index (the current assembly's nodes exist once import has sized the list).
NodeRecord* nodeRecordAt(RelinkContext& context, std::uint32_t local);
// The record reference word i names.
NodeRecord* resolveNodeReference(RelinkContext& context, std::uint32_t i);
// Points the context at the node's reference words; every slot starts without an index.
void resetNodeReferences(RelinkContext& context, BinaryCursor references, std::uint32_t count);
// Reference word s, 0 when it lies outside the node.
std::uint32_t referenceWord(const RelinkContext& context, std::uint32_t slot);

// Reads a local node index, writes a node-index fixup with a u32 0 and records the dependency.
std::uint32_t translateNodeReference(RelinkContext& context, BinaryCursor& cursor);
// Writes a node reference to a global index (the slot lists of value and function nodes).
void writeNodeReference(RelinkContext& context, std::uint32_t local);
// Reads an input uid, writes its renumbered uid as an input fixup with a u32 0, records the node as a reader.
// With `entry`, the input's entry goes there (none for an input no assembly declares).
std::uint32_t translateInputUid(RelinkContext& context, BinaryCursor& cursor, const InputEntry** entry = nullptr);
// Mode 1: a u32 literal; mode 2: the span at a u32 data offset. Nothing is written.
void readNodePrefix(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor);

DataBlock* createBitmapResource(RelinkContext& context, BinaryCursor span, std::uint32_t sourceFormat,
                                LinkMetrics& metrics);
// Reads the sub-record list at the cursor's u32 data offset and writes it into a new block.
DataBlock* translateSubRecord(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics);

}  // namespace talvex
