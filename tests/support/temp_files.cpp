/*
 * Gives a test its own directory under the system's temporary path, deletes it with the object,
 * and counts the process's open descriptors through procfs.
 */
#include "support/temp_files.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace talvex::fixture {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvex_test_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name only after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const std::string full = join(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted too, so compare two counts.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace talvex::fixture
