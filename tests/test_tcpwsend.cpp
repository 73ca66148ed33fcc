// Module tcpwsend: the windowed sender against a scripted peer on the
// virtual clock: what may be in flight, segment sizes, each segment sent
// once, slow start and halving, fast retransmit on the third duplicate ACK,
// the retransmission time-out from the measured round trip with its
// back-off, and the zero-window probe; with a peer that sends selective
// acknowledgements, several losses of a window, a lost retransmission and
// a tail loss recovered without a time-out, and SACK blocks that cannot be
// true ignored; the FIN repeated after the time-out.
#include <gtest/gtest.h>

#include <algorithm>

#include "netlib/tcpsack.h"
#include "netlib/tcpsend.h"
#include "netlib/tcpwsend.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "support/window_peer.h"

namespace {

class WindowedSenderTest : public WindowedTCPTest {};

uint32_t InFlightOf(const std::vector<TWSeg>& segs, uint32_t acked) {
  uint32_t end = acked;
  for (const TWSeg& s : segs) end = std::max(end, s.Seq + uint32_t(s.Data.size()));
  return end - acked;
}

TEST_F(WindowedSenderTest, SynAnnouncesEthernetMssAndSegmentsFollowThePeersMss) {
  auto r = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
  TInetSockAddr local{};
  local.Family = AF_INET;
  local.Addr = 0x0100000A;  // 10.0.0.1
  local.Port = 0xD007;
  ASSERT_TRUE(TCP_Bind(r, local, sizeof local));
  TInetSockAddr peer = local;
  peer.Addr = 0x0200000A;
  peer.Port = 0x409C;
  TCP_Connect(r, peer, sizeof peer);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_TRUE(Sent[0].HasMss);
  EXPECT_EQ(Sent[0].Mss, 1460);
  EXPECT_TRUE(Sent[0].ChecksumOk);
  TCP_Close(r);

  struct Case {
    uint16_t announced, want;
  } cases[] = {{0, 536}, {1000, 1000}, {1460, 1460}, {9000, 1460}};
  for (const Case& c : cases) {
    Sent.clear();
    PTCPSocketRec w = Connect(c.announced, 65535);
    ASSERT_EQ(TCP_Send(w, Pattern(20000).data(), 20000, 0), 20000);
    std::vector<TWSeg> data = DataSince(0);
    ASSERT_FALSE(data.empty());
    for (const TWSeg& s : data) EXPECT_EQ(s.Data.size(), c.want) << c.announced;
    TCP_Close(w);
  }
}

TEST_F(WindowedSenderTest, InFlightIsTheSmallestOfOurWindowThePeersAndTheCongestionWindow) {
  // Slow start from three segments, one more per acknowledged segment,
  // until the peer's window of 8000 bytes is what holds the sender.
  PTCPSocketRec r = Connect(1460, 8000);
  ASSERT_EQ(TCP_Send(r, Pattern(60000).data(), 60000, 0), 60000);
  std::vector<TWSeg> first = DataSince(0);
  ASSERT_EQ(first.size(), 3u);  // the initial window: three 1460-byte segments
  uint32_t una = first.front().Seq;
  for (int round = 0; round < 6; ++round) {
    size_t from = Sent.size();
    uint32_t ackTo = una + InFlightOf(DataSince(0), una);
    Inject(FromPeer(CB_ACK, PEER_ISN + 1, ackTo, 8000));
    una = ackTo;
    uint32_t flight = InFlightOf(DataSince(from), una);
    EXPECT_LE(flight, 8000u);
    EXPECT_LE(flight, r->Win.CC.Cwnd);
  }
  EXPECT_GE(r->Win.CC.Cwnd, 8000u);
  EXPECT_EQ(r->InFlight, InFlightOf(DataSince(0), una));
  // Every byte went once: no segment repeats a sequence number.
  std::set<uint32_t> seqs;
  for (const TWSeg& s : DataSince(0)) EXPECT_TRUE(seqs.insert(s.Seq).second) << s.Seq;
}

TEST_F(WindowedSenderTest, WholeTransferIsExactAndEachSegmentGoesOnce) {
  PTCPSocketRec r = Connect(1460, 65535);
  TPeerReceiver peer;
  peer.Next = r->NextByteToSend;
  ASSERT_TRUE(Transfer(r, peer, 1 << 20, 100));
  std::set<uint32_t> seqs;
  for (const TWSeg& s : DataSince(0)) EXPECT_TRUE(seqs.insert(s.Seq).second) << s.Seq;
  EXPECT_GT(r->Win.CC.Cwnd, 40u * 1460);  // slow start has opened the window
}

TEST_F(WindowedSenderTest, ThirdDuplicateAckSendsTheLostSegmentAgainAndHalvesTheWindow) {
  PTCPSocketRec r = Connect(1000, 65535);
  TPeerReceiver peer;
  peer.Next = r->NextByteToSend;
  // Grow the window first, then lose one segment in the middle of a flight.
  ASSERT_TRUE(Transfer(r, peer, 200000, 10));
  const uint32_t before = r->Win.CC.Cwnd;
  const uint32_t lost = r->NextByteToSend + 5000;
  peer.LoseOnce.insert(lost);
  size_t from = Sent.size();
  int64_t start = GetMSCounter();
  ASSERT_TRUE(Transfer(r, peer, 200000, 10)) << peer.Got.size() << " status " << r->Status;
  EXPECT_EQ(peer.Lost, 1);
  int copies = 0;
  for (const TWSeg& s : DataSince(from)) {
    if (s.Seq != lost) continue;
    ++copies;
    EXPECT_LT(s.At - start, 200) << "sent again on duplicates, not after a time-out";
  }
  EXPECT_EQ(copies, 2);
  EXPECT_GE(r->Win.CC.Ssthresh, 2000u);
  EXPECT_LT(r->Win.CC.Ssthresh, before);  // halved on the loss
  EXPECT_FALSE(r->Win.CC.InRecovery);
}

TEST_F(WindowedSenderTest, TimeoutFollowsTheMeasuredRoundTripAndBacksOff) {
  // The handshake takes 4 ticks (220 ms, before the SYN would go again):
  // the first sample sets the mean to it, the variation to half.
  PTCPSocketRec r = StartConnect();
  Tick(4);
  FinishConnect(r, 1460, 65535);
  EXPECT_EQ(r->Win.Rto.SmoothedRtt, 220);
  EXPECT_EQ(TCPRto_Timeout(r->Win.Rto), 220 + 4 * 110);
  // A data segment answered after 10 ticks (550 ms, within the time-out):
  // the mean moves an eighth of the way, the variation a quarter.
  ASSERT_EQ(TCP_Send(r, Pattern(1000).data(), 1000, 0), 1000);
  Tick(10);
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, r->NextByteToSend, 65535));
  EXPECT_EQ(r->Win.Rto.SmoothedRtt, 220 + (550 - 220) / 8);
  EXPECT_EQ(r->Win.Rto.RttVariation, 110 + (550 - 220 - 110) / 4);
  const int64_t rto = 261 + 4 * 165;
  EXPECT_EQ(TCPRto_Timeout(r->Win.Rto), rto);

  // Now the peer is silent: the segment goes again after rto, 2 rto, 4 rto,
  // ... until the connection is given up.
  size_t from = Sent.size();
  ASSERT_EQ(TCP_Send(r, Pattern(1000).data(), 1000, 0), 1000);
  int64_t first = GetMSCounter();
  for (int i = 0; i < 20000 && r->Status == tcpConnected; ++i) Tick();
  std::vector<TWSeg> tries = DataSince(from);
  ASSERT_EQ(tries.size(), size_t(TCPWSEND_MAX_TIMEOUTS) + 1);
  int64_t wait = rto;
  int64_t at = first;
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_EQ(tries[i].Seq, tries[0].Seq);
    int64_t gap = tries[i].At - at;
    EXPECT_GE(gap, std::min(wait, TCPRTO_MAX_MS)) << i;
    EXPECT_LT(gap, std::min(wait, TCPRTO_MAX_MS) + 2 * 55) << i;
    at = tries[i].At;
    wait *= 2;
  }
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_EQ(r->PendingError, WSAECONNABORTED);
}

