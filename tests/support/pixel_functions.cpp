/*
 * Builds assemblies around one function node, links them through a test host, cuts the resulting
 * shader blob out of the linked image and runs it on the GL harness. Data goes from a
 * ProgramWriter into an AssemblyLayout, then through linkShader into a LinkedShader, whose blob
 * runLinkedShader draws. Two numberings meet here: before the link, programs name images by
 * reference index and keyed inputs by uid; after it, values are bound by the slot the link
 * assigned, which linkedRunInput looks up.
 */
#include "support/pixel_functions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "writers/shader_blob.h"

namespace talvex::fixture {

AssemblyLayout pixelFunctionAssembly(const testing::ProgramWriter& program, const std::vector<Bytes>& images,
                                     const testing::ProgramWriter* tail) {
  AssemblyLayout layout;
  // Bytes of the nodes placed before the function node, padding included. Program references count
  // from the start of the first node, not from the function node, so this is added to each
  // position inside it.
  std::uint32_t offset = 0;
  for (const Bytes& image : images) {
    layout.nodes.push_back(image);
    while (layout.nodes.back().size() % 4) layout.nodes.back().push_back(0);
    offset += static_cast<std::uint32_t>(layout.nodes.back().size());
  }
  Bytes node;
  appendU32(node, 40u | (tail != nullptr ? 1u << 16 : 0));
  appendU32(node, static_cast<std::uint32_t>(images.size()));
  for (std::uint32_t i = 0; i < images.size(); ++i) appendU32(node, i);
  // The tail's offset (when there is one), then the pixel function's; the programs follow in that order.
  const std::size_t offsets = node.size();
  // Placeholder words, patched by `place` once a program's position is known. With two images and
  // a tail they sit at node bytes 16 and 20, and the tail's program begins at 24.
  appendU32(node, 0);
  if (tail != nullptr) appendU32(node, 0);
  auto place = [&](const testing::ProgramWriter& p, std::size_t word) {
    // The position has to be settled before the bytes are requested, because a program is
    // serialized for a given start. The padding after each program keeps the next start a multiple
    // of four.
    const auto at = static_cast<std::uint32_t>(offset + node.size());
    putU32(node, word, at);
    const std::vector<std::uint8_t> bytes = p.bytes(at);
    node.insert(node.end(), bytes.begin(), bytes.end());
    while (node.size() % 4) node.push_back(0);
  };
  if (tail != nullptr) place(*tail, offsets);
  place(program, tail != nullptr ? offsets + 4 : offsets);
  layout.nodes.push_back(node);
  layout.outputUids = {1};
  layout.outputDescriptors = {imageOutput()};
  layout.outputNodes = {static_cast<std::uint32_t>(layout.nodes.size() - 1)};
  return layout;
}

AssemblyLayout pixelFunctionAssembly(const testing::ProgramWriter& program, const std::vector<KeyedInput>& inputs,
                                     const std::vector<Bytes>& images) {
  AssemblyLayout layout = pixelFunctionAssembly(program, images);
  // The defaults form one flat list: input i owns words 4i to 4i + 3 whatever its type, so a
  // single float still takes four.
  for (const KeyedInput& k : inputs) {
    layout.inputs.push_back({k.type, k.uid});
    for (std::uint32_t w : k.words) layout.inputDefaults.push_back(w);
  }
  return layout;
}

AssemblyLayout damagedPixelFunctionAssembly(const testing::ProgramWriter& program) {
  // The explicit vector type selects the keyed-input overload; a bare {} would fit both overloads
  // and be ambiguous.
  AssemblyLayout layout = pixelFunctionAssembly(program, std::vector<KeyedInput>{});
  Bytes& node = layout.nodes.back();
  // With no images and no tail, the header, the count and the offset word fill 12 bytes. They
  // survive, the offset still reads 12, and only the 16 bytes from there on become 0xFF.
  node.resize(12);
  node.resize(28, 0xFF);
  return layout;
}

std::uint32_t setTo(testing::ProgramWriter& w, std::uint32_t variable, float v) {
  return w.setVariable(1, kTypeFloat, w.constantF(v), variable);
}

std::uint32_t addOne(testing::ProgramWriter& w, std::uint32_t variable) {
  const std::uint32_t get = w.getVariable(1, kTypeFloat, variable);
  return w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), variable);
}

