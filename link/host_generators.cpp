#include "link/host_generators.h"

#include "api/engine_table.h"

namespace talvex {

bool selectsArm64Generator(std::uint32_t engineId) { return isArm64HostEngine(engineId); }

// The x86 and AArch64 generators register their makers here.
const HostGeneratorFactory& builtInHostGenerators() {
  static constexpr HostGeneratorFactory kFactory{};
  return kFactory;
}

}  // namespace talvex
