#include "link/image/linked_image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <set>

#include "codegen/constant_buffer.h"
#include "intake/assembly.h"
#include "output/block_dedup.h"
#include "output/block_layout.h"
#include "output/buffer_view.h"

namespace talvex {
namespace {

namespace nflag {
constexpr std::uint32_t kKept = 1;
constexpr std::uint32_t kDenseValues = 4;
constexpr std::uint32_t kDenseConsumer = 8;
constexpr std::uint32_t kStored = 16;
constexpr std::uint32_t kConsumed = 32;
constexpr std::uint32_t kLeadingFunction = 64;  // carried into bit 31 of the dependency count
}  // namespace nflag

constexpr std::uint32_t kBoundInput = 1;
constexpr std::uint32_t kFusedInput = 2;
constexpr std::uint32_t kSpecialInput = 0x80000000u;
constexpr std::uint32_t kImageInputType = 5;
constexpr std::uint32_t kFreeSlotWord = 0xFFDDFFDDu;
constexpr std::uint32_t kPadSlotWord = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxU16 = 0xFFFF;
constexpr std::uint32_t kUnlistedReaders = 4095;
constexpr std::uint64_t kResourceAlignment = 64;
// Marks a body id that holds patch bits, above every node index de-duplication leaves as an id.
constexpr std::uint32_t kBitsIdTag = 0x80000000u;

constexpr std::array<OpcodeClass, 256> makeOpcodeClasses() {
  std::array<OpcodeClass, 256> table{};
  for (auto& c : table) c = OpcodeClass::ForcingAll;  // every opcode above 45 included
  for (int op : {0, 1, 4, 5, 6, 12, 13, 29, 30, 31, 32, 33, 34, 35, 44, 45}) table[op] = OpcodeClass::Free;
  for (int op : {2, 3, 7, 14, 15, 16, 17, 24, 25, 26, 27, 37, 38, 39}) table[op] = OpcodeClass::ForcingInputs;
  return table;
}
constexpr std::array<OpcodeClass, 256> kOpcodeClasses = makeOpcodeClasses();

std::uint64_t alignUp(std::uint64_t pos, std::uint64_t alignment) {
  return alignment <= 1 ? pos : (pos + alignment - 1) / alignment * alignment;
}
std::uint64_t alignResource(std::uint64_t pos) { return alignUp(pos, kResourceAlignment); }

std::uint64_t ceilLog2(std::uint64_t v) {
  return v <= 1 ? 0 : static_cast<std::uint64_t>(std::bit_width(v - 1));
}

// Keyed-slot places: first fit among the free places for one and two words, else at the end.
class SlotPlacer {
 public:
  std::uint64_t place(std::uint32_t c) {
    if (c == 1 && !free_.empty()) {
      const std::uint64_t p = *free_.begin();
      take(p);
      return p;
    }
    if (c == 2 && !pairs_.empty()) {
      const std::uint64_t p = *pairs_.begin();
      take(p);
      take(p + 1);
      return p;
    }
    const std::uint64_t align = c == 3 ? 4 : c;
    const std::uint64_t start = (end_ + align - 1) / align * align;
    for (std::uint64_t q = end_; q < start; ++q) release(q);
    end_ = start + c;
    return start;
  }
  std::uint64_t end() const { return end_; }
  const std::set<std::uint64_t, std::less<>, AlignedAllocator<std::uint64_t>>& freePlaces() const { return free_; }

