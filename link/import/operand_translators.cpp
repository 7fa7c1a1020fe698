#include "link/import/operand_translators.h"

#include <bit>

#include "codegen/code_generator.h"
#include "link/import/link_builder.h"
#include "link/import/node_reencoder.h"
#include "output/buffer_view.h"

namespace talvex {
namespace {

BufferView& target(RelinkContext& context, BufferView* view) { return view ? *view : *context.view; }

std::uint8_t functionOperand(RelinkContext& context, BinaryCursor& cursor, BufferView& view) {
  FunctionResult ignored;
  return context.link->seams.functions->translateFunctionOperand(context, ignored, view, cursor, 0);
}

std::uint8_t wordsOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor, BufferView* view,
                          unsigned literalWords) {
  BufferView& out = target(context, view);
  switch (mode & 3) {
    case 1:
      for (unsigned i = 0; i < literalWords; ++i) appendU32(out, readCursorU32(cursor));
      return 1;
    case 2:
      return functionOperand(context, cursor, out);
    default:
      return 0;
  }
}

}  // namespace

std::uint8_t translateFloatOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                   BufferView* view) {
  return wordsOperand(context, mode, cursor, view, 1);
}

std::uint8_t translatePairOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                  BufferView* view) {
  return wordsOperand(context, mode, cursor, view, 2);
}

std::uint8_t translateColorOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                                   BufferView* view) {
  return wordsOperand(context, mode, cursor, view, 4);
}

std::uint8_t translateOperand(RelinkContext& context, std::uint8_t opcode, std::uint32_t mode, BinaryCursor& cursor,
                              BufferView* view) {
  if ((opcode & 1) == 0) return translateFloatOperand(context, mode, cursor, view);
  if (mode == 3) return copyColorBytes(cursor, target(context, view));
  return translateColorOperand(context, mode, cursor, view);
}

std::uint8_t translateOperandOrReference(RelinkContext& context, std::uint8_t opcode, std::uint32_t mode,
                                         BinaryCursor& cursor, BufferView* view) {
  if ((mode & 3) != 3) return translateOperand(context, opcode, mode, cursor, view);
  if (view == nullptr || view == context.view) {
    translateNodeReference(context, cursor);
  } else {
    // A reference into another view still names the node the same way.
    BufferView* nodeView = context.view;
    context.view = view;
    translateNodeReference(context, cursor);
    context.view = nodeView;
  }
  return 3;
}

std::uint8_t translateFloatOperandOnNode(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor) {
  return translateFloatOperand(context, mode, cursor, context.view);
}

std::uint8_t translateFloatOperandWithPrefix(RelinkContext& context, bool prefixPending, std::uint32_t mode,
                                             BinaryCursor& cursor, float defaultValue, BufferView* view) {
  BufferView& out = target(context, view);
  switch (mode & 3) {
    case 1: {
      const std::uint32_t literal = readCursorU32(cursor);
      if (!prefixPending) {
        appendU32(out, literal);
        return 1;
      }
      return context.link->seams.functions->translateConstantOperand(context, out, std::bit_cast<float>(literal), 0);
    }
    case 2:
      return functionOperand(context, cursor, out);
    default:
      if (!prefixPending) return 0;
      return context.link->seams.functions->translateConstantOperand(context, out, defaultValue, 0);
  }
}

std::uint8_t copyColorBytes(BinaryCursor& cursor, BufferView& view) {
  for (int i = 0; i < 4; ++i) appendU8(view, readCursorU8(cursor));
  return 3;
}

Program decodeProgramOperand(RelinkContext& context, BinaryCursor& cursor) {
  const BinaryCursor span = dataSpanAt(context.data, readCursorU32(cursor));
  const TargetSettings* settings = context.builder ? context.builder->settings : nullptr;
  Program program = initProgram(settings);
  // Alignment inside a program counts from its address: images sit at a multiple of 4.
  ProgramReader reader{span.ptr, span.ptr ? span.remaining : 0, std::bit_cast<std::uintptr_t>(span.ptr)};
  decodeProgram(program, reader);
  return program;
}

void translateVec4Operand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                          CodeGenerator& generator) {
  constexpr std::uint32_t kOnes[4] = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};
  switch (mode & 3) {
    case 0:
      generator.emitConstantValue(kOnes, 4, 0);
      return;
    case 1: {
      std::uint32_t lanes[4];
      for (std::uint32_t& lane : lanes) lane = readCursorU32(cursor);
      generator.emitConstantValue(lanes, 4, 0);
      return;
    }
    case 2:
      generator.compileGraph(decodeProgramOperand(context, cursor), 2, 0);
      return;
    default:
      return;
  }
}

void translateScalarOperand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                            CodeGenerator& generator, std::uint32_t laneOffset, std::uint32_t selector,
                            float defaultValue) {
  switch (mode & 3) {
    case 0:
    case 1: {
      const std::uint32_t lanes[4] = {(mode & 3) == 1 ? readCursorU32(cursor) : std::bit_cast<std::uint32_t>(defaultValue),
                                      0, 0, 0};
      generator.emitConstantValue(lanes, 1, laneOffset);
      return;
    }
    case 2:
      generator.compileGraph(decodeProgramOperand(context, cursor), selector, laneOffset);
      return;
    default:
      return;
  }
}

void translateVec2Operand(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor,
                          CodeGenerator& generator, std::uint32_t laneOffset, std::uint32_t selector,
                          const float (&defaults)[2]) {
  switch (mode & 3) {
    case 0: {
      const std::uint32_t lanes[4] = {std::bit_cast<std::uint32_t>(defaults[0]),
                                      std::bit_cast<std::uint32_t>(defaults[1]), 0, 0};
      generator.emitConstantValue(lanes, 2, laneOffset);
      return;
    }
    case 1: {
      std::uint32_t lanes[4] = {0, 0, 0, 0};
      lanes[0] = readCursorU32(cursor);
      lanes[1] = readCursorU32(cursor);
      generator.emitConstantValue(lanes, 2, laneOffset);
      return;
    }
    case 2:
      generator.compileGraph(decodeProgramOperand(context, cursor), selector, laneOffset);
      return;
    default:
      return;
  }
}

}  // namespace talvex
