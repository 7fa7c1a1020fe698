// Import of one assembly into the link builder: tables first, then every node re-encoded into a body block.
#include <algorithm>
#include <type_traits>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "link/state/link_state.h"
#include "output/data_block.h"
#include "output/plain_body.h"

namespace talvex {

static_assert(std::is_same_v<InputConstantMap, decltype(LinkerState::inputConstants)>,
              "the builder reads the link state's constant inputs in place");

namespace {

std::int32_t addCacheRecord(LinkBuilder& builder, const Assembly& assembly, std::uint32_t base) {
  if (assembly.cacheIdHigh == 0) return -1;
  const auto index = static_cast<std::int32_t>(builder.cacheRecords.size());
  builder.cacheRecords.push_back({assembly.cacheIdLow, assembly.cacheIdHigh,
                                  static_cast<std::uint32_t>(assembly.nodeOffsets.size()),
                                  static_cast<std::uint32_t>(assembly.inputs.size()), base});
  return index;
}

void importOutputs(LinkBuilder& builder, const Assembly& assembly, std::uint32_t base) {
  // An assembly without nodes has nothing for its outputs to name.
  if (assembly.nodeOffsets.empty()) return;
  const std::size_t count = std::min(assembly.outputUids.size(), assembly.outputDescs.size());
  for (std::size_t k = 0; k < count; ++k) {
    const OutputDesc& desc = assembly.outputDescs[k];
    if (desc.nodeIndex == kNoIndex) continue;
    const std::uint32_t uid = assembly.outputUids[k];
    // Uids mostly come in ascending order: the end is the place to try first.
    OutputEntry& entry = builder.outputs.try_emplace(builder.outputs.end(), uid)->second;
    entry.type = desc.type;
    entry.format = desc.formatWord;
    entry.nodeIndex = base + desc.nodeIndex;
    entry.uid = uid;
    entry.flags = desc.flag ? 3 : 1;
  }
}

std::uint32_t defaultWordCount(std::uint32_t type, std::uint32_t formatVersion) {
  if (!isNumericIoType(type) && (formatVersion < 8 || type != kImageIoType)) return 0;
  return type == kImageIoType ? 4 : ioTypeComponentCount(type);
}

void importInputs(LinkBuilder& builder, const Assembly& assembly, std::int32_t cacheRecord) {
  BinaryCursor defaults{assembly.inputDefaults.ptr, assembly.inputDefaults.size};
  for (std::size_t i = 0; i < assembly.inputs.size(); ++i) {
    const AssemblyInput& input = assembly.inputs[i];
    if (input.type == kUnknownIoType) continue;
    InputEntry& entry = builder.inputs.try_emplace(builder.inputs.end(), input.uid)->second;
    entry.type = input.type;
    entry.uid = input.uid;
    entry.inputIndex = static_cast<std::uint32_t>(i);
    entry.cacheRecord = cacheRecord;
    entry.keyedSlot = 0xFFFFFFFFu;
    entry.flags = 0;
    std::fill(std::begin(entry.values), std::end(entry.values), 0u);
    const std::uint32_t words = std::min<std::uint32_t>(defaultWordCount(input.type, assembly.formatVersion), 4);
    for (std::uint32_t w = 0; w < words; ++w) entry.values[w] = readCursorU32(defaults);
    if (input.type == kImageIoType || builder.inputConstants == nullptr) continue;
    const auto constant = builder.inputConstants->find(input.uid);
    if (constant == builder.inputConstants->end()) continue;
    entry.flags = (entry.flags & ~2u) | 1u;
    if (constant->second.useDefault) continue;
    BinaryCursor value{constant->second.value, sizeof constant->second.value};
    for (std::uint32_t w = 0; w < words; ++w) entry.values[w] = readCursorU32(value);
  }
}

struct NodeImport {
  LinkBuilder& builder;
  const Assembly& assembly;
  LinkMetrics& metrics;
  std::uint32_t base;
  std::uint32_t sizeLimit;
  BuilderVector<std::uint32_t> setters;
  RelinkContext context;  // the assembly's part set once; the node's part by importNode
  BufferView view;        // on the builder's body room, attached for the whole import
};

void startContext(NodeImport& in) {
  RelinkContext& context = in.context;
  LinkBuilder& builder = in.builder;
  context.denseMap = &builder.denseIndexMap;
  context.data = {in.assembly.dataChunk.ptr, in.assembly.dataChunk.size};
  context.formatVersion = in.assembly.formatVersion;
  context.dependencies = &builder.dependencies;
  context.link = &builder.tables;
  context.base = in.base;
  context.uidRenames = &in.assembly.uidRenames;
  context.builder = &builder;
  context.setters = &in.setters;
}

constexpr std::uint64_t kBodyRoomAtOnce = 64;
// What most nodes take of the data writer (prefix, header and a reference or two), reserved for the whole
// assembly at once: the writer then rarely doubles, copying itself, while the assembly is read in.
constexpr std::uint64_t kWriterBytesPerNode = 32;

void importNode(NodeImport& in, std::uint32_t j) {
  LinkBuilder& builder = in.builder;
  const ByteSpan span = nodeSpan(in.assembly, j);
  // A span too short for the header word has an empty body as well.
  BinaryCursor cursor{span.ptr, span.size};
  if (cursor.remaining < 4) cursor = {};
  const std::uint32_t word = readCursorU32(cursor);

  // Made here rather than all at once before: each record is written while it is in the cache.
  NodeRecord& record = builder.nodes.emplace_back();
  const ClampedHeader clamped = clampNodeHeader(word, in.sizeLimit);
  if (clamped.refused) pushMessage(builder.settings->messages, MessageCode::CompositingSizeExceeded);
  record.header = clamped.header;
  record.flags = 0;
  record.newIndex = in.base + j;

  // The body is written on the builder's room block, behind room for a plain body's prefix.
  ByteWriter& writer = builder.dataWriter;
  DataBlock& body = builder.bodyRoom;
  BufferView& view = in.view;
  body.size = 0;
  // Room for the header and most bodies at once; what a body leaves unused is given back below.
  restartBufferView(view, writer, sizeof(PlainBodyPrefix), kBodyRoomAtOnce);
  appendU32(view, 0);
  builder.dependencies.clear();

  RelinkContext& context = in.context;
  context.node = &record;
  context.view = &view;
  context.header =
      OutputNodeHeader::of(static_cast<std::uint8_t>(record.header & 0xFF), swappedSizeByte(record.header));
  context.local = j;
  clearPendingPrefix(context);
  context.references = {};
  context.referenceCount = 0;
  FunctionResult tail;
  context.tail = &tail;
  encodeNodeBody(context, cursor, in.metrics);
  if (tail.block != nullptr || tail.index != kNoneIndex) builder.tailFunctions[in.base + j] = tail;

  body.size = std::max({body.size, view.pos, view.furthest});
  storeLittleU32(view.data, context.header.word);

  if (!builder.dependencies.empty()) {
    BuilderVector<std::uint32_t>& added = builder.dependencies;
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    for (std::uint32_t d : added) record.dependencies.push_back(d);
    record.flags &= ~nodeflag::kFunctionOperand;
  }
  // The body reserved room for its largest encoding; what it left unused goes to the next region.
  const bool last = writer.lastRegion == &body;
  if (last) writer.size = body.data + body.size;
  if (const BodyRef plain = tryHoldPlain(body, writer)) {
    record.body = plain;
    // From the fixups, still at hand, not from the prefix just stored.
    for (const Fixup& f : body.fixups)
      builder.plainNamers.recordName(in.base + j, static_cast<std::uint32_t>(f.offset / 4),
                                     static_cast<std::uint32_t>(f.value));
    if (last) writer.lastRegion = nullptr;
  } else {
    DataBlock& own = *allocBlock(builder.pool, body.alignment);
    own.writer = body.writer;
    own.data = body.data;
    own.size = body.size;
    own.ownsPayload = body.ownsPayload;
    own.fixups.assign(body.fixups.begin(), body.fixups.end());
    record.body = &own;
    if (last) writer.lastRegion = &own;
  }
  // The room stays on the writer, so that the view it keeps attached is re-pointed as the writer grows.
  body.fixups.clear();
  body.ownsPayload = false;
  body.alignment = 4;
}

// As reencodeNode counts them, for all nodes from `base` at once, out of the loop that reads them.
void countImportedMetrics(const LinkBuilder& builder, std::uint32_t base, LinkMetrics& metrics) {
  const BuilderVector<NodeRecord>& nodes = builder.nodes;
  // Counted apart and added once: the counters then stay out of memory while the walk runs.
  LinkMetrics counted{};
  for (std::size_t k = base; k < nodes.size(); ++k)
    countNodeMetrics(counted, nodes[k].header, firstReadHeader(&nodes, k, nodes[k]));
  metrics.nodeCount += counted.nodeCount;
  metrics.sizedNodeCount += counted.sizedNodeCount;
  metrics.largeNodeCount += counted.largeNodeCount;
  metrics.foreignOperandNodeCount += counted.foreignOperandNodeCount;
}

}  // namespace

void importAssembly(LinkBuilder& builder, const Assembly& assembly, LinkMetrics& metrics) {
  builder.assemblyOrdinal += 1;
  const auto base = static_cast<std::uint32_t>(builder.nodes.size());
  builder.slotCounts.file1Base = builder.slotCounts.files[1];
  const std::int32_t cacheRecord = addCacheRecord(builder, assembly, base);
  importOutputs(builder, assembly, base);
  importInputs(builder, assembly, cacheRecord);

  const std::uint64_t option2 = builder.settings->options ? builder.settings->options[2] : 0;
  NodeImport in{builder, assembly, metrics, base, sizeLimitExponent(option2), {}, {}, {}};
  startContext(in);
  const std::size_t count = assembly.nodeOffsets.size();
  if (count > 0xFFFFFFFFu - base) throw std::bad_alloc();
  // Reserved, so that the records the context points at stay where they are; by doubling, so that many
  // small assemblies do not move all records at each one.
  if (builder.nodes.capacity() < base + count)
    builder.nodes.reserve(std::max<std::size_t>(base + count, 2 * builder.nodes.capacity()));
  builder.plainNamers.resize(base + count);
  reserveWriterExactly(builder.dataWriter, builder.dataWriter.size + count * kWriterBytesPerNode);
  DataBlock& room = builder.bodyRoom;
  attachBufferView(in.view, room, builder.dataWriter);
  for (std::size_t j = 0; j < count; ++j) importNode(in, static_cast<std::uint32_t>(j));
  countImportedMetrics(builder, base, metrics);
  unlinkBufferView(in.view);
  if (builder.dataWriter.lastRegion == &room) builder.dataWriter.lastRegion = nullptr;
  room.writer = nullptr;
  room.data = 0;
  room.size = 0;

  purgeFunctionCache(builder.functionCache);
}

}  // namespace talvex