 private:
  void release(std::uint64_t q) {
    free_.insert(q);
    const std::uint64_t even = q & ~std::uint64_t{1};
    if (free_.contains(even) && free_.contains(even + 1)) pairs_.insert(even);
  }
  void take(std::uint64_t q) {
    free_.erase(q);
    pairs_.erase(q & ~std::uint64_t{1});
  }
  std::set<std::uint64_t, std::less<>, AlignedAllocator<std::uint64_t>> free_;
  std::set<std::uint64_t, std::less<>, AlignedAllocator<std::uint64_t>> pairs_;
  std::uint64_t end_ = 0;
};

std::uint32_t slotWordsOf(std::uint32_t type) {
  return type == kImageInputType ? 2 : ioTypeComponentCount(type);
}

// A body block shared by nodes whose header patches differ is copied, so each node gets its own header.
DataBlock* copyBody(LinkBuilder& builder, DataBlock& body) {
  DataBlock* copy = allocBlock(builder.pool, body.alignment);
  copy->fixups = body.fixups;
  BufferView view;
  attachBufferView(view, *copy, builder.dataWriter);
  ensureViewCapacity(view, body.size);
  appendBytes(view, blockDataAddress(body), body.size);  // read after the writer grew
  detachBufferView(view);
  return copy;
}

}  // namespace

OpcodeClass opcodeClass(std::uint8_t opcode) { return kOpcodeClasses[opcode]; }

void markReachable(LinkBuilder& builder, std::uint32_t node) {
  auto& nodes = builder.nodes;
  if (node >= nodes.size() || (nodes[node].flags & nflag::kKept)) return;
  BuilderVector<std::uint32_t> stack{node};
  nodes[node].flags |= nflag::kKept;
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    for (std::uint32_t d : nodes[i].dependencies) {
      if (d >= nodes.size() || (nodes[d].flags & nflag::kKept)) continue;
      nodes[d].flags |= nflag::kKept;
      stack.push_back(d);
    }
  }
}

std::uint64_t keyedSlotOf(const InputMap* inputs, std::uint32_t uid) {
  if (inputs == nullptr) return 0;
  const auto found = inputs->find(uid);
  if (found == inputs->end()) return 0;
  const std::uint64_t slot = found->second.keyedSlot & 0xFFFFFFFFu;
  return slot == 0xFFFFFFFFu ? kNoKeyedSlot : slot;
}

std::optional<std::uint64_t> fixupDelta(const FixupContext& context, const Fixup& fixup) {
  using namespace fixupkind;
  // Slot numbers and file bases stay far below 2^32, so a sum cannot wrap past the field checks.
  if (fixup.value > 0xFFFFFFFFu && fixup.kind != kNodeIndex) return std::nullopt;
  switch (fixup.kind) {
    case kNodeIndex: {
      if (fixup.value >= context.nodeCount) return std::nullopt;
      if (context.remap == nullptr) return fixup.value;
      if (fixup.value >= context.remap->size()) return std::nullopt;
      const std::uint32_t mapped = (*context.remap)[static_cast<std::size_t>(fixup.value)];
      if (mapped == kNoneIndex) return std::nullopt;
      return mapped;
    }
    case kKeyedSlot16:
    case kKeyedSlotX86:
    case kKeyedSlotA64:
      return keyedSlotOf(context.inputs, static_cast<std::uint32_t>(fixup.value));
    case kSlotFile1_16:
    case kSlotFile1X86:
    case kSlotFile1A64:
      return fixup.value + context.f1;
    case kSlotFile2_16:
    case kSlotFile2X86:
    case kSlotFile2A64:
      return fixup.value + context.f2;
    case kSlotFile3_16:
    case kSlotFile3X86:
    case kSlotFile3A64:
      return fixup.value + context.f3;
    case kConstantX86:
    case kConstantA64: {
      if (context.constantPositions == nullptr || fixup.value >= context.constantPositions->size())
        return std::nullopt;
      return (*context.constantPositions)[static_cast<std::size_t>(fixup.value)];
    }
    default:
      return 0;
  }
}

bool applyFixup(const FixupContext& context, const Fixup& fixup, std::uint8_t* image, std::uint64_t imageSize) {
  if (fixup.kind < fixupkind::kNodeIndex || fixup.kind > fixupkind::kConstantA64) return true;
  const std::optional<std::uint64_t> delta = fixupDelta(context, fixup);
  if (!delta || fixup.offset > imageSize) return false;
  return patchFixupBytes(image + fixup.offset, imageSize - fixup.offset, fixup.kind, *delta);
}

