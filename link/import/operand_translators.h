// Typed operand translators into a view: each reads one operand of a known kind from a bounded cursor and
// writes its linked form, returning the code the flag bytes record.
#pragma once

#include <cstdint>

#include "codegen/program.h"
#include "intake/binary_cursor.h"

namespace talvex {

struct BufferView;
class CodeGenerator;
struct RelinkContext;

// Scalar: mode 1 one u32 copied; mode 2 a function reference (selector 0); 0 and 3 nothing. Returns the mode
// (the function's code for mode 2), 0 for mode 3. The mode is the low two bits of the value given; no view
// means the node's view.
std::uint8_t translateFloatOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                   BufferView* view = nullptr);
std::uint8_t translatePairOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                  BufferView* view = nullptr);
std::uint8_t translateColorOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                   BufferView* view = nullptr);
// Scalar for even opcodes; for odd ones the mode value exactly 3 gives four colour bytes (code 3), any other
// value a colour operand.
std::uint8_t translateOperand(RelinkContext& context, std::uint8_t opcode, std::uint32_t mode, BinaryCursor& cursor,
                              BufferView* view = nullptr);
// Mode & 3 = 3: a node reference (code 3); otherwise translateOperand.
std::uint8_t translateOperandOrReference(RelinkContext& context, std::uint8_t opcode, std::uint32_t mode,
                                         BinaryCursor& cursor, BufferView* view = nullptr);
std::uint8_t translateFloatOperandOnNode(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor);
// With a pending prefix a literal or the default becomes a constant function that takes the prefix (code 2);
// otherwise mode 1 copies its u32 (code 1) and modes 0 and 3 write nothing. No view means the node's view.
std::uint8_t translateFloatOperandWithPrefix(RelinkContext& context, bool prefixPending, std::uint32_t mode,
                                             BinaryCursor& cursor, float defaultValue, BufferView* view = nullptr);

// Returns 3, the code of colour bytes.
std::uint8_t copyColorBytes(BinaryCursor& cursor, BufferView& view);

// Operands into a host code generator, as lanes of the function it builds: mode 0 the default, mode 1 the
// literal words, mode 2 the program at a u32 data offset compiled with the selector, mode 3 nothing. The
// modes are the low two bits of the value given.
// Four lanes at lane 0; the default is 1.0 x 4 and the program's selector 2.
void translateVec4Operand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                          CodeGenerator& generator);
void translateScalarOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                            CodeGenerator& generator, std::uint32_t laneOffset, std::uint32_t selector,
                            float defaultValue);
void translateVec2Operand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                          CodeGenerator& generator, std::uint32_t laneOffset, std::uint32_t selector,
                          const float (&defaults)[2]);

// The program at the cursor's u32 data offset, decoded for the link's target (a damaged or missing one is
// the constant 0.0).
Program decodeProgramOperand(RelinkContext& context, BinaryCursor& cursor);

}  // namespace talvex
