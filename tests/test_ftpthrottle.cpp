// Module ftpthrottle: failures counted per key across sessions, the waits
// they cause and their cap, ageing, the bound of the table, one attempt at
// a time per key, and the log's summaries; all on a clock the test moves.
#include <gtest/gtest.h>

#include <string>

#include "netlib/ftpthrottle.h"

namespace {
constexpr TFTPThrottleRule RULE = {3, 1000, 2000, 60000, 600000};

TEST(FTPThrottle, WaitsGrowAfterTheFreeFailuresUpToTheCap) {
  TFTPThrottle t(RULE, 16);
  struct {
    int failures;
    int64_t delay;
  } cases[] = {{0, 0}, {1, 1000}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {7, 32000}, {8, 60000}, {9, 60000},
               {40, 60000}, {1000000, 60000}};
  for (const auto& c : cases) EXPECT_EQ(t.Delay(c.failures), c.delay) << c.failures;
  // The shipped rules: the address waits longer than the account, whose owner must still get in.
  EXPECT_LE(TFTPThrottle(FTP_ACCOUNT_RULE, 1).Delay(1000), 15000);
  EXPECT_EQ(TFTPThrottle(FTP_ADDRESS_RULE, 1).Delay(1000), 60000);
}

TEST(FTPThrottle, AKeyWaitsFromItsLastFailureAndOthersDoNot) {
  TFTPThrottle t(RULE, 16);
  int64_t now = 1000;
  EXPECT_EQ(t.ReadyAt("10.0.0.5", now), now);
  for (int i = 0; i < 2; ++i) {
    t.Failure("10.0.0.5", now);
    now += 1000;
    EXPECT_EQ(t.ReadyAt("10.0.0.5", now - 1), now) << i;  // the free failures: the hold's second
    EXPECT_EQ(t.ReadyAt("10.0.0.5", now), now);
  }
  t.Failure("10.0.0.5", now);
  EXPECT_EQ(t.Failures("10.0.0.5", now), 3);
  EXPECT_EQ(t.ReadyAt("10.0.0.5", now), now + 2000);
  EXPECT_EQ(t.ReadyAt("10.0.0.5", now + 1500), now + 2000);
  EXPECT_EQ(t.ReadyAt("10.0.0.5", now + 2500), now + 2500);
  EXPECT_EQ(t.ReadyAt("10.0.0.6", now), now);
  t.Failure("10.0.0.5", now + 2500);
  EXPECT_EQ(t.ReadyAt("10.0.0.5", now + 2500), now + 2500 + 4000);
}

TEST(FTPThrottle, EntriesAgeOutAfterTheirTime) {
  TFTPThrottle t(RULE, 16);
  for (int i = 0; i < 6; ++i) t.Failure("A", 0);
  EXPECT_EQ(t.Failures("A", 600000), 6);  // still there at exactly the time
  EXPECT_GT(t.ReadyAt("A", 1000), 1000);
  EXPECT_EQ(t.Failures("A", 600001), 0);
  EXPECT_EQ(t.ReadyAt("A", 600001), 600001);
  EXPECT_EQ(t.Size(), 0u);
  // Each failure renews the entry's time.
  t.Failure("B", 0);
  t.Failure("B", 500000);
  EXPECT_EQ(t.Failures("B", 1000000), 2);
}

TEST(FTPThrottle, TheTableStaysBoundedAndTheOldestGoesFirst) {
  TFTPThrottle t(RULE, 4);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 5; ++k) t.Failure("key" + std::to_string(i), 100 * i);
  t.Failure("new", 1000);
  EXPECT_EQ(t.Size(), 4u);
  EXPECT_EQ(t.Failures("key0", 1000), 0);  // the oldest failure made room
  EXPECT_EQ(t.Failures("key1", 1000), 5);
  EXPECT_EQ(t.Failures("new", 1000), 1);
  // A key whose attempt is being decided is not pushed out.
  TFTPThrottle h(RULE, 2);
  ASSERT_TRUE(h.Claim("held", 7, 0));
  h.Failure("other", 10);
  for (int i = 0; i < 100; ++i) h.Failure("flood" + std::to_string(i), 20 + i);
  EXPECT_EQ(h.Size(), 2u);
  EXPECT_FALSE(h.Claim("held", 8, 200));
  h.Release("held", 7);
  EXPECT_TRUE(h.Claim("held", 8, 200));
}

TEST(FTPThrottle, OneAttemptAtATimePerKey) {
  TFTPThrottle t(RULE, 16);
  EXPECT_TRUE(t.Claim("A", 1, 0));
  EXPECT_TRUE(t.Claim("A", 1, 0));   // the holder again
  EXPECT_FALSE(t.Claim("A", 2, 0));  // another session from the same address waits
  EXPECT_TRUE(t.Claim("B", 2, 0));   // another address does not
  t.Release("A", 2);                 // not the holder: nothing changes
  EXPECT_FALSE(t.Claim("A", 3, 0));
  t.Release("A", 1);
  EXPECT_TRUE(t.Claim("A", 3, 0));
  t.Release("A", 3);
  t.Release("B", 2);
  EXPECT_EQ(t.Size(), 0u);  // without failures nothing is kept
}

TEST(FTPThrottle, TheLogIsSummarisedBeyondAFewFailuresAMinute) {
  TFTPThrottle t(RULE, 16);
  int64_t now = 5000;
  for (int i = 0; i <= FTP_LOG_FAILURES_PER_MINUTE; ++i) {
    EXPECT_FALSE(t.LogQuiet("A", now)) << i;
    t.Failure("A", now);
    now += 1000;
  }
  EXPECT_TRUE(t.LogQuiet("A", now));
  EXPECT_FALSE(t.LogQuiet("B", now));
  for (int i = 0; i < 40; ++i) {
    t.LogHeld("A", now);
    if (i % 4 == 0) t.Failure("A", now);
    now += 100;
  }
  EXPECT_TRUE(t.TakeSummaries(now).empty());  // the minute is not over
  std::vector<TFTPLogSummary> s = t.TakeSummaries(5000 + FTP_LOG_SUMMARY_PERIOD);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Key, "A");
  EXPECT_EQ(s[0].Failures, FTP_LOG_FAILURES_PER_MINUTE + 1 + 10);
  EXPECT_EQ(s[0].HeldLines, 40);
  EXPECT_TRUE(t.TakeSummaries(5000 + 2 * FTP_LOG_SUMMARY_PERIOD).empty());  // said once
  // The next minute starts with lines written again.
  now = 5000 + FTP_LOG_SUMMARY_PERIOD + 1;
  EXPECT_FALSE(t.LogQuiet("A", now));
  // A failure after the period ended, before anyone took its summary, keeps it.
  for (int i = 0; i < 4; ++i) t.Failure("A", now);
  t.LogHeld("A", now);
  t.Failure("A", now + FTP_LOG_SUMMARY_PERIOD + 5);
  s = t.TakeSummaries(now + FTP_LOG_SUMMARY_PERIOD + 6);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].HeldLines, 1);
}

}  // namespace