namespace {

struct ImageRoot {
  const OutputEntry* entry;
  std::uint32_t node;  // old index, after merging
};

class ImageWriter final : private FixupPatcher {
 public:
  explicit ImageWriter(LinkBuilder& builder) : b_(builder), nodes_(builder.nodes), count_(builder.nodes.size()) {}

  bool write(ByteBuffer& result) {
    if (b_.slotCounts.limitExceeded || count_ > 0xFFFFFFFFu) return false;
    dedupe();
    if (!collectRoots()) return false;
    renumber();
    convertReaders();
    if (!assignKeyedSlots()) return false;
    propagateFlags();
    return emit(result);
  }

 private:
  // Plain bodies are read in the data writer's buffer as it is now: copies and tables appended to the writer
  // may move it, so it is looked up at each use.
  PlainBodies plain() const { return PlainBodies{b_.dataBuffer.data}; }

  std::uint32_t newIndexOf(std::uint64_t old) const {
    if (old >= count_) return kNoneIndex;
    return renumbered_ ? remap_[static_cast<std::size_t>(old)] : static_cast<std::uint32_t>(old);
  }

  void dedupe() {
    const std::uint32_t option1 = b_.settings && b_.settings->options ? static_cast<std::uint32_t>(b_.settings->options[1]) : 0xFF;
    BlockDedupTable table(option1, plain());
    table.namers = &b_.plainNamers;
    merged_ = dedupeBlocks(table, nodes_);
    if (merged_) remap_ = std::move(table.remap);
  }

  bool collectRoots() {
    prune_ = b_.prune != 0;
    for (const auto& [uid, entry] : b_.outputs) {
      // An output that names no node (an assembly without nodes) is left out.
      if ((entry.flags & 1) == 0 || entry.nodeIndex >= count_) continue;
      const std::uint32_t i = merged_ ? remap_[entry.nodeIndex] : entry.nodeIndex;
      if (prune_) markReachable(b_, i);
      nodes_[i].flags |= nflag::kStored;
      roots_.push_back(ImageRoot{&entry, i});
    }
    return roots_.size() <= kMaxU16;
  }

  void renumber() {
    if (!merged_ && !prune_) {
      // Every node is kept as it is: the same walk spreads the flags, as propagateFlags would.
      for (std::uint64_t i = 0; i < count_; ++i) {
        NodeRecord& node = nodes_[i];
        node.flags |= nflag::kKept;
        node.newIndex = static_cast<std::uint32_t>(i);
        const std::uint32_t w = consumerFlags(node);
        dependencyCount_ += node.dependencies.size();
        for (std::uint32_t d : node.dependencies)
          if (d < count_) markRead(nodes_[d], w);
      }
      kept_ = static_cast<std::uint32_t>(count_);
      flagsSpread_ = true;
      return;
    }
    remap_.resize(count_, kNoneIndex);
    std::uint32_t counter = 0;
    for (std::uint64_t k = 0; k < count_; ++k) {
      const auto i = static_cast<std::uint32_t>(k);
      std::uint32_t t = merged_ ? remap_[i] : i;
      if (t > i) t = i;  // a canonical node always comes first
      NodeRecord& node = nodes_[i];
      if (prune_ && (node.flags & nflag::kKept) == 0) {
        remap_[i] = t == i ? kNoneIndex : remap_[t];
      } else if (t == i) {
        node.flags |= nflag::kKept;
        remap_[i] = counter++;
      } else {
        node.flags &= ~nflag::kKept;  // written once, as its canonical node
        remap_[i] = remap_[t];
      }
      node.newIndex = remap_[i];
    }
    kept_ = counter;
    renumbered_ = true;
  }

  // Readers become linked indices: kept nodes only, ascending, each once.
  void convertReaders() {
    for (auto& [uid, entry] : b_.inputs) {
      auto& readers = entry.readers;
      for (std::uint32_t& r : readers) r = newIndexOf(r);
      readers.erase(std::remove(readers.begin(), readers.end(), kNoneIndex), readers.end());
      std::sort(readers.begin(), readers.end());
      readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    }
  }

