#include "codegen/function_compiler.h"

#include <algorithm>
#include <array>

#include "codegen/function_bytecode.h"
#include "codegen/lane_reads.h"
#include "output/buffer_view.h"
#include "output/fixup.h"

namespace talvex {
namespace {

namespace op = bytecode;

// Opcodes of the instruction kinds that compile to their operands followed by fixed units.
struct KindUnits {
  std::uint8_t count = 0;
  std::uint8_t units[2] = {0, 0};
};

constexpr std::array<KindUnits, 64> kKindUnits = [] {
  std::array<KindUnits, 64> t{};
  auto one = [&t](std::uint32_t kind, std::uint8_t unit) { t[kind] = {1, {unit, 0}}; };
  one(kKindAdd, op::kAdd);
  one(kKindSubtract, op::kSubtract);
  one(kKindMultiply, op::kMultiply);
  one(kKindDivide, op::kDivide);
  one(kKindModulo, op::kModulo);
  one(kKindNegate, op::kNegate);
  one(kKindAnd, op::kAnd);
  one(kKindOr, op::kOr);
  one(kKindNot, op::kNot);
  one(kKindEqual, op::kEqual);
  one(kKindNotEqual, op::kNotEqual);
  one(kKindGreater, op::kGreater);
  // a >= b and a <= b are written as a > b or a == b (a < b or a == b): not-less is true for NaN.
  t[kKindGreaterEqual] = {1, {op::kGreater, 0}};
  one(kKindLess, op::kLess);
  t[kKindLessEqual] = {1, {op::kLess, 0}};
  one(kKindAbs, op::kAbs);
  one(kKindFloor, op::kFloor);
  one(kKindCeil, op::kCeil);
  one(kKindCos, op::kCos);
  one(kKindSin, op::kSin);
  one(kKindSqrt, op::kSqrt);
  one(kKindLog, op::kLog);
  one(kKindExp, op::kExp);
  one(kKindExp2, op::kExp2);
  one(kKindTan, op::kTan);
  one(kKindAtan2, op::kAtan2);
  one(kKindMin, op::kMin);
  one(kKindMax, op::kMax);
  one(kKindRandom, op::kRandom);
  one(kKindLog2, op::kLog2);
  one(kKindPow, op::kPow);
  return t;
}();

// Truncation toward zero of the top entry: floor for x >= 0, ceil below.
constexpr std::uint32_t kTruncateUnits[] = {op::kDup,  op::kZero, op::kLess, 0x00020000u | op::kJumpIf,
                                            op::kFloor, 0x00010000u | op::kJump, op::kCeil};

constexpr std::uint32_t kOneThirdBits = 0x3EAAAAABu;
constexpr std::uint32_t kBudgetPerRecord = 8;  // region marking work per record before selects stop marking

bool recomputedAtEveryUse(std::uint32_t kind) {
  return kind == kKindConstant || kind == kKindInput || kind == kKindInputByUid || kind == kKindNone10 ||
         kind == kKindNone25 || kind >= kKindFirstReserved;
}

std::uint32_t variableFile(std::uint32_t kind) {
  if (kind >= kKindGetVariable1 && kind <= kKindGetVariable3) return kind - kKindGetVariable1 + 1;
  return kind - kKindSetVariable1 + 1;
}

}  // namespace

FunctionCompiler::FunctionCompiler(LinkQueries& host, SlotCounts& counts) : host_(host), counts_(counts) {}

std::uint32_t FunctionCompiler::lanesOf(std::uint32_t instruction) const {
  if (instruction >= program_->instructions.size()) return 0;
  return valueTypeComponentCount(program_->instructions[instruction].type);
}

std::uint32_t FunctionCompiler::newTemporaries(std::uint32_t n) {
  const std::uint32_t first = nextTemporary_;
  nextTemporary_ += n;
  if (!raiseSlotCount(counts_, 3, nextTemporary_)) fail();
  return first;
}

void FunctionCompiler::writeTemporary(std::uint16_t opcode, std::uint32_t temporary) {
  writeBytecodeSlotUnit(*view_, opcode, fixupkind::kSlotFile3_16, temporary);
}

void FunctionCompiler::writeVariable(std::uint16_t opcode, std::uint32_t file, std::uint32_t local, bool isSet) {
  std::uint32_t kind = fixupkind::kSlotFile3_16;
  std::uint32_t value = local;
  if (file == 1) {
    kind = fixupkind::kSlotFile1_16;
    value = host_.allocateVariableSlot(isSet, local);
    if (value == kNone) {
      fail();
      value = 0;
    }
  } else {
    if (file == 2) kind = fixupkind::kSlotFile2_16;
    if (!raiseSlotCount(counts_, file, static_cast<std::uint64_t>(local) + 1)) fail();
  }
  writeBytecodeSlotUnit(*view_, opcode, kind, value);
}

// ---- the record graph ---------------------------------------------------------------------------------------------

std::uint32_t FunctionCompiler::recordFor(std::uint32_t i, std::uint32_t j) {
  if (i >= program_->instructions.size() || j > 3 || j >= lanesOf(i)) return kNone;
  std::uint32_t& slot = sets_[i].lanes[j];
  if (slot != kNone) return slot;
  const auto id = static_cast<std::uint32_t>(records_.size());
  slot = id;
  const Instruction& ins = program_->instructions[i];
  ComponentRecord record;
  record.instruction = i;
  record.lane = j;
  record.firstInput = static_cast<std::uint32_t>(pendingPairs_.size());

  auto pair = [this](std::uint32_t operand, std::uint32_t lane) {
    const bool present = operand != kNone && lane < 4 && lane < lanesOf(operand);
    pendingPairs_.push_back(present ? operand * 4 + lane : kNone);
  };
  auto allLanes = [&](std::uint32_t operand) {
    for (std::uint32_t k = 0; k < lanesOf(operand) && k < 4; ++k) pair(operand, k);
  };
  const std::uint32_t count = std::min<std::uint32_t>(ins.operandCount, 4);
  // Operand fields the instruction does not have read as absent.
  const std::uint32_t o[4] = {count > 0 ? ins.operands[0] : kNone, count > 1 ? ins.operands[1] : kNone,
                              count > 2 ? ins.operands[2] : kNone, count > 3 ? ins.operands[3] : kNone};
  const KindLanes& reads = kindLanes(ins.kind);
  // Lanes past 0 of a node computed once take their value from lane 0.
  const bool fromLaneZero = (reads.flags & kLanesFromLaneZero) && j != 0;
  switch (fromLaneZero ? LaneRead::Nothing : reads.read) {
    case LaneRead::VariableWrite:
      allLanes(o[0]);
      break;
    case LaneRead::Loop:
      allLanes(o[0]);
      pair(o[1], 0);
      for (std::uint32_t k = 0; k < lanesOf(i); ++k) pair(o[2], k);
      break;
    case LaneRead::Sequence:
      for (std::uint32_t k = 0; k + 1 < count; ++k) allLanes(o[k]);
      if (count > 0) pair(o[count - 1], j);
      break;
    case LaneRead::Concatenate: {
      std::uint32_t at = j;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t n = o[k] == kNone ? 0 : lanesOf(o[k]);
        if (at < n) {
          pair(o[k], at);
          break;
        }
        at -= n;
      }
      break;
    }
    case LaneRead::Shuffle:
      pair(o[0], (ins.words[0] >> (2 * j)) & 3);
      break;
    case LaneRead::Broadcast: {
      const std::uint32_t la = lanesOf(o[0]), lb = lanesOf(o[1]);
      pair(o[0], la == 1 && lb != 1 ? 0 : j);
      pair(o[1], lb == 1 && la != 1 ? 0 : j);
      break;
    }
    case LaneRead::Dot:
      if (j == 0 && count >= 2)
        for (std::uint32_t k = 0; k < lanesOf(o[0]) && k < 4; ++k) {
          pair(o[0], k);
          pair(o[1], k);
        }
      break;
    case LaneRead::Coordinate:
      pair(o[0], 0);
      pair(o[0], 1);
      break;
    case LaneRead::Polar:
      pair(o[0], 0);
      pair(o[1], 0);
      break;
    case LaneRead::Lerp:
      pair(o[0], j);
      pair(o[1], j);
      pair(o[2], 0);
      break;
    case LaneRead::Nothing:
      break;
    case LaneRead::SameLane: {
      // a >= b and a <= b read each operand twice: once for the strict comparison, once for equality.
      const int times = ins.kind == kKindGreaterEqual || ins.kind == kKindLessEqual ? 2 : 1;
      for (int t = 0; t < times; ++t)
        for (std::uint32_t k = 0; k < reads.arity; ++k) pair(o[k], j);
      break;
    }
  }
  // Both lanes of a point come from one evaluation; a third lane has nothing.
  if (fromLaneZero && (reads.read != LaneRead::Polar || j == 1)) pair(i, 0);
  if (ins.kind == kKindRandom) randomUsed_ = true;
  if ((ins.kind == kKindFromPolar || ins.kind == kKindSampleImageAt) && mode_ == 0 &&
      i + 1 == program_->instructions.size())
    record.result = 1;
  // Temporaries are numbered above every file-3 variable the function touches.
  if (ins.kind == kKindGetVariable3)
    nextTemporary_ = std::max<std::uint32_t>(nextTemporary_, (ins.words[0] & 0xFFFF) + lanesOf(i));
  if (ins.kind == kKindSetVariable3)
    nextTemporary_ = std::max<std::uint32_t>(nextTemporary_, (ins.words[0] & 0xFFFF) + lanesOf(o[0]));
  record.inputCount = static_cast<std::uint32_t>(pendingPairs_.size()) - record.firstInput;
  inputs_.resize(pendingPairs_.size(), kNone);
  records_.push_back(record);
  work_.push_back(id);
  return id;
}

