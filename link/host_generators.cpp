#include "link/host_generators.h"

namespace talvex {

// The x86 and AArch64 generators register their makers here.
const HostGeneratorFactory& builtInHostGenerators() {
  static constexpr HostGeneratorFactory kFactory{};
  return kFactory;
}

}  // namespace talvex
