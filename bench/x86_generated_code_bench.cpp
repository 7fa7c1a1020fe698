// Run time per call of the x86 code that the code generator writes for the shared random programs (without
// image samples), run natively on the System V row. Functions that keep more values live than there are XMM registers (they
// spill) are measured one by one and as a group; the others as a group. Every call first restores the
// blocks the code writes, so each call does the same work; BM_X86GeneratedCodeRestoreOnly is that part
// alone (with a function that only returns).
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codegen/constant_buffer.h"
#include "codegen/ir.h"
#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"
#include "codegen/x86/code_generator.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "output/fixup.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"

namespace talvex {
namespace {

constexpr std::uint32_t kIsaLevel = 0x101;  // SSE4.1, System V
constexpr std::uint32_t kKeyedBase = 16, kFile1 = 64, kFile2 = 160, kFile3 = 192, kSlotWords = 320;

struct alignas(16) Row {
  std::uint32_t words[4];
};

// The blocks of one function and its code, mapped executable.
class NativeFunction {
 public:
  using Entry = void (*)(const void* constants, void* arguments);

  bool ready() const { return entry_ != nullptr; }
  std::uint32_t records = 0;
  std::uint32_t registersUsed = 0;

  // Restores what the code writes, then calls it once.
  void call() {
    std::memcpy(arguments_.data(), initialArguments_.data(), sizeof(Row) * arguments_.size());
    std::memcpy(slots_.data(), initialSlots_.data(), sizeof(Row) * slots_.size());
    entry_(constants_.data(), arguments_.data());
  }

  ~NativeFunction() {
    if (map_ != nullptr) munmap(map_, mapBytes_);
  }

  // Links the code against this function's blocks; module holds the function's records and pool.
  void load(const std::vector<std::uint8_t>& code, const FixupList& fixups, IrModule& module,
            const testing::EvalEnvironment& env) {
    layoutConstantBuffer(module);
    constants_.assign((960 + 16 * kRandomConstantWords) / 16, Row{});
    for (std::uint32_t r = 0; r < kSimdConstantRows; ++r) std::memcpy(&constants_[2 + r], kSimdConstantTable[r].lanes, 16);
    for (std::uint32_t k = 0; k < kRandomConstantWords; ++k) {
      std::fill(std::begin(constants_[60 + k].words), std::end(constants_[60 + k].words), kRandomConstantTable[k]);
    }
    constantBuffer_.assign(std::max<std::size_t>(1, (module.constantBuffer.size() + 3) / 4), Row{});
    std::memcpy(constantBuffer_.data(), module.constantBuffer.data(), 4 * module.constantBuffer.size());
    arguments_.assign(6, Row{});
    slots_.assign(kSlotWords / 4, Row{});
    auto* slotWords = reinterpret_cast<std::uint32_t*>(slots_.data());
    for (std::uint32_t s = 0; s < 14; ++s) slotWords[s] = env.arguments[s];
    const std::uint32_t bases[4] = {0, kFile1, kFile2, kFile3};
    for (std::uint32_t f = 1; f < 4; ++f) {
      for (std::uint32_t w = 0; w < env.files[f].size() && bases[f] + w < kSlotWords; ++w) slotWords[bases[f] + w] = env.files[f][w];
    }
    // The programs do not sample; the one descriptor points at zero texels all the same.
    texels_.assign(256, Row{});
    descriptors_.assign(4, Row{});
    putPointer(descriptors_.data(), 0, texels_.data());
    putPointer(slots_.data(), 56, descriptors_.data());
    putPointer(arguments_.data(), 0, constantBuffer_.data());
    putPointer(arguments_.data(), 8, slots_.data());
    std::memcpy(reinterpret_cast<std::uint8_t*>(arguments_.data()) + 16, &env.seed, 4);

    std::vector<std::uint32_t> keyed;  // uids in the order the code names them
    std::vector<std::uint8_t> linked = code;
    for (const Fixup& f : fixups) {
      const auto value = static_cast<std::uint32_t>(f.value);
      std::uint64_t delta = 0;
      if (f.kind == 7) {
        auto it = std::find(keyed.begin(), keyed.end(), value);
        if (it == keyed.end()) it = keyed.insert(keyed.end(), value);
        delta = kKeyedBase + 4 * static_cast<std::uint64_t>(it - keyed.begin());
      } else if (f.kind >= 8 && f.kind <= 10) {
        delta = f.value + bases[f.kind - 7];
      } else if (f.kind == 11) {
        delta = f.value < module.pool.size() ? module.pool[f.value].instruction : 0;
      }
      if (!patchFixupBytes(linked.data() + f.offset, linked.size() - f.offset, f.kind, delta)) return;
    }
    for (std::uint32_t k = 0; k < keyed.size(); ++k) {
      auto it = env.inputs.find(keyed[k]);
      if (it != env.inputs.end()) std::memcpy(slotWords + kKeyedBase + 4 * k, it->second.data(), 16);
    }
    initialArguments_ = arguments_;
    initialSlots_ = slots_;
    mapCode(linked);
  }