std::uint32_t FunctionCompiler::buildComponentGraph(std::uint32_t instruction, std::uint32_t lane) {
  const std::uint32_t root = recordFor(instruction, lane);
  // Inputs are resolved from a work list, so any depth of operands builds without recursion.
  while (!work_.empty()) {
    const std::uint32_t r = work_.back();
    work_.pop_back();
    const std::uint32_t first = records_[r].firstInput, n = records_[r].inputCount;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t p = pendingPairs_[first + k];
      inputs_[first + k] = p == kNone ? kNone : recordFor(p >> 2, p & 3);
    }
  }
  return root;
}

void FunctionCompiler::linkUsers() {
  const auto n = static_cast<std::uint32_t>(records_.size());
  for (ComponentRecord& r : records_) r.userCount = 0;
  for (std::uint32_t r = 0; r < n; ++r) {
    const ComponentRecord& rec = records_[r];
    for (std::uint32_t k = 0; k < rec.inputCount; ++k)
      if (inputs_[rec.firstInput + k] != kNone) ++records_[inputs_[rec.firstInput + k]].userCount;
  }
  std::uint32_t at = 0;
  for (ComponentRecord& r : records_) {
    r.firstUser = at;
    at += r.userCount;
    r.userCount = 0;
  }
  users_.assign(at, kNone);
  for (std::uint32_t r = 0; r < n; ++r) {
    const ComponentRecord& rec = records_[r];
    for (std::uint32_t k = 0; k < rec.inputCount; ++k) {
      const std::uint32_t in = inputs_[rec.firstInput + k];
      if (in != kNone) users_[records_[in].firstUser + records_[in].userCount++] = r;
    }
  }
}

