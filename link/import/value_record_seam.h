// Where node re-encoding hands a value node's record tree: the value re-encoder writes every record as a
// block, then its slot fixups are numbered densely. Tests of the node layout stand in for both.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/import/index_fixups.h"
#include "link/import/value_reencoder.h"

namespace talvex {

struct DataBlock;
struct RelinkContext;

class ValueRecordSeam {
 public:
  ValueRecordSeam() = default;
  ValueRecordSeam(const ValueRecordSeam&) = delete;
  ValueRecordSeam& operator=(const ValueRecordSeam&) = delete;
  virtual ~ValueRecordSeam();

  // Reads the u32 offset of a value record and returns its block, or none. May raise denseMode.
  virtual DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                                   ValueRecordMemo& memo);
  // Turns the dense-index fixups of the block and of the blocks it refers to into indices.
  virtual void resolveIndexFixups(DataBlock& block, DenseIndexList& list);
};

}  // namespace talvex
