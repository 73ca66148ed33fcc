// Clock source of the BIOS timer tick: the host's monotonic clock (started at
// the ticks since local midnight), or a virtual clock that tests set and
// advance, so that long time-outs take no real time.
#pragma once
#include <cstdint>

#include "pc/memory.h"

constexpr uint32_t CLOCK_TICKS_PER_DAY = PC_BDA_TICKS_PER_DAY;  // BIOS ticks from midnight to midnight
constexpr uint64_t CLOCK_TICK_NS_NUM = 65536ull * 1000000000ull;  // one tick is 65536/1193182 s
constexpr uint64_t CLOCK_TICK_NS_DEN = 1193182ull;

void CLOCK_UseHost();
void CLOCK_UseVirtual(uint64_t startTicks = 0);
bool CLOCK_IsVirtual();

// Ticks since day 0 of the clock; the BIOS count is this modulo CLOCK_TICKS_PER_DAY.
uint64_t CLOCK_Ticks();
// Day 0 of the clock as days since 1 January 1970: the host's local date when
// the clock was started (host or virtual). The date of the PC is day 0 plus
// the whole days the tick count has run.
int64_t CLOCK_FirstDay();
// Nanoseconds until the next tick is due (0 when it is due now).
uint64_t CLOCK_NsUntilNextTick();

// Virtual clock only (ignored on the host clock).
void CLOCK_SetTicks(uint64_t ticks);
void CLOCK_AdvanceTicks(uint64_t ticks);
void CLOCK_AdvanceMs(uint64_t ms);