TEST_F(WindowedSenderTest, HandshakeSentOnceGivesTheFirstRoundTripSample) {
  PTCPSocketRec once = StartConnect();
  Tick(3);
  FinishConnect(once, 1460, 65535);
  EXPECT_TRUE(once->Win.Rto.HasSample);
  EXPECT_EQ(once->Win.Rto.SmoothedRtt, 3 * 55);
  // A SYN sent again could be answered for either: no sample.
  PTCPSocketRec again = StartConnect();
  Tick(12);  // past the next connection attempt
  FinishConnect(again, 1460, 65535);
  EXPECT_FALSE(again->Win.Rto.HasSample);
  EXPECT_EQ(TCPRto_Timeout(again->Win.Rto), TCPRTO_INITIAL_MS);
}

TEST_F(WindowedSenderTest, TimeoutSendsFromTheFirstUnacknowledgedByteInSlowStart) {
  PTCPSocketRec r = Connect(1000, 65535);
  ASSERT_EQ(TCP_Send(r, Pattern(4000).data(), 4000, 0), 4000);
  std::vector<TWSeg> first = DataSince(0);
  ASSERT_EQ(first.size(), 4u);
  size_t from = Sent.size();
  for (int i = 0; i < 100 && DataSince(from).empty(); ++i) Tick();  // nothing acknowledged
  std::vector<TWSeg> again = DataSince(from);
  ASSERT_EQ(again.size(), 1u);  // one segment: the window fell to one
  EXPECT_EQ(again[0].Seq, first[0].Seq);
  EXPECT_EQ(r->Win.CC.Cwnd, 1000u);
  from = Sent.size();
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, first[0].Seq + 1000, 65535));
  std::vector<TWSeg> next = DataSince(from);
  ASSERT_EQ(next.size(), 2u);  // slow start: two for the one acknowledged
  EXPECT_EQ(next[0].Seq, first[1].Seq);
  EXPECT_EQ(next[1].Seq, first[2].Seq);
}

