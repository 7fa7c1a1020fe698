#include "support/metal_runner.h"

#include <dlfcn.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/wait.h>

#include "support/temp_files.h"
#include "writers/metal/metal_emitter.h"

#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_METAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature instead of a macro. The test is nested because
// a preprocessor without __has_feature could not parse it within the condition above.
#define TALVEX_METAL_ASAN 1
#endif
#endif

namespace talvex::testing {

namespace {

// Yields 0 when the read would pass the end of b, so a short blob reads as zero fields. A narrower
// width fills just the first bytes of w, and width must not exceed 4.
std::uint32_t readWord(const std::vector<std::uint8_t>& b, std::size_t at, unsigned width) {
  std::uint32_t w = 0;
  if (at + width <= b.size()) std::memcpy(&w, b.data() + at, width);
  return w;
}

std::string hexName(const char* prefix, std::uint32_t n) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%04X", prefix, n & 0xFFFF);
  return name;
}

using SampleFunction = void (*)(void*, unsigned, unsigned, unsigned, float, float, float*);
using Entry = void (*)(float, float, const void*, void*, SampleFunction, float*);

struct SampleContext {
  const std::vector<GlImage>* images = nullptr;
  std::vector<MetalSampleCall>* calls = nullptr;
};

// Called from the compiled shader. The call is logged before sampling, so an index with no image
// behind it is still recorded and then samples a default image.
void standIn(void* context, unsigned texture, unsigned address, unsigned filter, float u, float v, float* lanes) {
  auto& c = *static_cast<SampleContext*>(context);
  c.calls->push_back({texture, address, filter});
  const GlImage empty;
  const GlImage& image = texture < c.images->size() ? (*c.images)[texture] : empty;
  const std::array<float, 4> s = sampleStandIn(image, address, filter, u, v);
  for (int j = 0; j < 4; ++j) lanes[j] = s[static_cast<std::size_t>(j)];
}

// Texel index i of a dimension of n texels under the address mode.
std::int64_t addressed(std::int64_t i, std::int64_t n, std::uint32_t address) {
  // The remainder of a negative index is negative in C++, hence the second step: for i = -1 and n
  // = 4, -1 + 4 = 3, the last texel.
  if (address == 0) return ((i % n) + n) % n;
  return i < 0 ? 0 : i >= n ? n - 1 : i;
}

std::array<double, 4> texel(const GlImage& image, std::int64_t x, std::int64_t y) {
  const std::size_t channels = image.grey ? 1 : 4;
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * channels;
  // A grey image fills just the first channel and keeps 0, 0, 1 in the others. Texels past the end
  // of the data read as 0, alpha included.
  std::array<double, 4> t{0, 0, 0, 1};
  for (std::size_t k = 0; k < channels; ++k) t[k] = at + k < image.texels.size() ? image.texels[at + k] : 0.0;
  return t;
}

// The entry, the member table and the text of one blob, in namespace n.
std::string program(const ShaderBlob& blob, std::size_t n) {
  const MetalSubHeader sub = readMetalSubHeader(blob);
  const std::string k = std::to_string(n);
  std::string s = "namespace talvex_shader_" + k + " {\n" + metalText(blob);
  // The C linkage keeps the symbol name unmangled despite the namespace, so dlsym can find it; the
  // number keeps the blobs' symbols apart.
  s += "extern \"C\" void talvexFragment" + k +
       "(float x, float y, const void* uniforms, void* context, metal::sample_function standIn, float* out) {\n"
       "(void)uniforms; (void)context; (void)standIn;\n_i in; in.uv0.x = x; in.uv0.y = y;\n";
  std::string arguments = "in";
  if (blob.textureCount > 0) {
    s += "_d d;\n";
    for (std::uint32_t t = 0; t < blob.textureCount; ++t) {
      s += "d." + hexName("t", t) + " = {" + std::to_string(t) + "u, context, standIn};\n";
    }
    arguments += ", d";
  }
  // The table starts with its member count, followed by an offset and a size for each. Without
  // uniforms it is just {0}.
  std::string members = "0";
  if (sub.uniformSize > 0) {
    s += "const _u& un = *static_cast<const _u*>(uniforms);\n";
    arguments += ", un";
    std::vector<std::string> names;
    if (blob.usesSeed) names.push_back("useed");
    for (std::uint32_t i = 0; i < blob.uniformCount; ++i) names.push_back(hexName("u", i));
    members = std::to_string(names.size());
    for (const std::string& m : names) {
      members += ", __builtin_offsetof(_u, " + m + "), sizeof(_u::" + m + ")";
    }
  }
  s += "_o o = main0(" + arguments + ");\nout[0] = o.o0.x; out[1] = o.o0.y; out[2] = o.o0.z; out[3] = o.o0.w;\n}\n";
  s += "extern \"C\" const unsigned talvexMembers" + k + "[] = {" + members + "};\n}\n";
  return s;
}

// The uniform buffer of a blob: the seed first, then each binding word's slot at its placement, in
// exactly the size the sub-header names (so that a read past it meets the allocator's poisoned edge).
std::unique_ptr<std::uint8_t[]> uniformBuffer(const ShaderBlob& blob, const GlRunInput& input, std::string& error) {
  const std::uint32_t size = readMetalSubHeader(blob).uniformSize;
  if (size == 0) return nullptr;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  // Bytes that no value covers keep this pattern, so a shader that reads padding does not get a
  // convenient zero.
  std::memset(buffer.get(), 0xA5, size);
  std::uint32_t end = 0;
  if (blob.usesSeed) {
    std::memcpy(buffer.get(), &input.seed, 4);
    end = 4;
  }
  const auto words = bindingWords(blob);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    const std::uint32_t lanes = readWord(blob.bytes, blob.tableOffset + 4ull * i + 2, 1);
    const std::uint32_t align = lanes >= 3 ? 16 : lanes == 2 ? 8 : 4;
    // Rounds up to the slot's alignment. After a seed (end = 4), a two-lane slot goes to 8 and
    // ends at 16, and a three-lane slot then takes 16 to 32, of which 12 bytes are written.
    const std::uint32_t at = (end + align - 1) / align * align;
    end = at + (lanes >= 3 ? 16 : 4 * lanes);
    if (end > size) {
      error = "binding table placement runs past the uniform structure size";
      return nullptr;
    }
    auto it = input.values.find(words[i]);
    // A binding word the input has no value for is filled with zeros rather than reported.
    const std::array<std::uint32_t, 4> value = it == input.values.end() ? std::array<std::uint32_t, 4>{} : it->second;
    std::memcpy(buffer.get() + at, value.data(), 4 * std::min<std::uint32_t>(lanes, 4));
  }
  // The match is exact, so a size with tail padding is refused too: four lanes and then one end at
  // 20, not 32.
  if (end != size) error = "binding table placement ends before the uniform structure size";
  return buffer;
}

}  // namespace

