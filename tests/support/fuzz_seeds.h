// Seed inputs for a fuzzer built from the fixture writers: libFuzzer's first folder argument is filled with
// them when it is empty, so a fresh corpus starts from well-formed cases.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/assembly_writer.h"

namespace talvex::fixture {

// For LLVMFuzzerInitialize; makeSeeds runs only when there is an empty corpus folder to fill.
template <class MakeSeeds>
void seedEmptyCorpus(int argc, char** argv, MakeSeeds&& makeSeeds) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::error_code ec;
    const std::filesystem::path dir(argv[i]);
    if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) return;
    const std::vector<Bytes> seeds = makeSeeds();
    for (std::size_t n = 0; n < seeds.size(); ++n) {
      std::ofstream out(dir / ("seed_" + std::to_string(n)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[n].data()), static_cast<std::streamsize>(seeds[n].size()));
    }
    return;
  }
}

}  // namespace talvex::fixture
