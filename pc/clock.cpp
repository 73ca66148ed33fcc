#include "pc/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace {
std::atomic<bool> gVirtual{false};
std::atomic<uint64_t> gVirtualNs{0};
uint64_t gHostStartNs = 0;       // monotonic reading at start-up
uint64_t gHostStartOffsetNs = 0; // time since local midnight at start-up
std::atomic<int64_t> gFirstDay{0};  // the local date at start-up, days since 1970

int64_t DaysSince1970(const tm& local) {
  using namespace std::chrono;
  year_month_day date{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)}, day{unsigned(local.tm_mday)}};
  return sys_days{date}.time_since_epoch().count();
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The host's local time now: its date as days since 1970 and the time of day.
uint64_t NsSinceLocalMidnight(int64_t& day) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t secs = now.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  day = DaysSince1970(local);
  uint64_t s = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
  return s * 1000000000ull + uint64_t(now.tv_nsec);
}

uint64_t NowNs() {
  if (gVirtual.load(std::memory_order_acquire)) return gVirtualNs.load(std::memory_order_acquire);
  return gHostStartOffsetNs + (MonotonicNs() - gHostStartNs);
}

uint64_t TicksAt(uint64_t ns) { return uint64_t((unsigned __int128)ns * CLOCK_TICK_NS_DEN / CLOCK_TICK_NS_NUM); }

// First nanosecond of tick `t`.
uint64_t TickStartNs(uint64_t t) {
  unsigned __int128 num = (unsigned __int128)t * CLOCK_TICK_NS_NUM;
  return uint64_t((num + CLOCK_TICK_NS_DEN - 1) / CLOCK_TICK_NS_DEN);
}
}  // namespace

void CLOCK_UseHost() {
  gHostStartNs = MonotonicNs();
  int64_t day = 0;
  gHostStartOffsetNs = NsSinceLocalMidnight(day);
  gFirstDay.store(day, std::memory_order_release);
  gVirtual.store(false, std::memory_order_release);
}

void CLOCK_UseVirtual(uint64_t startTicks) {
  int64_t day = 0;
  NsSinceLocalMidnight(day);
  gFirstDay.store(day, std::memory_order_release);
  gVirtualNs.store(TickStartNs(startTicks), std::memory_order_release);
  gVirtual.store(true, std::memory_order_release);
}

bool CLOCK_IsVirtual() { return gVirtual.load(std::memory_order_acquire); }

namespace {
// The tick a reading falls in, and where that tick starts and ends, kept per
// thread: most readings fall in the tick of the one before (a tick is 55 ms),
// and then no division is needed.
struct TTickWindow {
  uint64_t Tick = 0, StartNs = 1, EndNs = 0;  // empty until the first reading
};
thread_local TTickWindow tLastTick;

// The coarse monotonic clock costs a seventh of the precise one (it reads
// the time of the last timer interrupt, no counter), and lags it by at most
// a jiffy. A program reads the tick count many times a millisecond; all but
// the readings near a tick's end are answered from it: when even the coarse
// reading plus twice its lag is still inside the last tick, so is now.
uint64_t CoarseLagNs() {
  static const uint64_t lag = [] {
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    return 2 * (uint64_t(res.tv_sec) * 1000000000ull + uint64_t(res.tv_nsec));
  }();
  return lag;
}

bool SurelyInTick(const TTickWindow& w) {
  if (gVirtual.load(std::memory_order_acquire)) return false;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  uint64_t coarse = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  if (coarse < gHostStartNs) return false;
  uint64_t earliest = gHostStartOffsetNs + (coarse - gHostStartNs);  // now is no earlier
  return earliest >= w.StartNs && earliest + CoarseLagNs() < w.EndNs;
}
}  // namespace

uint64_t CLOCK_Ticks() {
  TTickWindow& w = tLastTick;
  if (SurelyInTick(w)) return w.Tick;
  uint64_t now = NowNs();
  if (now >= w.StartNs && now < w.EndNs) return w.Tick;
  w.Tick = TicksAt(now);
  w.StartNs = TickStartNs(w.Tick);
  w.EndNs = TickStartNs(w.Tick + 1);
  return w.Tick;
}

int64_t CLOCK_FirstDay() { return gFirstDay.load(std::memory_order_acquire); }

uint64_t CLOCK_NsUntilNextTick() {
  uint64_t now = NowNs();
  return TickStartNs(TicksAt(now) + 1) - now;
}

void CLOCK_SetTicks(uint64_t ticks) {
  if (CLOCK_IsVirtual()) gVirtualNs.store(TickStartNs(ticks), std::memory_order_release);
}

void CLOCK_AdvanceTicks(uint64_t ticks) {
  if (CLOCK_IsVirtual()) gVirtualNs.store(TickStartNs(CLOCK_Ticks() + ticks), std::memory_order_release);
}

void CLOCK_AdvanceMs(uint64_t ms) {
  if (CLOCK_IsVirtual()) gVirtualNs.fetch_add(ms * 1000000ull, std::memory_order_acq_rel);
}
