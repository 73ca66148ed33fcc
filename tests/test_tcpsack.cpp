// Module tcpsack: the scoreboard finds losses by the order of transmissions
// (a lost retransmission too), keeps the pipe, and takes only blocks that
// lie within what was sent and above the acknowledgement.
#include <gtest/gtest.h>

#include "netlib/tcpsack.h"

namespace {

constexpr uint32_t BASE = 0xFFFFF000;  // the numbers wrap within the flight
constexpr uint32_t SEG = 1000;

uint32_t At(uint32_t I) { return BASE + I * SEG; }

// Ten segments of SEG bytes sent from BASE.
TTCPScoreboard TenSent() {
  TTCPScoreboard s;
  TCPSack_Init(s);
  for (uint32_t i = 0; i < 10; ++i) TCPSack_Sent(s, At(i), SEG);
  return s;
}

void SackOf(TTCPScoreboard& S, uint32_t From, uint32_t To, uint32_t Ack = BASE) {
  TTCPSackBlock b{At(From), At(To)};
  TCPSack_TakeBlocks(S, &b, 1, Ack, At(10));
}

TEST(TCPSackTest, LossesFollowTheOrderOfTransmissionsAndARetransmissionCanBeLostToo) {
  TTCPScoreboard s = TenSent();
  // Segments 1 and 2 arrive, 0 is missing: reordering of two passes.
  SackOf(s, 1, 3);
  EXPECT_FALSE(TCPSack_FindLosses(s));
  EXPECT_EQ(TCPSack_Pipe(s), 8 * SEG);
  // Segment 3 too: three sent after 0 have arrived, so 0 is lost (and only 0).
  SackOf(s, 1, 4);
  EXPECT_TRUE(TCPSack_FindLosses(s));
  EXPECT_EQ(TCPSack_NextLost(s), 0);
  EXPECT_EQ(TCPSack_Pipe(s), 6 * SEG);  // 4..9: neither SACKed nor lost
  // Segment 0 goes again and is lost again: the segments sent before the
  // retransmission prove nothing, three sent after it do.
  TCPSack_Resent(s, 0);
  SackOf(s, 4, 8);
  EXPECT_FALSE(TCPSack_FindLosses(s));
  for (uint32_t i = 0; i < 3; ++i) TCPSack_Sent(s, At(10 + i), SEG);
  TTCPSackBlock later{At(10), At(13)};
  TCPSack_TakeBlocks(s, &later, 1, BASE, At(13));
  EXPECT_TRUE(TCPSack_FindLosses(s));
  EXPECT_EQ(TCPSack_NextLost(s), 0);
  // 8 and 9, sent before 10..12 and not SACKed, are lost as well.
  EXPECT_TRUE(s.Segments[8].Lost);
  EXPECT_TRUE(s.Segments[9].Lost);
  // The cumulative acknowledgement of 0..7 leaves 8..12; part of 8 acknowledged trims it.
  TCPSack_Acknowledged(s, At(8) + 400);
  ASSERT_EQ(s.Segments.size(), 5u);
  EXPECT_EQ(s.Segments[0].Seq, At(8) + 400);
  EXPECT_EQ(s.Segments[0].Len, SEG - 400);
}

TEST(TCPSackTest, APauseMakesEverythingBeforeItOlderThanTheReorderingAllowed) {
  TTCPScoreboard s = TenSent();
  // The last segment goes again after a timer and arrives alone: all
  // before it that is not SACKed counts as lost.
  TCPSack_Pause(s);
  TCPSack_Resent(s, 9);
  SackOf(s, 9, 10);
  EXPECT_TRUE(TCPSack_FindLosses(s));
  EXPECT_EQ(TCPSack_Pipe(s), 0u);
  EXPECT_EQ(TCPSack_NextLost(s), 0);
  // A time-out: everything not SACKed is lost; after a second one the
  // SACKed data counts as lost too (the peer may have dropped it).
  TCPSack_AllLost(s, false);
  EXPECT_FALSE(s.Segments[9].Lost);
  TCPSack_AllLost(s, true);
  EXPECT_TRUE(s.Segments[9].Lost);
  EXPECT_FALSE(TCPSack_AnySacked(s));
}

TEST(TCPSackTest, BlocksOutsideWhatWasSentOrBelowTheAcknowledgementAreIgnored) {
  struct Case {
    const char* what;
    TTCPSackBlock block;
  } cases[] = {
      {"beyond what was sent", {At(8), At(11)}},
      {"wholly beyond", {At(20), At(21)}},
      {"below the acknowledgement (a duplicate report)", {At(0) - SEG, At(0)}},
      {"reaching below the acknowledgement", {At(2) - 1, At(4)}},
      {"inverted", {At(4), At(2)}},
      {"empty", {At(3), At(3)}},
      {"part of a segment only", {At(3) + 1, At(4)}},
  };
  for (const Case& c : cases) {
    TTCPScoreboard s = TenSent();
    TCPSack_Acknowledged(s, At(2));
    EXPECT_EQ(TCPSack_TakeBlocks(s, &c.block, 1, At(2), At(10)), 0u) << c.what;
    EXPECT_FALSE(TCPSack_AnySacked(s)) << c.what;
    EXPECT_EQ(TCPSack_Pipe(s), 8 * SEG) << c.what;
  }
  TTCPScoreboard s = TenSent();
  EXPECT_EQ(TCPSack_TakeBlocks(s, nullptr, 3, BASE, At(10)), 0u);
}

}  // namespace
