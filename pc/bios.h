// The BIOS of the emulated PC: the timer tick at 0040:006C brought up to date
// from the clock source whenever it is read, the equipment list (int 11h),
// teletype output (int 10h), the keyboard (int 16h), the tick count (int 1Ah).
#pragma once
#include <cstdint>

constexpr uint16_t BIOS_EQUIPMENT_DEFAULT = 0x0020;  // initial video mode 80x25 colour

void BIOS_Install();
// Writes the tick count (and the midnight flag) from the clock source into
// the BIOS data area.
void BIOS_UpdateTicks();