// ---- branch regions -----------------------------------------------------------------------------------------------

void FunctionCompiler::markBranchRegion(std::uint32_t start, std::uint32_t region) {
  work_.clear();
  work_.push_back(start);
  while (!work_.empty()) {
    const std::uint32_t r = work_.back();
    work_.pop_back();
    ComponentRecord& rec = records_[r];
    if (rec.region == region) continue;
    rec.region = region;
    collected_.push_back(r);  // the region's members, collected from below
    ++markWork_;
    for (std::uint32_t k = 0; k < rec.inputCount; ++k) {
      const std::uint32_t in = inputs_[rec.firstInput + k];
      if (in != kNone && records_[in].region != region) work_.push_back(in);
    }
  }
}

// The members of the region (from firstMember in the member list) that have a user outside it, besides the
// select itself, or that are a result lane: they are computed before the select's jump.
void FunctionCompiler::collectBranchRegion(std::uint32_t select, std::uint32_t region, std::size_t firstMember,
                                           CodegenVector<std::uint32_t>& chosen) {
  for (std::size_t k = firstMember; k < collected_.size(); ++k) {
    const std::uint32_t m = collected_[k];
    ComponentRecord& rec = records_[m];
    bool outside = rec.rootUser != 0;
    for (std::uint32_t u = 0; u < rec.userCount && !outside; ++u) {
      const std::uint32_t user = users_[rec.firstUser + u];
      outside = user != select && records_[user].region != region;
    }
    markWork_ += rec.userCount;
    if (outside && rec.collected != select) {
      rec.collected = select;
      chosen.push_back(m);
    }
  }
  collected_.resize(firstMember);
}

