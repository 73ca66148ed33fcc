/*
 * Counts failures per key in one map and derives from them the waits, the claims and the log's
 * quiet periods. Calls that know the time look keys up through Find, which drops an expired entry
 * on the way; Failure and Claim use Entry, which may also create one and evict another. A claim or
 * held log lines pin an entry, so a successful Claim needs its Release, and TakeSummaries must be
 * called regularly.
 */
#include "netlib/ftpthrottle.h"

#include <utility>

namespace {
constexpr int MOST_DOUBLINGS = 30;  // far beyond any cap: no shift overflows
}

TFTPThrottle::TFTPThrottle(const TFTPThrottleRule& Rule, size_t Capacity) : FRule(Rule), FCapacity(Capacity) {}

int64_t TFTPThrottle::Delay(int Failures) const {
  if (Failures <= 0) return 0;
  if (Failures < FRule.FreeFailures) return FRule.FreeDelay;
  // With FTP_ADDRESS_RULE, 2 failures have returned 1000 above; 3 give 2000 << 0 = 2000, 7 give
  // 32000, and 8 give 64000, cut to 60000.
  int doublings = Failures - FRule.FreeFailures;
  if (doublings > MOST_DOUBLINGS) return FRule.MaxDelay;
  int64_t d = FRule.FirstDelay << doublings;
  return d > FRule.MaxDelay ? FRule.MaxDelay : d;
}

// A claim or held lines keep an entry at any age. Exactly ForgetAfter ms after its last failure it
// still counts; one ms later it is gone.
bool TFTPThrottle::Forgotten(const TEntry& E, int64_t Now) const {
  if (E.Holder != 0 || E.HeldLines > 0) return false;
  return E.Failures == 0 || Now - E.LastFailure > FRule.ForgetAfter;
}

TFTPThrottle::TEntry* TFTPThrottle::Find(const std::string& Key, int64_t Now) {
  auto it = FEntries.find(Key);
  if (it == FEntries.end()) return nullptr;
  if (Forgotten(it->second, Now)) {
    FEntries.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Forgotten entries go first; otherwise the one whose last failure is
// oldest, unless it holds an attempt or log lines still to be summarised.
void TFTPThrottle::MakeRoom(int64_t Now) {
  for (auto it = FEntries.begin(); it != FEntries.end();)
    it = Forgotten(it->second, Now) ? FEntries.erase(it) : std::next(it);
  // When the sweep has freed a place, no entry that still counts is evicted.
  if (FEntries.size() < FCapacity) return;
  auto oldest = FEntries.end();
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (it->second.Holder != 0 || it->second.HeldLines > 0) continue;
    if (oldest == FEntries.end() || it->second.LastFailure < oldest->second.LastFailure) oldest = it;
  }
  if (oldest != FEntries.end()) FEntries.erase(oldest);
}

TFTPThrottle::TEntry* TFTPThrottle::Entry(const std::string& Key, int64_t Now) {
  if (TEntry* e = Find(Key, Now)) return e;
  if (FEntries.size() >= FCapacity) MakeRoom(Now);
  if (FEntries.size() >= FCapacity) return nullptr;
  return &FEntries[Key];
}

int64_t TFTPThrottle::ReadyAt(const std::string& Key, int64_t Now) {
  const TEntry* e = Find(Key, Now);
  if (!e) return Now;
  int64_t ready = e->LastFailure + Delay(e->Failures);
  return ready > Now ? ready : Now;
}

void TFTPThrottle::Failure(const std::string& Key, int64_t Now) {
  TEntry* e = Entry(Key, Now);
  if (!e) return;
  ++e->Failures;
  e->LastFailure = Now;
  // The old period is closed before this failure is counted, or the failure would land in the old
  // summary. EndPeriod gets no list here, so it parks the summary in FPending, and it zeroes
  // PeriodFailures, which makes the next line start a new period.
  if (e->PeriodFailures > 0 && Now - e->PeriodStart >= FTP_LOG_SUMMARY_PERIOD) EndPeriod(Key, *e, Now, nullptr);
  if (e->PeriodFailures == 0) e->PeriodStart = Now;
  ++e->PeriodFailures;
}

int TFTPThrottle::Failures(const std::string& Key, int64_t Now) {
  const TEntry* e = Find(Key, Now);
  return e ? e->Failures : 0;
}

bool TFTPThrottle::Claim(const std::string& Key, uint32_t Holder, int64_t Now) {
  TEntry* e = Entry(Key, Now);
  // A table full of held entries: the attempt goes on unclaimed rather than
  // wait for a room that an attacker's many addresses keep filled.
  if (!e) return true;
  if (e->Holder != 0 && e->Holder != Holder) return false;
  e->Holder = Holder;
  return true;
}

void TFTPThrottle::Release(const std::string& Key, uint32_t Holder) {
  auto it = FEntries.find(Key);
  if (it == FEntries.end() || it->second.Holder != Holder) return;
  it->second.Holder = 0;
  // An entry made by Claim alone has nothing left to remember, so a login without failures leaves
  // no trace.
  if (it->second.Failures == 0 && it->second.HeldLines == 0) FEntries.erase(it);
}

bool TFTPThrottle::LogQuiet(const std::string& Key, int64_t Now) {
  const TEntry* e = Find(Key, Now);
  // The fourth failure in a period makes the key quiet, until 60000 ms after PeriodStart.
  return e && e->PeriodFailures > FTP_LOG_FAILURES_PER_MINUTE && Now - e->PeriodStart < FTP_LOG_SUMMARY_PERIOD;
}

void TFTPThrottle::LogHeld(const std::string& Key, int64_t Now) {
  if (TEntry* e = Find(Key, Now)) ++e->HeldLines;
}

void TFTPThrottle::EndPeriod(const std::string& Key, TEntry& E, int64_t, std::vector<TFTPLogSummary>* Out) {
  if (E.HeldLines > 0) {
    TFTPLogSummary s{Key, E.PeriodFailures, E.HeldLines};
    if (Out) Out->push_back(s);
    else FPending.push_back(s);
  }
  E.PeriodFailures = 0;
  E.HeldLines = 0;
}

std::vector<TFTPLogSummary> TFTPThrottle::TakeSummaries(int64_t Now) {
  std::vector<TFTPLogSummary> out = std::move(FPending);
  FPending.clear();
  for (auto& [key, e] : FEntries)
    if (e.PeriodFailures > 0 && Now - e.PeriodStart >= FTP_LOG_SUMMARY_PERIOD) EndPeriod(key, e, Now, &out);
  return out;
}
