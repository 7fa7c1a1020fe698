/*
 * Builds assembly layouts of a chosen size or content for tests: a chain, a wide graph with shared
 * inputs and many outputs, and nodes with programs embedded behind them. Nodes refer to earlier
 * nodes by index, so the order in which they are pushed is part of the graph.
 */
#include "support/graph_shapes.h"

#include <algorithm>

#include "codegen/program.h"
#include "support/link_fixtures.h"

namespace talvex::fixture {

// n must be at least 1, as the output names node n - 1.
AssemblyLayout chainGraph(std::uint32_t n) {
  AssemblyLayout layout;
  layout.nodes.reserve(n);
  layout.nodes.push_back(leafNode());
  for (std::uint32_t i = 1; i < n; ++i) layout.nodes.push_back(unaryNode(i - 1));
  layout.outputUids = {1};
  layout.outputNodes = {n - 1};
  return layout;
}

AssemblyLayout wideGraph(std::uint32_t n) {
  AssemblyLayout layout;
  layout.nodes.reserve(n);
  // For n = 640 this gives 10 inputs and 80 bitmap nodes, which share the inputs in turn.
  const std::uint32_t inputs = std::max<std::uint32_t>(n / 64, 1);
  const std::uint32_t bitmaps = std::max<std::uint32_t>(n / 8, 2);
  for (std::uint32_t k = 0; k < inputs; ++k) layout.inputs.push_back({0, 100 + k});
  layout.inputDefaults.assign(inputs, 0);
  for (std::uint32_t i = 0; i < bitmaps && i < n; ++i) layout.nodes.push_back(bitmapInputNode(100 + i % inputs));
  for (std::uint32_t i = bitmaps; i < n; ++i) {
    // The second operand is always an earlier node. Node 100 gets 99 - 700 % 97 = 78; the step
    // back is at most 97, and below node 97 it is just 1. Every 64th node reaches back to a bitmap
    // instead.
    const std::uint32_t far = i % 64 == 0 ? (i / 64) % bitmaps : i - 1 - (i * 7) % std::min<std::uint32_t>(i, 97);
    layout.nodes.push_back(pairNode(i - 1, far, i % 3 == 0 ? 38 : 39));
    if ((i - bitmaps) % 16 == 15) {
      layout.outputUids.push_back(1000 + i);
      layout.outputNodes.push_back(i);
    }
  }
  // Fewer than 16 pair nodes give no output above, as with n = 10, so the last node becomes the
  // only one.
  if (layout.outputUids.empty()) {
    layout.outputUids.push_back(1000);
    layout.outputNodes.push_back(static_cast<std::uint32_t>(layout.nodes.size() - 1));
  }
  return layout;
}

void appendFunctionNodes(AssemblyLayout& layout, const std::vector<testing::ProgramWriter>& programs,
                         std::uint32_t outputUid) {
  // Nodes sit back to back in the chunk, each padded to a word, so a node's offset is the sum of those before.
  std::uint32_t offset = 0;
  for (const Bytes& node : layout.nodes) offset += static_cast<std::uint32_t>((node.size() + 3) & ~std::size_t{3});
  for (const testing::ProgramWriter& p : programs) {
    Bytes node;
    appendU32(node, 28u | (1u << 16));
    // The program starts right after the two header words, so a node at 40 has its program at 48.
    // The same offset goes to p.bytes below and both must agree.
    appendU32(node, offset + 8);
    const std::vector<std::uint8_t> bytes = p.bytes(offset + 8);
    node.insert(node.end(), bytes.begin(), bytes.end());
    while (node.size() % 4) node.push_back(0);
    offset += static_cast<std::uint32_t>(node.size());
    layout.nodes.push_back(node);
  }
  // Earlier outputs without a descriptor get 0 before the new uid is added, so the image
  // descriptor lands at the new output's index.
  layout.outputDescriptors.resize(layout.outputUids.size(), 0);
  layout.outputUids.push_back(outputUid);
  layout.outputDescriptors.push_back(imageOutput());
  layout.outputNodes.push_back(static_cast<std::uint32_t>(layout.nodes.size() - 1));
}

// Order matters to users of the list: the second program stores variable 1 and the third reads it.
// A stored 1.5 comes out of the third as 4.5.
std::vector<testing::ProgramWriter> sampleFunctions(std::uint32_t inputUid) {
  using testing::ProgramWriter;
  ProgramWriter scaled;
  scaled.op(kKindMultiply, kTypeFloat, {scaled.inputByUid(kTypeFloat, inputUid), scaled.constantF(2.0f)});
  ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.op(kKindAdd, kTypeFloat, {set.input(kTypeFloat, 1), set.constantF(0.5f)}), 0);
  ProgramWriter get;
  get.op(kKindMultiply, kTypeFloat, {get.getVariable(1, kTypeFloat, 0), get.constantF(3.0f)});
  ProgramWriter vector;
  // The lanes add up to 1.5, 2.25, 3.125 and 5, all exact in binary floating point.
  vector.op(kKindAdd, kTypeFloat4, {vector.constantV({1.0f, 2.0f, 3.0f, 4.0f}), vector.constantV({0.5f, 0.25f, 0.125f, 1.0f})});
  return {scaled, set, get, vector};
}

}  // namespace talvex::fixture