  bool assignKeyedSlots() {
    SlotPlacer placer;
    for (auto& [uid, entry] : b_.inputs) {
      if (entry.flags & kBoundInput) continue;
      ++inputCount_;
      if (uid == kSpecialInput) {
        entry.keyedSlot = 0;
        continue;
      }
      const std::uint32_t c = std::max<std::uint32_t>(slotWordsOf(entry.type), 1);
      const std::uint64_t p = placer.place(c);
      if (b_.slotCounts.files[0] + p + c - 1 > kMaxU16) return false;
      entry.keyedSlot = b_.slotCounts.files[0] + p;
      if (variableWords_.size() < p + c) variableWords_.resize(static_cast<std::size_t>(p + c), 0);
      for (std::uint32_t k = 0; k < c; ++k)
        variableWords_[static_cast<std::size_t>(p + k)] = entry.type == kImageInputType ? 0 : entry.values[k];
    }
    if (inputCount_ > kMaxU16) return false;
    keyedSlots_ = placer.end();
    variableWords_.resize(static_cast<std::size_t>(keyedSlots_), 0);
    for (std::uint64_t q : placer.freePlaces()) variableWords_[static_cast<std::size_t>(q)] = kFreeSlotWord;
    while (variableWords_.size() % 4) variableWords_.push_back(kPadSlotWord);
    // A fused input is read through the slot of the input it was fused into.
    for (auto& [uid, entry] : b_.inputs) {
      if ((entry.flags & kFusedInput) == 0) continue;
      const auto kept = b_.inputs.find(entry.uid);
      entry.keyedSlot = kept != b_.inputs.end() && kept->first != uid ? kept->second.keyedSlot : 0xFFFFFFFFu;
    }
    return true;
  }

  // Old index of the k-th kept node: k itself unless nodes were dropped or merged.
  std::uint32_t keptAt(std::uint32_t k) const { return renumbered_ ? keptOld_[k] : k; }

  void propagateFlags() {
    // De-duplication is done with the blocks' ids, so a body's id is free to record the patch bits its
    // bytes will carry (see giveHeaderBits), tagged apart from the node indices de-duplication left there.
    // Only a graph too large for the tag has them cleared first.
    if (count_ > kBitsIdTag)
      for (std::uint32_t k = 0; k < kept_; ++k) setBodyId(plain(), nodes_[keptAt(k)].body, kNoBlockId);
    if (renumbered_) {
      keptOld_.resize(kept_);
      for (std::uint64_t i = 0; i < count_; ++i)
        if (nodes_[i].flags & nflag::kKept) keptOld_[nodes_[i].newIndex] = static_cast<std::uint32_t>(i);
    }
    if (flagsSpread_) return;
    for (std::uint32_t k = 0; k < kept_; ++k) {
      NodeRecord& node = nodes_[keptAt(k)];
      const std::uint32_t w = consumerFlags(node);
      dependencyCount_ += node.dependencies.size();
      for (std::uint32_t d : node.dependencies) {
        if (d >= count_) continue;
        // De-duplication left most dependencies naming their kept node itself.
        NodeRecord* dep = &nodes_[d];
        if ((dep->flags & nflag::kKept) == 0) {
          const std::uint32_t n = newIndexOf(d);
          if (n == kNoneIndex) continue;
          dep = &nodes_[keptAt(n)];
        }
        markRead(*dep, w);
      }
    }
  }

  // What a kept node gives each node it reads; a node of a forcing-all opcode is stored itself.
  static std::uint32_t consumerFlags(NodeRecord& node) {
    const OpcodeClass c = opcodeClass(static_cast<std::uint8_t>(node.header & 0xFF));
    if (c == OpcodeClass::ForcingAll) node.flags |= nflag::kStored;
    return nflag::kConsumed | ((node.flags & nflag::kDenseValues) ? nflag::kDenseConsumer : 0) |
           (c != OpcodeClass::Free ? nflag::kStored : 0);
  }
  // A node read twice is stored.
  static void markRead(NodeRecord& dep, std::uint32_t w) {
    if (dep.flags & nflag::kConsumed) dep.flags |= nflag::kStored;
    dep.flags |= w;
  }

