// The emulated network card and its resident packet driver, which follows the
// published Packet Driver Specification. The driver's entry is placed in
// conventional memory with "PKT DRVR" 3 bytes after it, and the vector of its
// interrupt points there. Frames come from and go to a host link (pc/link/).
#pragma once
#include <cstdint>
#include <string>

// Loads the driver at interrupt intNo for a card with address `mac`,
// attached to the link `linkSpec` ("tap:NAME" or "hub").
bool CARD_Install(uint8_t intNo, const uint8_t mac[6], const std::string& linkSpec, std::string& error);
// Unloads it: the link's receive thread is stopped first.
void CARD_Remove();