 private:
  static void putPointer(void* block, std::size_t offset, const void* p) {
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(p);
    std::memcpy(static_cast<std::uint8_t*>(block) + offset, &address, 8);
  }

  void mapCode(const std::vector<std::uint8_t>& bytes) {
    mapBytes_ = (bytes.size() + 4095) & ~std::size_t{4095};
    void* p = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    std::memcpy(p, bytes.data(), bytes.size());
    if (mprotect(p, mapBytes_, PROT_READ | PROT_EXEC) != 0) return;
    entry_ = reinterpret_cast<Entry>(p);
  }

  std::vector<Row> constants_, constantBuffer_, arguments_, slots_, descriptors_, texels_;
  std::vector<Row> initialArguments_, initialSlots_;
  void* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  Entry entry_ = nullptr;
};

std::unique_ptr<NativeFunction> compileNative(const testing::RandomProgram& fixture) {
  auto out = std::make_unique<NativeFunction>();
  const Program program = testing::decodeBytes(fixture.bytes);
  IrModule module;
  X86CodeGenerator g(module, GeneratorContext{}, kIsaLevel, 19);
  g.compileGraph(program, 1, 0);
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  g.finishCode(view);
  const std::vector<std::uint8_t> code(view.data, view.data + view.pos);
  out->records = static_cast<std::uint32_t>(module.instructions.size());
  out->registersUsed = g.summary().registersUsed;
  out->load(code, block.fixups, module, fixture.env);
  detachBufferView(view);
  return out;
}

std::unique_ptr<NativeFunction> returnOnly() {
  auto out = std::make_unique<NativeFunction>();
  IrModule module;
  out->load({0xC3}, {}, module, {});  // RET
  return out;
}

void runGroup(benchmark::State& state, const std::vector<NativeFunction*>& functions) {
  for (NativeFunction* f : functions) {
    if (!f->ready()) {
      state.SkipWithError("the code could not be mapped");
      return;
    }
  }
  for (auto _ : state) {
    for (NativeFunction* f : functions) f->call();
    benchmark::ClobberMemory();
  }
  const auto calls = static_cast<double>(functions.size());
  state.counters["per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

std::vector<std::unique_ptr<NativeFunction>>& functions() {
  static std::vector<std::unique_ptr<NativeFunction>> all;
  return all;
}

// The shared set (seeds 1 to 64, and 1001 to 1016 four hundred instructions long) without image samples,
// which need images the blocks here do not provide.
std::vector<testing::RandomProgram> fixtures() {
  std::vector<testing::RandomProgram> out;
  testing::RandomProgramOptions options;
  options.samples = false;
  for (std::uint32_t seed = 1; seed <= 64; ++seed) out.push_back(testing::makeRandomProgram(seed, options));
  options.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1016; ++seed) out.push_back(testing::makeRandomProgram(seed, options));
  return out;
}

bool registerAll() {
#if defined(__x86_64__) && defined(__linux__)
  std::vector<NativeFunction*> spilling, others;
  for (const testing::RandomProgram& fixture : fixtures()) {
    functions().push_back(compileNative(fixture));
    NativeFunction* f = functions().back().get();
    const bool spills = f->registersUsed > 16;
    (spills ? spilling : others).push_back(f);
    if (!spills) continue;
    const std::string name = "BM_X86GeneratedCodeSpilling/seed:" + std::to_string(fixture.seed);
    benchmark::RegisterBenchmark(name.c_str(), [f](benchmark::State& state) {
      state.SetLabel(std::to_string(f->records) + " records, " + std::to_string(f->registersUsed - 16) + " slots");
      runGroup(state, {f});
    });
  }
  benchmark::RegisterBenchmark("BM_X86GeneratedCodeAllSpilling", [spilling](benchmark::State& s) { runGroup(s, spilling); });
  benchmark::RegisterBenchmark("BM_X86GeneratedCodeAllOthers", [others](benchmark::State& s) { runGroup(s, others); });
  functions().push_back(returnOnly());
  NativeFunction* ret = functions().back().get();
  benchmark::RegisterBenchmark("BM_X86GeneratedCodeRestoreOnly", [ret](benchmark::State& s) { runGroup(s, {ret}); });
#endif
  return true;
}

const bool kRegistered = registerAll();

}  // namespace
}  // namespace talvex