MetalSubHeader readMetalSubHeader(const ShaderBlob& blob) {
  return {readWord(blob.bytes, 32, 4), readWord(blob.bytes, 36, 4), readWord(blob.bytes, 40, 4)};
}

std::string metalText(const ShaderBlob& blob) {
  // The length test matters because substr throws when its start lies past the end of the string.
  return blob.text.size() >= kMetalSubHeaderSize ? blob.text.substr(kMetalSubHeaderSize) : std::string();
}

std::array<float, 4> sampleStandIn(const GlImage& image, std::uint32_t address, std::uint32_t filter, float u,
                                   float v) {
  const auto w = static_cast<std::int64_t>(image.width);
  const auto h = static_cast<std::int64_t>(image.height);
  std::array<double, 4> r{};
  if (filter == 0) {
    // With u = 1 and w = 4 this gives 4, one past the last texel, which addressed turns into 0
    // when repeating and 3 when clamping.
    const auto x = static_cast<std::int64_t>(std::floor(double{u} * static_cast<double>(w)));
    const auto y = static_cast<std::int64_t>(std::floor(double{v} * static_cast<double>(h)));
    r = texel(image, addressed(x, w, address), addressed(y, h, address));
  } else {
    // Between the four texel centres around the point, weighted by its distance from each.
    const double x = double{u} * static_cast<double>(w) - 0.5;
    // The half-texel shift puts whole numbers on texel centres. Across a width of 4, u = 0.5 gives
    // 1.5, an equal blend of texels 1 and 2; u = 0 gives -0.5, a blend of texels -1 and 0, so each
    // neighbour is addressed on its own.
    const double y = double{v} * static_cast<double>(h) - 0.5;
    const double x0 = std::floor(x);
    const double y0 = std::floor(y);
    const double a = x - x0;
    const double b = y - y0;
    const auto i = static_cast<std::int64_t>(x0);
    const auto j = static_cast<std::int64_t>(y0);
    const auto t00 = texel(image, addressed(i, w, address), addressed(j, h, address));
    const auto t10 = texel(image, addressed(i + 1, w, address), addressed(j, h, address));
    const auto t01 = texel(image, addressed(i, w, address), addressed(j + 1, h, address));
    const auto t11 = texel(image, addressed(i + 1, w, address), addressed(j + 1, h, address));
    for (std::size_t k = 0; k < 4; ++k) {
      r[k] = (1 - b) * ((1 - a) * t00[k] + a * t10[k]) + b * ((1 - a) * t01[k] + a * t11[k]);
    }
  }
  return {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]), static_cast<float>(r[3])};
}

