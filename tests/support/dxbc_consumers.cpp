/*
 * Runs external command-line tools through the shell and reports how they judged a blob.
 * checkDxbcOnConsumers is the whole path: token walk, container cut out of the blob, translation
 * to SPIR-V, validation, ending at the first stage that objects. The stages hand bytes over in
 * memory, and each tool reads its input from a file in a temporary directory made for that call.
 */
#include "support/dxbc_consumers.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/dxbc_token_walker.h"
#include "support/temp_files.h"

namespace talvex::testing {
ToolRun runProgram(const std::string& command) {
  ToolRun out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    out.output = "popen failed";
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
  const int status = pclose(pipe);
  // A program ended by a signal has no exit status and gives -1, the same as a failed popen; a
  // command the shell cannot find gives 127.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::vector<std::uint8_t> readBinaryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> dxbcContainer(const std::vector<std::uint8_t>& blob) {
  // The subtraction below is unsigned: for a blob under 12 bytes it would wrap to a huge number
  // and let nearly any size pass.
  if (blob.size() < 12) return {};
  const std::uint32_t size = blob[8] | blob[9] << 8 | blob[10] << 16 | static_cast<std::uint32_t>(blob[11]) << 24;
  if (size > blob.size() - 12) return {};
  return std::vector<std::uint8_t>(blob.begin() + 12, blob.begin() + 12 + size);
}

ToolRun compileDxbcContainer(const std::vector<std::uint8_t>& container) {
  fixture::TempDir dir;
  const std::string in = dir.write("shader.dxbc", container);
  const std::string out = dir.join("shader.spv");
  ToolRun r = runProgram("vkd3d-compiler -x dxbc-tpf -b spirv-binary -o " + out + " " + in);
  if (r.exitCode == 0) r.spirv = readBinaryFile(out);
  return r;
}

ToolRun validateSpirv(const std::vector<std::uint8_t>& spirv) {
  fixture::TempDir dir;
  return runProgram("spirv-val " + dir.write("shader.spv", spirv));
}

std::string checkDxbcOnConsumers(const std::vector<std::uint8_t>& blob) {
  const DxbcWalk walk = walkDxbcBlob(blob);
  if (!walk.ok()) return "token walk: " + walk.describe();
  const ToolRun compiled = compileDxbcContainer(dxbcContainer(blob));
  if (compiled.exitCode != 0) return "vkd3d-compiler exit " + std::to_string(compiled.exitCode) + ": " + compiled.output;
  // readBinaryFile gives no bytes for a file it cannot open, so exit 0 without an output file ends
  // here.
  if (compiled.spirv.empty()) return "vkd3d-compiler wrote no SPIR-V";
  // A sign modifier where the instruction reads integers is translated as nothing.
  if (compiled.output.find("Unhandled data type") != std::string::npos) return "vkd3d-compiler: " + compiled.output;
  // An instruction it has no translation for is left out of the SPIR-V.
  if (compiled.output.find("Unhandled instruction") != std::string::npos) return "vkd3d-compiler: " + compiled.output;
  const ToolRun validated = validateSpirv(compiled.spirv);
  if (validated.exitCode != 0) return "spirv-val: " + validated.output;
  return "";
}

}  // namespace talvex::testing
