/*
 * Maps a test memory's regions into a unicorn engine and turns the end of a run into text.
 */
#include "support/unicorn_session.h"

#include <sstream>

namespace talvex::testing {

std::string hexText(std::uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

bool mapTestMemory(uc_engine* uc, const X86TestMemory& memory, std::uint32_t code, std::uint32_t stop) {
  for (std::uint32_t r = 0; r < memory.regionCount(); ++r) {
    X86TestMemory::Mapping m = memory.mapping(r);
    const std::uint32_t perms =
        (r == code || r == stop) ? (UC_PROT_READ | UC_PROT_EXEC) : (UC_PROT_READ | UC_PROT_WRITE);
    // The engine works on the host pages themselves, so guest writes appear in the test memory
    // without copying back, and the pages must outlive their use by the engine.
    if (uc_mem_map_ptr(uc, m.guestPages, m.pageBytes, perms, m.hostPages) != UC_ERR_OK) return false;
  }
  return true;
}

std::string emulationFault(uc_err err, std::uint64_t pc, std::uint64_t stopAddress) {
  if (err != UC_ERR_OK) return std::string("unicorn: ") + uc_strerror(err) + " at " + hexText(pc);
  if (pc != stopAddress) return "did not return within the instruction limit (pc " + hexText(pc) + ")";
  return "";
}

}  // namespace talvex::testing