void FunctionCompiler::assignBranchRegions(std::uint32_t root) {
  CodegenVector<std::uint32_t> stack{root};
  CodegenVector<std::uint32_t> chosen;
  while (!stack.empty()) {
    const std::uint32_t r = stack.back();
    stack.pop_back();
    if (records_[r].visit == kNone) continue;
    records_[r].visit = kNone;
    const Instruction& ins = program_->instructions[records_[r].instruction];
    const std::uint32_t first = records_[r].firstInput;
    if (ins.kind == kKindSelect && records_[r].inputCount == 3 && inputs_[first + 1] != kNone &&
        inputs_[first + 2] != kNone) {
      chosen.clear();
      const std::uint32_t sides[2] = {inputs_[first + 1], inputs_[first + 2]};
      bool overBudget = markWork_ > markBudget_;
      for (std::uint32_t side : sides) {
        if (overBudget) break;
        const std::uint32_t region = ++regionCounter_;
        const std::size_t mark = collected_.size();
        markBranchRegion(side, region);
        collectBranchRegion(r, region, mark, chosen);
        overBudget = markWork_ > markBudget_;
      }
      if (sides[0] == sides[1] && records_[sides[0]].collected != r) {
        records_[sides[0]].collected = r;
        chosen.push_back(sides[0]);
      }
      if (overBudget) {
        // Past the work cap both values are computed before the jump.
        chosen.clear();
        chosen.push_back(sides[0]);
        if (sides[1] != sides[0]) chosen.push_back(sides[1]);
      }
      records_[r].firstCollected = static_cast<std::uint32_t>(collected_.size());
      records_[r].collectedCount = static_cast<std::uint32_t>(chosen.size());
      for (std::uint32_t m : chosen) {
        records_[m].mustStore = 1;
        collected_.push_back(m);
      }
    }
    const ComponentRecord& rec = records_[r];
    for (std::uint32_t k = rec.inputCount; k-- > 0;) {
      const std::uint32_t in = inputs_[rec.firstInput + k];
      if (in != kNone && records_[in].visit != kNone) stack.push_back(in);
    }
  }
}

// ---- emission -----------------------------------------------------------------------------------------------------

