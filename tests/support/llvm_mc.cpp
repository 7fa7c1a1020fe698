#include "support/llvm_mc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace talvex::testing {
namespace {

std::string squeeze(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool haveLlvmMc() { return std::string(TALVEX_LLVM_MC).size() > 0; }

Disassembly disassembleWithLlvmMc(const std::uint8_t* bytes, std::size_t size, const std::string& triple,
                                  const std::string& options) {
  Disassembly out;
  if (!haveLlvmMc()) {
    out.error = "llvm-mc not found";
    return out;
  }
  char path[] = "/tmp/talvex-mc-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    out.error = "mkstemp failed";
    return out;
  }
  {
    std::ostringstream text;
    for (std::size_t i = 0; i < size; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, "0x%02x ", bytes[i]);
      text << b;
      if (i % 64 == 63) text << "\n";
    }
    text << "\n";
    const std::string s = text.str();
    if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) out.error = "write failed";
    close(fd);
  }
  std::string command =
      std::string(TALVEX_LLVM_MC) + " --disassemble " + options + " -triple=" + triple + " < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    unlink(path);
    out.error = "popen failed";
    return out;
  }
  std::string all;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) all += buffer;
  int status = pclose(pipe);
  unlink(path);
  std::istringstream lines(all);
  std::string line;
  bool warned = false;
  while (std::getline(lines, line)) {
    // Comments such as "# xmm3 = mem[0],zero,zero,zero" or "// =0x0" follow the instruction; an AArch64
    // immediate's '#' has no space after it.
    std::string s = squeeze(line.substr(0, std::min(line.find("# "), line.find("//"))));
    if (s.empty() || s == ".text") continue;
    if (s.find("warning") != std::string::npos || s.find("error") != std::string::npos) warned = true;
    if (s.rfind("<stdin>", 0) == 0 || s.rfind("0x", 0) == 0 || s == "^") {
      warned = true;
      continue;
    }
    out.lines.push_back(s);
  }
  out.ok = status == 0 && !warned && out.error.empty();
  if (!out.ok && out.error.empty()) out.error = all;
  return out;
}

std::vector<std::string> mnemonicsOf(const Disassembly& d) {
  std::vector<std::string> out;
  for (const std::string& l : d.lines) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

}  // namespace talvex::testing
