#include "link/functions/function_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "link/import/link_builder.h"
#include "link/import/node_reencoder.h"
#include "output/fnv_hash.h"

namespace talvex {
namespace {

constexpr std::uint32_t kSpecialInput = 0x80000000u;
constexpr unsigned kInputByUid = 2;
constexpr unsigned kArgumentInput = 1;  // parameter 0 reads the first special input

std::uint64_t hashBytes(std::uint64_t h, const std::uint8_t* bytes, std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i < n; ++i) h = hashCombine(h, fnv1a64Field(bytes[i], 1));
  return h;
}

std::uint64_t hashSpan(const ProgramSpanKey& span) noexcept {
  std::uint64_t h = hashCombine(hashCombine(0, fnv1a64Field(span.word, 4)), fnv1a64Field(span.length, 4));
  h = hashBytes(h, span.bytes, span.length);
  return hashCombine(h, fnv1a64Field(span.phase, 1));
}

bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) noexcept {
  return n == 0 || a == b || std::memcmp(a, b, n) == 0;
}

bool spansEqual(const ProgramSpanKey& l, const ProgramSpanKey& r) noexcept {
  return l.length == r.length && l.word == r.word && l.renumbered == r.renumbered && l.phase == r.phase &&
         sameBytes(l.bytes, r.bytes, l.length);
}

std::uint8_t addressPhase(const std::uint8_t* p) noexcept {
  return static_cast<std::uint8_t>(std::bit_cast<std::uintptr_t>(p) & 3);
}

std::uint32_t peekU32At(BinaryCursor cursor, std::uint64_t skip) noexcept {
  if (skip > cursor.remaining) return 0;
  cursor.ptr += skip;
  cursor.remaining -= skip;
  return readCursorU32(cursor);
}

ProgramSpanKey programSpanKey(BinaryCursor program, const UidRenameMap* renames) {
  if (program.ptr == nullptr) return {};
  const ProgramScan scan = scanProgramInputUids(program, renames);
  ProgramSpanKey span;
  span.bytes = program.ptr;
  span.length = scan.length;
  span.renumbered = scan.renumbered ? 1 : 0;
  span.phase = addressPhase(program.ptr);
  return span;
}

}  // namespace

std::uint64_t hashFunctionCacheKey(const FunctionCacheKey& key) noexcept {
  std::uint64_t h = hashCombine(0, fnv1a64Field(hashSpan(key.a), 8));
  h = hashCombine(h, fnv1a64Field(hashSpan(key.b), 8));
  h = hashCombine(h, fnv1a64Field(key.flag, 1));
  h = hashCombine(h, fnv1a64Field(key.referenceCount, 4));
  h = hashBytes(h, key.references, key.referenceBytes);
  if (key.a.renumbered || key.b.renumbered) h = hashCombine(h, fnv1a64Field(key.ordinal, 4));
  return hashCombine(h, fnv1a64Field(key.selector, 4));
}

bool functionCacheKeysEqual(const FunctionCacheKey& l, const FunctionCacheKey& r) noexcept {
  if ((l.a.renumbered || l.b.renumbered) && l.ordinal != r.ordinal) return false;
  return spansEqual(l.a, r.a) && spansEqual(l.b, r.b) && l.flag == r.flag && l.referenceCount == r.referenceCount &&
         l.referenceBytes == r.referenceBytes && sameBytes(l.references, r.references, l.referenceBytes) &&
         l.selector == r.selector;
}

void initFunctionCache(FunctionCache& cache) {
  cache.clear();
  cache.max_load_factor(1.0f);
  cache.rehash(kFunctionCacheBuckets);
}

void purgeFunctionCache(FunctionCache& cache) noexcept {
  std::erase_if(cache, [](const auto& entry) { return !entry.second.access.variables.empty(); });
}

ProgramScan scanProgramInputUids(BinaryCursor program, const UidRenameMap* renames) {
  ProgramScan scan;
  BinaryCursor c = program;
  const bool seek = renames != nullptr && !renames->empty();
  const std::uint16_t count = readCursorU16(c);
  for (std::uint32_t i = 0; i < count && c.remaining >= 2; ++i) {
    const std::uint16_t head = readCursorU16(c);
    if (seek && !scan.renumbered) {
      const unsigned kind = head & 63;
      if (kind == kInputByUid) {
        const std::uint32_t uid = peekU32At(c, (0 - std::bit_cast<std::uintptr_t>(c.ptr)) & 3);
        scan.renumbered = renames->contains(uid);
      } else if (kind == kArgumentInput) {
        BinaryCursor parameter = c;
        scan.renumbered = readCursorU16(parameter) == 0 && renames->contains(kSpecialInput);
      }
    }
    const std::uint64_t body = static_cast<std::uint64_t>(head >> 10) * 2;
    if (body <= c.remaining) {
      c.ptr += body;
      c.remaining -= body;
    }
  }
  scan.rest = c;
  scan.length = static_cast<std::uint32_t>(program.remaining - c.remaining);
  if (scan.rest.remaining == 0) scan.rest.ptr = nullptr;
  return scan;
}

FunctionCacheKey makeFunctionCacheKey(const RelinkContext& context, std::uint32_t selector) {
  FunctionCacheKey key;
  key.b = programSpanKey(context.prefixProgram, context.uidRenames);
  key.b.word = context.prefixLiteral;
  key.flag = context.prefixFlag;
  key.referenceCount = context.referenceCount;
  key.references = context.references.ptr;
  key.referenceBytes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(context.referenceCount, context.references.ptr ? context.references.remaining : 0));
  key.ordinal = context.builder ? context.builder->assemblyOrdinal : 0;
  key.selector = selector;
  return key;
}

void setKeyProgram(FunctionCacheKey& key, BinaryCursor program, const UidRenameMap* renames) {
  key.a = programSpanKey(program, renames);
}

void setKeyConstant(FunctionCacheKey& key, std::uint32_t bits) {
  key.a = {};
  key.a.word = bits;
}

}  // namespace talvex
