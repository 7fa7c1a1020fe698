#include "link/image/output_building.h"

#include <algorithm>
#include <bit>

#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/plain_body.h"

namespace talvex {
namespace {

constexpr std::uint8_t kMergeOpcode = 7;
constexpr std::uint8_t kRangeOpcode = 31;
constexpr std::uint8_t kSizeOpcode = 5;
constexpr std::uint32_t kImageType = 5;
constexpr std::uint32_t kSelected = 1;
constexpr std::uint32_t kDescriptorFlag = 2;
constexpr std::uint32_t kBound = 1;
constexpr std::uint32_t kFused = 2;
constexpr std::uint32_t kLargestBody = 16 + 4 + 4 + 4 * 16;  // the range node with every part

// A new body block on the data writer, reserved for its largest form.
struct NewBody {
  DataBlock* block;
  ByteWriter& writer;
  BufferView view;
  NewBody(LinkBuilder& builder, std::uint64_t reserve) : block(allocBlock(builder.pool, 4)), writer(builder.dataWriter) {
    // Room for a plain body's prefix, as imported bodies have.
    growBy(writer, ((0 - writer.size) & 3) + sizeof(PlainBodyPrefix));
    attachBufferView(view, *block, writer);
    ensureViewCapacity(view, reserve);
  }
  NewBody(const NewBody&) = delete;
  NewBody& operator=(const NewBody&) = delete;
  ~NewBody() { detachBufferView(view); }

  // The finished body: plain when it can be, as an imported one would be, so that the two compare alike.
  BodyRef finish() {
    detachBufferView(view);
    const BodyRef plain = tryHoldPlain(*block, writer);
    if (!plain) return block;
    block->fixups.clear();
    return plain;
  }

  void header(std::uint8_t opcode, std::uint8_t size, std::uint8_t f2, std::uint8_t f3) {
    appendU8(view, opcode), appendU8(view, size), appendU8(view, f2), appendU8(view, f3);
  }
  void nodeReference(std::uint32_t index) { appendFixupU32(view, fixupkind::kNodeIndex, index, index); }
  void tailFunction(const FunctionResult& tail) {
    if (tail.index != kNoneIndex)
      appendU32(view, tail.index);
    else
      emitBlockReference(view, tail.block);
  }
};

// Appends a record for a body built after import; it takes the next global index as its own.
std::uint32_t appendNode(LinkBuilder& builder, std::uint32_t header, BodyRef body, const FunctionResult& tail,
                         std::initializer_list<std::uint32_t> dependencies) {
  const auto index = static_cast<std::uint32_t>(builder.nodes.size());
  NodeRecord& record = builder.nodes.emplace_back();
  record.header = header;
  record.body = body;
  builder.plainNamers.resize(builder.nodes.size());
  if (body.isPlain()) builder.plainNamers.record(index, PlainBodies{builder.dataBuffer.data}, body.prefixAt());
  if (tail.block != nullptr || tail.index != kNoneIndex) builder.tailFunctions[index] = tail;
  record.dependencies.reserve(static_cast<std::uint32_t>(dependencies.size()));
  for (std::uint32_t d : dependencies) record.dependencies.push_back(d);
  record.newIndex = index;
  return index;
}

std::uint8_t createdF2(std::uint32_t h) {
  return static_cast<std::uint8_t>(((headerTailBit(h) << 2) | headerDepthField(h)) << 2);
}

}  // namespace

std::uint32_t sideExponent(std::int32_t side) {
  if (side <= 1) return 0;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint32_t>(side) - 1)), 15);
}

void applySelection(LinkBuilder& builder, std::uint8_t mode, const AlignedSet<std::uint32_t>& exceptions) {
  if (mode == 0 && exceptions.empty()) return;
  for (auto& [uid, entry] : builder.outputs) {
    const bool listed = exceptions.contains(uid);
    if (listed == (mode == 0)) entry.flags &= ~kSelected;
  }
  builder.prune = 1;
}