  // A body shared by nodes whose patch bits differ is copied for each other set of bits, before any bits
  // are written, so that no copy carries another node's bits. The body's id records the bits its bytes
  // will carry, with kBitsIdTag. This is for a body in a block; a plain one takes
  // givePlainHeaderBitsAndPlace. True when the body was copied: the data writer may have moved.
  bool giveHeaderBits(NodeRecord& node) {
    DataBlock* block = node.body.block();
    if (!block || block->size < 4 || blockPayload(*block)) return false;
    const std::uint32_t bits = patchBits(node) | kBitsIdTag;
    const bool copied = carriesOtherBits(block->id, bits);
    if (copied) {
      block = copyBody(b_, *block);
      node.body = block;
    }
    block->id = bits;
    return copied;
  }

  // The node table, the dependency lists and the dependency counts, in one walk over the kept nodes that
  // also puts the bits into the header of each node's body, before the bodies are copied into the image (a
  // shared body gets the same bits from each of its nodes). Without renumbering, every index is its own.
  template <bool Renumbered>
  void fillNodeTables(std::uint8_t* table, std::uint8_t* dependencies, std::uint8_t* counts) {
    const PlainBodies bodies = plain();
    for (std::uint32_t k = 0; k < kept_; ++k) {
      const NodeRecord& node = nodes_[Renumbered ? keptOld_[k] : k];
      const BodyRef body = node.body;
      std::uint32_t offset = 0;
      std::uint8_t* header = nullptr;
      if (body.isPlain()) {
        offset = bodies.offset(body.prefixAt());
        header = bodies.bytes(body.prefixAt());
      } else if (body) {
        offset = static_cast<std::uint32_t>(blockOffset(*body));
        if (body->size >= 4 && !blockPayload(*body)) header = blockDataAddress(*body);
      }
      storeLittleU32(table + 4 * std::uint64_t{k}, offset);
      for (std::uint32_t d : node.dependencies) {
        const std::uint32_t n = Renumbered ? newIndexOf(d) : d < count_ ? d : kNoneIndex;
        TALVEX_CHECK(n != kNoneIndex, "a kept node depends on a dropped one");
        storeLittleU32(dependencies, n);
        dependencies += 4;
      }
      storeLittleU32(counts + 4 * std::uint64_t{k},
                     node.dependencies.size() | ((node.flags & nflag::kLeadingFunction) ? 0x80000000u : 0));
      if (header != nullptr) {
        const std::uint32_t bits = patchBits(node);
        header[0] = static_cast<std::uint8_t>(header[0] | (bits & 0xFF));
        header[2] = static_cast<std::uint8_t>(header[2] | (bits >> 16));
      }
    }
  }

  // A body whose id holds another node's tagged bits; an id de-duplication left holds none.
  static bool carriesOtherBits(std::uint32_t id, std::uint32_t taggedBits) {
    return id != kNoBlockId && (id & kBitsIdTag) && id != taggedBits;
  }

  // giveHeaderBits and the placement for a plain body, which most nodes have, from one read of its prefix.
  bool givePlainHeaderBitsAndPlace(NodeRecord& node, BlockPlanner& planner, BlockPlan& plan) {
    const std::uint32_t bits = patchBits(node) | kBitsIdTag;
    std::uint64_t at = node.body.prefixAt();
    PlainBodyPrefix p = plan.plain.prefix(at);
    if (carriesOtherBits(p.id, bits)) {
      node.body = copyPlainBody(node.body);
      plan.plain = plain();  // the data writer may have moved
      at = node.body.prefixAt();
      p.offset = kPlainUnplaced;
    }
    plan.plain.setId(at, bits);
    return p.offset != kPlainUnplaced || planner.placeUnplacedPlain(at, p.size);
  }

