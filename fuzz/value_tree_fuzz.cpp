// Value trees through import, dense index resolution and layout: engine, option 4 and the offsets of value
// nodes from the first bytes, the rest is the data chunk (each node's opcode byte is forced to 8 or 9, so the
// bytes after it are its value tree). Checks that no dense-index fixup is left in a value record and that the
// laid-out image keeps every layout property.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "support/layout_properties.h"

namespace {

using namespace talvex;

constexpr std::uint32_t kEngines[] = {27, 12, 16, 19};
constexpr std::uint64_t kOption4[] = {0x10000, 0x1000};
constexpr unsigned kHead = 2;
constexpr unsigned kMaxNodes = 8;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Every block reachable from root through block references, each once.
void forEachReached(DataBlock* root, std::vector<DataBlock*>& seen, std::vector<DataBlock*>& stack) {
  stack.assign(1, root);
  while (!stack.empty()) {
    DataBlock* block = stack.back();
    stack.pop_back();
    if (block == nullptr || block->walkMark != 0) continue;
    block->walkMark = 1;
    seen.push_back(block);
    for (const Fixup& f : block->fixups)
      if (f.kind == fixupkind::kBlockOffset) stack.push_back(fixupTargetBlock(f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < kHead) return 0;
  const std::uint32_t engine = kEngines[bytes[0] % std::size(kEngines)];
  const std::uint64_t option4 = kOption4[(bytes[0] >> 2) & 1];
  const unsigned nodeCount = 1 + bytes[1] % kMaxNodes;
  if (size < kHead + 2 * nodeCount) return 0;
  std::vector<std::uint8_t> chunk(bytes + kHead + 2 * nodeCount, bytes + size);

  Assembly assembly;
  std::uint32_t offsets[kMaxNodes];
  for (unsigned i = 0; i < nodeCount; ++i) {
    offsets[i] = bytes[kHead + 2 * i] | (bytes[kHead + 1 + 2 * i] << 8);
    if (offsets[i] < chunk.size()) chunk[offsets[i]] = static_cast<std::uint8_t>(8 | (chunk[offsets[i]] & 1));
  }
  assembly.dataChunk = {chunk.empty() ? nullptr : chunk.data(), chunk.size()};
  for (unsigned i = 0; i < nodeCount; ++i) assembly.nodeOffsets.push_back(offsets[i]);
  assembly.formatVersion = 9;
  assembly.outputUids.push_back(9);
  assembly.outputDescs.push_back({5, 0, 0, 0});

  std::uint64_t options[5] = {0, 3, 0, 3, option4};
  TargetSettings settings;
  initTargetSettings(settings, engine, options);
  LinkBuilder builder(settings, nullptr);
  LinkMetrics metrics{};
  importAssembly(builder, assembly, metrics);

  std::vector<DataBlock*> seen;
  std::vector<DataBlock*> stack;
  for (const NodeRecord& node : builder.nodes) {
    if ((node.header & 0xFE) != 8 || !node.body || node.body.isPlain()) continue;  // a plain body names no value
    for (const Fixup& f : node.body->fixups)
      if (f.kind == fixupkind::kBlockOffset && f.offset == 8) forEachReached(fixupTargetBlock(f), seen, stack);
  }
  for (DataBlock* block : seen) {
    block->walkMark = 0;
    for (const Fixup& f : block->fixups) {
      check(f.kind != fixupkind::kDenseIndex, "a dense index left unresolved");
      check(f.offset + fixupKindInfo(f.kind).width <= block->size, "a fixup outside its block");
    }
  }

  const testing::LayoutCheck layout = testing::dedupeAndCheckLayout(builder, 3);
  if (!layout.laidOut) return 0;
  for (const std::string& fault : layout.faults) std::fprintf(stderr, "%s\n", fault.c_str());
  check(layout.faults.empty(), "layout properties");
  return 0;
}