void FunctionCompiler::planRecord(Frame& frame) {
  const std::uint32_t r = frame.record;
  ComponentRecord& rec = records_[r];
  const Instruction& ins = program_->instructions[rec.instruction];
  const std::uint32_t j = rec.lane;
  const std::uint32_t type = ins.type;
  const std::uint32_t lanes = lanesOf(rec.instruction);
  auto in = [&](std::uint32_t k) { return k < rec.inputCount ? inputs_[rec.firstInput + k] : kNone; };
  auto act = [&](ActionKind kind, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0) {
    actions_.push_back({kind, a, b, c});
  };
  auto zero = [&] { act(ActionKind::Constant, type, 0); };
  auto children = [&] {
    for (std::uint32_t k = 0; k < rec.inputCount; ++k) act(ActionKind::Child, in(k));
  };
  // Lanes 1.. of a value whose lane 0 computes every lane at once.
  auto laterLane = [&](std::uint32_t lane0, std::uint32_t lane) {
    act(ActionKind::ChildPopUnemitted, lane0);
    act(ActionKind::LoadTemporaryOf, lane0, lane - 1);
  };
  // A result computed at once leaves exactly its type's lanes.
  auto fitResult = [&](std::uint32_t pushed) {
    for (std::uint32_t k = pushed; k > lanes; --k) act(ActionKind::Unit, op::kPop);
    for (std::uint32_t k = pushed; k < lanes; ++k) act(ActionKind::Unit, op::kZero);
  };
  const bool integerType = isIntegerValueTypeCode(type);
  const std::uint32_t parameter = ins.words[0] & 0xFFFF;

  switch (ins.kind) {
    case kKindConstant:
      act(ActionKind::Constant, type, ins.words[j]);
      return;
    case kKindInput:
    case kKindInputByUid: {
      if (ins.kind == kKindInput && parameter != 0) {
        // Slot file 0 holds 16 slots; an argument beyond them reads 0.
        if (parameter + j < 16)
          act(ActionKind::Half, op::kLoad, parameter + j);
        else
          zero();
        return;
      }
      const std::uint32_t uid = host_.renamedInputUid(ins.kind == kKindInput ? 0x80000000u : ins.words[0]);
      if (const std::uint32_t* words = host_.constantInput(uid)) {
        act(ActionKind::Constant, type, words[j]);
        return;
      }
      host_.recordInputRead(uid);
      std::uint16_t opcode = op::kLoad;
      if (type == kTypeBool) opcode = op::kLoadBoolInput;
      else if (integerType && mode_ == 0) opcode = op::kLoadIntegerInput;
      act(ActionKind::HalfInput, opcode, j, uid);
      return;
    }
    case kKindGetVariable1:
    case kKindGetVariable2:
    case kKindGetVariable3: {
      const std::uint32_t file = variableFile(ins.kind);
      if (lanes == 1) {
        act(ActionKind::LoadVariable, file, parameter, 0);
        return;
      }
      if (readTemps_[rec.instruction] == kNone) {
        // Every lane is read at once, the others into temporaries, so that later lanes see this read.
        const std::uint32_t t = newTemporaries(lanes);
        readTemps_[rec.instruction] = t;
        for (std::uint32_t k = 0; k < lanes; ++k) {
          act(ActionKind::LoadVariable, file, parameter + k, 0);
          if (k == j) continue;
          act(ActionKind::Temporary, op::kStore, t + k);
          act(ActionKind::Unit, op::kPop);
        }
      } else {
        act(ActionKind::Temporary, op::kLoad, readTemps_[rec.instruction] + j);
      }
      return;
    }
    case kKindSetVariable1:
    case kKindSetVariable2:
    case kKindSetVariable3: {
      const std::uint32_t file = variableFile(ins.kind);
      if (stored_[rec.instruction]) {
        act(ActionKind::LoadVariable, file, parameter + j, 1);
        return;
      }
      stored_[rec.instruction] = 1;
      bool kept = false;
      for (std::uint32_t k = 0; k < rec.inputCount; ++k) {
        act(ActionKind::Child, in(k));
        act(ActionKind::StoreVariable, file, parameter + k);
        if (k == j)
          kept = true;
        else
          act(ActionKind::Unit, op::kPop);
      }
      if (!kept) zero();
      return;
    }
    case kKindSelect: {
      act(ActionKind::Child, in(0));
      for (std::uint32_t k = 0; k < rec.collectedCount; ++k)
        act(ActionKind::ChildPop, collected_[rec.firstCollected + k]);
      act(ActionKind::SelectJumpIf);
      act(ActionKind::Child, in(2));
      act(ActionKind::SelectJump);
      act(ActionKind::Child, in(1));
      act(ActionKind::SelectEnd);
      return;
    }
    case kKindLoop: {
      if (j != 0) return laterLane(in(0), j);
      const std::uint32_t aLanes = std::min(ins.operandCount > 0 ? lanesOf(ins.operands[0]) : 0u, rec.inputCount);
      for (std::uint32_t k = 0; k < aLanes; ++k) act(ActionKind::ChildPop, in(k));
      act(ActionKind::LoopBegin, ins.words[0]);
      // A pass tests the break condition first and leaves before it computes the result lanes; a pass
      // that reaches 48 leaves them as the loop's value.
      const bool hasBreak = ins.operandCount > 1 && ins.operands[1] != kNone;
      if (hasBreak) act(ActionKind::Child, in(aLanes));
      act(ActionKind::LoopExit, hasBreak ? 1 : 0);
      for (std::uint32_t k = aLanes + 1; k < rec.inputCount; ++k) act(ActionKind::Child, in(k));
      act(ActionKind::LoopClose);
      if (lanes > 1) act(ActionKind::StoreTemporaries, lanes - 1);
      return;
    }
    case kKindSequence: {
      if (rec.inputCount == 0) return zero();
      for (std::uint32_t k = 0; k + 1 < rec.inputCount; ++k) act(ActionKind::ChildPopUnstored, in(k));
      act(ActionKind::Child, in(rec.inputCount - 1));
      return;
    }
    case kKindConvert13:
    case kKindConvert14:
    case kKindConvert15:
    case kKindShuffle:
      return act(ActionKind::Child, in(0));
    case kKindToInteger:
      act(ActionKind::Child, in(0));
      if (integerType) act(ActionKind::Unit, op::kFloor);
      return;
    case kKindDot: {
      if (rec.inputCount < 2) return zero();
      for (std::uint32_t k = 0; k + 1 < rec.inputCount; k += 2) {
        act(ActionKind::Child, in(k));
        act(ActionKind::Child, in(k + 1));
        act(ActionKind::Unit, op::kMultiply);
        if (k != 0) act(ActionKind::Unit, op::kAdd);
      }
      return;
    }
    case kKindFromPolar: {
      if (j >= 2) return zero();
      if (j == 1) return laterLane(in(0), 1);
      children();
      act(ActionKind::Unit, op::kFromPolar);
      if (rec.result)
        fitResult(2);
      else
        act(ActionKind::StoreTemporaries, 1);
      return;
    }
    case kKindLerp:
      act(ActionKind::Child, in(0));
      act(ActionKind::Child, in(1));
      act(ActionKind::Unit, op::kOver);
      act(ActionKind::Unit, op::kSubtract);
      act(ActionKind::Child, in(2));
      act(ActionKind::Unit, op::kMultiply);
      act(ActionKind::Unit, op::kAdd);
      return;
    case kKindSampleImage:
    case kKindSampleImageAt: {
      const LinkQueries::Image image = host_.sampleImage(parameter);
      if (!image.known) {
        // An image outside the node's table samples as 0 on every lane.
        if (rec.result)
          for (std::uint32_t k = 0; k < lanes; ++k) zero();
        else
          zero();
        return;
      }
      if (image.dense > 0xFFFF) fail();
      if (ins.kind == kKindSampleImageAt && j != 0) {
        if (!image.fourChannel && j == 3) return act(ActionKind::Unit, op::kOne);
        return laterLane(in(0), image.fourChannel ? j : 1);
      }
      act(ActionKind::Child, in(0));
      act(ActionKind::Child, in(1));
      std::uint16_t opcode = image.fourChannel ? op::kSampleFour : op::kSampleOne;
      if (ins.words[1] & 1) opcode = static_cast<std::uint16_t>(opcode | op::kLinearSampleBit);
      act(ActionKind::Half, opcode, image.dense & 0xFFFF);
      if (ins.kind == kKindSampleImage) {
        if (image.fourChannel) {
          act(ActionKind::Unit, op::kPop);
          act(ActionKind::Unit, op::kAdd);
          act(ActionKind::Unit, op::kAdd);
          act(ActionKind::Word, op::kPush, kOneThirdBits);
          act(ActionKind::Unit, op::kMultiply);
        }
        return;
      }
      if (rec.result) {
        if (image.fourChannel) return fitResult(4);
        if (lanes >= 2) act(ActionKind::Unit, op::kDup);
        if (lanes >= 3) act(ActionKind::Unit, op::kDup);
        if (lanes >= 4) act(ActionKind::Unit, op::kOne);
        return;
      }
      if (image.fourChannel) return act(ActionKind::StoreTemporaries, 3);
      act(ActionKind::Unit, op::kDup);
      act(ActionKind::StoreTemporaries, 1);
      return;
    }
    case kKindAdd:
      // An output splits at its root add: the first operand closes the first part. Anywhere else (in a loop,
      // a branch, under another operation) a part end would cut the structure around it: a plain add.
      if (mode_ != 0 && rec.rootUser && j == 0 && frames_.empty()) {
        act(ActionKind::Child, in(0));
        act(ActionKind::OutputSplit);
        act(ActionKind::Child, in(1));
        return;
      }
      break;
    case kKindGreaterEqual:
    case kKindLessEqual:
      act(ActionKind::Child, in(0));
      act(ActionKind::Child, in(1));
      act(ActionKind::Unit, ins.kind == kKindGreaterEqual ? op::kGreater : op::kLess);
      act(ActionKind::Child, in(2));
      act(ActionKind::Child, in(3));
      act(ActionKind::Unit, op::kEqual);
      act(ActionKind::Unit, op::kOr);
      return;
    case kKindNone10:
    case kKindNone25:
      return zero();
    default:
      if (ins.kind >= kKindFirstReserved) return zero();
      break;
  }
  const KindUnits& units = kKindUnits[ins.kind & 63];
  children();
  for (std::uint32_t k = 0; k < units.count; ++k) act(ActionKind::Unit, units.units[k]);
  // Integer results are whole: the quotient and the remainder of float operands are truncated.
  if ((ins.kind == kKindDivide || ins.kind == kKindModulo) && integerType)
    for (std::uint32_t unit : kTruncateUnits) act(ActionKind::Unit, unit);
}

