// Module tcpwin: the windowed mode's setting and option, and the receiving
// side of a windowed connection on the virtual clock: the window offered,
// data ahead of gaps kept up to the window and taken once they fill, ACKs
// every second full segment or after the delay, window updates after reads;
// the handshake: options offered, SYN and SYN+ACK repeated backed off.
#include <gtest/gtest.h>

#include <string>

#include "netlib/dossock.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "support/fake_stream.h"
#include "support/window_peer.h"

namespace {

TEST(TCPWindowOptionTest, TakesZeroOrTheRangeAndNamesAnythingElse) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t value;
  } cases[] = {{"0", true, 0},          {"2144", true, 2144}, {"65535", true, 65535}, {"2143", false, 0},
               {"65536", false, 0},     {"1", false, 0},      {"", false, 0},         {"64k", false, 0},
               {"-5", false, 0},        {"0x800", false, 0},  {"99999999999", false, 0}, {" 4096", false, 0}};
  for (const Case& c : cases) {
    uint16_t v = 7;
    std::string error;
    EXPECT_EQ(TCPWin_ParseOption(c.text, v, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_NE(error.find("--tcp-window takes 0"), std::string::npos) << error;
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(TCPWin_SetSize(1000));
  EXPECT_TRUE(TCPWin_SetSize(0));
  EXPECT_EQ(TCPWin_Size(), 0);
}

class WindowedReceiverTest : public WindowedTCPTest {
 protected:
  // Data from the peer at offset Offset of its stream (after its SYN).
  void Data(uint32_t Offset, const std::string& Bytes, uint16_t Window = 65535) {
    Inject(FromPeer(CB_ACK, PEER_ISN + 1 + Offset, Record->NextByteToSend, Window, Bytes));
  }
  std::vector<TWSeg> AcksSince(size_t From) const {
    std::vector<TWSeg> out;
    for (size_t i = From; i < Sent.size(); ++i)
      if (Sent[i].Data.empty() && Sent[i].Flags == CB_ACK) out.push_back(Sent[i]);
    return out;
  }
  uint32_t AckOf(uint32_t Offset) const { return PEER_ISN + 1 + Offset; }
};

TEST_F(WindowedReceiverTest, OffersTheAskedWindowLessWhatIsUnread) {
  PTCPSocketRec r = Connect(1460, 65535);
  const std::string seg = Pattern(1460);
  Data(0, seg);
  Data(1460, seg);  // the second full segment: acknowledged at once
  std::vector<TWSeg> acks = AcksSince(0);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Ack, AckOf(2920));
  EXPECT_EQ(acks[0].Window, 65535 - 2920);
  EXPECT_EQ(r->DataBuffer.size(), 2920u);
}

TEST_F(WindowedReceiverTest, LoneSegmentIsAcknowledgedAfterTheShortDelay) {
  Connect(1460, 65535);
  Data(0, Pattern(1460));
  EXPECT_TRUE(AcksSince(0).empty());
  Tick();  // one tick is longer than the delay
  std::vector<TWSeg> acks = AcksSince(0);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Ack, AckOf(1460));
  Tick(20);
  EXPECT_EQ(AcksSince(0).size(), 1u);  // owed once, sent once
}

TEST_F(WindowedReceiverTest, DataAheadOfAGapIsKeptToTheWindowAndTakenWhenItFills) {
  PTCPSocketRec r = Connect(1460, 65535);
  // 44 segments of a 64 KiB window arrive, the first one last; each early
  // one is answered at once with the number still expected.
  const std::string stream = Pattern(44 * 1460);
  for (uint32_t i = 43; i >= 1; --i) Data(i * 1460, stream.substr(i * 1460, 1460));
  std::vector<TWSeg> dup = AcksSince(0);
  ASSERT_EQ(dup.size(), 43u);
  for (const TWSeg& a : dup) EXPECT_EQ(a.Ack, AckOf(0));
  EXPECT_TRUE(r->DataBuffer.empty());
  // Beyond the window nothing is kept.
  Data(65535, Pattern(100));
  size_t from = Sent.size();
  Data(0, stream.substr(0, 1460));
  std::vector<TWSeg> acks = AcksSince(from);
  ASSERT_EQ(acks.size(), 1u);  // the gap filled: acknowledged at once, all of it
  EXPECT_EQ(acks[0].Ack, AckOf(44 * 1460));
  EXPECT_EQ(r->DataBuffer, stream);
  EXPECT_EQ(acks[0].Window, 65535 - 44 * 1460);
  EXPECT_TRUE(r->Held.empty());
}

