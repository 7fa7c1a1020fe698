/*
 * Decodes, checks and runs function bytecode on a stack of 32-bit words. The constructor splits
 * the bytes into words and indexes the slot fixups; run() then groups words into units, proves the
 * stack depths and jump targets in one forward pass, and executes. Each stage relies on the one
 * before: execution follows jumps without testing them again and takes the size of a loop's value
 * from what verification stored. The first error recorded stops the work and is what the caller
 * sees. Stores go straight into the caller's environment.
 */
#include "support/bytecode_interpreter.h"

#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace talvex::testing {
namespace {

// Opcodes, as the format lists them.
enum : std::uint32_t {
  End = 0, Push = 1, Pop = 2, Dup = 3, Over = 4, Load = 5, Store = 6, Add = 7, Sub = 8, Mul = 9, Div = 10,
  Neg = 11, Mod = 12, Min = 13, Max = 14, Lt = 15, Gt = 16, Eq = 17, Ne = 18, And = 19, Or = 20, Not = 21,
  Jump = 22, JumpIf = 23, Random = 24, Abs = 25, Floor = 26, Ceil = 27, Cos = 28, Sin = 29, Sqrt = 30,
  Tan = 31, Log = 32, Exp = 33, Exp2 = 34, Atan2 = 35, FromPolar = 36, RandomSetup = 37, OutEndSet = 38,
  OutEnd = 39, IntInput = 40, BoolInput = 41, Zero = 42, One = 43, Sample1 = 44, Sample4 = 45, Log2 = 46,
  LoopBegin = 47, LoopBack = 48, LoopEnd = 49, Pow = 50,
};

constexpr std::uint32_t kTrue = 0x3F800000u;  // comparisons and logic give 1.0 or 0

float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t b(float v) { return std::bit_cast<std::uint32_t>(v); }
// The sign bit is masked off so that -0.0 counts as false like 0.0. Every other pattern is true,
// NaN included.
bool truthy(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) != 0; }

struct Unit {
  std::uint32_t word = 0;   // index of the unit's first word
  std::uint32_t opcode = 0;
  std::uint32_t operand = 0;  // u16 operand or the following word
  bool half = false;
};

// A half unit packs its opcode in the low 16 bits and its operand in the high 16, so 0x00030005 is
// Load with operand 3. The sampling opcodes also exist with 0x100 added, which execution turns
// into bit 0 of the sampling mode.
bool isHalfOpcode(std::uint32_t op) {
  switch (op) {
    case Load: case Store: case Jump: case JumpIf: case IntInput: case BoolInput: case Sample1: case Sample4:
    case Sample1 | 0x100: case Sample4 | 0x100: case LoopBack:
      return true;
    default:
      return false;
  }
}

// Pops and pushes of the plain opcodes (jumps, loops, ends and loads handled by the callers).
struct Effect {
  // A negative count marks an opcode without an entry in the table; decoding refuses such a unit,
  // so the depth arithmetic never sees it.
  int pops = -1;
  int pushes = 0;
};
Effect effectOf(std::uint32_t op) {
  // The mask lets the 0x100 forms of the sampling opcodes share the entry of their plain form.
  switch (op & 0xFF) {
    case Push: case Load: case IntInput: case BoolInput: case Zero: case One: return {0, 1};
    case Pop: return {1, 0};
    case Dup: return {1, 2};
    case Over: return {2, 3};
    // Store leaves the stored value on the stack, so it needs one entry but does not change the
    // depth.
    case Store: return {1, 1};
    case Add: case Sub: case Mul: case Div: case Mod: case Min: case Max: case Lt: case Gt: case Eq: case Ne:
    case And: case Or: case Atan2: case Pow: return {2, 1};
    case Neg: case Not: case Random: case Abs: case Floor: case Ceil: case Cos: case Sin: case Sqrt: case Tan:
    case Log: case Exp: case Exp2: case Log2: return {1, 1};
    case FromPolar: return {2, 2};
    case Sample1: return {2, 1};
    case Sample4: return {2, 4};
    case JumpIf: return {1, 0};
    case Jump: case LoopBack: case LoopBegin: case LoopEnd: case RandomSetup: case End: case OutEnd:
    case OutEndSet: return {0, 0};
    default: return {};
  }
}