void FunctionCompiler::emitComponentCode(std::uint32_t root) {
  BufferView& view = *view_;
  // Starts record r: a temporary it already holds is loaded, anything else gets a frame. Returns whether a
  // frame was pushed.
  auto start = [&](std::uint32_t r) -> bool {
    if (r == kNone) {
      writeBytecodeUnit(view, op::kZero);
      return false;
    }
    ComponentRecord& rec = records_[r];
    if (rec.temporary != kNone) {
      writeTemporary(op::kLoad, rec.temporary);
      return false;
    }
    rec.emitted = 1;
    Frame frame;
    frame.record = r;
    frame.begin = static_cast<std::uint32_t>(actions_.size());
    planRecord(frame);
    frame.end = static_cast<std::uint32_t>(actions_.size());
    frame.cursor = frame.begin;
    frames_.push_back(frame);
    return true;
  };
  auto child = [&](std::uint32_t r, bool pop) {
    const std::size_t parent = frames_.size() - 1;
    if (start(r)) {
      frames_[parent].popAfterChild = pop;
    } else if (pop) {
      writeBytecodeUnit(view, op::kPop);
    }
  };

  start(root);
  while (!frames_.empty()) {
    const std::size_t top = frames_.size() - 1;
    if (frames_[top].cursor == frames_[top].end) {
      const Frame done = frames_[top];
      frames_.pop_back();
      actions_.resize(done.begin);
      ComponentRecord& rec = records_[done.record];
      const std::uint32_t kind = program_->instructions[rec.instruction].kind;
      if (rec.temporary == kNone && !rec.result && !recomputedAtEveryUse(kind) &&
          (rec.userCount + rec.rootUser >= 2 || rec.mustStore)) {
        rec.temporary = newTemporaries(1);
        writeTemporary(op::kStore, rec.temporary);
      }
      if (!frames_.empty() && frames_.back().popAfterChild) {
        frames_.back().popAfterChild = false;
        writeBytecodeUnit(view, op::kPop);
      }
      continue;
    }
    const Action a = actions_[frames_[top].cursor++];
    const ComponentRecord& self = records_[frames_[top].record];
    switch (a.kind) {
      case ActionKind::Child: child(a.a, false); break;
      case ActionKind::ChildPop: child(a.a, true); break;
      case ActionKind::ChildPopUnstored:
        if (a.a == kNone || records_[a.a].temporary == kNone) child(a.a, true);
        break;
      case ActionKind::ChildPopUnemitted:
        if (a.a == kNone || !records_[a.a].emitted) child(a.a, true);
        break;
      case ActionKind::Unit:
        // Units with an operand in their high half are written whole (the fixed jumps of truncation).
        if (a.a > 0xFFFF) {
          ensureViewCapacity(view, 4);
          appendU32(view, a.a);
        } else {
          writeBytecodeUnit(view, static_cast<std::uint16_t>(a.a));
        }
        break;
      case ActionKind::Word: writeBytecodeWordUnit(view, static_cast<std::uint16_t>(a.a), a.b); break;
      case ActionKind::Half:
        writeBytecodeHalfUnit(view, static_cast<std::uint16_t>(a.a), static_cast<std::uint16_t>(a.b));
        break;
      case ActionKind::HalfInput:
        writeBytecodeSlotUnit(view, static_cast<std::uint16_t>(a.a), fixupkind::kKeyedSlot16, a.c,
                              static_cast<std::uint16_t>(a.b));
        break;
      case ActionKind::Temporary: writeTemporary(static_cast<std::uint16_t>(a.a), a.b); break;
      case ActionKind::Constant:
        if (!writeBytecodeConstant(view, a.a, a.b, mode_ != 0)) writeBytecodeUnit(view, op::kZero);
        break;
      case ActionKind::LoadTemporaryOf: {
        const ComponentRecord& lane0 = a.a == kNone ? self : records_[a.a];
        if (a.a == kNone || lane0.firstTemporary == kNone)
          writeBytecodeUnit(view, op::kZero);
        else
          writeTemporary(op::kLoad, lane0.firstTemporary + a.b);
        break;
      }
      case ActionKind::StoreTemporaries: {
        const std::uint32_t t = newTemporaries(a.a);
        records_[frames_[top].record].firstTemporary = t;
        for (std::uint32_t k = a.a; k-- > 0;) {
          writeTemporary(op::kStore, t + k);
          writeBytecodeUnit(view, op::kPop);
        }
        break;
      }
      case ActionKind::StoreVariable: writeVariable(op::kStore, a.a, a.b, true); break;
      case ActionKind::LoadVariable: writeVariable(op::kLoad, a.a, a.b, a.c != 0); break;
      case ActionKind::SelectJumpIf: frames_[top].jumpIf = newJump(op::kJumpIf); break;
      case ActionKind::SelectJump:
        frames_[top].jump = newJump(op::kJump);
        labels_[frames_[top].jumpIf].target = view.pos;
        break;
      case ActionKind::SelectEnd: labels_[frames_[top].jump].target = view.pos; break;
      case ActionKind::LoopBegin:
        writeBytecodeWordUnit(view, op::kLoopBegin, a.a);
        loopStarts_.push_back(view.pos);
        break;
      case ActionKind::LoopExit:
        loopExits_.push_back(a.a ? newJump(op::kJumpIf) : ~std::uint64_t{0});
        break;
      case ActionKind::LoopClose: {
        const std::uint64_t back = newJump(op::kLoopBack);
        labels_[back].target = loopStarts_.back();
        loopStarts_.pop_back();
        if (loopExits_.back() != ~std::uint64_t{0}) labels_[loopExits_.back()].target = view.pos;
        loopExits_.pop_back();
        writeBytecodeUnit(view, op::kLoopEnd);
        break;
      }
      case ActionKind::OutputSplit:
        writeBytecodeUnit(view, mode_ == 2 ? op::kOutputEndFlagged : op::kOutputEnd);
        mode_ = 1;
        break;
    }
  }
}

