// The record built from a valid image's table of contents; it points into the pushed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/allocator.h"
#include "base/link_message.h"
#include "intake/assembly_header.h"

namespace talvex {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
inline constexpr std::uint32_t kUnknownIoType = 0xFFFF;
inline constexpr std::uint32_t kImageIoType = 5;

template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;
template <class K, class V>
using AlignedMap = std::map<K, V, std::less<K>, AlignedAllocator<std::pair<const K, V>>>;

struct AssemblyInput {
  std::uint32_t type = 0;
  std::uint32_t uid = 0;
};

struct OutputDesc {
  std::uint32_t type = 0;
  std::uint8_t flag = 0;
  std::uint32_t formatWord = 0;
  std::uint32_t nodeIndex = 0;  // kNoIndex when the assembly has no node at all
};

struct Assembly {
  MessageQueue* queue = nullptr;
  AlignedVector<std::uint32_t> outputUids;
  AlignedVector<AssemblyInput> inputs;
  AlignedVector<std::uint32_t> nodeOffsets;  // in the data chunk; a node's bytes run to the chunk's end
  AlignedVector<OutputDesc> outputDescs;
  ByteSpan inputDefaults;
  // Image uid of an input -> the uid it was given at push time; the first rename of a uid stays.
  AlignedMap<std::uint32_t, std::uint32_t> uidRenames;
  ByteSpan dataChunk;
  std::uint32_t cacheIdLow = 0;
  std::uint32_t cacheIdHigh = 0;
  std::uint32_t formatVersion = 0;
};

// The bytes from node j's offset to the end of the data chunk; empty when the offset lies beyond it.
inline ByteSpan nodeSpan(const Assembly& assembly, std::size_t j) noexcept {
  const ByteSpan chunk = assembly.dataChunk;
  const std::uint64_t offset = assembly.nodeOffsets[j];
  if (offset > chunk.size) return {chunk.ptr + chunk.size, 0};
  return {chunk.ptr + offset, chunk.size - offset};
}

// Fills the tables from the two chunks. False (one 1011 message queued) when the node count claims more
// entries than the node offset table has room for; the record is then left empty.
// Throws std::bad_alloc with the record emptied.
bool parseAssemblyToc(Assembly& assembly, ByteSpan dataChunk, ByteSpan tocChunk);

std::uint32_t decodeInputType(std::uint32_t typeWord);
OutputDesc decodeOutputDesc(std::uint32_t descriptor, std::uint32_t nodeIndex, std::uint32_t nodeCount);

// Sets the format word of the first output with that uid when it is an image output.
bool setImageOutputFormat(Assembly& assembly, std::uint32_t uid, std::uint32_t format, std::int32_t formatLow);
void setAssemblyOutputUid(Assembly& assembly, std::uint32_t outputIndex, std::uint32_t uid);
// May throw std::bad_alloc before anything is changed.
void remapAssemblyUid(Assembly& assembly, AssemblyInput& input, std::uint32_t newUid);

std::uint32_t ioTypeComponentCount(std::uint32_t type);
bool isNumericIoType(std::uint32_t type);

void destroyAssembly(Assembly* assembly) noexcept;

}  // namespace talvex
