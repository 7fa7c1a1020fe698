#include "writers/x86/operand.h"

#include "output/checks.h"

namespace talvex {
namespace {

bool alignedTo(const X64Operand& operand, std::uint32_t bytes) noexcept {
  const MemOperand& mem = operand.mem;
  if (mem.fixupKind != 0 && mem.fixupKind != 11) return false;
  return (static_cast<std::uint32_t>(mem.displacement) & (bytes - 1)) == 0;
}

}  // namespace

X64Operand makeX64MemOperand(std::uint32_t row, std::uint32_t destination, const X64MemAccess& access) noexcept {
  const X64MemKindInfo& info = kX64MemKinds[access.kind & 15];
  TALVEX_CHECK(info.occurs, "x86 memory operand of a kind that does not occur");
  const std::uint32_t base =
      info.base == kX64BaseStack ? std::uint32_t{kX64Rsp} : abiRegisterX64(row, static_cast<X64Column>(info.base));
  // Displacements wrap like the machine's 32-bit field.
  std::uint32_t disp = static_cast<std::uint32_t>(info.offset);
  std::uint32_t fixupValue = 0;
  switch (info.form) {
    case X64IndexForm::None:
      break;
    case X64IndexForm::Scaled:
      disp += static_cast<std::uint32_t>(info.scale) * access.index;
      break;
    case X64IndexForm::ValueBytes:
      disp += access.valueBytes * access.index;
      break;
    case X64IndexForm::SlotWords:
      disp += static_cast<std::uint32_t>(info.scale) * ((access.index >> 2) + (access.index & 3));
      break;
    case X64IndexForm::Placeholder:
      disp = kX64Placeholder;
      fixupValue = access.index;
      break;
    case X64IndexForm::SlotPlaceholder:
      disp = kX64Placeholder;
      fixupValue = (access.index >> 2) + (access.index & 3);
      break;
    case X64IndexForm::KeyedPlaceholder:
      disp = kX64Placeholder + (access.keyedLane & 3);
      fixupValue = access.index;
      break;
  }
  X64Operand out = makeX64BaseOperand(destination, base, static_cast<std::int32_t>(disp), info.fixupKind, fixupValue);
  if (info.oneLaneWhenSingle && access.lanes == 1) out.mem.flags |= kX64OneLane;
  return out;
}

bool isX64Aligned16(const X64Operand& operand) noexcept { return alignedTo(operand, 16); }
bool isX64Aligned8(const X64Operand& operand) noexcept { return alignedTo(operand, 8); }

}  // namespace talvex
