// Module tcpcc: slow start, avoidance, halving on three duplicate ACKs with
// recovery, the fall back after a time-out, and no second halving for the
// same loss.
#include <gtest/gtest.h>

#include "netlib/tcpcc.h"

namespace {
constexpr uint32_t MSS = 1460;

TEST(TCPCongestionTest, InitialWindowDependsOnTheSegmentSize) {
  struct Case {
    uint32_t mss, cwnd;
  } cases[] = {{536, 4 * 536}, {1095, 4 * 1095}, {1096, 3 * 1096}, {1460, 3 * 1460}, {2190, 3 * 2190}, {2191, 2 * 2191}};
  for (const Case& c : cases) {
    TTCPCongestion cc;
    TCPCC_Init(cc, c.mss);
    EXPECT_EQ(cc.Cwnd, c.cwnd) << c.mss;
  }
}

TEST(TCPCongestionTest, SlowStartGrowsBySegmentPerAckThenAvoidanceByOnePerWindow) {
  TTCPCongestion cc;
  TCPCC_Init(cc, MSS);
  uint32_t ack = 1000;
  for (int i = 0; i < 5; ++i) TCPCC_OnNewAck(cc, ack += MSS, MSS);
  EXPECT_EQ(cc.Cwnd, 8 * MSS);
  TCPCC_OnNewAck(cc, ack += 3 * MSS, 3 * MSS);  // a stretch ACK counts one segment
  EXPECT_EQ(cc.Cwnd, 9 * MSS);

  cc.Ssthresh = cc.Cwnd;  // from here on: avoidance
  for (int i = 0; i < 8; ++i) TCPCC_OnNewAck(cc, ack += MSS, MSS);
  EXPECT_EQ(cc.Cwnd, 9 * MSS);
  TCPCC_OnNewAck(cc, ack += MSS, MSS);  // nine segments acknowledged: one more
  EXPECT_EQ(cc.Cwnd, 10 * MSS);
}

TEST(TCPCongestionTest, ThirdDuplicateHalvesInflatesAndFullAckDeflates) {
  TTCPCongestion cc;
  TCPCC_Init(cc, MSS);
  cc.Cwnd = 20 * MSS;
  const uint32_t una = 5000, sent = una + 20 * MSS;
  EXPECT_EQ(TCPCC_OnDupAck(cc, una, 20 * MSS, sent), tcpccNone);
  EXPECT_EQ(TCPCC_OnDupAck(cc, una, 20 * MSS, sent), tcpccNone);
  EXPECT_EQ(TCPCC_OnDupAck(cc, una, 20 * MSS, sent), tcpccRetransmitFirst);
  EXPECT_EQ(cc.Ssthresh, 10 * MSS);
  EXPECT_EQ(cc.Cwnd, 13 * MSS);
  EXPECT_EQ(TCPCC_OnDupAck(cc, una, 20 * MSS, sent), tcpccNone);
  EXPECT_EQ(cc.Cwnd, 14 * MSS);  // every further duplicate: one segment left the network
  EXPECT_EQ(TCPCC_OnNewAck(cc, sent, 20 * MSS), tcpccNone);
  EXPECT_FALSE(cc.InRecovery);
  EXPECT_EQ(cc.Cwnd, 10 * MSS);
}

TEST(TCPCongestionTest, PartialAckInRecoveryAsksForTheNextRetransmission) {
  TTCPCongestion cc;
  TCPCC_Init(cc, MSS);
  cc.Cwnd = 20 * MSS;
  const uint32_t una = 5000, sent = una + 20 * MSS;
  for (int i = 0; i < 3; ++i) TCPCC_OnDupAck(cc, una, 20 * MSS, sent);
  EXPECT_EQ(TCPCC_OnNewAck(cc, una + 4 * MSS, 4 * MSS), tcpccRetransmitFirst);
  EXPECT_TRUE(cc.InRecovery);
  EXPECT_EQ(cc.Cwnd, 13 * MSS - 4 * MSS + MSS);
  EXPECT_EQ(TCPCC_OnNewAck(cc, sent, 16 * MSS), tcpccNone);
  EXPECT_EQ(cc.Cwnd, 10 * MSS);
}

TEST(TCPCongestionTest, TimeoutFallsToOneSegmentAndItsDuplicatesDoNotHalveAgain) {
  TTCPCongestion cc;
  TCPCC_Init(cc, MSS);
  cc.Cwnd = 16 * MSS;
  const uint32_t una = 5000, sent = una + 16 * MSS;
  TCPCC_OnTimeout(cc, 16 * MSS, sent);
  EXPECT_EQ(cc.Cwnd, MSS);
  EXPECT_EQ(cc.Ssthresh, 8 * MSS);
  // Duplicates of the data sent before the time-out start no fast retransmit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TCPCC_OnDupAck(cc, una + MSS, 15 * MSS, sent), tcpccNone);
  EXPECT_EQ(cc.Ssthresh, 8 * MSS);
  // A later loss, beyond that data, does.
  TCPCC_OnNewAck(cc, sent, MSS);
  for (int i = 0; i < 2; ++i) TCPCC_OnDupAck(cc, sent, 4 * MSS, sent + 4 * MSS);
  EXPECT_EQ(TCPCC_OnDupAck(cc, sent, 4 * MSS, sent + 4 * MSS), tcpccRetransmitFirst);
}

TEST(TCPCongestionTest, ThresholdNeverBelowTwoSegmentsAndIdleRestartShrinksOnly) {
  TTCPCongestion cc;
  TCPCC_Init(cc, MSS);
  TCPCC_OnTimeout(cc, MSS, 9000);
  EXPECT_EQ(cc.Ssthresh, 2 * MSS);
  cc.Cwnd = 30 * MSS;
  TCPCC_RestartAfterIdle(cc);
  EXPECT_EQ(cc.Cwnd, 3 * MSS);
  cc.Cwnd = MSS;
  TCPCC_RestartAfterIdle(cc);
  EXPECT_EQ(cc.Cwnd, MSS);
}

TEST(TCPCongestionTest, SequenceOrderWrapsAround) {
  EXPECT_TRUE(TCPCC_SeqBefore(0xFFFFFF00u, 0x10u));
  EXPECT_FALSE(TCPCC_SeqBefore(0x10u, 0xFFFFFF00u));
  EXPECT_FALSE(TCPCC_SeqBefore(7u, 7u));
}

}  // namespace