std::uint64_t FunctionCompiler::newJump(std::uint16_t opcode) {
  // Jumps are written in increasing position, so the label list stays sorted by it.
  labels_.push_back(Label{writeBytecodeJump(*view_, opcode), ~std::uint64_t{0}});
  return labels_.size() - 1;
}

void FunctionCompiler::resolveFunctionFixups() {
  DataBlock& block = *view_->block;
  FixupList& fixups = block.fixups;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < fixups.size(); ++k) {
    const Fixup fixup = fixups[k];
    if (fixup.kind != fixupkind::kBytecodeLabel) {
      fixups[kept++] = fixup;
      continue;
    }
    std::uint16_t offset = 0;
    const auto found = std::lower_bound(labels_.begin(), labels_.end(), fixup.value,
                                        [](const Label& l, std::uint64_t jump) { return l.jump < jump; });
    if (found != labels_.end() && found->jump == fixup.value && found->target != ~std::uint64_t{0}) {
      if (!bytecodeJumpFits(fixup.value, found->target)) fail();
      offset = bytecodeJumpOffset(fixup.value, found->target);
    }
    view_->data[fixup.offset] = static_cast<std::uint8_t>(offset);
    view_->data[fixup.offset + 1] = static_cast<std::uint8_t>(offset >> 8);
  }
  fixups.resize(kept);
}