TEST_F(WindowedSenderTest, ZeroWindowIsProbedForAsLongAsThePeerAnswers) {
  PTCPSocketRec r = Connect(1460, 2920);
  ASSERT_EQ(TCP_Send(r, Pattern(10000).data(), 10000, 0), 10000);
  ASSERT_EQ(DataSince(0).size(), 2u);
  uint32_t acked = r->NextByteToSend;
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, acked, 0));  // all taken, window closed
  // Ten minutes of a closed window: probes at growing intervals, each
  // answered with window 0; no data goes and the connection stays.
  size_t from = Sent.size();
  std::vector<int64_t> probes;
  for (int i = 0; i < 10 * 60 * 1000 / 55; ++i) {
    size_t before = Sent.size();
    Tick();
    for (size_t k = before; k < Sent.size(); ++k) {
      ASSERT_TRUE(Sent[k].Data.empty());
      EXPECT_EQ(Sent[k].Seq, acked - 1);
      probes.push_back(Sent[k].At);
      Inject(FromPeer(CB_ACK, PEER_ISN + 1, acked, 0));
    }
  }
  EXPECT_EQ(r->Status, tcpConnected);
  ASSERT_GE(probes.size(), 8u);
  for (size_t i = 2; i < probes.size(); ++i) EXPECT_GE(probes[i] - probes[i - 1], probes[i - 1] - probes[i - 2]);
  EXPECT_LE(probes.back() - probes[probes.size() - 2], TCPRTO_MAX_MS + 55);
  EXPECT_TRUE(DataSince(from).empty());
  // The window opens: the rest flows, exactly.
  TPeerReceiver peer;
  peer.Next = acked;
  peer.Got = Pattern(10000).substr(0, 2920);
  from = Sent.size();
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, acked, 65535));
  EXPECT_FALSE(DataSince(from).empty());
  for (int i = 0; i < 100 && !r->SendQueue.empty(); ++i)
    if (!Exchange(peer, from)) Tick();
  EXPECT_EQ(peer.Got, Pattern(10000));
}

