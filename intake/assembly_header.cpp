#include "intake/assembly_header.h"

#include <cstring>

#include "intake/binary_cursor.h"

namespace talvex {
namespace {

std::uint32_t wordAt(const AssemblyHeaderReader& reader, std::uint64_t offset) {
  if (offset > reader.size) return 0;
  BinaryCursor cursor{reader.data + offset, reader.size - offset};
  return readCursorU32(cursor);
}

std::uint16_t halfAt(const AssemblyHeaderReader& reader, std::uint64_t offset) {
  if (offset > reader.size) return 0;
  BinaryCursor cursor{reader.data + offset, reader.size - offset};
  return readCursorU16(cursor);
}

bool fail(AssemblyHeaderReader& reader, MessageCode code) {
  pushMessage(*reader.queue, code);
  return false;
}

bool runChecks(AssemblyHeaderReader& reader) {
  const std::uint64_t size = reader.size;
  if (size < kAssemblyHeaderSize || wordAt(reader, 16) != size) return fail(reader, MessageCode::TruncatedAssembly);
  if (std::memcmp(reader.data, "TVAM", 4) != 0) return fail(reader, MessageCode::NotAnAssembly);
  reader.formatVersion = halfAt(reader, 6);
  if (reader.formatVersion > 9) return fail(reader, MessageCode::VersionNotSupported);
  if (reader.formatVersion == 1) return fail(reader, MessageCode::VersionNoLongerSupported);
  if (wordAt(reader, 20) != kAssemblyHeaderSize || wordAt(reader, 24) != 0)
    return fail(reader, MessageCode::InvalidHeaderContent);
  if (reinterpret_cast<std::uintptr_t>(reader.data) % 4 != 0) return fail(reader, MessageCode::MisalignedBlockData);
  if (size < kAssemblyChunkTableEnd) return fail(reader, MessageCode::ImageTooShort);
  const std::uint32_t blockSize = wordAt(reader, 28);
  if (blockSize != size - kAssemblyHeaderSize) return fail(reader, MessageCode::InvalidBlockSize);
  if (wordAt(reader, 32) != kAssemblyBlockFlags) return fail(reader, MessageCode::WrongBlockFlags);
  if (wordAt(reader, 36) != 0 || wordAt(reader, 40) != 1 || wordAt(reader, 48) != 2)
    return fail(reader, MessageCode::InvalidChunkData);
  // blockSize is at least 24 here (size >= 52), so this cannot wrap the way X + 24 can.
  const std::uint32_t dataSize = wordAt(reader, 44);
  const std::uint64_t chunkRoom = blockSize - 24u;
  if (dataSize > chunkRoom) return fail(reader, MessageCode::BlockTooSmall);

  const std::uint8_t* chunks = reader.data + kAssemblyChunkTableEnd;
  reader.dataChunk = {chunks, dataSize};
  reader.tocChunk = {chunks + dataSize, chunkRoom - dataSize};
  reader.cacheIdLow = wordAt(reader, 12);
  return true;
}

}  // namespace

void validateAssemblyHeader(AssemblyHeaderReader& reader) {
  reader.valid = 0;
  reader.dataChunk = {};
  reader.tocChunk = {};
  reader.formatVersion = 0;
  reader.cacheIdLow = 0;
  if (reader.size != 0 && reader.data == nullptr) reader.size = 0;
  if (runChecks(reader)) reader.valid = 1;
}

AssemblyHeaderReader readAssemblyHeader(MessageQueue& queue, const void* data, std::uint64_t size) {
  AssemblyHeaderReader reader;
  reader.queue = &queue;
  reader.data = static_cast<const std::uint8_t*>(data);
  reader.size = size;
  validateAssemblyHeader(reader);
  return reader;
}

}  // namespace talvex
