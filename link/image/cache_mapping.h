// The cache mapping blob "PAMC": the current cache description and, against the description of a previous
// blob the host hands back, which linked nodes, value positions and constants carried over.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"

namespace talvex {

inline constexpr std::uint32_t kCacheMappingMagic = 0x434D4150u;  // "PAMC"
inline constexpr std::uint32_t kCacheMappingVersion = 0x00010000u;
inline constexpr std::uint32_t kCacheMappingHeaderBytes = 16;
inline constexpr std::uint32_t kCacheMappingCountWords = 5;

using CacheMappingBytes = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>;

// Little-endian u32 words of a serialized cache description. Reads past the end yield 0.
struct CacheDescriptionView {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;  // bytes
};

// Length of the extras that follow a slot word: its value words, then its use list unless the use field
// says the list was left out.
constexpr std::uint32_t cacheSlotExtrasLength(std::uint32_t slotWord) {
  const std::uint32_t uses = slotWord >> 20;
  return ((slotWord >> 16) & 15u) + (uses < 4095u ? uses : 0u);
}

// True when the description's entries, their words and every slot's extras fill exactly its bytes.
bool validateCacheDescription(CacheDescriptionView description);

// The checks a blob handed back must pass before anything past its header is used: magic, major version 1,
// a non-empty description, the header's sizes fitting the address space, the mapping's counts adding up to
// its size and the description filling its size exactly. On success previous is the blob's description.
// Reads nothing past 16 + mappingBytes + descriptionBytes.
bool validateCacheMappingHeader(const std::uint32_t* blob, CacheDescriptionView& previous);

// Appends the mapping from previous to current: the five counts, node pairs, position pairs, changed
// nodes, became-constant and stopped-constant records. previous must have passed validation. Throws
// std::bad_alloc with out unchanged, or std::length_error when the mapping outgrows its 32-bit size.
void computeCacheMapping(CacheDescriptionView previous, CacheDescriptionView current, CacheMappingBytes& out);

// A whole blob into out (replacing what it held): header, the mapping when previous is given, a copy of
// current. Throws as computeCacheMapping, with out unchanged.
void writeCacheMapping(CacheDescriptionView current, const CacheDescriptionView* previous, CacheMappingBytes& out);

}  // namespace talvex