  static std::uint32_t patchBits(const NodeRecord& node) {
    return ((node.flags & nflag::kDenseConsumer) ? 0x80u : 0u) | ((node.flags & nflag::kStored) ? 0u : 0x40u << 16);
  }

  // A copy of a plain body on the data writer, unplaced, its id still to be set.
  BodyRef copyPlainBody(BodyRef body) {
    ByteWriter& writer = b_.dataWriter;
    const std::uint64_t from = body.prefixAt();
    const std::uint64_t size = sizeof(PlainBodyPrefix) + plain().size(from);
    growBy(writer, (0 - writer.size) & 3);
    const std::uint64_t at = writer.size;
    growBy(writer, size);  // may move the buffer: offsets only
    writer.lastRegion = nullptr;
    std::memcpy(b_.dataBuffer.data + at, b_.dataBuffer.data + from, static_cast<std::size_t>(size));
    plain().setOffset(at, kPlainUnplaced);
    return BodyRef::plain(at);
  }

  std::uint64_t headerSize() const {
    std::uint64_t size = 4 + 12 * std::uint64_t{roots_.size()} + 4 + 8 * std::uint64_t{kept_} + 44 +
                         4 * dependencyCount_ + 4;
    for (const auto& [uid, entry] : b_.inputs) {
      if (entry.flags & kBoundInput) continue;
      size += 8;
      if (entry.readers.size() < kUnlistedReaders) size += 4 * std::uint64_t{entry.readers.size()};
    }
    return size;
  }

