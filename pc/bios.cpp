#include "pc/bios.h"

#include <atomic>
#include <string>

#include "pc/clock.h"
#include "pc/console.h"
#include "pc/memory.h"
#include "pc/realmode.h"

namespace {
std::mutex gTickMutex;
std::atomic<uint64_t> gLastDay{0};

void Int10Video(TRealRegs& r, void*) {
  if (r.AH() == 0x0E) CON_Write(std::string(1, char(r.AL())));  // teletype output
}

void Int11Equipment(TRealRegs& r, void*) { r.SetAX(PC_ReadWord(PC_BDA_EQUIPMENT)); }

// A waiting key as int 16h reports it: scan code in AH, character in AL.
// Our keys are bytes; an extended key (0, scan) is reported as AL = 0, AH = scan.
void Int16Keyboard(TRealRegs& r, void*) {
  switch (r.AH()) {
    case 0x00:
    case 0x10: {
      uint8_t k = CON_ReadKey();
      if (k == 0) r.SetAX(uint16_t(CON_ReadKey()) << 8);
      else r.SetAX(k);
      break;
    }
    case 0x01:
    case 0x11:
      r.SetZero(!CON_KeyPressed());
      break;
    default: break;
  }
}

void Int1ATicks(TRealRegs& r, void*) {
  if (r.AH() != 0x00) return;
  BIOS_UpdateTicks();
  uint32_t t = PC_ReadDWord(PC_BDA_TICKS);
  r.SetCX(uint16_t(t >> 16));
  r.SetDX(uint16_t(t));
  r.SetAL(PC_ReadByte(PC_BDA_MIDNIGHT));
  PC_WriteByte(PC_BDA_MIDNIGHT, 0);
}
}  // namespace

void BIOS_UpdateTicks() {
  uint64_t ticks = CLOCK_Ticks();
  uint64_t day = ticks / CLOCK_TICKS_PER_DAY;
  uint32_t count = uint32_t(ticks % CLOCK_TICKS_PER_DAY);
  // Read far more often than it moves: most readings find it as it is.
  if (day == gLastDay.load(std::memory_order_relaxed) && PC_ReadDWord(PC_BDA_TICKS) == count) return;
  std::lock_guard<std::mutex> lock(gTickMutex);
  if (day > gLastDay.load(std::memory_order_relaxed)) PC_WriteByte(PC_BDA_MIDNIGHT, 1);
  gLastDay.store(day, std::memory_order_relaxed);
  PC_WriteDWord(PC_BDA_TICKS, count);
}

void BIOS_Install() {
  PC_WriteWord(PC_BDA_EQUIPMENT, BIOS_EQUIPMENT_DEFAULT);
  {
    std::lock_guard<std::mutex> lock(gTickMutex);
    gLastDay.store(CLOCK_Ticks() / CLOCK_TICKS_PER_DAY, std::memory_order_relaxed);
  }
  BIOS_UpdateTicks();
  PC_SetVector(0x10, PC_AddRomRoutine(Int10Video, nullptr, TNativeReturn::Iret));
  PC_SetVector(0x11, PC_AddRomRoutine(Int11Equipment, nullptr, TNativeReturn::Iret));
  PC_SetVector(0x16, PC_AddRomRoutine(Int16Keyboard, nullptr, TNativeReturn::RetfKeepFlags));
  PC_SetVector(0x1A, PC_AddRomRoutine(Int1ATicks, nullptr, TNativeReturn::Iret));
}
