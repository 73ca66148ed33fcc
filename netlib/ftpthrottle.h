// Module ftpthrottle: failed logins counted across sessions, by client
// address and by account name, and the waits that follow from them. Pure:
// every call takes the time, so the tables are tested on any clock.
//
// A table holds at most a fixed number of entries; an entry is forgotten a
// while after its last failure, and when the table is full the entry whose
// last failure is oldest makes room. After a few failures under one key its
// next attempts wait, the wait doubling with each further failure up to a
// cap: guessing slows to a crawl, and nobody is locked out for good.
//
// The address table also lets one attempt at a time be decided per address
// (Claim/Release), whichever session it comes in: parallel sessions from one
// address guess no faster than one. And it keeps the log bounded: beyond a
// few failures a minute, an address's sessions that have not logged in are
// not logged line by line; one summary a minute says how many there were.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct TFTPThrottleRule {
  int FreeFailures;     // failures before the first growing wait
  int64_t FreeDelay;    // the wait after each of them, ms
  int64_t FirstDelay;   // the first growing wait, ms; it doubles with every failure after
  int64_t MaxDelay;     // the cap of the wait, ms
  int64_t ForgetAfter;  // an entry without a failure for this long is forgotten, ms
};

// Per client address: three tries a second apart (a session's worth; the
// second is the hold of a failed login, so a client that hangs up instead of
// waiting for the reply gains nothing), then 2 s, 4 s, ... up to a minute
// between attempts; forgotten after 10 minutes without a failure
// (fail2ban's findtime), instead of a ban that would also shut out the other
// users behind the same address for that long.
constexpr TFTPThrottleRule FTP_ADDRESS_RULE = {3, 1000, 2000, 60000, 600000};
// Per account name, whatever the addresses: a few more tries (the owner's
// typing mistakes from two machines), then 1 s doubling up to 15 s: guesses
// from many addresses are slowed, and the owner, whose right password is
// decided after at most that wait, still gets in.
constexpr TFTPThrottleRule FTP_ACCOUNT_RULE = {5, 0, 1000, 15000, 600000};
constexpr size_t FTP_THROTTLE_ENTRIES = 1024;
// The log: failures an address may have logged line by line per minute
// (with the rest of their sessions); beyond them its lines are held back.
constexpr int FTP_LOG_FAILURES_PER_MINUTE = 3;
constexpr int64_t FTP_LOG_SUMMARY_PERIOD = 60000;

// What the log held back from one address in one period.
struct TFTPLogSummary {
  std::string Key;
  int Failures;   // failed logins in the period
  int HeldLines;  // log lines not written
};

class TFTPThrottle {
 public:
  TFTPThrottle(const TFTPThrottleRule& Rule, size_t Capacity);

  // The wait after Failures failures under the rule.
  int64_t Delay(int Failures) const;
  // The time from which an attempt under Key may be decided: Now, or later
  // while the key waits after its failures.
  int64_t ReadyAt(const std::string& Key, int64_t Now);
  void Failure(const std::string& Key, int64_t Now);
  int Failures(const std::string& Key, int64_t Now);

  // One attempt at a time per key: true when Holder (a session number, not
  // 0) holds the key now, because it did already or nobody did.
  bool Claim(const std::string& Key, uint32_t Holder, int64_t Now);
  void Release(const std::string& Key, uint32_t Holder);

  // The log: true while the key's lines are held back (more than
  // FTP_LOG_FAILURES_PER_MINUTE failures in its current period).
  bool LogQuiet(const std::string& Key, int64_t Now);
  void LogHeld(const std::string& Key, int64_t Now);
  // The summaries of the periods that have ended with lines held back.
  std::vector<TFTPLogSummary> TakeSummaries(int64_t Now);

  size_t Size() const { return FEntries.size(); }

 private:
  struct TEntry {
    int Failures = 0;
    int64_t LastFailure = 0;
    uint32_t Holder = 0;
    int64_t PeriodStart = 0;  // the log's period: from the first failure in it
    int PeriodFailures = 0;
    int HeldLines = 0;
  };
  // The key's entry, made when missing (room made first); null when the
  // table is full of entries that cannot go.
  TEntry* Entry(const std::string& Key, int64_t Now);
  TEntry* Find(const std::string& Key, int64_t Now);
  bool Forgotten(const TEntry& E, int64_t Now) const;
  void MakeRoom(int64_t Now);
  void EndPeriod(const std::string& Key, TEntry& E, int64_t Now, std::vector<TFTPLogSummary>* Out);

  TFTPThrottleRule FRule;
  size_t FCapacity;
  std::unordered_map<std::string, TEntry> FEntries;
  std::vector<TFTPLogSummary> FPending;  // periods ended by a new failure, not taken yet
};