void FunctionCompiler::compileFunction(BufferView& view, const Program& program, bool output) {
  view_ = &view;
  program_ = &program;
  mode_ = output ? (host_.outputFlag() ? 2 : 1) : 0;
  labels_.clear();
  const auto n = static_cast<std::uint32_t>(program.instructions.size());
  sets_.assign(n, ComponentRecordSet{});
  stored_.assign(n, 0);
  readTemps_.assign(n, kNone);
  records_.clear();
  inputs_.clear();
  pendingPairs_.clear();
  collected_.clear();
  nextTemporary_ = 0;
  randomUsed_ = false;
  regionCounter_ = 0;
  markWork_ = 0;

  CodegenVector<std::uint32_t> roots;
  if (n != 0) {
    const std::uint32_t root = n - 1;
    for (std::uint32_t j = 0; j < lanesOf(root) && j < 4; ++j) roots.push_back(buildComponentGraph(root, j));
    for (std::uint32_t r : roots) records_[r].rootUser = 1;
    // A value computed at once pushes every lane from lane 0.
    if (!roots.empty() && records_[roots[0]].result) roots.resize(1);
  }
  linkUsers();
  markBudget_ = static_cast<std::uint64_t>(kBudgetPerRecord) * (records_.size() + 8);
  for (std::uint32_t r : roots) assignBranchRegions(r);
  if (mode_ == 0 && randomUsed_) writeBytecodeUnit(view, op::kRandomSetup);
  for (std::uint32_t r : roots) emitComponentCode(r);
  writeBytecodeUnit(view, mode_ == 2 ? op::kOutputEndFlagged : mode_ == 1 ? op::kOutputEnd : op::kEnd);
  resolveFunctionFixups();
}

void destroyComponentRecords(FunctionCompiler& compiler, std::uint32_t first, std::uint32_t last) {
  auto& sets = compiler.sets_;
  last = std::min<std::uint32_t>(last, static_cast<std::uint32_t>(sets.size()));
  for (std::uint32_t i = first; i < last; ++i) sets[i] = ComponentRecordSet{};
  if (first == 0 && last == sets.size()) {
    auto release = [](auto& v) { std::remove_reference_t<decltype(v)>().swap(v); };
    release(compiler.sets_);
    release(compiler.records_);
    release(compiler.inputs_);
    release(compiler.pendingPairs_);
    release(compiler.users_);
    release(compiler.collected_);
    release(compiler.actions_);
    release(compiler.frames_);
    release(compiler.work_);
    release(compiler.stored_);
    release(compiler.readTemps_);
  }
}

}  // namespace talvex
