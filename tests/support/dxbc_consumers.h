// The programs that consume DXBC containers in the tests: vkd3d-compiler turns a container into SPIR-V,
// spirv-val validates it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct ToolRun {
  int exitCode = -1;
  std::string output;               // standard output and error
  std::vector<std::uint8_t> spirv;  // what vkd3d-compiler wrote
};

// Runs a shell command, standard error joined to standard output.
ToolRun runProgram(const std::string& command);
std::vector<std::uint8_t> readBinaryFile(const std::string& path);

// Blob bytes [12, 12 + word at 8); empty when the size does not fit.
std::vector<std::uint8_t> dxbcContainer(const std::vector<std::uint8_t>& blob);
// vkd3d-compiler -x dxbc-tpf -b spirv-binary on the container bytes.
ToolRun compileDxbcContainer(const std::vector<std::uint8_t>& container);
ToolRun validateSpirv(const std::vector<std::uint8_t>& spirv);
// The token walk, then both programs: "" when all accept the blob, else what went wrong.
std::string checkDxbcOnConsumers(const std::vector<std::uint8_t>& blob);

}  // namespace talvex::testing
