#include "link/functions/host_generators.h"

#include <new>

#include "base/allocator.h"
#include "codegen/x86/code_generator.h"
#include "link/functions/function_operands.h"
#include "link/functions/host_link_adapter.h"
#include "link/import/link_builder.h"

namespace talvex {
namespace {

// The x86 generator and the link queries it holds share one allocation: the generator at its start, the
// adapter behind it, so the generator alone leads back to both.
constexpr std::size_t kAdapterOffset =
    (sizeof(X86CodeGenerator) + alignof(HostLinkAdapter) - 1) / alignof(HostLinkAdapter) * alignof(HostLinkAdapter);
static_assert(alignof(X86CodeGenerator) <= kDefaultAlignment && alignof(HostLinkAdapter) <= kDefaultAlignment);

HostLinkAdapter* adapterOf(X86CodeGenerator* generator) {
  return std::launder(reinterpret_cast<HostLinkAdapter*>(reinterpret_cast<unsigned char*>(generator) + kAdapterOffset));
}

// The builder context of a host generator is the compilation's LinkFunctionHost. The register count
// follows from the convention row, which the generator reads itself.
CodeGenerator* makeX86(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t) {
  auto& host = *static_cast<LinkFunctionHost*>(context.builderContext);
  const std::uint32_t engineId = host.context().builder->settings->engineId;
  unsigned char* raw = static_cast<unsigned char*>(allocateAligned(kAdapterOffset + sizeof(HostLinkAdapter)));
  auto* adapter = new (raw + kAdapterOffset) HostLinkAdapter(host);
  try {
    return new (raw) X86CodeGenerator(module, context, isaLevel, engineId, adapter);
  } catch (...) {
    adapter->~HostLinkAdapter();
    freeAligned(raw);
    throw;
  }
}

void destroyHostGenerator(CodeGenerator* generator) {
  if (generator == nullptr || generator->target() != CodegenTarget::X86) return;
  auto* x86 = static_cast<X86CodeGenerator*>(generator);
  HostLinkAdapter* adapter = adapterOf(x86);
  x86->~X86CodeGenerator();
  adapter->~HostLinkAdapter();
  freeAligned(x86);
}

}  // namespace

// The AArch64 generator registers its maker here once it exists.
const HostGeneratorFactory& builtInHostGenerators() {
  static constexpr HostGeneratorFactory kFactory{makeX86, nullptr, destroyHostGenerator};
  return kFactory;
}

}  // namespace talvex
