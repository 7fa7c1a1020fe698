#include "support/x86_disassembler.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

bool haveX86Disassembler() { return std::string(TALVEX_LLVM_MC).size() > 0; }

X86Disassembly disassembleX86(const std::uint8_t* bytes, std::size_t size, bool is64) {
  X86Disassembly out;
  if (!haveX86Disassembler()) {
    out.error = "llvm-mc not found";
    return out;
  }
  char path[] = "/tmp/talvex-x86-XXXXXX";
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
    }
    text << "\n";
    const std::string s = text.str();
    if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) out.error = "write failed";
    close(fd);
  }
  std::string command = std::string(TALVEX_LLVM_MC) + " --disassemble -output-asm-variant=1 -triple=" +
                        (is64 ? "x86_64" : "i386") + " < " + path + " 2>&1";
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
    // llvm-mc appends comments such as "# xmm3 = mem[0],zero,zero,zero".
    std::string s = squeeze(line.substr(0, line.find('#')));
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

X86Disassembly disassembleX86(const std::vector<std::uint8_t>& bytes, bool is64) {
  return disassembleX86(bytes.data(), bytes.size(), is64);
}

std::vector<std::string> x86Mnemonics(const X86Disassembly& d) {
  std::vector<std::string> out;
  for (const std::string& l : d.lines) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

}  // namespace talvex::testing
