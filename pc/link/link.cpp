/*
 * Chooses the host link from the prefix or name in the spec and passes the result through the
 * fault settings.
 */
#include "pc/link/link.h"

#include "pc/link/fault.h"

namespace {
constexpr const char* TAP_PREFIX = "tap:";
constexpr const char* HUB_NAME = "hub";
bool gTapOffload = false;
}  // namespace

void LINK_SetTapOffload(bool offload) { gTapOffload = offload; }

// "tap:pc0" opens device "pc0"; a bare "tap:" gives an empty name, which LINK_OpenTap refuses.
TLink* LINK_Open(const std::string& spec, std::string& error) {
  // Faults on the wire (tests, measurements) wrap whichever link opens.
  if (spec.rfind(TAP_PREFIX, 0) == 0) return LINK_ApplyFaults(LINK_OpenTap(spec.substr(4), gTapOffload, error));
  if (spec == HUB_NAME) return LINK_ApplyFaults(LINK_OpenHub(error));
  error = "unknown link '" + spec + "': use tap:NAME or hub";
  return nullptr;
}
