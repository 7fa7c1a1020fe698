// A scratch directory per test, removed with everything in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::fixture {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes the file (name relative to the directory, UTF-8) and returns its full path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Number of descriptors the process has open.
std::size_t openDescriptorCount();

}  // namespace talvex::fixture
