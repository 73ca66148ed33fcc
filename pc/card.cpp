#include "pc/card.h"

// Placeholder until the packet driver lands: no card can be installed.
bool CARD_Install(uint8_t, const uint8_t*, const std::string& linkSpec, std::string& error) {
  error = "cannot attach the card to " + linkSpec + ": the packet driver is not built yet";
  return false;
}

void CARD_Remove() {}