std::vector<MetalRunResult> runMetalBlobs(const std::vector<MetalRun>& runs) {
  std::vector<MetalRunResult> results(runs.size());
  std::string source = "#include <metal_stdlib>\n";
  for (std::size_t n = 0; n < runs.size(); ++n) source += program(*runs[n].blob, n);
  fixture::TempDir dir;
  const std::string path = dir.write("shaders.cpp", std::vector<std::uint8_t>(source.begin(), source.end()));
  const std::string library = dir.join("shaders.so");
  // Contraction is off so that a multiply and an add are not fused into one rounding, which could
  // change the low bits of a colour. The error stream joins the output because the pipe carries
  // only the latter.
  std::string command = std::string(TALVEX_CLANGXX) + " -std=c++17 -ffp-contract=off -shared -fPIC -I" +
                        TALVEX_METAL_SHIM + " -o " + library + " " + path + " 2>&1";
#ifdef TALVEX_METAL_ASAN
  // Reads of the uniform buffer are checked as well.
  command.insert(command.find(" -o "), " -fsanitize=address");
#endif
  std::string log;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    for (auto& r : results) r.error = "cannot run " + command;
    return results;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) log += buffer;
  // The pipe is read to its end first; a compiler with a long log could otherwise block on a full
  // pipe.
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    for (auto& r : results) r.error = log;
    return results;
  }
  // RTLD_NOW resolves the symbols here, so an undefined function becomes a load error instead of
  // ending the process during a call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    for (auto& r : results) r.error = dlerror();
    return results;
  }
  for (std::size_t n = 0; n < runs.size(); ++n) {
    MetalRunResult& r = results[n];
    const ShaderBlob& blob = *runs[n].blob;
    const std::string k = std::to_string(n);
    auto entry = std::bit_cast<Entry>(dlsym(handle, ("talvexFragment" + k).c_str()));
    const auto* members = static_cast<const unsigned*>(dlsym(handle, ("talvexMembers" + k).c_str()));
    if (entry == nullptr || members == nullptr) {
      r.error = "entry missing";
      continue;
    }
    // Pair m lies at 1 + 2m and 2 + 2m. It is copied before the uniform buffer is built, so the
    // members are there even when the placement check fails.
    for (unsigned m = 0; m < members[0]; ++m) r.members.push_back({members[1 + 2 * m], members[2 + 2 * m]});
    auto uniforms = uniformBuffer(blob, runs[n].input, r.error);
    if (!r.error.empty()) continue;
    // The pointer into the result stays valid because results got its full size at the start and
    // does not grow.
    SampleContext context{&runs[n].input.images, &r.calls};
    entry(runs[n].input.uv[0], runs[n].input.uv[1], uniforms.get(), &context, standIn, r.colour.data());
    r.ok = true;
  }
  // The entries and member tables live in the library, so it is closed only after the last run;
  // the results hold copies.
  dlclose(handle);
  return results;
}

MetalRunResult runMetalBlob(const ShaderBlob& blob, const GlRunInput& input) {
  return runMetalBlobs({{&blob, input}}).front();
}

}  // namespace talvex::testing
