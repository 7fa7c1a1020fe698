#include "intake/assembly.h"

#include <array>

#include "intake/binary_cursor.h"

namespace talvex {
namespace {

inline constexpr std::array<std::uint8_t, 11> kComponentCounts = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4};

// A reader from offset to the end of the chunk; empty when the offset lies beyond it.
BinaryCursor cursorAt(ByteSpan chunk, std::uint64_t offset) {
  if (offset > chunk.size) return {chunk.ptr + chunk.size, 0};
  return {chunk.ptr + offset, chunk.size - offset};
}

void clearTables(Assembly& assembly) noexcept {
  assembly.outputUids.clear();
  assembly.inputs.clear();
  assembly.nodeOffsets.clear();
  assembly.outputDescs.clear();
  assembly.inputDefaults = {};
}

bool parseTables(Assembly& assembly, ByteSpan dataChunk, ByteSpan tocChunk) {
  BinaryCursor toc{tocChunk.ptr, tocChunk.size};
  const std::uint16_t outputCount = readCursorU16(toc);
  const std::uint16_t inputCount = readCursorU16(toc);
  assembly.outputUids.resize(outputCount);
  assembly.inputs.resize(inputCount);
  for (auto& uid : assembly.outputUids) uid = readCursorU32(toc);
  for (auto& input : assembly.inputs) {
    input.type = decodeInputType(readCursorU32(toc));
    input.uid = readCursorU32(toc);
  }
  const std::uint32_t nodeCount = readCursorU32(toc);
  const std::uint32_t nodeTableOffset = readCursorU32(toc);
  const std::uint32_t outputTableOffset = readCursorU32(toc);
  const std::uint32_t inputDefaultsOffset = readCursorU32(toc);

  // A count the table cannot hold would only be zero entries; refusing it bounds the memory taken.
  BinaryCursor nodeTable = cursorAt(dataChunk, nodeTableOffset);
  if (nodeCount > nodeTable.remaining / 4) {
    pushMessage(*assembly.queue, MessageCode::BlockTooSmall);
    return false;
  }
  assembly.nodeOffsets.resize(nodeCount);
  for (auto& offset : assembly.nodeOffsets) {
    offset = readCursorU32(nodeTable);
    if (dataChunk.size >= 4 && offset > dataChunk.size - 4) offset = 0;
  }

  assembly.outputDescs.resize(outputCount);
  BinaryCursor outputTable = cursorAt(dataChunk, outputTableOffset);
  for (auto& desc : assembly.outputDescs) {
    const std::uint32_t descriptor = readCursorU32(outputTable);
    const std::uint32_t nodeIndex = readCursorU32(outputTable);
    desc = decodeOutputDesc(descriptor, nodeIndex, nodeCount);
  }

  BinaryCursor defaults = cursorAt(dataChunk, inputDefaultsOffset);
  assembly.inputDefaults = {defaults.ptr, defaults.remaining};
  return true;
}

}  // namespace

std::uint32_t decodeInputType(std::uint32_t typeWord) {
  const std::uint32_t type = typeWord & 15;
  return type < kComponentCounts.size() ? type : kUnknownIoType;
}

OutputDesc decodeOutputDesc(std::uint32_t descriptor, std::uint32_t nodeIndex, std::uint32_t nodeCount) {
  OutputDesc desc;
  desc.type = (descriptor & 0x20000u) ? (descriptor & 15) : kImageIoType;
  if (desc.type == kImageIoType) {
    desc.flag = static_cast<std::uint8_t>((descriptor >> 16) & 1);
    desc.formatWord = descriptor & 0xFFFF;
  } else {
    desc.flag = 0;
    desc.formatWord = 0xFFFFFFFFu;
  }
  // Without nodes there is no node 0 to fall back to.
  if (nodeCount == 0)
    desc.nodeIndex = kNoIndex;
  else
    desc.nodeIndex = nodeIndex < nodeCount ? nodeIndex : 0;
  return desc;
}

bool parseAssemblyToc(Assembly& assembly, ByteSpan dataChunk, ByteSpan tocChunk) {
  assembly.dataChunk = dataChunk;
  try {
    if (parseTables(assembly, dataChunk, tocChunk)) return true;
  } catch (...) {
    clearTables(assembly);
    throw;
  }
  clearTables(assembly);
  return false;
}

bool setImageOutputFormat(Assembly& assembly, std::uint32_t uid, std::uint32_t format, std::int32_t formatLow) {
  for (std::size_t i = 0; i < assembly.outputUids.size(); ++i) {
    if (assembly.outputUids[i] != uid) continue;
    OutputDesc& desc = assembly.outputDescs[i];
    if (desc.type != kImageIoType) return false;
    const std::uint32_t low = formatLow < 0 ? desc.formatWord : static_cast<std::uint32_t>(formatLow);
    desc.formatWord = (low & 15) | (format << 4);
    return true;
  }
  return false;
}

void setAssemblyOutputUid(Assembly& assembly, std::uint32_t outputIndex, std::uint32_t uid) {
  if (outputIndex < assembly.outputUids.size()) assembly.outputUids[outputIndex] = uid;
}

void remapAssemblyUid(Assembly& assembly, AssemblyInput& input, std::uint32_t newUid) {
  assembly.uidRenames.try_emplace(input.uid, newUid);
  input.uid = newUid;
}

std::uint32_t ioTypeComponentCount(std::uint32_t type) {
  return type < kComponentCounts.size() ? kComponentCounts[type] : 0;
}

bool isNumericIoType(std::uint32_t type) { return type != 5 && type != 6 && type != 7; }

void destroyAssembly(Assembly* assembly) noexcept { destroyObject(assembly); }

}  // namespace talvex
