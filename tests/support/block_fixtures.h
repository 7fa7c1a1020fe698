// Small writers of data blocks for tests: blocks with bytes, references and node indices, and fake payloads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "output/resource_payload.h"

namespace talvex::testing_support {

// One u32 item of a block's content.
struct Item {
  enum Kind { Word, Reference, NodeIndex } kind;
  std::uint32_t word = 0;
  DataBlock* target = nullptr;
};
inline Item word(std::uint32_t w) { return Item{Item::Word, w, nullptr}; }
inline Item ref(DataBlock* target) { return Item{Item::Reference, 0, target}; }
inline Item node(std::uint32_t index) { return Item{Item::NodeIndex, index, nullptr}; }

// Blocks written through views on one node-data writer, as the builder writes them.
struct BlockMaker {
  BlockPool pool;
  ByteBuffer buffer;
  ByteWriter writer{buffer};

  DataBlock* make(std::initializer_list<Item> items, std::uint64_t alignment = 4) {
    DataBlock* block = allocBlock(pool, alignment);
    fill(*block, items);
    return block;
  }
  // Fills a block allocated earlier, so that blocks can reference each other in cycles.
  void fill(DataBlock& block, std::initializer_list<Item> items) {
    BufferView view;
    attachBufferView(view, block, writer);
    ensureViewCapacity(view, 4 * items.size());
    for (const Item& item : items) {
      if (item.kind == Item::Word) appendU32(view, item.word);
      if (item.kind == Item::Reference) emitBlockReference(view, *item.target);
      if (item.kind == Item::NodeIndex) appendFixupU32(view, 2, item.word, 0);
    }
    detachBufferView(view);
  }
  DataBlock* bytes(std::initializer_list<std::uint8_t> content, std::uint64_t alignment = 4) {
    DataBlock* block = allocBlock(pool, alignment);
    BufferView view;
    attachBufferView(view, *block, writer);
    ensureViewCapacity(view, content.size());
    for (std::uint8_t b : content) appendU8(view, b);
    detachBufferView(view);
    return block;
  }
};

// The parts of a node record that de-duplication reads and rewrites; the body a block, or a BodyRef.
template <class Body>
struct DedupNodeOf {
  Body body{};
  struct {
    DataBlock* block = nullptr;
    std::uint32_t index = 0xFFFFFFFFu;
  } tailFunction;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> dependencies;
};
using DedupNode = DedupNodeOf<DataBlock*>;

// A payload of `size` copies of one byte; mergeable payloads with the same key compare equal.
class FakePayload final : public ResourcePayload {
 public:
  FakePayload(std::uint64_t size, std::uint8_t fill, std::uint64_t key, bool mergeable, int* destroyed)
      : size_(size), fill_(fill), key_(key), mergeable_(mergeable), destroyed_(destroyed) {}
  ~FakePayload() override {
    if (destroyed_) ++*destroyed_;
  }
  std::uint64_t size() const noexcept override { return size_; }
  std::uint32_t kind() const noexcept override {
    return mergeable_ ? payloadkind::kBitmap : payloadkind::kRecordArray;
  }
  bool equals(const ResourcePayload& other) const noexcept override {
    if (!mergeable_ || other.kind() != kind()) return false;
    return static_cast<const FakePayload&>(other).key_ == key_;
  }
  std::uint64_t hash() const noexcept override { return key_ * 0x9E3779B97F4A7C15ull; }
  void write(BufferView& view) override {
    for (std::uint64_t i = 0; i < size_; ++i) appendU8(view, fill_);
  }
  std::uint8_t fill() const { return fill_; }

 private:
  std::uint64_t size_;
  std::uint8_t fill_;
  std::uint64_t key_;
  bool mergeable_;
  int* destroyed_;
};

inline std::uint32_t readU32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace talvex::testing_support
