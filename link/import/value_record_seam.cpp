#include "link/import/value_record_seam.h"

namespace talvex {

ValueRecordSeam::~ValueRecordSeam() = default;

DataBlock* ValueRecordSeam::reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                                          ValueRecordMemo& memo) {
  return talvex::reencodeValue(context, cursor, denseMode, memo);
}

void ValueRecordSeam::resolveIndexFixups(DataBlock& block, DenseIndexList& list) {
  talvex::resolveIndexFixups(block, list);
}

}  // namespace talvex