TEST_F(WindowedReceiverTest, ReadsSendAWindowUpdateOnlyWhenTheWindowGrewEnough) {
  PTCPSocketRec r = Connect(1460, 65535);
  const std::string stream = Pattern(44 * 1460);
  for (uint32_t i = 0; i < 44; ++i) Data(i * 1460, stream.substr(i * 1460, 1460));
  Tick();  // the last odd segment's ACK
  ASSERT_EQ(r->DataBuffer.size(), 44u * 1460);
  size_t from = Sent.size();
  char buf[2000];
  ASSERT_EQ(TCP_Recv(r, buf, 100, 0), 100);
  EXPECT_TRUE(AcksSince(from).empty());  // 100 bytes more room: not worth a segment
  ASSERT_EQ(TCP_Recv(r, buf, 1400, 0), 1400);
  std::vector<TWSeg> acks = AcksSince(from);
  ASSERT_EQ(acks.size(), 1u);  // now a full segment's room more
  EXPECT_EQ(acks[0].Window, 65535 - 44 * 1460 + 1500);
}

TEST_F(WindowedReceiverTest, ConnectionsThatReceiveShareTheReceiveBudgetAndNoEdgeIsTakenBack) {
  PTCPSocketRec a = Connect(1460, 65535);
  Data(0, Pattern(1460));
  Data(1460, Pattern(1460));
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent.back().Window, 65535 - 2920);  // a alone receives: its whole window
  const uint32_t edge = Sent.back().Ack + Sent.back().Window;
  PTCPSocketRec b = Connect(1460, 65535);  // opened while a receives: its handshake offers its share already
  Data(0, Pattern(1460));
  Data(1460, Pattern(1460));
  const uint32_t share = TCPWIN_RECEIVE_BUDGET / 2 * 1460;
  EXPECT_EQ(b->DataBuffer.size(), 2920u);
  EXPECT_EQ(Sent.back().Window, share - 2920);  // both receive: b offers its share
  // a's next acknowledgement keeps the edge it offered, then closes toward its share.
  Record = a;
  Data(2920, Pattern(1460));
  Data(4380, Pattern(1460));
  EXPECT_EQ(Sent.back().Ack + Sent.back().Window, edge);
  char buf[8000];
  ASSERT_EQ(TCP_Recv(a, buf, sizeof buf, 0), 5840);
  Data(5840, Pattern(1460));
  Data(7300, Pattern(1460));
  EXPECT_EQ(Sent.back().Ack + Sent.back().Window, edge);
}

TEST_F(WindowedReceiverTest, DataBeyondTheBufferBoundIsStillRefused) {
  PTCPSocketRec r = Connect(1460, 65535);
  // A peer that ignores the window: what would take the buffer past its
  // bound is not taken (it is answered with the number expected).
  const std::string seg = Pattern(1460);
  uint32_t offset = 0;
  for (int i = 0; i < 60; ++i, offset += 1460) Data(offset, seg);
  EXPECT_LE(r->DataBuffer.size(), size_t(TCP_MAX_BUFFER));
  EXPECT_EQ(Sent.back().Ack, PEER_ISN + 1 + uint32_t(r->DataBuffer.size()));
  EXPECT_EQ(Sent.back().Window, 65535 - r->DataBuffer.size());
}

TEST_F(WindowedReceiverTest, FinAndResetEndTheConnectionAsInTheOtherMode) {
  PTCPSocketRec r = Connect(1460, 65535);
  Data(0, "abc");
  Inject(FromPeer(CB_ACK | CB_END, PEER_ISN + 4, r->NextByteToSend, 65535));
  EXPECT_NE(r->Status, tcpConnected);
  char buf[8];
  EXPECT_EQ(TCP_Recv(r, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  PTCPSocketRec s = Connect(1460, 65535);
  ASSERT_EQ(TCP_Send(s, Pattern(10000).data(), 10000, 0), 10000);
  Inject(FromPeer(CB_RST, PEER_ISN + 1, 0, 0));
  EXPECT_EQ(s->Status, tcpClosed);
  EXPECT_TRUE(s->SendQueue.empty());
}

TEST_F(WindowedReceiverTest, AcksTellWhatIsKeptAheadToAPeerThatPermittedSack) {
  for (bool sack : {true, false}) {
    Sent.clear();
    PTCPSocketRec r = Connect(1460, 65535, sack);
    const std::string stream = Pattern(5 * 1460);
    // Segments 1, 3 and 4 arrive, 0 and 2 are missing.
    for (uint32_t i : {1u, 3u, 4u}) Data(i * 1460, stream.substr(i * 1460, 1460));
    std::vector<TWSeg> acks = AcksSince(0);
    ASSERT_EQ(acks.size(), 3u);
    if (!sack) {
      for (const TWSeg& a : acks) EXPECT_TRUE(a.Sack.empty());  // the peer did not permit it
      EXPECT_EQ(acks.back().HeaderLen, TCP_HEADER_SIZE);
      TCP_Close(r);
      continue;
    }
    // Each names the range that holds the segment just kept first.
    ASSERT_EQ(acks[2].Sack.size(), 2u);
    EXPECT_EQ(acks[2].Sack[0].Left, AckOf(3 * 1460));
    EXPECT_EQ(acks[2].Sack[0].Right, AckOf(5 * 1460));
    EXPECT_EQ(acks[2].Sack[1].Left, AckOf(1460));
    EXPECT_EQ(acks[2].Sack[1].Right, AckOf(2 * 1460));
    // 0 arrives: 1 joins the stream, 3..4 are still kept and reported.
    size_t from = Sent.size();
    Data(0, stream.substr(0, 1460));
    acks = AcksSince(from);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Ack, AckOf(2 * 1460));
    ASSERT_EQ(acks[0].Sack.size(), 1u);
    EXPECT_EQ(acks[0].Sack[0].Left, AckOf(3 * 1460));
    // 2 fills the last gap: nothing is kept, no block goes.
    from = Sent.size();
    Data(2 * 1460, stream.substr(2 * 1460, 1460));
    acks = AcksSince(from);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Ack, AckOf(5 * 1460));
    EXPECT_TRUE(acks[0].Sack.empty());
    EXPECT_EQ(r->DataBuffer, stream);
    TCP_Close(r);
  }
}

