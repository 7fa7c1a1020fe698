#include "codegen/binding_tables.h"

#include <algorithm>

#include "output/buffer_view.h"
#include "output/checks.h"

namespace talvex {

void resetBindingTables(BindingTables& tables) {
  for (SlotTable& t : tables.files) {
    t.used = 0;
    t.entries.clear();
  }
  tables.keyed.clear();
}

void markSlot(BindingTables& tables, std::uint32_t file, std::uint32_t slot, std::uint32_t lanes,
              std::uint32_t baseCode, std::uint16_t flags) {
  if (file > 3) return;
  SlotTable& t = tables.files[file];
  if (t.entries.size() <= slot) t.entries.resize(static_cast<std::size_t>(slot) + 1);
  SlotEntry& e = t.entries[slot];
  if (!slotInUse(e)) {
    e.denseIndex = t.used++;
    e.baseCode = static_cast<std::uint8_t>(baseCode);
  }
  e.lanes = static_cast<std::uint8_t>(std::max<std::uint32_t>(e.lanes, lanes));
  e.flags = static_cast<std::uint16_t>(e.flags | flags);
}

void addKeyedSlot(BindingTables& tables, std::uint32_t key, std::uint32_t lanes, std::uint32_t baseCode) {
  tables.keyed.push_back({key, static_cast<std::uint16_t>(lanes), static_cast<std::uint16_t>(baseCode)});
}

FoundSlot findSlot(const BindingTables& tables, std::uint32_t key) {
  auto it = std::lower_bound(tables.keyed.begin(), tables.keyed.end(), key,
                             [](const KeyedSlot& s, std::uint32_t k) { return s.key < k; });
  if (it == tables.keyed.end() || it->key != key) return {};
  return {&*it, static_cast<std::uint32_t>(it - tables.keyed.begin())};
}

void finalizeSlotTable(BindingTables& tables, std::uint32_t& variableCounter) {
  // Stable, so that of equal keys the first recorded is kept.
  std::stable_sort(tables.keyed.begin(), tables.keyed.end(),
                   [](const KeyedSlot& x, const KeyedSlot& y) { return x.key < y.key; });
  // The kept entry binds as many lanes as the widest read of its key takes.
  for (std::size_t k = tables.keyed.size(); k-- > 1;) {
    KeyedSlot& first = tables.keyed[k - 1];
    if (first.key == tables.keyed[k].key) first.lanes = std::max(first.lanes, tables.keyed[k].lanes);
  }
  auto last = std::unique(tables.keyed.begin(), tables.keyed.end(),
                          [](const KeyedSlot& x, const KeyedSlot& y) { return x.key == y.key; });
  tables.keyed.erase(last, tables.keyed.end());

  // Slot 8 of file 0 is the texture coordinate, which shaders receive as an interpolated input.
  SlotTable& f0 = tables.files[0];
  if (f0.used != 0 && f0.entries.size() > 8 && slotInUse(f0.entries[8])) {
    f0.entries[8].flags = 0;
    f0.used -= 1;
    std::uint32_t dense = 0;
    for (SlotEntry& e : f0.entries) {
      if (slotInUse(e)) e.denseIndex = dense++;
    }
  }

  SlotTable& f2 = tables.files[2];
  std::uint32_t dense = 0;
  for (SlotEntry& e : f2.entries) {
    if (!slotInUse(e)) continue;
    if (e.flags & kSlotWritten) {
      e.denseIndex = variableCounter++;
      e.flags = kSlotDirect;
      f2.used -= 1;
    } else {
      e.denseIndex = dense++;
    }
  }

  // A written slot of file 1 is stored by the shader too, so it becomes a variable as well, numbered after
  // those of file 2; the slots only read keep their order and close the gaps left.
  SlotTable& f1 = tables.files[1];
  bool anyWritten = false;
  for (SlotEntry& e : f1.entries) {
    if (!slotInUse(e) || (e.flags & kSlotWritten) == 0) continue;
    e.denseIndex = variableCounter++;
    e.flags = kSlotDirect;
    f1.used -= 1;
    anyWritten = true;
  }
  if (!anyWritten) return;
  CodegenVector<SlotEntry*> read;
  for (SlotEntry& e : f1.entries) {
    if (slotInUse(e)) read.push_back(&e);
  }
  std::sort(read.begin(), read.end(),
            [](const SlotEntry* x, const SlotEntry* y) { return x->denseIndex < y->denseIndex; });
  for (std::uint32_t k = 0; k < read.size(); ++k) read[k]->denseIndex = k;
}

namespace {

constexpr std::uint32_t kPlaceholder = 0xBADF00D7u;

std::uint16_t descriptor(std::uint32_t baseCode, std::uint32_t lanes) {
  return static_cast<std::uint16_t>((baseCode << 8) | lanes);
}

// n placeholder words, then each used slot's record at the word of its dense index; the view ends after
// the n words. kind 0 writes the slot number itself, other kinds a fixup carrying it.
void writeSlotArea(const SlotTable& table, BufferView& view, std::uint32_t kind) {
  std::uint32_t n = table.used;
  if (n == 0) return;
  ensureViewCapacity(view, 4ull * n);
  std::uint64_t area = view.pos;
  for (std::uint32_t k = 0; k < n; ++k) appendU32(view, kPlaceholder);
  std::uint64_t end = view.pos;
  for (std::uint32_t slot = 0; slot < table.entries.size(); ++slot) {
    const SlotEntry& e = table.entries[slot];
    if (!slotInUse(e)) continue;
    TALVEX_CHECK(e.denseIndex < n, "a slot numbered past its table");
    view.pos = area + 4ull * e.denseIndex;
    if (kind == 0) {
      appendU16(view, static_cast<std::uint16_t>(slot));
    } else {
      appendFixupU16(view, kind, slot, 0);
    }
    appendU16(view, descriptor(e.baseCode, e.lanes));
  }
  view.pos = end;
}

}  // namespace

void writeBindingTables(const BindingTables& tables, BufferView& view) {
  writeSlotArea(tables.files[0], view, 0);
  if (!tables.keyed.empty()) {
    ensureViewCapacity(view, 4ull * tables.keyed.size());
    for (const KeyedSlot& k : tables.keyed) {
      appendFixupU16(view, fixupkind::kKeyedSlot16, k.key, 0);
      appendU16(view, descriptor(k.baseCode, k.lanes));
    }
  }
  writeSlotArea(tables.files[1], view, fixupkind::kSlotFile1_16);
  writeSlotArea(tables.files[2], view, fixupkind::kSlotFile2_16);
}

}  // namespace talvex