  bool emit(ByteBuffer& result) {
    const std::uint64_t header = headerSize();
    if (header > kMaxImageSize) return false;
    DataBlock* variables = nullptr;
    if (!variableWords_.empty()) {
      variables = allocBlock(b_.pool, 16);
      BufferView v;
      attachBufferView(v, *variables, b_.dataWriter);
      ensureViewCapacity(v, 4 * std::uint64_t{variableWords_.size()});
      for (std::uint32_t word : variableWords_) appendU32(v, word);
      detachBufferView(v);
    }
    syncCodeBlockSize(b_);
    const std::uint64_t codeSize = b_.codeBlock ? b_.codeBlock->size : 0;
    DataBlock* constants = nullptr;
    BuilderVector<std::uint32_t> constantPositions;
    if (!b_.module.pool.empty()) {
      layoutConstantBuffer(b_.module);
      constants = allocBlock(b_.pool, 16);
      setBlockBytes(*constants, reinterpret_cast<const std::uint8_t*>(b_.module.constantBuffer.data()),
                    4 * std::uint64_t{b_.module.constantBuffer.size()});
      for (const IrConstant& c : b_.module.pool) constantPositions.push_back(c.instruction);
    }
    const std::uint64_t resourceCount = b_.resources.size();
    DataBlock* resourceTable = nullptr;
    if (resourceCount) {
      resourceTable = allocBlock(b_.pool, 8);
      BufferView v;
      attachBufferView(v, *resourceTable, b_.dataWriter);
      ensureViewCapacity(v, 8 * resourceCount);
      std::uint64_t at = 0;
      for (const DataBlock* res : b_.resources) {
        appendU64(v, at);
        at = (at + res->size + kResourceAlignment - 1) & ~(kResourceAlignment - 1);
      }
      detachBufferView(v);
    }
    if (codeSize > kMaxImageSize || resourceCount > 0xFFFFFFFFu ||
        4 * std::uint64_t{b_.module.constantBuffer.size()} > kMaxImageSize)
      return false;

    const std::uint64_t f1 = std::uint64_t{b_.slotCounts.files[0]} + keyedSlots_;
    const std::uint64_t f2 = f1 + b_.slotCounts.files[1];
    const std::uint64_t f3 = f2 + b_.slotCounts.files[2];
    if (f3 + b_.slotCounts.files[3] > kMaxU16 + 1) return false;
    context_.inputs = &b_.inputs;
    context_.f1 = f1, context_.f2 = f2, context_.f3 = f3;
    context_.remap = renumbered_ ? &remap_ : nullptr;
    context_.nodeCount = static_cast<std::uint32_t>(count_);
    context_.constantPositions = &constantPositions;

    // Every block the header names, in the header's order; the plan places them and what they reach
    // behind the header, so the image is reserved once, at its size, and each field is written once.
    BlockPlan plan;
    plan.plain = plain();
    {
      BlockPlanner planner(plan, header);
      plan.order.reserve(std::size_t{kept_} + 4);  // most bodies reach no other block
      for (std::uint32_t k = 0; k < kept_; ++k) {
        NodeRecord& node = nodes_[keptAt(k)];
        if (node.body.isPlain()) {
          if (!givePlainHeaderBitsAndPlace(node, planner, plan)) return false;
          continue;
        }
        if (giveHeaderBits(node)) plan.plain = plain();
        if (!planner.place(node.body)) return false;
      }
      for (DataBlock* b : {variables, codeSize ? b_.codeBlock : nullptr, constants, resourceTable})
        if (!planner.place(b)) return false;
      planner.finish();
    }
    std::uint64_t total = plan.end;
    if (resourceCount) {
      total = alignResource(total);
      if (total > kMaxImageSize) return false;
      for (const DataBlock* res : b_.resources) {
        total = alignResource(total);
        if (total > kMaxImageSize || res->size > kMaxImageSize - total) return false;
        total = alignUp(total, res->alignment) + res->size;
      }
      if (total > kMaxImageSize) return false;
    }

    std::uint64_t size = 0;
    {
      ByteWriter writer(result);
      reserveWriterExactly(writer, total);
      image_ = &result;
      imageSize_ = total;
      DataBlock* root = allocBlock(b_.pool, 4);
      setBlockOffset(*root, 0);
      BufferView view;
      attachBufferView(view, *root, writer);
      ensureViewCapacity(view, header);
      auto offsetOf = [&view](const DataBlock* b) {
        appendU32(view, b ? static_cast<std::uint32_t>(blockOffset(*b)) : 0);
      };
      const TargetSettings& s = *b_.settings;
      appendU16(view, static_cast<std::uint16_t>(0x0090 | ((s.engineId & 31) << 10)));
      appendU16(view, static_cast<std::uint16_t>(roots_.size()));
      for (const ImageRoot& r : roots_) {
        appendU32(view, r.entry->uid);
        appendU16(view, static_cast<std::uint16_t>(r.entry->format));
        appendU8(view, (r.entry->flags & 2) ? 0x80 : 0);
        appendU8(view, static_cast<std::uint8_t>(r.entry->type));
        appendU32(view, newIndexOf(r.node));
      }
      appendU32(view, kept_);
      // The node table, the dependency lists and the dependency counts are most of the header: their runs
      // are taken first and filled in one walk over the kept nodes (fillNodeTables).
      std::uint8_t* table = takeViewBytes(view, 4 * std::uint64_t{kept_});
      appendU32(view, s.hasJit | (s.isaLevel & 0xFF00) | ((s.isaLevel & 0xFF) << 16));
      appendU32(view, static_cast<std::uint32_t>(4 * variableWords_.size()));
      offsetOf(variables);
      appendU32(view, static_cast<std::uint32_t>(codeSize));
      offsetOf(codeSize ? b_.codeBlock : nullptr);
      appendU32(view, static_cast<std::uint32_t>(4 * b_.module.constantBuffer.size()));
      offsetOf(constants);
      appendU32(view, static_cast<std::uint32_t>(resourceCount));
      offsetOf(resourceTable);
      const std::uint64_t areaField = appendU32(view, 0);
      appendU32(view, static_cast<std::uint32_t>(dependencyCount_));
      std::uint8_t* dependencies = takeViewBytes(view, 4 * dependencyCount_);
      std::uint8_t* counts = takeViewBytes(view, 4 * std::uint64_t{kept_});
      if (renumbered_)
        fillNodeTables<true>(table, dependencies, counts);
      else
        fillNodeTables<false>(table, dependencies, counts);
      const std::uint64_t slots =
          keyedSlots_ + std::uint64_t{b_.slotCounts.files[1]} + b_.slotCounts.files[2] + b_.slotCounts.files[3];
      appendU8(view, static_cast<std::uint8_t>(ceilLog2(std::max<std::uint64_t>(4, slots))));
      appendU8(view, 0);
      appendU16(view, static_cast<std::uint16_t>(inputCount_));
      for (const auto& [uid, entry] : b_.inputs) {
        if (entry.flags & kBoundInput) continue;
        const std::uint64_t u = entry.readers.size();
        appendU16(view, static_cast<std::uint16_t>(std::min<std::uint64_t>(u, kUnlistedReaders) | (entry.type << 12)));
        appendU16(view, static_cast<std::uint16_t>(entry.keyedSlot));
        appendU32(view, uid);
        if (u < kUnlistedReaders)
          for (std::uint32_t r : entry.readers) appendU32(view, r);
      }
      TALVEX_CHECK(view.pos == header, "header size differs from its reservation");

      ensureViewCapacity(view, plan.end - view.pos);
      if (!writePlannedBlocks(plan, view, *this, {renumbered_ ? remap_.data() : nullptr, count_})) return false;
      if (resourceCount) {
        auto pad = [&view] {
          const std::uint64_t n = alignResource(view.pos) - view.pos;
          ensureViewCapacity(view, n);
          std::memset(view.data + view.pos, 0, static_cast<std::size_t>(n));
          view.pos += n;
          view.furthest = std::max(view.furthest, view.pos);
        };
        pad();
        const std::uint64_t area = view.pos;
        for (int k = 0; k < 4; ++k) view.data[areaField + static_cast<std::uint64_t>(k)] = static_cast<std::uint8_t>(area >> (8 * k));
        for (DataBlock* res : b_.resources) {
          pad();
          writeBlock(*res, view);
        }
      }
      detachBufferView(view);
      size = root->size;
      TALVEX_CHECK(size == total, "the image differs from its planned size");
      // What the resources carry; every other block's fields were patched as it was written.
      for (const Fixup& f : root->fixups)
        if (!patch(f)) return false;
    }
    resizeByteBuffer(result, size);
    return true;
  }

