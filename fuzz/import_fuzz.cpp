// Node bytes through assembly import, de-duplication and layout: engine, format version, options 1 and 2 and
// node offsets from the first bytes, the rest is the data chunk, imported twice into one link. Checks that
// only the messages hostile nodes may raise are queued and that the laid-out image keeps every layout property.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "link/state/link_state.h"
#include "support/layout_properties.h"

namespace {

using namespace talvex;

constexpr std::uint32_t kEngines[] = {12, 16, 1, 7, 22, 27, 999};
constexpr std::uint64_t kSizeLimits[] = {0, 1, 300, 0x10000};
constexpr unsigned kHead = 4;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < kHead) return 0;
  const std::uint32_t engine = kEngines[bytes[0] % std::size(kEngines)];
  const std::uint32_t version = bytes[1] % 10;
  const std::uint32_t option1 = bytes[2] & 3;
  const std::uint64_t option2 = kSizeLimits[(bytes[2] >> 2) % std::size(kSizeLimits)];
  const unsigned nodeCount = bytes[3] % 17;
  if (size < kHead + 2 * nodeCount) return 0;
  const std::uint8_t* chunk = bytes + kHead + 2 * nodeCount;
  const std::uint64_t chunkSize = size - kHead - 2 * nodeCount;

  Assembly assembly;
  assembly.dataChunk = {chunkSize ? chunk : nullptr, chunkSize};
  for (unsigned i = 0; i < nodeCount; ++i) {
    const std::uint32_t offset = bytes[kHead + 2 * i] | (bytes[kHead + 1 + 2 * i] << 8);
    assembly.nodeOffsets.push_back(offset);  // one past the chunk reads as an empty node
  }
  assembly.formatVersion = version;
  // Inputs the nodes may name: a few small uids and the special ones.
  for (std::uint32_t uid : {1u, 2u, 0x80000000u}) assembly.inputs.push_back({uid & 3, uid});
  assembly.inputDefaults = assembly.dataChunk;
  if (nodeCount) {
    assembly.outputUids.push_back(9);
    assembly.outputDescs.push_back({5, 0, 0, 0});
  }

  std::uint64_t options[5] = {0, option1, option2, 3, 0x10000};
  TargetSettings settings;
  settings.engineId = engine;
  settings.options = options;
  LinkBuilder builder(settings, nullptr);
  LinkMetrics metrics{};
  importAssembly(builder, assembly, metrics);
  importAssembly(builder, assembly, metrics);
  check(builder.nodes.size() == 2 * nodeCount, "node records");
  check(metrics.nodeCount == 2 * nodeCount, "node count");
  // Hostile nodes never fail the import: they can only be too large, read a variable before it is set,
  // or pass a slot limit of the compiled functions.
  for (const LinkMessage& message : settings.messages) {
    const auto code = static_cast<MessageCode>(message.code);
    check(code == MessageCode::CompositingSizeExceeded || code == MessageCode::VariableGetBeforeSet ||
              code == MessageCode::FormatLimitExceeded,
          "unexpected message");
  }
  const PlainBodies plain{builder.dataBuffer.data};
  for (std::uint32_t j = 0; j < nodeCount; ++j) {
    const NodeRecord& first = builder.nodes[j];
    const NodeRecord& second = builder.nodes[nodeCount + j];
    check(bodySize(plain, first.body) == bodySize(plain, second.body), "the second import differs");
    check(first.dependencies.size() == second.dependencies.size(), "the second import's dependencies differ");
    for (std::uint32_t k = 0; k < first.dependencies.size(); ++k) {
      check(first.dependencies[k] < nodeCount, "a dependency outside its assembly");
      check(second.dependencies[k] == first.dependencies[k] + nodeCount, "the second import's dependencies");
    }
  }

  const testing::LayoutCheck layout = testing::dedupeAndCheckLayout(builder, option1);
  if (!layout.laidOut) return 0;  // an image past 4 GiB is refused, not laid out
  for (const std::string& fault : layout.faults) std::fprintf(stderr, "%s\n", fault.c_str());
  check(layout.faults.empty(), "layout properties");
  return 0;
}
