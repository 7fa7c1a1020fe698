#include "link/functions/code_generators.h"

#include "base/allocator.h"
#include "codegen/arm64/code_generator.h"
#include "codegen/gpu/dxbc_code_generator.h"
#include "codegen/gpu/glsl_code_generator.h"
#include "codegen/gpu/metal_code_generator.h"
#include "codegen/gpu/spirv_code_generator.h"
#include "codegen/x86/code_generator.h"

namespace talvex {
namespace {

template <class Generator>
CodeGenerator* makeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                             std::uint32_t engineId) {
  return createObject<Generator>(module, context, isaLevel, engineId);
}

template <class Generator>
void destroyGenerator(CodeGenerator* generator) {
  destroyObject(static_cast<Generator*>(generator));
}

template <class Generator>
constexpr GeneratorMaker kMakerOf{makeGenerator<Generator>, destroyGenerator<Generator>};

// A generator adds its row here.
constexpr GeneratorTable kBuiltIn = [] {
  GeneratorTable table{};
  table[static_cast<std::size_t>(CodegenTarget::X86)] = kMakerOf<X86CodeGenerator>;
  table[static_cast<std::size_t>(CodegenTarget::Arm64)] = kMakerOf<Arm64CodeGenerator>;
  table[static_cast<std::size_t>(CodegenTarget::Glsl)] = kMakerOf<GlslCodeGenerator>;
  table[static_cast<std::size_t>(CodegenTarget::Dxbc)] = kMakerOf<DxbcCodeGenerator>;
  table[static_cast<std::size_t>(CodegenTarget::Metal)] = kMakerOf<MetalCodeGenerator>;
  table[static_cast<std::size_t>(CodegenTarget::Spirv)] = kMakerOf<SpirvCodeGenerator>;
  return table;
}();

}  // namespace

const GeneratorTable& builtInGenerators() { return kBuiltIn; }

}  // namespace talvex