  // Node indices are most of the fixups: patched here with the checks applyFixup makes for them.
  bool patch(const Fixup& f) override {
    if (f.kind != fixupkind::kNodeIndex) return applyFixup(context_, f, image_->data, imageSize_);
    const std::uint32_t n = f.value < count_ ? newIndexOf(f.value) : kNoneIndex;
    if (n == kNoneIndex || f.offset > imageSize_ || imageSize_ - f.offset < 4) return false;
    storeLittleU32(image_->data + f.offset, n);
    return true;
  }

  LinkBuilder& b_;
  BuilderVector<NodeRecord>& nodes_;
  const std::uint64_t count_;
  bool merged_ = false;
  bool prune_ = false;
  bool renumbered_ = false;
  bool flagsSpread_ = false;  // by renumber, when every node is kept as it is
  BuilderVector<std::uint32_t> remap_;
  BuilderVector<ImageRoot> roots_;
  BuilderVector<std::uint32_t> keptOld_;  // old index of each kept node, in new index order
  std::uint32_t kept_ = 0;
  std::uint64_t dependencyCount_ = 0;
  std::uint64_t inputCount_ = 0;
  std::uint64_t keyedSlots_ = 0;
  BuilderVector<std::uint32_t> variableWords_;
  FixupContext context_;
  ByteBuffer* image_ = nullptr;  // while the image is written
  std::uint64_t imageSize_ = 0;
};

}  // namespace

bool serializeLinkedAssembly(LinkBuilder& builder, ByteBuffer& result) {
  releaseByteBuffer(result);
  bool written = false;
  try {
    written = ImageWriter(builder).write(result);
  } catch (...) {
    releaseByteBuffer(result);
    throw;
  }
  if (!written) releaseByteBuffer(result);
  return written;
}

}  // namespace talvex
