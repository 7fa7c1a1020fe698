/*
 * Both helpers only forward to the generator; emitUnary2 passes kNone for unused operands and 0
 * for flags.
 */
#include "codegen/lowering_idioms.h"

namespace talvex {

std::uint32_t emitUnary2(CodeGenerator& g, std::uint32_t op, std::uint32_t a, std::uint32_t immediate) {
  return g.emit(op, 2, a, kNone, kNone, immediate, 0);
}

std::uint32_t extractLane1(CodeGenerator& g, std::uint32_t a) { return g.emitLaneBroadcast(a); }

}  // namespace talvex