void emitOutput(LinkBuilder& builder, const CreatedOutput& created) {
  const CreateOutputDesc& desc = created.desc;
  const bool ranges = desc.rangesEnabled != 0;
  std::uint32_t node[4] = {};
  bool sourced[4] = {};
  std::uint32_t first = kNoneIndex;
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t uid = desc.channels[c].sourceUid;
    if (uid == 0) continue;
    const auto found = builder.outputs.find(uid);
    if (found == builder.outputs.end() || found->second.nodeIndex >= builder.nodes.size()) continue;
    node[c] = found->second.nodeIndex;
    sourced[c] = true;
    if (first == kNoneIndex) first = node[c];
  }
  if (first == kNoneIndex) return;

  // Channels read from their sources unless they are constants; T holds the nodes still to merge.
  std::uint32_t mask = 0;
  std::uint32_t pending[4] = {};
  std::uint32_t pendingCount = 0;
  bool wantsRange = false;
  for (int c = 0; c < 4; ++c) {
    const OutputChannel& ch = desc.channels[c];
    if (!sourced[c]) {
      wantsRange = true;
      continue;
    }
    if (ranges && !(ch.low == 0.0f && ch.high == 1.0f)) wantsRange = true;
    if (ranges && ch.low == ch.high) continue;
    mask |= 1u << c;
    // Kept ascending without repeats; first is merged from the start.
    if (node[c] == first) continue;
    std::uint32_t at = 0;
    while (at < pendingCount && pending[at] < node[c]) ++at;
    if (at < pendingCount && pending[at] == node[c]) continue;
    for (std::uint32_t k = pendingCount; k > at; --k) pending[k] = pending[k - 1];
    pending[at] = node[c];
    ++pendingCount;
  }

  const std::uint32_t h = builder.nodes[first].header;
  const FunctionResult tail = tailFunctionOf(builder, first);
  const bool hasTail = headerTailBit(h) != 0;
  const std::uint8_t size = headerSizeByte(h);

  std::uint32_t prev = first;
  std::uint32_t taken = 0;
  do {
    const std::uint32_t n = taken < pendingCount ? pending[taken] : first;
    NewBody body(builder, kLargestBody);
    body.header(kMergeOpcode, size, createdF2(h), 0);
    for (std::uint32_t c = 0; c < 4; ++c) {
      const std::uint32_t component = std::min<std::uint32_t>(desc.channels[c].component, 3);
      std::uint32_t byte;
      if ((mask >> c & 1) && node[c] == n)
        byte = component + 4;
      else
        byte = prev == first ? component : c;
      appendU8(body.view, static_cast<std::uint8_t>(byte));
    }
    body.nodeReference(prev);
    body.nodeReference(n);
    if (hasTail) body.tailFunction(tail);
    prev = appendNode(builder, h, body.finish(), tail, {prev, n});
    ++taken;
  } while (taken < pendingCount);

  if (wantsRange) {
    float a[4], b[4], m[4];
    std::uint32_t k[4];
    bool constantK = false, constantM = false;
    for (int c = 0; c < 4; ++c) {
      const OutputChannel& ch = desc.channels[c];
      a[c] = 0.0f, b[c] = 1.0f, m[c] = 0.0f, k[c] = std::bit_cast<std::uint32_t>(1.0f);
      if (!sourced[c]) {
        k[c] = 0;
        constantK = true;
      } else if (ranges && ch.low == ch.high) {
        m[c] = ch.low, k[c] = std::bit_cast<std::uint32_t>(ch.low), a[c] = b[c] = ch.low;
        constantK |= ch.low != 1.0f;
        constantM |= ch.low != 0.0f;
      } else if (ranges && ch.low > ch.high) {
        a[c] = ch.high, b[c] = ch.low, m[c] = 1.0f, k[c] = 0;
        constantK = constantM = true;
      } else if (ranges && ch.low < ch.high) {
        a[c] = ch.low, b[c] = ch.high;
      }
    }
    NewBody body(builder, kLargestBody);
    body.header(kRangeOpcode, size, createdF2(h),
                static_cast<std::uint8_t>((constantK ? 2 : 0) | (constantM ? 8 : 0)));
    appendU8(body.view, 1), appendU8(body.view, 0), appendU8(body.view, 0), appendU8(body.view, 0);
    body.nodeReference(prev);
    if (hasTail) body.tailFunction(tail);
    for (float v : a) appendF32(body.view, v);
    for (float v : b) appendF32(body.view, v);
    if (constantM)
      for (float v : m) appendF32(body.view, v);
    if (constantK)
      for (std::uint32_t v : k) appendU32(body.view, v);
    prev = appendNode(builder, h, body.finish(), tail, {prev});
  }

  const bool explicitSize = desc.width > 0;
  if (desc.mode != 0 || desc.width >= 1) {
    const std::uint8_t sizeByte =
        explicitSize ? static_cast<std::uint8_t>((sideExponent(desc.width) << 4) | sideExponent(desc.height)) : size;
    const std::uint32_t mode = desc.mode & 3;
    NewBody body(builder, kLargestBody);
    body.header(kSizeOpcode, sizeByte, static_cast<std::uint8_t>((headerDepthField(h) << 3) + 6),
                static_cast<std::uint8_t>(((mode | 4) << 2) | (explicitSize ? 0 : headerTailBit(h))));
    appendU32(body.view, 0);
    body.nodeReference(prev);
    const bool keepsTail = hasTail && !explicitSize;
    if (keepsTail) body.tailFunction(tail);
    prev = appendNode(builder, h, body.finish(), explicitSize ? FunctionResult{} : tail, {prev});
  }

  if (builder.outputs.contains(created.uid)) return;
  std::uint32_t baseFormat = 0;
  if (const auto base = builder.outputs.find(desc.baseOutputUid); base != builder.outputs.end())
    baseFormat = base->second.format;
  const std::uint32_t high = desc.format < 0 ? (baseFormat & ~15u) : static_cast<std::uint32_t>(desc.format) << 4;
  const std::uint32_t low =
      desc.formatLow < 0 ? (baseFormat & 15u) : std::min<std::uint32_t>(static_cast<std::uint32_t>(desc.formatLow), 15);
  OutputEntry entry;
  entry.type = kImageType;
  entry.format = high | low;
  entry.nodeIndex = prev;
  entry.uid = created.uid;
  entry.flags = hasTail && !explicitSize ? (kSelected | kDescriptorFlag) : kSelected;
  builder.outputs.emplace(created.uid, entry);
}