TEST_F(WindowedSenderTest, ProbesWithoutAnyAnswerGiveTheConnectionUp) {
  PTCPSocketRec r = Connect(1460, 1460);
  ASSERT_EQ(TCP_Send(r, Pattern(5000).data(), 5000, 0), 5000);
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, r->NextByteToSend, 0));
  for (int i = 0; i < 20 * 60 * 1000 / 55 && r->Status == tcpConnected; ++i) Tick();
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_EQ(r->PendingError, WSAECONNABORTED);
}

TEST_F(WindowedSenderTest, ConnectionsThatSendShareWhatTheKitKeepsInFlight) {
  // Connections with open windows and data to send, one after the other
  // (as many as give each an even share of 12 segments): together they never
  // have more than the budget in flight, beyond it by their least share at
  // most, and the last one still gets its least share out.
  const uint32_t count = TCPWSEND_FLIGHT_BUDGET / 12, share = 12 * 1460, least = TCPWSEND_MIN_SHARE * 1460;
  std::vector<PTCPSocketRec> conns;
  for (uint32_t i = 0; i < count; ++i) {
    conns.push_back(Connect(1460, 65535));
    conns.back()->Win.CC.Cwnd = 65535;  // past slow start
  }
  auto total = [&] {
    uint32_t sum = 0;
    for (PTCPSocketRec r : conns) sum += r->InFlight;
    return sum;
  };
  uint32_t senders = 0;
  for (PTCPSocketRec r : conns) {
    ASSERT_EQ(TCP_Send(r, Pattern(131070).data(), 131070, 0), 131070);
    EXPECT_LE(total(), TCPWSEND_FLIGHT_BUDGET * 1460 + senders++ * least);
    EXPECT_GE(r->InFlight, least);
  }
  // As the acknowledgements come, each settles on its even share.
  for (int round = 0; round < 2; ++round)
    for (PTCPSocketRec r : conns) {
      Record = r;
      Inject(FromPeer(CB_ACK, PEER_ISN + 1, r->NextByteToSend, 65535));
    }
  for (PTCPSocketRec r : conns) EXPECT_EQ(r->InFlight, share);
  // Alone, a connection sends beyond its share: all it has left.
  for (size_t i = 1; i < conns.size(); ++i) TCPSend_Abort(*conns[i]);
  Record = conns[0];
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, conns[0]->NextByteToSend, 65535));
  const uint32_t unacked = uint32_t(conns[0]->SendQueue.size() - conns[0]->Win.Acked);
  EXPECT_GT(unacked, share);
  EXPECT_EQ(conns[0]->InFlight, unacked);
}

TEST_F(WindowedSenderTest, ReorderedOldAckNeitherFreesNorShrinksAnything) {
  PTCPSocketRec r = Connect(1460, 65535);
  ASSERT_EQ(TCP_Send(r, Pattern(4380).data(), 4380, 0), 4380);
  uint32_t base = DataSince(0)[0].Seq;
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, base + 2920, 65535));
  EXPECT_EQ(r->SendQueue.size(), 1460u);
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, base + 1460, 100));  // older, overtaken
  EXPECT_EQ(r->SendQueue.size(), 1460u);
  EXPECT_EQ(r->RemoteWindow, 65535);
  Inject(FromPeer(CB_ACK, PEER_ISN + 1, base + 9000, 65535));  // beyond anything sent
  EXPECT_EQ(r->SendQueue.size(), 1460u);
}