class WindowedHandshakeTest : public WindowedTCPTest {
 protected:
  std::vector<int64_t> TimesOf(uint8_t Flags) const {
    std::vector<int64_t> at;
    for (const TWSeg& s : Sent)
      if (s.Flags == Flags) at.push_back(s.At);
    return at;
  }
  // Each wait from one time to the next is the one before doubled, from
  // First, ending on the tick after it.
  static void ExpectBackedOff(const std::vector<int64_t>& At, int64_t First) {
    int64_t wait = First;
    for (size_t i = 1; i < At.size(); ++i, wait *= 2) {
      EXPECT_GE(At[i] - At[i - 1], wait) << i;
      EXPECT_LT(At[i] - At[i - 1], wait + 55) << i;
    }
  }
};

TEST_F(WindowedHandshakeTest, SynOffersSackAndTheConnectionUsesItOnlyWhenThePeerDoes) {
  PTCPSocketRec r = StartConnect();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_TRUE(Sent[0].HasMss);
  EXPECT_TRUE(Sent[0].SackPermitted);
  FinishConnect(r, 1460, 65535, false);
  EXPECT_FALSE(r->Win.Sack);
  EXPECT_TRUE(Connect(1460, 65535, true)->Win.Sack);
  // The other mode's SYN is as it always was: no option at all.
  ASSERT_TRUE(TCPWin_SetSize(0));
  Sent.clear();
  StartConnect();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].HeaderLen, TCP_HEADER_SIZE);
}

TEST_F(WindowedHandshakeTest, SynGoesAgainBackedOffUntilTheConnectTimeOut) {
  PTCPSocketRec r = StartConnect();
  const int64_t start = GetMSCounter();
  for (int i = 0; i < 200 && r->Status == tcpConnecting1; ++i) Tick();
  std::vector<int64_t> syns = TimesOf(CB_SYN);
  ASSERT_EQ(syns.size(), 5u);  // after 250, 500, 1000 and 2000 ms; 4000 more would pass the 5 s
  ExpectBackedOff(syns, TCPWIN_FIRST_SYN_REPEAT_MS);
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_EQ(r->PendingError, WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - start, int64_t(TCP_DEFAULT_CONN_TIMEOUT));
  EXPECT_LT(GetMSCounter() - start, int64_t(TCP_DEFAULT_CONN_TIMEOUT) + 55);
}

TEST_F(WindowedHandshakeTest, SynAckPermitsSackAsTheSynDidAndGoesAgainBackedOff) {
  for (bool sack : {true, false}) {
    Sent.clear();
    auto l = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
    TInetSockAddr local = FAKE_SockAddr(0x0100000A, uint16_t(0x1027 + sack));  // 10.0.0.1
    ASSERT_TRUE(TCP_Bind(l, local, sizeof local));
    ASSERT_TRUE(TCP_Listen(l, 4));
    Record = l;
    TWSeg syn = FromPeer(CB_SYN, PEER_ISN, 0, 65535);
    syn.HasMss = true;
    syn.Mss = 1460;
    syn.SackPermitted = sack;
    Inject(syn);
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].SackPermitted, sack);
    // The peer never answers: SYN+ACK again after 250 ms, then twice as
    // long each time, and a reset when the handshake time-out ends it.
    for (int i = 0; i < 200 && TimesOf(CB_RST | CB_ACK).empty(); ++i) Tick();
    std::vector<int64_t> synAcks = TimesOf(CB_SYN | CB_ACK);
    ASSERT_EQ(synAcks.size(), 5u);
    ExpectBackedOff(synAcks, TCPWIN_FIRST_SYN_REPEAT_MS);
    ASSERT_EQ(TimesOf(CB_RST | CB_ACK).size(), 1u);
    EXPECT_GE(TimesOf(CB_RST | CB_ACK)[0] - synAcks[0], 5000);
    TCP_Close(l);
  }
}

}  // namespace