void emitConnection(LinkBuilder& builder, std::uint32_t inputUid, std::uint32_t outputUid) {
  const auto input = builder.inputs.find(inputUid);
  const auto output = builder.outputs.find(outputUid);
  if (input == builder.inputs.end() || output == builder.outputs.end()) return;
  if (input->second.readers.empty()) return;
  const std::uint32_t r = input->second.readers.front();
  const std::uint32_t p = output->second.nodeIndex;
  if (r >= builder.nodes.size() || p >= builder.nodes.size() || r == p) return;

  const std::uint32_t h = builder.nodes[r].header;
  const std::uint32_t parity = h & 1;
  const bool hasTail = headerTailBit(h) != 0;
  const std::uint8_t size = headerSizeByte(h);
  NewBody body(builder, 32);
  DataBlock* table = nullptr;
  if (parity == (builder.nodes[p].header & 1)) {
    body.header(static_cast<std::uint8_t>(4 | parity), size, static_cast<std::uint8_t>(headerDepthField(h) << 3),
                static_cast<std::uint8_t>(headerTailBit(h) | 2));
    appendU8(body.view, 0x1F), appendU8(body.view, 0), appendU16(body.view, 0);
    body.nodeReference(p);
  } else if (parity) {
    body.header(1, size, createdF2(h), 0x20);
    body.nodeReference(p);
    appendU16(body.view, 2), appendU16(body.view, 0);
    table = allocBlock(builder.pool, 4);
    emitBlockReference(body.view, *table);
  } else {
    body.header(6, size, createdF2(h), 0);
    body.nodeReference(p);
  }
  if (hasTail) body.tailFunction(tailFunctionOf(builder, r));
  detachBufferView(body.view);
  if (table) {
    // Two records of the record-array layout the rewritten reader names.
    BufferView view;
    attachBufferView(view, *table, builder.dataWriter);
    ensureViewCapacity(view, 16);
    appendU16(view, 0), appendU16(view, 0), appendU8(view, 0), appendU8(view, 0xFF), appendU16(view, 0x8000);
    appendU16(view, 0xFFFF), appendU32(view, 0xFFFFFFFFu), appendU16(view, 0x8000);
    detachBufferView(view);
  }

  NodeRecord& record = builder.nodes[r];
  record.body = body.finish();
  // The body it replaces may still be counted as naming its nodes: that only makes them less lonely.
  if (record.body.isPlain())
    builder.plainNamers.record(r, PlainBodies{builder.dataBuffer.data}, record.body.prefixAt());
  // The new body reads P alone. A tail function keeps the order dependencies it may have brought.
  if (!hasTail) record.dependencies.clear();
  record.dependencies.push_back(p);
  input->second.flags |= kBound;
  output->second.flags &= ~kSelected;
  builder.prune = 1;
}

void mergeFusedInput(LinkBuilder& builder, std::uint32_t keptUid, std::uint32_t fusedUid) {
  const auto kept = builder.inputs.find(keptUid);
  const auto fused = builder.inputs.find(fusedUid);
  if (kept == builder.inputs.end() || fused == builder.inputs.end() || kept == fused) return;
  auto& readers = kept->second.readers;
  readers.insert(readers.end(), fused->second.readers.begin(), fused->second.readers.end());
  fused->second.flags |= kBound | kFused;
  fused->second.uid = keptUid;
}

}  // namespace talvex
