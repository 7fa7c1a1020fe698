// Slots a compiled shader reads and writes, numbered densely and appended behind the shader code.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"

namespace talvex {

struct BufferView;

inline constexpr std::uint16_t kSlotRead = 0x1;
inline constexpr std::uint16_t kSlotWritten = 0x2;
inline constexpr std::uint16_t kSlotDirect = 0x4;  // became a shader variable, no longer bound

struct SlotEntry {
  std::uint16_t flags = 0;
  std::uint8_t lanes = 0;
  std::uint8_t baseCode = 0;
  std::uint32_t denseIndex = 0;
};

inline bool slotInUse(const SlotEntry& e) { return (e.flags & ~kSlotDirect) != 0; }

struct SlotTable {
  std::uint32_t used = 0;
  CodegenVector<SlotEntry> entries;  // by slot number
};

struct KeyedSlot {
  std::uint32_t key = 0;  // an input uid
  std::uint16_t lanes = 0;
  std::uint16_t baseCode = 0;
};

struct BindingTables {
  SlotTable files[4];  // file 3 is never written out
  CodegenVector<KeyedSlot> keyed;
};

struct FoundSlot {
  const KeyedSlot* entry = nullptr;
  std::uint32_t position = 0xFFFFFFFFu;
};

void resetBindingTables(BindingTables& tables);
// A slot keeps the largest lane count it is used with: a slot read at 1 lane and then at 4 binds 4.
void markSlot(BindingTables& tables, std::uint32_t file, std::uint32_t slot, std::uint32_t lanes,
              std::uint32_t baseCode, std::uint16_t flags);
void addKeyedSlot(BindingTables& tables, std::uint32_t key, std::uint32_t lanes, std::uint32_t baseCode);
// The keyed list must be finalized (sorted) first.
FoundSlot findSlot(const BindingTables& tables, std::uint32_t key);
// variableCounter: the variable registers numbered so far; advanced by the written slots of file 2, then
// by those of file 1.
void finalizeSlotTable(BindingTables& tables, std::uint32_t& variableCounter);
// Appends the tables at the view's position, with fixups 3 (keyed), 4 and 5 (slot files 1 and 2).
void writeBindingTables(const BindingTables& tables, BufferView& view);

}  // namespace talvex
