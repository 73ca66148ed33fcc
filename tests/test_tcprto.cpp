// Module tcprto: the time-out follows the round-trip samples, stays within
// its floor and ceiling, and doubles with every time-out until a sample.
#include <gtest/gtest.h>

#include "netlib/tcprto.h"

namespace {

TEST(TCPRtoTest, FirstSampleSetsMeanAndHalfVariation) {
  TTCPRto r;
  TCPRto_Init(r);
  EXPECT_EQ(TCPRto_Timeout(r), TCPRTO_INITIAL_MS);
  TCPRto_Sample(r, 800);
  EXPECT_EQ(r.SmoothedRtt, 800);
  EXPECT_EQ(r.RttVariation, 400);
  EXPECT_EQ(TCPRto_Timeout(r), 800 + 4 * 400);
}

TEST(TCPRtoTest, LaterSamplesMoveMeanByAnEighthAndVariationByAQuarter) {
  TTCPRto r;
  TCPRto_Init(r);
  TCPRto_Sample(r, 800);   // mean 800, variation 400
  TCPRto_Sample(r, 1600);  // error 800: variation 400 + (800-400)/4 = 500; mean 800 + 800/8 = 900
  EXPECT_EQ(r.RttVariation, 500);
  EXPECT_EQ(r.SmoothedRtt, 900);
  EXPECT_EQ(TCPRto_Timeout(r), 900 + 4 * 500);
}

TEST(TCPRtoTest, SteadySmallRoundTripsSettleOnTheFloor) {
  TTCPRto r;
  TCPRto_Init(r);
  for (int i = 0; i < 50; ++i) TCPRto_Sample(r, i % 2 ? 55 : 0);  // sub-tick round trips
  EXPECT_EQ(TCPRto_Timeout(r), TCPRTO_MIN_MS);
}

TEST(TCPRtoTest, BackoffDoublesUpToTheCeilingAndASampleEndsIt) {
  TTCPRto r;
  TCPRto_Init(r);
  TCPRto_Sample(r, 1000);  // 1000 + 4 * 500 = 3000
  const int64_t want[] = {6000, 12000, 24000, 48000, TCPRTO_MAX_MS, TCPRTO_MAX_MS, TCPRTO_MAX_MS};
  for (int64_t w : want) {
    TCPRto_Backoff(r);
    EXPECT_EQ(TCPRto_Timeout(r), w);
  }
  EXPECT_LE(r.Backoffs, 6u);  // the count stops growing at the ceiling
  TCPRto_Sample(r, 1000);
  EXPECT_EQ(r.Backoffs, 0u);
  EXPECT_LT(TCPRto_Timeout(r), 6000);
}

TEST(TCPRtoTest, HugeSampleIsHeldAtTheCeiling) {
  TTCPRto r;
  TCPRto_Init(r);
  TCPRto_Sample(r, 10 * TCPRTO_MAX_MS);
  EXPECT_EQ(TCPRto_Timeout(r), TCPRTO_MAX_MS);
  TCPRto_Backoff(r);
  EXPECT_EQ(TCPRto_Timeout(r), TCPRTO_MAX_MS);
}

}  // namespace
