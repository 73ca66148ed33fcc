#include "netlib/util.h"

#include <cstdlib>

#include "pc/clock.h"
#include "pc/dpmi.h"
#include "pc/memory.h"

uint16_t VideoBase = 0xB800;

namespace {
uint32_t AntTicks = 0;   // tick count seen at the previous call; 0: no reading yet
int64_t AntResult = 0;   // milliseconds accumulated since the first call
constexpr int64_t MS_PER_TICK = 55;
}  // namespace

int64_t GetMSCounter() {
  uint32_t reading = 0;
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x006C, sizeof reading, &reading);
  if (AntTicks == 0) AntTicks = reading;
  uint32_t elapsed = reading >= AntTicks ? reading - AntTicks : (CLOCK_TICKS_PER_DAY - AntTicks) + reading;
  AntTicks = reading;
  AntResult += int64_t(elapsed) * MS_PER_TICK;
  return AntResult;
}

uint32_t SwapDWord(uint32_t D) {
  return (D >> 24) | ((D >> 8) & 0x0000FF00u) | ((D << 8) & 0x00FF0000u) | (D << 24);
}

void Util_Startup() {}
void Util_Shutdown() {}
