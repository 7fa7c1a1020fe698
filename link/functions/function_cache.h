// Compiled embedded functions shared across the nodes and assemblies of one link, keyed by what their code
// depends on: the program bytes, the node's pending prefix and reference words, the caller's selector and,
// for programs reading renumbered inputs, the assembly.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "intake/binary_cursor.h"
#include "link/import/builder_records.h"

namespace talvex {

struct DataBlock;
struct RelinkContext;

// A program as a key sees it. Bytes are compared by content; `phase` is the address of the first byte
// modulo 4, since the program's padded fields are aligned by address and so decode differently elsewhere.
struct ProgramSpanKey {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  std::uint32_t word = 0;  // the prefix literal, or a constant function's bit pattern
  std::uint8_t renumbered = 0;
  std::uint8_t phase = 0;
};

struct FunctionCacheKey {
  ProgramSpanKey a;  // the function itself
  ProgramSpanKey b;  // the node's pending prefix program
  std::uint8_t flag = 0;  // the prefix flag
  std::uint32_t referenceCount = 0;
  // The node's reference words; keys cover referenceBytes of them: referenceCount bytes, or fewer when the
  // node's words end sooner.
  const std::uint8_t* references = nullptr;
  std::uint32_t referenceBytes = 0;
  std::uint32_t ordinal = 0;   // the assembly; counts only when a span reads a renumbered input
  std::uint32_t selector = 0;  // what the caller compiles the program as (node operand, function node, value...)
};

std::uint64_t hashFunctionCacheKey(const FunctionCacheKey& key) noexcept;
bool functionCacheKeysEqual(const FunctionCacheKey& left, const FunctionCacheKey& right) noexcept;

struct FunctionCacheKeyHash {
  std::size_t operator()(const FunctionCacheKey& key) const noexcept {
    return static_cast<std::size_t>(hashFunctionCacheKey(key));
  }
};
struct FunctionCacheKeyEqual {
  bool operator()(const FunctionCacheKey& l, const FunctionCacheKey& r) const noexcept {
    return functionCacheKeysEqual(l, r);
  }
};

// A variable read (isSet 0) or write of a compiled function, by the assembly's local variable number.
struct VariableAccess {
  std::uint32_t isSet = 0;
  std::uint16_t local = 0;
};

// What a compiled function reads, replayed on every node that uses it.
struct AccessList {
  BuilderVector<std::uint32_t> inputUids;
  BuilderVector<VariableAccess> variables;
};

struct FunctionCacheEntry {
  DataBlock* block = nullptr;        // none until compiled
  std::uint32_t index = kNoneIndex;  // offset in the code block; none for function bytecode
  AccessList access;
};

using FunctionCache =
    std::unordered_map<FunctionCacheKey, FunctionCacheEntry, FunctionCacheKeyHash, FunctionCacheKeyEqual,
                       AlignedAllocator<std::pair<const FunctionCacheKey, FunctionCacheEntry>>>;

inline constexpr std::size_t kFunctionCacheBuckets = 8;

// Empty, with its initial buckets and a maximum load factor of 1.
void initFunctionCache(FunctionCache& cache);
// Drops the functions that touch variables: their slots depend on the assembly being imported.
void purgeFunctionCache(FunctionCache& cache) noexcept;

struct ProgramScan {
  BinaryCursor rest{};  // the span after the program
  std::uint32_t length = 0;
  bool renumbered = false;
};

// Walks a program's instruction heads to find its length and whether it reads an input the renumbering
// map holds: by uid (kind 2) or the first special input (kind 1 with parameter 0). The map may be none.
ProgramScan scanProgramInputUids(BinaryCursor program, const UidRenameMap* renames);

// The key of the node's pending prefix, reference words and assembly; span a is left to the caller.
FunctionCacheKey makeFunctionCacheKey(const RelinkContext& context, std::uint32_t selector);
// Span a: a program of the data chunk (empty when there is none).
void setKeyProgram(FunctionCacheKey& key, BinaryCursor program, const UidRenameMap* renames);
// Span a: no program, the constant's bit pattern.
void setKeyConstant(FunctionCacheKey& key, std::uint32_t bits);

}  // namespace talvex