// Good for one run: decoding appends to the unit list and the result builds up in run_. The
// environment is held by reference and must outlive the object.
class Interpreter {
 public:
  Interpreter(const std::uint8_t* bytes, std::uint64_t size, const FixupList& fixups, BytecodeEnvironment& env,
              std::uint32_t lanes)
      : env_(env), lanes_(lanes) {
    // Words are put together from single bytes, low byte first, so neither the alignment of the
    // block nor the byte order of the test machine matters.
    for (std::uint64_t i = 0; i + 4 <= size; i += 4)
      words_.push_back(static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                       (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                       (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
    // Failures here cannot be returned from a constructor; they stay in run_.error, which run()
    // looks at before it decodes anything.
    if (size % 4 != 0) fail("size is not a whole number of units");
    for (const Fixup& fixup : fixups) {
      if (fixup.kind == 17) fail("a jump fixup was left behind");
      if (fixup.kind >= 3 && fixup.kind <= 6) {
        // A u16 operand is the upper half of its word, hence remainder 2. A fixup at offset 14
        // belongs to word 3, the same index that Unit::word carries, so the two can be matched
        // later.
        if (fixup.offset % 4 != 2) fail("slot fixup not on a u16 operand");
        slotFixups_[fixup.offset / 4] = fixup;
      }
    }
  }

  BytecodeRun run() {
    if (!run_.error.empty()) return finish();
    if (!decodeUnits() || !verify()) return finish();
    execute();
    return finish();
  }

 private:
  void fail(const std::string& why) {
    // Later failures are often consequences of the first, so the first message is kept.
    if (run_.error.empty()) run_.error = why;
  }
  BytecodeRun finish() {
    run_.ok = run_.error.empty();
    return run_;
  }

  bool decodeUnits() {
    // Words that do not begin a unit keep -1, for example the value after Push. This is how a jump
    // into the middle of a unit is noticed.
    unitAt_.assign(words_.size(), -1);
    for (std::uint32_t w = 0; w < words_.size();) {
      Unit u;
      u.word = w;
      const std::uint32_t low = words_[w] & 0xFFFF;
      if (isHalfOpcode(low)) {
        u.half = true;
        u.opcode = low;
        u.operand = words_[w] >> 16;
        w += 1;
      } else {
        u.opcode = words_[w];
        // For these units the whole word is the opcode. The range test has to come first: effectOf
        // looks at the low 8 bits only, so 0x107 would otherwise pass as Add.
        if (u.opcode > Pow || effectOf(u.opcode).pops < 0) {
          fail("unknown opcode " + std::to_string(u.opcode));
          return false;
        }
        w += 1;
        // Push and LoopBegin take the whole following word as operand: the raw bits to push, or
        // the pass limit.
        if (u.opcode == Push || u.opcode == LoopBegin) {
          if (w >= words_.size()) {
            fail("operand word missing");
            return false;
          }
          u.operand = words_[w++];
        }
      }
      unitAt_[u.word] = static_cast<int>(units_.size());
      units_.push_back(u);
    }
    return true;
  }

  // The unit a jump lands on, or none when it leaves the function or misses a unit.
  std::optional<std::uint32_t> jumpTarget(const Unit& u) {
    const auto offset = static_cast<std::int16_t>(u.operand);
    // The signed offset counts words, not units, from the word after the jump. A jump at word 4
    // with operand 2 lands on word 7; with 0xFFFD, which is -3, it lands on word 2. The 64-bit sum
    // keeps a negative target visible to the range test.
    const std::int64_t target = static_cast<std::int64_t>(u.word) + 1 + offset;
    if (target < 0 || target >= static_cast<std::int64_t>(words_.size())) {
      fail("a jump leaves the function");
      return std::nullopt;
    }
    const int index = unitAt_[static_cast<std::size_t>(target)];
    if (index < 0) {
      fail("a jump lands inside a unit");
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(index);
  }

  // Depth of every unit along the code: merges must agree, loops must be closed in order, and no path may
  // underflow. Also finds how many entries each loop pass leaves.
  bool verify() {
    // Depth recorded for a unit by a jump seen earlier, -1 when there is none. One pass is enough
    // because 22 and 23 only go forward, so their targets are recorded before the pass reaches
    // them.
    std::vector<int> known(units_.size(), -1);
    struct Frame {
      std::uint32_t start;  // first unit of the body
      int depth;
      std::vector<int> breaks;  // depths at which breaks leave
    };
    std::vector<Frame> frames;
    int depth = 0;
    // False after an unconditional jump, until a unit that an earlier jump targets, or a loop end,
    // makes the code reachable again.
    bool live = true;
    bool ended = false;
    for (std::uint32_t i = 0; i < units_.size(); ++i) {
      const Unit& u = units_[i];
      if (ended) {
        fail("units after the end");
        return false;
      }
      if (u.opcode == LoopEnd) {
        if (frames.empty()) {
          fail("49 without a loop");
          return false;
        }
        const Frame frame = frames.back();
        frames.pop_back();
        // Stored by the LoopBack of the same body, which comes directly before this unit.
        const int entries = passEntries_[frame.start];
        // A break leaves at the test, before the pass pushed anything.
        for (int at : frame.breaks)
          if (at != frame.depth) {
            fail("a break at another depth");
            return false;
          }
        // The depth after a loop is the same whether passes completed or the first test left,
        // since execution pushes zeros in the second case. A loop begun at depth 2 whose passes
        // leave 3 entries continues at depth 5.
        depth = frame.depth + entries;
        live = true;
        continue;
      }
      // With a live path, falling through and jumping here must agree on the depth. After an
      // unconditional jump only the recorded depth counts and is taken over.
      if (known[i] >= 0) {
        if (live && known[i] != depth) {
          fail("paths meet at different depths");
          return false;
        }
        depth = known[i];
        live = true;
      }
      if (!live) {
        fail("unreachable unit");
        return false;
      }
      const Effect e = effectOf(u.opcode);
      if (depth < e.pops) {
        fail("stack underflow");
        return false;
      }
      // Applied before the switch, so a depth recorded for a jump target is the one after the
      // jump's own pop. JumpIf at depth 3 records 2 for its target and also falls through with 2.
      depth += e.pushes - e.pops;
      auto record = [&](std::uint32_t target, int at) {
        // A jump onto a loop end is a break. Its depth is kept with the innermost open loop and
        // compared when the pass gets to that loop end, instead of being treated as an ordinary
        // merge.
        if (units_[target].opcode == LoopEnd) {
          if (frames.empty())
            fail("a break outside a loop");
          else
            frames.back().breaks.push_back(at);
          return;
        }
        if (known[target] >= 0 && known[target] != at) fail("paths meet at different depths");
        known[target] = at;
      };
      switch (u.opcode) {
        case End:
          if (!frames.empty()) fail("end inside a loop");
          if (depth != static_cast<int>(lanes_)) fail("final depth " + std::to_string(depth) + ", expected " +
                                                      std::to_string(lanes_));
          ended = true;
          break;
        case OutEnd:
        case OutEndSet:
          if (!frames.empty()) fail("output end inside a loop");
          // An output part consumes whatever it left, so the next part starts from an empty stack.
          // The function ends here only if this is its last unit; several parts may follow one
          // another.
          depth = 0;
          if (i + 1 == units_.size()) ended = true;
          break;
        case Jump:
        case JumpIf: {
          auto t = jumpTarget(u);
          if (!t) return false;
          // Compares unit indices. A jump to itself or backwards would reach a unit whose depth
          // was already checked; going back is left to LoopBack.
          if (*t <= i) {
            fail("22 and 23 jump forward only");
            return false;
          }
          record(*t, depth);
          if (u.opcode == Jump) live = false;
          break;
        }
        case LoopBegin:
          frames.push_back({i + 1, depth, {}});
          if (i + 1 < units_.size()) record(i + 1, depth);
          break;
        case LoopBack: {
          auto t = jumpTarget(u);
          if (!t) return false;
          // The target must be the first body unit of the innermost open loop, which rules out
          // loops that overlap or are closed out of order.
          if (frames.empty() || *t != frames.back().start) {
            fail("48 does not go back to its loop's start");
            return false;
          }
          if (depth < frames.back().depth) {
            fail("a loop pass underflows");
            return false;
          }
          // What a pass leaves above the loop's starting depth becomes the loop's value. Started
          // at 2 and arriving here at 5, the pass leaves 3 entries.
          passEntries_[frames.back().start] = depth - frames.back().depth;
          // When the passes run out, execution simply falls through, so the unit that produces the
          // loop's value has to be the next one.
          if (i + 1 >= units_.size() || units_[i + 1].opcode != LoopEnd) {
            fail("48 not followed by 49");
            return false;
          }
          break;
        }
        default:
          break;
      }
      if (!run_.error.empty()) return false;
    }
    if (!ended) fail("no end unit");
    if (!frames.empty()) fail("an open loop");
    return run_.error.empty();
  }

  std::uint32_t& fileWord(std::uint32_t file, std::uint32_t slot) {
    auto& words = env_.files[file];
    // Files grow on demand with zeros, so a variable read before it is written gives 0. The caller
    // has already compared the slot with the file's count, which bounds the growth.
    if (words.size() <= slot) words.resize(slot + 1, 0);
    return words[slot];
  }

  // The word a slot operand names; none after a failure.
  std::uint32_t* slot(const Unit& u, bool store) {
    // In a laid-out image the operand is the final slot number and fixups are not consulted.
    if (env_.flat) {
      if (u.operand >= env_.slots.size()) {
        fail("slot " + std::to_string(u.operand) + " outside the image's slots");
        return nullptr;
      }
      return &env_.slots[u.operand];
    }
    auto found = slotFixups_.find(u.word);
    if (found == slotFixups_.end()) {
      // Without a fixup an operand means an argument slot, and arguments can only be read, and
      // only with Load.
      if (store || u.opcode != Load) {
        fail("slot operand without fixup");
        return nullptr;
      }
      if (u.operand >= env_.counts[0]) {
        fail("argument slot outside file 0");
        return nullptr;
      }
      return &env_.arguments[u.operand];
    }
    const Fixup& fx = found->second;
    // For inputs the fixup's value is the uid and the operand the lane, 0 to 3. Inputs are
    // read-only.
    if (fx.kind == 3) {
      auto input = env_.inputs.find(static_cast<std::uint32_t>(fx.value));
      if (store || input == env_.inputs.end() || u.operand >= 4) {
        fail("input outside the image's inputs");
        return nullptr;
      }
      return &input->second[u.operand];
    }
    if (u.opcode != Load && u.opcode != Store) {
      fail("variable fixup on another opcode");
      return nullptr;
    }
    // Kinds 4, 5 and 6 select files 1, 2 and 3. Here the slot comes from the fixup and the operand
    // must still be 0: kind 5 with value 7 is slot 7 of file 2.
    const std::uint32_t file = fx.kind - 3;
    if (u.operand != 0 || fx.value >= env_.counts[file]) {
      fail("slot " + std::to_string(fx.value) + " outside file " + std::to_string(file));
      return nullptr;
    }
    return &fileWord(file, static_cast<std::uint32_t>(fx.value));
  }

  std::uint32_t pop() {
    if (stack_.empty()) {
      // The 0 returned lets the current unit finish; the loop in execute() stops before the next
      // one.
      fail("stack underflow");
      return 0;
    }
    const std::uint32_t v = stack_.back();
    stack_.pop_back();
    return v;
  }

  void execute() {
    struct Frame {
      std::size_t depth;
      // Index of the first body unit. It is both the place LoopBack returns to and the key under
      // which verify() stored the size of the pass's value.
      std::uint32_t start;
      std::uint32_t limit;
      std::uint32_t passes = 0;
      bool complete = false;
      std::vector<std::uint32_t> last;
    };
    std::vector<Frame> frames;
    bool randomReady = false;
    bool partRandom = false;
    bool partStart = true;
    std::uint32_t i = 0;
    while (run_.error.empty()) {
      if (i >= units_.size()) {
        fail("ran past the end");
        return;
      }
      // Bounds the whole run, nested loops included. Reaching it is an error, unlike reaching the
      // pass cap, which just ends the loop.
      if (++run_.steps > env_.stepCap) {
        fail("step cap");
        return;
      }
      const Unit& u = units_[i];
      std::uint32_t next = i + 1;
      // Taken before the flag is cleared, so it is true for exactly the first unit of the function
      // or of an output part. RandomSetup depends on it.
      const bool first = partStart;
      partStart = false;
      auto unary = [&](auto fn) { stack_.push_back(b(fn(f(pop())))); };
      auto binary = [&](auto fn) {
        // The right operand was pushed last and is popped first: pushing 5, then 3, then Sub gives
        // 2.
        const float y = f(pop());
        const float x = f(pop());
        stack_.push_back(b(fn(x, y)));
      };
      auto compare = [&](auto fn) {
        const float y = f(pop());
        const float x = f(pop());
        // With a NaN operand Lt, Gt and Eq give 0 and Ne gives 1.0, as C++ float comparisons do.
        stack_.push_back(fn(x, y) ? kTrue : 0);
      };
      switch (u.opcode) {
        case End:
          // A value function that uses random values sets their state up first; outputs do not.
          if (partRandom && !randomReady) fail("random without its set-up unit first");
          run_.result = stack_;
          return;
        case OutEnd:
        case OutEndSet:
          run_.parts.push_back({static_cast<std::uint16_t>(u.opcode), stack_});
          stack_.clear();
          if (i + 1 == units_.size()) return;
          // Each output part has its own random state and may begin with its own RandomSetup.
          partStart = true;
          partRandom = false;
          randomReady = false;
          break;
        case Push: stack_.push_back(u.operand); break;
        case Pop: pop(); break;
        case Dup: {
          const std::uint32_t v = pop();
          stack_.push_back(v);
          stack_.push_back(v);
          break;
        }
        case Over: {
          const std::uint32_t y = pop();
          const std::uint32_t x = pop();
          stack_.insert(stack_.end(), {x, y, x});
          break;
        }
        case Load:
          if (std::uint32_t* w = slot(u, false)) stack_.push_back(*w);
          break;
        case Store: {
          const std::uint32_t v = pop();
          // The word is written at once because the pointer may refer into a vector that a later
          // access to the file can enlarge.
          if (std::uint32_t* w = slot(u, true)) *w = v;
          stack_.push_back(v);
          break;
        }
        case IntInput:
        case BoolInput: {
          if (env_.flat) {
            std::uint32_t* w = slot(u, false);
            if (!w) return;
            std::uint32_t v = *w;
            if (u.opcode == IntInput) {
              const auto type = env_.flatTypes.find(u.operand);
              const bool isUnsigned = type != env_.flatTypes.end() && type->second == 2;
              // Type 2 converts as unsigned, other or unlisted types as signed. The word
              // 0xFFFFFFFF becomes 4294967296.0 in the first case and -1.0 in the second.
              // BoolInput passes the word on unchanged.
              v = isUnsigned ? b(static_cast<float>(v)) : b(static_cast<float>(static_cast<std::int32_t>(v)));
            }
            stack_.push_back(v);
            break;
          }
          auto found = slotFixups_.find(u.word);
          // Checked before slot(), so that the uid needed for the type lookup is known to be
          // there.
          if (found == slotFixups_.end() || found->second.kind != 3) {
            fail("input read without an input fixup");
            return;
          }
          std::uint32_t* w = slot(u, false);
          if (!w) return;
          std::uint32_t v = *w;
          if (u.opcode == IntInput) {
            const auto type = env_.inputTypes.find(static_cast<std::uint32_t>(found->second.value));
            const bool isUnsigned = type != env_.inputTypes.end() && type->second == 2;
            v = isUnsigned ? b(static_cast<float>(v)) : b(static_cast<float>(static_cast<std::int32_t>(v)));
          }
          stack_.push_back(v);
          break;
        }
        case Zero: stack_.push_back(0); break;
        case One: stack_.push_back(kTrue); break;
        case Add: binary([](float x, float y) { return x + y; }); break;
        case Sub: binary([](float x, float y) { return x - y; }); break;
        case Mul: binary([](float x, float y) { return x * y; }); break;
        case Div: binary([](float x, float y) { return x / y; }); break;
        case Mod:
          binary([](float x, float y) {
            // The result takes the sign of the divisor: -1 mod 3 is -1 + 3 = 2, where std::fmod
            // would give -1. For a tiny negative x such as -1e-9 the sum rounds to 3 itself; the
            // next line turns that into 0 to keep the result below the divisor.
            float t = x - std::floor(x / y) * y;
            return t == y ? 0.0f : t;
          });
          break;
        // fmin and fmax return the other operand when one is NaN.
        case Min: binary([](float x, float y) { return std::fmin(x, y); }); break;
        case Max: binary([](float x, float y) { return std::fmax(x, y); }); break;
        case Pow: binary([](float x, float y) { return std::pow(x, y); }); break;
        // The first value pushed is the x coordinate and the second is y, the order in which
        // FromPolar leaves them. Pushing 0 and then 1 gives about 1.5708.
        case Atan2: binary([](float lane0, float lane1) { return std::atan2(lane1, lane0); }); break;
        case Lt: compare([](float x, float y) { return x < y; }); break;
        case Gt: compare([](float x, float y) { return x > y; }); break;
        case Eq: compare([](float x, float y) { return x == y; }); break;
        case Ne: compare([](float x, float y) { return x != y; }); break;
        case And: {
          // Both operands are popped before they are combined; with the pops inside the && a false
          // first operand would leave the other on the stack.
          const bool y = truthy(pop());
          const bool x = truthy(pop());
          stack_.push_back(x && y ? kTrue : 0);
          break;
        }
        case Or: {
          const bool y = truthy(pop());
          const bool x = truthy(pop());
          stack_.push_back(x || y ? kTrue : 0);
          break;
        }
        case Not: stack_.push_back(truthy(pop()) ? 0 : kTrue); break;
        case Neg: unary([](float x) { return -x; }); break;
        case Abs: unary([](float x) { return std::fabs(x); }); break;
        case Floor: unary([](float x) { return std::floor(x); }); break;
        case Ceil: unary([](float x) { return std::ceil(x); }); break;
        case Cos: unary([](float x) { return std::cos(x); }); break;
        case Sin: unary([](float x) { return std::sin(x); }); break;
        // Negative input counts as 0, so the root is 0 and not NaN.
        case Sqrt: unary([](float x) { return std::sqrt(std::fmax(x, 0.0f)); }); break;
        case Tan: unary([](float x) { return std::sin(x) / std::cos(x); }); break;
        case Log: unary([](float x) { return std::log(x); }); break;
        case Exp: unary([](float x) { return std::exp(x); }); break;
        case Exp2: unary([](float x) { return std::exp2(x); }); break;
        case Log2: unary([](float x) { return std::log2(x); }); break;
        case Random:
          partRandom = true;
          // The operand is consumed although the value does not depend on it, to keep the depth
          // that verify() computed.
          pop();
          stack_.push_back(0);  // the fixed value
          break;
        case RandomSetup:
          if (!first) {
            fail("37 is not the first unit");
            return;
          }
          randomReady = true;
          run_.usesRandom = true;
          break;
        case FromPolar: {
          // The angle is on top and the radius below it. Radius 2 and angle 0 give 2 and then 0.
          const float t = f(pop());
          const float r = f(pop());
          stack_.push_back(b(std::cos(t) * r));
          stack_.push_back(b(std::sin(t) * r));
          break;
        }
        case Sample1:
        case Sample1 | 0x100:
        case Sample4:
        case Sample4 | 0x100: {
          const float y = f(pop());
          const float x = f(pop());
          if (u.operand >= env_.images.size()) {
            fail("image outside the function's images");
            return;
          }
          const BytecodeImage& image = env_.images[u.operand];
          const bool four = (u.opcode & 0xFF) == Sample4;
          // The opcode decides how many lanes are pushed, so it has to agree with the image's
          // channel count.
          if (four != image.fourChannel) {
            fail("sampled with the other channel count");
            return;
          }
          const std::uint32_t mode = ((u.opcode & 0x100) ? 1u : 0u) | (image.clamp ? 2u : 0u);
          std::array<float, 4> s{};
          if (env_.sample) s = env_.sample(image.image, mode, x, y);
          // Channel 0 is pushed first, so with four channels the last one ends up on top.
          for (unsigned k = 0; k < (four ? 4u : 1u); ++k) stack_.push_back(b(s[k]));
          break;
        }
        // Dereferenced without a test because verify() has already resolved this same target.
        case Jump: next = *jumpTarget(u); break;
        case JumpIf:
          if (truthy(pop())) next = *jumpTarget(u);
          break;
        case LoopBegin:
          frames.push_back({stack_.size(), i + 1, u.operand, 0, false, {}});
          break;
        case LoopBack: {
          Frame& frame = frames.back();
          ++frame.passes;
          // Everything above the loop's starting depth is saved as the value of this pass,
          // replacing that of the pass before. The stack is then cut back so that each pass begins
          // at the same depth.
          frame.last.assign(stack_.begin() + static_cast<std::ptrdiff_t>(frame.depth), stack_.end());
          frame.complete = true;
          stack_.resize(frame.depth);
          const std::uint32_t cap = frame.limit != 0 ? frame.limit : env_.passCap;
          // With limit 3 the first two passes go back and the third falls through to LoopEnd.
          // Limit 0 means no limit of its own, so the environment's cap applies.
          if (frame.passes < cap) next = frame.start;
          break;
        }
        case LoopEnd: {
          Frame& frame = frames.back();
          // Needed when no pass completed: the zeros must be as many as a pass would have left, or
          // the depth would differ from the verified one.
          const auto entries = static_cast<std::size_t>(passEntries_[frame.start]);
          // The value of the last pass that reached 48; zeros when the first test left.
          stack_.resize(frame.depth);
          if (frame.complete)
            stack_.insert(stack_.end(), frame.last.begin(), frame.last.end());
          else
            stack_.resize(frame.depth + entries, 0);
          frames.pop_back();
          break;
        }
        default:
          fail("unknown opcode");
          return;
      }
      i = next;
    }
  }

  BytecodeEnvironment& env_;
  std::uint32_t lanes_;
  std::vector<std::uint32_t> words_;
  std::vector<Unit> units_;
  std::vector<int> unitAt_;
  std::unordered_map<std::uint64_t, Fixup> slotFixups_;  // by word index
  std::unordered_map<std::uint32_t, int> passEntries_;   // by first unit of a loop body
  std::vector<std::uint32_t> stack_;
  BytecodeRun run_;
};

}  // namespace

BytecodeRun runFunctionBytecode(const std::uint8_t* bytes, std::uint64_t size, const FixupList& fixups,
                                BytecodeEnvironment& env, std::uint32_t resultLanes) {
  return Interpreter(bytes, size, fixups, env, resultLanes).run();
}

std::uint64_t bytecodeLength(const std::uint8_t* bytes, std::uint64_t size) {
  for (std::uint64_t at = 0; at + 4 <= size;) {
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
                               (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
                               (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    if (word == End) return at + 4;
    // The operand word is skipped so that a zero in it is not taken for the end. For the words 1,
    // 0, 0 the walk goes from 0 to 8, finds End there and returns 12.
    at += (word == Push || word == LoopBegin) ? 8 : 4;
  }
  return 0;
}

std::vector<std::uint32_t> bytecodeWords(const std::uint8_t* bytes, std::uint64_t size) {
  std::vector<std::uint32_t> words;
  // Bytes after the last whole word are dropped: 10 bytes give 2 words.
  for (std::uint64_t i = 0; i + 4 <= size; i += 4)
    words.push_back(static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                    (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
  return words;
}

}  // namespace talvex::testing
