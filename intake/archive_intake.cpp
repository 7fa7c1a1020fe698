#include "intake/archive_intake.h"

namespace talvex {

LinkerStatus pushArchive(LinkerHandle& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh) {
  (void)handle;
  (void)data;
  (void)size;
  (void)cacheIdHigh;
  return LinkerStatus_ArchiveUnreadable;
}

}  // namespace talvex
