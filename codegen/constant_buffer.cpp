/*
 * Packs the pooled constants into one word array in three sections: four-word rows, then pairs,
 * then singles. Going widest first keeps rows at multiples of 4 words and pairs at multiples of 2.
 * Sorting brings equal constants together and leaves the rows in an order that narrower constants
 * can search before the rest of them get a section of their own.
 */
#include "codegen/constant_buffer.h"

#include <algorithm>

namespace talvex {
namespace {

// Zero counts as 1 and anything above 4 as 4, so each constant falls into one section.
std::uint32_t widestUseOf(const IrConstant& c) { return std::clamp<std::uint32_t>(c.widestUse, 1, 4); }

bool lanesLess(const IrConstant& x, const IrConstant& y, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) {
    if (x.lanes[j] != y.lanes[j]) return x.lanes[j] < y.lanes[j];
  }
  return false;
}

bool lanesEqual(const std::uint32_t* words, const IrConstant& c, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) {
    if (words[j] != c.lanes[j]) return false;
  }
  return true;
}

// Appends the sorted constants of one section, n words each, sharing equal neighbours.
void appendSection(IrModule& module, CodegenVector<std::uint32_t>& members, std::uint32_t n) {
  auto& pool = module.pool;
  auto& words = module.constantBuffer;
  // Equal constants become adjacent, so comparing with the last stored one is enough to drop
  // duplicates.
  std::stable_sort(members.begin(), members.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return lanesLess(pool[x], pool[y], n); });
  std::uint32_t last = kNone;
  for (std::uint32_t index : members) {
    IrConstant& c = pool[index];
    if (last == kNone || !lanesEqual(words.data() + last, c, n)) {
      last = static_cast<std::uint32_t>(words.size());
      words.insert(words.end(), c.lanes, c.lanes + n);
    }
    c.instruction = last;
  }
}

}  // namespace

void layoutConstantBuffer(IrModule& module) {
  auto& pool = module.pool;
  auto& words = module.constantBuffer;
  words.clear();
  CodegenVector<std::uint32_t> rows, pairs, singles;
  for (std::uint32_t i = 0; i < pool.size(); ++i) {
    std::uint32_t w = widestUseOf(pool[i]);
    (w >= 3 ? rows : w == 2 ? pairs : singles).push_back(i);
  }
  appendSection(module, rows, 4);
  auto rowCount = static_cast<std::uint32_t>(words.size() / 4);

  // The first stored row whose leading n lanes are not smaller than the constant's.
  auto reuseRow = [&](CodegenVector<std::uint32_t>& members, std::uint32_t n) {
    CodegenVector<std::uint32_t> rest;
    for (std::uint32_t index : members) {
      IrConstant& c = pool[index];
      // With rows (1,2,3,4) and (5,6,7,8), the pair (5,6) ends at lo = 1 and gets word offset 4.
      std::uint32_t lo = 0, hi = rowCount;
      while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        const std::uint32_t* row = words.data() + 4 * mid;
        bool less = false;
        for (std::uint32_t j = 0; j < n; ++j) {
          if (row[j] != c.lanes[j]) {
            less = row[j] < c.lanes[j];
            break;
          }
        }
        if (less) lo = mid + 1; else hi = mid;
      }
      if (lo < rowCount && lanesEqual(words.data() + 4 * lo, c, n)) {
        c.instruction = 4 * lo;
      } else {
        rest.push_back(index);
      }
    }
    members.swap(rest);
  };
  if (!pairs.empty()) {
    reuseRow(pairs, 2);
    appendSection(module, pairs, 2);
  }
  if (!singles.empty()) {
    reuseRow(singles, 1);
    appendSection(module, singles, 1);
  }
  // Pads with zeros to a multiple of 16 words: 18 words become 32, and an empty pool stays at 0.
  words.resize((words.size() + 15) & ~static_cast<std::size_t>(15), 0);
}

}  // namespace talvex