class SackSenderTest : public WindowedSenderTest {
 protected:
  // A connection to a peer that sends SACK blocks, its window grown by a
  // first transfer; segments of 1000 bytes.
  PTCPSocketRec Grown() {
    PTCPSocketRec r = Connect(1000, 65535, true);
    EXPECT_TRUE(r->Win.Sack);
    Peer.Sack = true;
    Peer.Next = r->NextByteToSend;
    EXPECT_TRUE(Transfer(r, Peer, 200000, 10));
    return r;
  }
  // The times segment Seq went since index From.
  std::vector<int64_t> Copies(size_t From, uint32_t Seq) const {
    std::vector<int64_t> at;
    for (const TWSeg& s : DataSince(From))
      if (s.Seq == Seq) at.push_back(s.At);
    return at;
  }
  TPeerReceiver Peer;
};

TEST_F(SackSenderTest, TwoLossesOfOneWindowGoAgainWithinOneRoundTrip) {
  PTCPSocketRec r = Grown();
  const size_t from = Sent.size();
  const uint32_t base = r->NextByteToSend;
  ASSERT_EQ(TCP_Send(r, Pattern(20000).data(), 20000, 0), 20000);
  ASSERT_EQ(DataSince(from).size(), 20u);  // the whole flight at once
  Peer.LoseOnce = {base + 2000, base + 6000};
  // One round trip: the flight reaches the peer, its ACKs come back.
  size_t seen = from;
  ASSERT_TRUE(Exchange(Peer, seen));
  // Both holes went again in answer (without SACK only the first would
  // have, the second one round trip after it).
  EXPECT_EQ(Copies(from, base + 2000).size(), 2u);
  EXPECT_EQ(Copies(from, base + 6000).size(), 2u);
  for (int i = 0; i < 20 && !r->SendQueue.empty();)
    if (!Exchange(Peer, seen)) Tick(), ++i;
  EXPECT_TRUE(r->SendQueue.empty());
  EXPECT_EQ(Peer.Got.substr(Peer.Got.size() - 20000), Pattern(20000));
  EXPECT_EQ(r->Win.Timeouts, 0u);
}

TEST_F(SackSenderTest, FirstLossGoesAgainAtOnceThoughTheRestOfTheFlightFillsTheWindow) {
  PTCPSocketRec r = Grown();
  const size_t from = Sent.size();
  const uint32_t base = r->NextByteToSend;
  ASSERT_EQ(TCP_Send(r, Pattern(20000).data(), 20000, 0), 20000);
  std::vector<TWSeg> flight = DataSince(from);
  ASSERT_EQ(flight.size(), 20u);
  // Segment 2 is lost; only the ACKs for 3, 4 and 5 come back (the rest of
  // the flight, 14 segments, more than the halved window, is still out).
  Peer.LoseOnce = {base + 2000};
  for (size_t i = 0; i < 6; ++i) {
    TWSeg ack;
    if (!Peer.Take(flight[i], ack)) continue;
    ack.Seq = PEER_ISN + 1;
    ack.TargetPort = r->LocalPort;
    Inject(ack);
  }
  EXPECT_EQ(Copies(from, base + 2000).size(), 2u);  // on the third SACK, no tick later
  EXPECT_LT(r->Win.CC.Cwnd, TCPSack_Pipe(r->Win.Score) + 1000);
}

TEST_F(SackSenderTest, LostRetransmissionGoesAgainWithoutATimeout) {
  PTCPSocketRec r = Grown();
  const size_t from = Sent.size();
  const uint32_t lost = r->NextByteToSend + 3000;
  Peer.Lose = {lost, lost};  // the segment and its first repeat
  const int64_t start = GetMSCounter();
  ASSERT_TRUE(Transfer(r, Peer, 100000, 20));
  std::vector<int64_t> copies = Copies(from, lost);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_LT(copies[2] - start, TCPRTO_MIN_MS);  // no time-out waited for
  EXPECT_EQ(Peer.Lost, 2);
}