void manyLiveValues(testing::ProgramWriter& w, std::uint32_t n) {
  const std::uint32_t x = w.inputByUid(kTypeFloat4, 60);
  // An n of 0 still makes one value, so values[0] below exists.
  std::vector<std::uint32_t> values(std::max<std::uint32_t>(n, 1));
  for (std::uint32_t& v : values) v = w.op(kKindAbs, kTypeFloat4, {x});
  std::uint32_t forward = values[0];
  for (std::uint32_t k = 1; k < values.size(); ++k) forward = w.op(kKindAdd, kTypeFloat4, {forward, values[k]});
  const std::uint32_t total = w.op(kKindDot, kTypeFloat, {forward, w.constantV({1.0f, 1.0f, 1.0f, 1.0f})});
  // For n = 3 the first chain is v0 + v1 + v2 and this one is total + v2 + v1 + v0. Because total
  // depends on every value, the second chain cannot start before all of them have been computed.
  std::uint32_t backward = w.op(kKindConvert13, kTypeFloat4, {total, total, total, total});
  for (std::size_t k = values.size(); k-- > 0;) backward = w.op(kKindAdd, kTypeFloat4, {backward, values[k]});
}

void expectFormatLimit(TestHost& host) {
  EXPECT_EQ(linkHost(host).status, 11u);
  // The assertion leaves the function on an empty list, before back() would be called on it.
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), (MessageLine{2, "L12293 linked image exceeds a format limit."}));
}

testing::GlRunInput linkedRunInput(const LinkedShader& shader, const std::vector<KeyedInput>& inputs) {
  testing::GlRunInput input;
  for (const KeyedInput& k : inputs) {
    const testing::LinkedInput* in = shader.link.image.input(k.uid);
    // An input that the linked image does not list has no slot, so its words are left out of the
    // run.
    if (in != nullptr) input.values[{testing::BindingSource::File0, in->slot}] = k.words;
  }
  return input;
}

AssemblyLayout twoTextureTailAssembly() {
  testing::ProgramWriter tail;
  const std::uint32_t at = tail.constantV({0.25f, 0.25f});
  tail.op(kKindAdd, kTypeFloat, {tail.sample(kKindSampleImage, kTypeFloat, at, 0, 0),
                                 tail.sample(kKindSampleImage, kTypeFloat, at, 1, 0)});
  testing::ProgramWriter pixel;
  pixel.sample(kKindSampleImageAt, kTypeFloat4, pixel.constantV({0.75f, 0.25f}), 1, 0);
  return pixelFunctionAssembly(pixel, {leafNode(13), leafNode(13)}, &tail);
}

LinkedShader linkShader(TestHost& host, bool tailFunction, bool samplerWords) {
  LinkedShader s;
  testing::LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  s.link = linkHost(host, expect);
  const Bytes& b = s.link.bytes;
  if (s.link.status != 0 || s.link.image.nodes.empty()) return s;
  const std::uint32_t at = u32At(b, s.link.image.nodes.back().offset + (tailFunction ? 8 : 4));
  // The first test keeps the unsigned subtraction from wrapping. Each early return leaves `found`
  // false but keeps the link result for the caller.
  if (at >= b.size() || b.size() - at < kShaderBlobHeaderSize) return s;
  const std::uint64_t body = u32At(b, at + kShaderBlobSizeOffset);
  // Adds at least one byte after the body and ends on a multiple of four: 40 bytes of header and
  // body give 44, and so do 43. The 64-bit sums keep a huge size word from wrapping round and
  // passing the bounds check below.
  const std::uint64_t padded = (kShaderBlobHeaderSize + body + 4) & ~std::uint64_t{3};
  const std::uint64_t total = padded + 4ull * u32At(b, at + 4) + (samplerWords ? 4ull * u32At(b, at + 8) : 0);
  if (total > b.size() - at) return s;
  s.blob.bytes.assign(b.begin() + at, b.begin() + static_cast<std::ptrdiff_t>(at + total));
  s.found = testing::readShaderBlob(s.blob, u32At(b, at + 4), samplerWords);
  return s;
}

testing::GlRunResult runLinkedShader(const testing::ShaderBlob& blob,
                                     const std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>>& slots,
                                     const std::vector<testing::GlImage>& images, float u, float v,
                                     std::uint32_t seed) {
  testing::GlRunInput input;
  input.uv[0] = u;
  input.uv[1] = v;
  input.seed = seed;
  input.images = images;
  for (const auto& [slot, words] : slots) input.values[{testing::BindingSource::File0, slot}] = words;
  return testing::runGlslBlob(blob, input);
}

}  // namespace talvex::fixture