TEST_F(SackSenderTest, TailLossIsFoundByAProbeBeforeTheTimeout) {
  PTCPSocketRec r = Grown();
  const size_t from = Sent.size();
  const uint32_t base = r->NextByteToSend;
  Peer.LoseOnce = {base + 8000, base + 9000};  // the last two of ten segments: no ACK follows them
  const int64_t start = GetMSCounter();
  ASSERT_TRUE(Transfer(r, Peer, 10000, 20));
  for (uint32_t seq : {base + 8000, base + 9000}) {
    std::vector<int64_t> copies = Copies(from, seq);
    ASSERT_EQ(copies.size(), 2u) << seq - base;
    EXPECT_GE(copies[1] - start, TCPWSEND_PROBE_MIN_MS) << seq - base;
    EXPECT_LT(copies[1] - start, TCPRTO_MIN_MS) << seq - base;
  }
  // The probe found the loss: nothing was sent a third time.
  EXPECT_EQ(DataSince(from).size(), 12u);
}

TEST_F(SackSenderTest, SackBlocksThatCannotBeTrueChangeNothing) {
  struct Case {
    const char* what;
    int64_t left, right;  // relative to the first unacknowledged byte
    std::vector<uint8_t> raw;  // option bytes instead of the blocks
  } cases[] = {
      {"beyond what was sent", 1000, 9000, {}},
      {"below the acknowledgement", -3000, -1000, {}},
      {"inverted", 3000, 1000, {}},
      {"the whole number space", 1000, 1000 + int64_t(0x7FFFFFFF), {}},
      {"length not of whole blocks", 0, 0, {TCPOPT_SACK, 7, 0, 0, 0, 1, 0}},
      {"length running past the header", 0, 0, {TCPOPT_SACK, 34, 0, 0, 0, 1, 0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    PTCPSocketRec r = Connect(1000, 65535, true);
    ASSERT_EQ(TCP_Send(r, Pattern(4000).data(), 4000, 0), 4000);
    const uint32_t una = r->NextByteToSend - r->InFlight;
    const size_t from = Sent.size();
    TWSeg ack = FromPeer(CB_ACK, PEER_ISN + 1, una, 65535);
    if (c.raw.empty()) ack.Sack = {TTCPSackBlock{uint32_t(una + c.left), uint32_t(una + c.right)}};
    ack.RawOptions = c.raw;
    for (int i = 0; i < 2; ++i) Inject(ack);
    EXPECT_TRUE(DataSince(from).empty()) << c.what;
    EXPECT_FALSE(TCPSack_AnySacked(r->Win.Score)) << c.what;
    EXPECT_EQ(TCPSack_NextLost(r->Win.Score), -1) << c.what;
    EXPECT_EQ(r->InFlight, 4000u) << c.what;
    Inject(FromPeer(CB_ACK, PEER_ISN + 1, una + 4000, 65535));
    EXPECT_TRUE(r->SendQueue.empty()) << c.what;
    EXPECT_TRUE(r->Win.Score.Segments.empty()) << c.what;
    TCP_Close(r);
  }
}

TEST_F(WindowedSenderTest, FinGoesAgainAfterTheTimeOutBackedOff) {
  PTCPSocketRec r = Connect(1460, 65535);  // the handshake's sample: the time-out is its floor
  ASSERT_EQ(TCPRto_Timeout(r->Win.Rto), TCPRTO_MIN_MS);
  ASSERT_EQ(TCP_Shutdown(r, 1), 0);
  for (int i = 0; i < 200 && !TCPSend_FinWaitOver(*r, GetMSCounter()); ++i) Tick();
  std::vector<int64_t> fins;
  for (const TWSeg& s : Sent)
    if (s.Flags & CB_END) fins.push_back(s.At);
  ASSERT_EQ(fins.size(), 5u);  // after 200, 400, 800 and 1600 ms, within the 5 s FIN wait
  int64_t wait = TCPRTO_MIN_MS;
  for (size_t i = 1; i < fins.size(); ++i, wait *= 2) {
    EXPECT_GE(fins[i] - fins[i - 1], wait) << i;
    EXPECT_LT(fins[i] - fins[i - 1], wait + 55) << i;
  }
}

}  // namespace
