// Module tcp: the segment engine's state table, the management calls and
// their error codes, the background work (handshakes, connect attempts,
// stop-and-wait sending with its retransmissions and window wait, FIN waits)
// fired from the polling loop on the virtual clock, receiving, and the bound
// on what a peer can make the receive buffer hold. TCP is driven directly:
// segments go into its ProcessIP, and what it sends is captured by the
// output hook. A scripted peer answers; its answers arrive on the next pass
// of the polling loop through a small adapter, as frames would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "netlib/arp.h"
#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpisn.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "support/fake_stream.h"
#include "support/pc_fixture.h"

namespace {

constexpr uint32_t IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
constexpr uint16_t Port(uint16_t p) { return uint16_t((p >> 8) | (p << 8)); }

constexpr uint32_t LOCAL_IP = IPv4(10, 0, 0, 1);
constexpr uint32_t PEER_IP = IPv4(10, 0, 0, 2);
constexpr uint16_t LOCAL_PORT = Port(21);
constexpr uint16_t PEER_PORT = Port(40000);
constexpr uint32_t PEER_ISN = 5000;
constexpr uint16_t PEER_FRAME_TYPE = 0xB5B5;  // frames of the test peer

// A segment as the test sees it, host order for numbers, network order ports.
struct TSeg {
  uint32_t Source = PEER_IP, Target = LOCAL_IP;
  uint16_t SourcePort = PEER_PORT, TargetPort = LOCAL_PORT;
  uint32_t Seq = 0, Ack = 0;
  uint8_t Flags = 0;
  uint16_t Window = 8192;
  std::string Data;
  bool ChecksumOk = true;
  int64_t At = 0;  // GetMSCounter when it was sent
};

std::vector<uint8_t> Encode(const TSeg& s) {
  std::vector<uint8_t> b(TCP_HEADER_SIZE + s.Data.size());
  TTCPHeader h{};
  h.SourcePort = s.SourcePort;
  h.TargetPort = s.TargetPort;
  h.SequenceNumber = SwapDWord(s.Seq);
  h.AckNumber = SwapDWord(s.Ack);
  h.HLen = TCP_HLEN_NOOPTIONS;
  h.CodeBits = s.Flags;
  h.Window = Port(s.Window);
  std::memcpy(b.data(), &h, sizeof h);
  std::memcpy(b.data() + TCP_HEADER_SIZE, s.Data.data(), s.Data.size());
  h.Checksum = TCP_Checksum(s.Source, s.Target, b.data(), uint16_t(b.size()));
  std::memcpy(b.data() + offsetof(TTCPHeader, Checksum), &h.Checksum, 2);
  return b;
}

std::vector<TSeg> gSent;
std::function<void(const TSeg&)> gPeer;  // the scripted peer, told of every segment sent
std::deque<TSeg> gToDeliver;             // the peer's answers, one per polling pass

int gRefusedOutputs = 0;  // segments the "IP layer" refuses before it takes any again

int32_t CaptureOutput(uint32_t TargetIP, const uint8_t* Segment, uint16_t Len) {
  EXPECT_GE(Len, TCP_HEADER_SIZE);
  if (gRefusedOutputs > 0) {
    --gRefusedOutputs;
    return WSAEHOSTDOWN;  // as IP_Send while the neighbour's address is not resolved
  }
  TTCPHeader h;
  std::memcpy(&h, Segment, sizeof h);
  TSeg s;
  s.Source = LOCAL_IP;
  s.Target = TargetIP;
  s.SourcePort = h.SourcePort;
  s.TargetPort = h.TargetPort;
  s.Seq = SwapDWord(h.SequenceNumber);
  s.Ack = SwapDWord(h.AckNumber);
  s.Flags = h.CodeBits;
  s.Window = Port(h.Window);
  s.Data.assign(reinterpret_cast<const char*>(Segment) + TCP_HEADER_SIZE, Len - TCP_HEADER_SIZE);
  // A receiver that verifies the checksum over pseudo-header and segment finds 0.
  TPseudoHeader ph{LOCAL_IP, TargetIP, 0, TCP_PROTOCOL, Port(Len)};
  s.ChecksumOk = IP_Checksum(Segment, Len, &ph, sizeof ph) == 0;
  s.At = GetMSCounter();
  gSent.push_back(s);
  if (gPeer) gPeer(gSent.back());
  return 0;
}

void Inject(const TSeg& s) {
  std::vector<uint8_t> b = Encode(s);
  TCP_ProcessIP(s.Source, s.Target, b.data(), uint16_t(b.size()));
}

// Carries the peer's answers into the polling loop, one per pass.
class TPeerAdapter : public TNetworkAdapter {
 public:
  static TPeerAdapter* New() {
    auto* a = new TPeerAdapter;
    a->Create();
    return a;
  }
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    if (gToDeliver.empty()) return false;
    p = TEthernetPacket{};
    p.Header.TypeLen = PEER_FRAME_TYPE;
    length = ETH_MIN_FRAME;
    Slot = gToDeliver.front();
    gToDeliver.pop_front();
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = TEthernetAddress{2, 0, 0, 0, 0, 1};
    return true;
  }
  bool SendPkt(const void*, uint16_t) override { return true; }
  static TSeg Slot;
};
TSeg TPeerAdapter::Slot;

void PeerFrame(TNetworkAdapter*, PEthernetPacket, uint16_t) { Inject(TPeerAdapter::Slot); }

// Every connection of these tests starts at this number, so that the
// segments a test expects can be written down.
constexpr uint32_t KNOWN_ISN = 1000;
uint32_t KnownIsn(uint32_t, uint16_t, uint32_t, uint16_t) { return KNOWN_ISN; }

TSeg TCPTest_Reply(const TSeg& to, uint8_t flags, uint32_t seq, uint32_t ack) {
  TSeg s;
  s.Source = to.Target;
  s.Target = to.Source;
  s.SourcePort = to.TargetPort;
  s.TargetPort = to.SourcePort;
  s.Seq = seq;
  s.Ack = ack;
  s.Flags = flags;
  return s;
}

std::string Pattern300() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += char('A' + i % 26);
  return s;
}

int Count(uint8_t flags) {
  int n = 0;
  for (const TSeg& s : gSent) n += s.Flags == flags;
  return n;
}

// The kit with TCP as its only transport and no card: the tests see its
// segments through the output hook.
TKitOptions TCPOnlyKit() {
  TKitOptions kit;
  kit.ICMP = kit.UDP = false;
  kit.PacketDriver = false;
  return kit;
}

class TCPTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    CLOCK_SetTicks(1000);
    Kit_Startup(TCPOnlyKit());
    Util_ResetClockForTests();
    TCP_SetOutputHook(CaptureOutput);
    TCP_SetIsnHook(KnownIsn);
    gSent.clear();
    gToDeliver.clear();
    gPeer = nullptr;
    gRefusedOutputs = 0;
    Adapter = TPeerAdapter::New();
    Adapter->AddProtocol(PEER_FRAME_TYPE, PeerFrame);
  }
  void TearDown() override {
    gPeer = nullptr;
    Kit_Shutdown();  // the adapter too; TCP's last segments still go to the hook
    TCP_SetOutputHook(nullptr);
    TCP_SetIsnHook(nullptr);
    PCTest::TearDown();
  }

  // A record put straight into a state, as the engine would have left it.
  PTCPSocketRec Record(TTCPStatus status, uint32_t lastReceived = PEER_ISN) {
    auto r = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
    r->Status = status;
    r->LocalIP = LOCAL_IP;
    r->LocalPort = LOCAL_PORT;
    if (status != tcpListen && status != tcpClosed) {
      r->RemoteIP = PEER_IP;
      r->RemotePort = PEER_PORT;
    }
    // Until the handshake is done our SYN's own number is the next to send.
    r->NextByteToSend = status == tcpConnecting1 || status == tcpSynRcvd ? KNOWN_ISN : KNOWN_ISN + 1;
    r->LastByteReceived = lastReceived;
    r->RemoteWindow = r->MaxSendWindow = 8192;
    // After our FIN (sent at 1001), the number after it is the next; it is
    // acknowledged in FIN-WAIT-2 and TIME-WAIT. The peer's FIN took the
    // number before the expected one.
    const bool ourFinSent = status == tcpLocalEndWait1 || status == tcpLocalEndWait2 || status == tcpClosing ||
                            status == tcpRemoteEndWait1 || status == tcpTimeWait;
    if (ourFinSent) {
      r->FinQueued = r->FinSent = true;
      r->NextByteToSend = KNOWN_ISN + 2;
    }
    r->FinReceived = status == tcpCloseWait || status == tcpRemoteEndWait1 || status == tcpClosing ||
                     status == tcpTimeWait;
    r->SendMax = r->NextByteToSend;
    r->LastByteConfirmed = status == tcpLocalEndWait2 || status == tcpTimeWait ? KNOWN_ISN + 2 : KNOWN_ISN + 1;
    if (status == tcpTimeWait) r->Timers.TimeWaitEnd = GetMSCounter() + TCP_TIME_WAIT_MS;
    return r;
  }

  // A close the kit began: the record stays in TIME-WAIT for its time, then
  // goes by itself.
  void ExpectTimeWaitThenGone(int records = 1) {
    EXPECT_EQ(TCP_SocketCount(), records);
    int64_t took = RunLoop([&] { return TCP_SocketCount() == records - 1; }, 2 * TCP_TIME_WAIT_MS);
    EXPECT_LE(took, TCP_TIME_WAIT_MS + 55);
    EXPECT_EQ(TCP_SocketCount(), records - 1);
  }

  static TInetSockAddr Addr(uint32_t ip, uint16_t port) { return FAKE_SockAddr(ip, port); }

  // Runs the polling loop until Done() holds or Ms have passed on the
  // virtual clock; answers the time it took.
  template <typename Done>
  static int64_t RunLoop(Done done, int64_t Ms = 70000) {
    int64_t start = GetMSCounter();
    while (!done() && GetMSCounter() - start < Ms) Net_Work_Low();
    return GetMSCounter() - start;
  }

  // N established connections in the listener's backlog, not yet accepted.
  void FillBacklog(PTCPSocketRec l, int n) {
    for (int i = 0; i < n; ++i) {
      PTCPSocketRec c = Record(tcpConnected);
      c->RemotePort = Port(uint16_t(41000 + i));
      c->Listener = l;
      l->Backlog.push_back(c);
    }
  }

  // An established connection made by TCP_Connect against the scripted peer.
  PTCPSocketRec Connected() {
    auto r = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
    TInetSockAddr local = Addr(LOCAL_IP, LOCAL_PORT);
    EXPECT_TRUE(TCP_Bind(r, local, 16));
    gPeer = [](const TSeg& s) {
      if (s.Flags == CB_SYN) gToDeliver.push_back(Reply(s, CB_SYN | CB_ACK, PEER_ISN, s.Seq + 1));
    };
    EXPECT_FALSE(TCP_Connect(r, Addr(PEER_IP, PEER_PORT), 16));
    EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);
    RunLoop([&] { return r->Status != tcpConnecting1; });
    EXPECT_EQ(r->Status, tcpConnected);
    gPeer = nullptr;
    gToDeliver.clear();
    gSent.clear();
    return r;
  }

  static TSeg Reply(const TSeg& to, uint8_t flags, uint32_t seq, uint32_t ack) {
    return TCPTest_Reply(to, flags, seq, ack);
  }

  static TSeg SynFromPort(uint16_t port, uint32_t seq) {
    TSeg syn = FromPeer(CB_SYN, seq);
    syn.SourcePort = Port(port);
    return syn;
  }

  static TSeg FromPeer(uint8_t flags, uint32_t seq, uint32_t ack = 1001, std::string data = "") {
    TSeg s;
    s.Flags = flags;
    s.Seq = seq;
    s.Ack = ack;
    s.Data = std::move(data);
    return s;
  }

  TPeerAdapter* Adapter = nullptr;
};

// ---- The state table ------------------------------------------------------

struct TStateCase {
  const char* Name;
  TTCPStatus From;
  uint8_t Flags;
  uint32_t Seq;  // relative: PEER_ISN + 1 is the expected number for records with LastByteReceived PEER_ISN
  const char* Data;
  uint8_t PendingBefore;
  TTCPStatus To;
  std::vector<uint8_t> Out;  // code bits of the segments sent, in order
  const char* Buffered;      // DataBuffer afterwards
  uint32_t Ack = KNOWN_ISN + 1;  // the segment's acknowledgement number
  bool Windowed = false;         // the record of the windowed mode
};

// ctest names a case by what this prints: its name, not its bytes.
void PrintTo(const TStateCase& c, std::ostream* os) { *os << c.Name; }

constexpr uint32_t EXP = PEER_ISN + 1;

class TCPStateTable : public TCPTest, public ::testing::WithParamInterface<TStateCase> {};

TEST_P(TCPStateTable, SegmentInStateAndSegmentsOut) {
  const TStateCase& c = GetParam();
  if (c.Windowed) TCPWin_SetSize(TCPWIN_LARGEST);
  PTCPSocketRec r = Record(c.From);
  FillBacklog(r, c.PendingBefore);
  gSent.clear();
  Inject(FromPeer(c.Flags, c.Seq, c.Ack, c.Data));
  EXPECT_EQ(r->Status, c.To);
  std::vector<uint8_t> out;
  for (const TSeg& s : gSent) out.push_back(s.Flags);
  EXPECT_EQ(out, c.Out);
  EXPECT_EQ(r->DataBuffer, c.Buffered);
  for (const TSeg& s : gSent) {
    EXPECT_TRUE(s.ChecksumOk);
    EXPECT_EQ(s.Target, PEER_IP);
    EXPECT_EQ(s.TargetPort, PEER_PORT);
    EXPECT_EQ(s.SourcePort, LOCAL_PORT);
    EXPECT_TRUE(s.Data.empty());
  }
}

const uint8_t A = CB_ACK, S = CB_SYN, F = CB_END, R = CB_RST;

INSTANTIATE_TEST_SUITE_P(
    Engine, TCPStateTable,
    ::testing::Values(
        TStateCase{"DataInOrderIsStoredNotAcked", tcpConnected, A, EXP, "abc", 0, tcpConnected, {}, "abc"},
        TStateCase{"RepeatIsAckedAndDropped", tcpConnected, A, EXP - 3, "abc", 0, tcpConnected, {A}, ""},
        TStateCase{"AheadIsAckedAndDropped", tcpConnected, A, EXP + 10, "abc", 0, tcpConnected, {A}, ""},
        TStateCase{"SequenceZeroWithPayloadIsDropped", tcpConnected, A, 0, "xyz", 0, tcpConnected, {A}, ""},
        TStateCase{"SequenceZeroBareAckIsAnsweredNotTaken", tcpConnected, A, 0, "", 0, tcpConnected, {A}, ""},
        TStateCase{"SequenceZeroRstIsDropped", tcpConnected, R, 0, "", 0, tcpConnected, {}, ""},
        TStateCase{"SequenceZeroFinIsAnsweredNotTaken", tcpConnected, F | A, 0, "", 0, tcpConnected, {A}, ""},
        TStateCase{"FinAheadIsAnsweredNotTaken", tcpConnected, F | A, EXP + 1, "", 0, tcpConnected, {A}, ""},
        TStateCase{"RstInsideTheWindowGetsAChallengeAck", tcpConnected, R, EXP + 1, "", 0, tcpConnected, {A}, ""},
        TStateCase{"RstAtTheWindowsEndIsDropped", tcpConnected, R, EXP + TCP_MAX_WINDOW, "", 0, tcpConnected, {}, ""},
        TStateCase{"RstBehindTheExpectedNumberIsDropped", tcpConnected, R, EXP - 1, "", 0, tcpConnected, {}, ""},
        TStateCase{"RstAckBeyondTheWindowIsDropped", tcpLocalEndWait2, R | A, EXP + 70000, "", 0, tcpLocalEndWait2, {}, ""},
        TStateCase{"ListenSynIsAnsweredAndQueued", tcpListen, S, 777, "", 0, tcpListen, {S | A}, ""},
        TStateCase{"ListenSynWithFullBacklogIsReset", tcpListen, S, 777, "", TCP_MAX_PENDING, tcpListen, {R | A}, ""},
        TStateCase{"ListenDataIsDiscarded", tcpListen, A, 777, "junk", 0, tcpListen, {}, ""},
        TStateCase{"ListenRstIsIgnored", tcpListen, R, 777, "", 0, tcpListen, {}, ""},
        TStateCase{"ConnectingSynAckConnects", tcpConnecting1, S | A, 9000, "", 0, tcpConnected, {A}, ""},
        TStateCase{"ConnectingSynAckOfAnotherNumberIsReset", tcpConnecting1, S | A, 9000, "", 0, tcpConnecting1,
                   {R | A}, "", KNOWN_ISN + 2},
        TStateCase{"ConnectingBareSynIsDropped", tcpConnecting1, S, 9000, "", 0, tcpConnecting1, {}, ""},
        TStateCase{"ConnectingAckWithoutSynIsReset", tcpConnecting1, A, 9000, "", 0, tcpConnecting1, {R | A}, ""},
        TStateCase{"ConnectingRstAckOfOurSynRefuses", tcpConnecting1, R | A, 0, "", 0, tcpClosed, {R | A}, ""},
        TStateCase{"ConnectingRstAckOfAnotherNumberIsDropped", tcpConnecting1, R | A, 0, "", 0, tcpConnecting1, {},
                   "", KNOWN_ISN},
        TStateCase{"ConnectingRstWithoutAckIsDropped", tcpConnecting1, R, 0, "", 0, tcpConnecting1, {}, ""},
        TStateCase{"ConnectedSynGetsAChallengeAck", tcpConnected, S, EXP, "", 0, tcpConnected, {A}, ""},
        TStateCase{"ConnectedSynOfAnyNumberGetsAChallengeAck", tcpConnected, S | A, 12345, "", 0, tcpConnected, {A},
                   ""},
        TStateCase{"SynRcvdSynGetsAChallengeAck", tcpSynRcvd, S, EXP, "", 0, tcpSynRcvd, {A}, ""},
        TStateCase{"SynRcvdRepeatedSynIsAnsweredAgain", tcpSynRcvd, S, PEER_ISN, "", 0, tcpSynRcvd, {S | A}, ""},
        // The peer ends its side first: we go on sending (CLOSE-WAIT).
        TStateCase{"ConnectedFinGoesToCloseWait", tcpConnected, F | A, EXP, "", 0, tcpCloseWait, {A}, ""},
        TStateCase{"FinWithDataKeepsTheData", tcpConnected, F | A, EXP, "bye", 0, tcpCloseWait, {A}, "bye"},
        TStateCase{"CloseWaitDataAfterTheFinIsLeftOut", tcpCloseWait, A, EXP, "late", 0, tcpCloseWait, {}, ""},
        TStateCase{"CloseWaitRepeatedFinIsAckedAgain", tcpCloseWait, F | A, EXP - 1, "", 0, tcpCloseWait, {A}, ""},
        TStateCase{"CloseWaitRstCloses", tcpCloseWait, R, EXP, "", 0, tcpClosed, {R | A}, ""},
        TStateCase{"LastAckAckOfOurFinCloses", tcpRemoteEndWait1, A, EXP, "", 0, tcpClosed, {}, "", KNOWN_ISN + 2},
        TStateCase{"LastAckAckBeforeOurFinWaits", tcpRemoteEndWait1, A, EXP, "", 0, tcpRemoteEndWait1, {}, ""},
        TStateCase{"LastAckRepeatedFinIsAckedAgain", tcpRemoteEndWait1, F | A, EXP - 1, "", 0, tcpRemoteEndWait1, {A},
                   ""},
        // We end our side first: FIN-WAIT-1, -2, CLOSING, TIME-WAIT.
        TStateCase{"LocalEndWait1AckOfOurFinMovesOn", tcpLocalEndWait1, A, EXP, "", 0, tcpLocalEndWait2, {}, "",
                   KNOWN_ISN + 2},
        TStateCase{"LocalEndWait1AckOfDataOnlyWaits", tcpLocalEndWait1, A, EXP, "", 0, tcpLocalEndWait1, {}, ""},
        TStateCase{"LocalEndWait1DataIsStillTaken", tcpLocalEndWait1, A, EXP, "more", 0, tcpLocalEndWait1, {},
                   "more"},
        TStateCase{"LocalEndWait1FinAndAckOfOursIsTimeWait", tcpLocalEndWait1, F | A, EXP, "", 0, tcpTimeWait, {A},
                   "", KNOWN_ISN + 2},
        TStateCase{"SimultaneousCloseIsClosing", tcpLocalEndWait1, F | A, EXP, "", 0, tcpClosing, {A}, ""},
        TStateCase{"ClosingAckOfOurFinIsTimeWait", tcpClosing, A, EXP, "", 0, tcpTimeWait, {}, "", KNOWN_ISN + 2},
        TStateCase{"LocalEndWait2FinIsTimeWait", tcpLocalEndWait2, F | A, EXP, "", 0, tcpTimeWait, {A}, "",
                   KNOWN_ISN + 2},
        TStateCase{"LocalEndWait2FinWithDataKeepsIt", tcpLocalEndWait2, F | A, EXP, "end", 0, tcpTimeWait, {A},
                   "end", KNOWN_ISN + 2},
        TStateCase{"TimeWaitRepeatedFinIsAckedAgain", tcpTimeWait, F | A, EXP - 1, "", 0, tcpTimeWait, {A}, "",
                   KNOWN_ISN + 2},
        TStateCase{"TimeWaitOldSynGetsAChallengeAck", tcpTimeWait, S, EXP - 10, "", 0, tcpTimeWait, {A}, ""},
        TStateCase{"TimeWaitNewerSynEndsItWithoutAListener", tcpTimeWait, S, EXP + 100000, "", 0, tcpClosed, {}, ""},
        TStateCase{"TimeWaitRstCloses", tcpTimeWait, R, EXP, "", 0, tcpClosed, {R | A}, ""},
        TStateCase{"ConnectedRstIsAnsweredAndCloses", tcpConnected, R, EXP, "", 0, tcpClosed, {R | A}, ""},
        TStateCase{"SynRcvdAckConnects", tcpSynRcvd, A, EXP, "", 0, tcpConnected, {}, ""},
        TStateCase{"SynRcvdAckOfAnotherNumberIsReset", tcpSynRcvd, A, EXP, "", 0, tcpSynRcvd, {R | A}, "", 5555},
        TStateCase{"ClosedOutOfSequenceSynIsAcked", tcpClosed, S, 777, "", 0, tcpClosed, {A}, ""}),
    [](const ::testing::TestParamInfo<TStateCase>& info) { return std::string(info.param.Name); });

// The acknowledgement check of RFC 5961 section 5 on an established
// connection (SND.UNA 1001, SND.MAX 1001, MAX.SND.WND 8192), in both modes:
// data at the expected number is taken only with an acceptable ACK.
constexpr uint32_t UNA = KNOWN_ISN + 1;
INSTANTIATE_TEST_SUITE_P(
    AckCheck, TCPStateTable,
    ::testing::Values(
        TStateCase{"NoAckBitIsDropped", tcpConnected, 0, EXP, "DELE x", 0, tcpConnected, {}, ""},
        TStateCase{"FinWithoutAckIsDropped", tcpConnected, F, EXP, "", 0, tcpConnected, {}, ""},
        TStateCase{"AckHalfTheSpaceAheadIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "",
                   UNA + 0x80000000u},
        TStateCase{"AckBeyondSndMaxIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "", UNA + 1},
        TStateCase{"AckFarBehindIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "", UNA - 200000},
        TStateCase{"AckBeforeTheLargestWindowIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "",
                   UNA - 8193},
        TStateCase{"AckWithinTheLargestWindowIsTaken", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {},
                   "DELE x", UNA - 8192},
        TStateCase{"GoodAckIsTaken", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {}, "DELE x"},
        TStateCase{"FinWithABadAckIsDropped", tcpConnected, F | A, EXP, "", 0, tcpConnected, {A}, "", UNA + 5000},
        TStateCase{"WindowedNoAckBitIsDropped", tcpConnected, 0, EXP, "DELE x", 0, tcpConnected, {}, "", UNA, true},
        TStateCase{"WindowedAckBeyondSndMaxIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "",
                   UNA + 1, true},
        TStateCase{"WindowedAckFarBehindIsDropped", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {A}, "",
                   UNA - 200000, true},
        TStateCase{"WindowedGoodAckIsTaken", tcpConnected, A, EXP, "DELE x", 0, tcpConnected, {}, "DELE x", UNA,
                   true}),
    [](const ::testing::TestParamInfo<TStateCase>& info) { return std::string(info.param.Name); });

TEST_F(TCPTest, SynToBoundButNotListeningRecord) {
  // A fresh bound record has LastByteReceived 0: sequence 1 passes the check
  // and gets RST; 0 is no longer special and gets the bare ACK.
  for (auto [seq, answer] : {std::pair{1u, R}, std::pair{0u, A}}) {
    PTCPSocketRec r = Record(tcpClosed, 0);
    gSent.clear();
    Inject(FromPeer(S, seq));
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].Flags, answer) << seq;
    TCP_Close(r);
  }
}

TEST_F(TCPTest, ConnectingSynAckIsAnsweredWithTheNumberAfterOurSyn) {
  PTCPSocketRec r = Record(tcpConnecting1);
  r->NextByteToSend = 1000;
  Inject(FromPeer(S | A, 9000, 1001));
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Seq, 1001u);
  EXPECT_EQ(gSent[0].Ack, 9001u);
  EXPECT_EQ(r->LastByteConfirmed, 1001u);
}

TEST_F(TCPTest, SegmentsThatMatchNothingOrAreMalformedChangeNothing) {
  PTCPSocketRec r = Record(tcpConnected);
  TSeg toPortZero = FromPeer(A, EXP, 1001, "abc");
  toPortZero.TargetPort = 0;
  Inject(toPortZero);
  TSeg toOtherPort = FromPeer(S, 1);
  toOtherPort.TargetPort = Port(22);
  Inject(toOtherPort);
  // Header length beyond the segment, and a segment shorter than a header.
  std::vector<uint8_t> bad = Encode(FromPeer(A, EXP, 1001, "abc"));
  bad[12] = 0xF0;
  TCP_ProcessIP(PEER_IP, LOCAL_IP, bad.data(), uint16_t(bad.size()));
  TCP_ProcessIP(PEER_IP, LOCAL_IP, bad.data(), 19);
  bad[12] = 0x10;  // 4 bytes: shorter than the fixed header
  TCP_ProcessIP(PEER_IP, LOCAL_IP, bad.data(), uint16_t(bad.size()));
  EXPECT_TRUE(gSent.empty());
  EXPECT_EQ(r->DataBuffer, "");
  EXPECT_EQ(r->LastByteReceived, PEER_ISN);
}

TEST_F(TCPTest, SegmentsOfAnotherPeerOnTheSameLocalPortLeaveAConnectionAlone) {
  // A connection on a local port that an earlier connection used: the late
  // ACK and RST of the earlier peer port must not reach it, whatever its state.
  for (TTCPStatus status : {tcpConnecting1, tcpConnected, tcpSynRcvd}) {
    SCOPED_TRACE(int(status));
    PTCPSocketRec r = Record(status);
    const uint32_t next = r->NextByteToSend;
    gSent.clear();
    for (uint8_t flags : {uint8_t(A), uint8_t(R), uint8_t(R | A), uint8_t(F | A)}) {
      TSeg late = FromPeer(flags, 0, 777, flags == A ? "stale" : "");
      late.SourcePort = Port(40001);
      Inject(late);
    }
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(r->Status, status);
    EXPECT_EQ(r->DataBuffer, "");
    EXPECT_EQ(r->NextByteToSend, next);
    r->Status = tcpClosed;
    TCP_Close(r);
  }
  // The same segments from the connection's own peer still count.
  PTCPSocketRec own = Record(tcpConnected);
  Inject(FromPeer(R, EXP));
  EXPECT_EQ(own->Status, tcpClosed);
}

TEST_F(TCPTest, BareAckToListenerRecordsWindowAndAckOnly) {
  PTCPSocketRec l = Record(tcpListen);
  TSeg s = FromPeer(A, 123, 4242);
  s.Window = 777;
  Inject(s);
  EXPECT_EQ(l->RemoteWindow, 777);
  EXPECT_EQ(l->LastByteConfirmed, 4242u);
  EXPECT_EQ(l->Status, tcpListen);
  EXPECT_TRUE(gSent.empty());
}

TEST_F(TCPTest, ChecksumCoversThePseudoHeader) {
  // From 10.0.0.1 port 1024 to 10.0.0.2 port 21: a receiver that verifies finds it correct.
  PTCPSocketRec r = Record(tcpConnected);
  r->LocalPort = Port(1024);
  r->RemotePort = Port(21);
  uint8_t buf[5] = {'h', 'e', 'l', 'l', 'o'};
  r->RemoteWindow = 8192;
  gPeer = [](const TSeg&) {};
  TCP_Send(r, buf, 5, 0);  // never acknowledged: fails, but the segments are out
  ASSERT_FALSE(gSent.empty());
  EXPECT_TRUE(gSent[0].ChecksumOk);
  EXPECT_EQ(gSent[0].SourcePort, Port(1024));
  // Changing one address byte of the pseudo-header breaks it.
  std::vector<uint8_t> seg = Encode(gSent[0]);
  TPseudoHeader wrong{LOCAL_IP ^ 0x01000000u, PEER_IP, 0, TCP_PROTOCOL, Port(uint16_t(seg.size()))};
  EXPECT_NE(IP_Checksum(seg.data(), uint16_t(seg.size()), &wrong, sizeof wrong), 0);
}

// ---- Management calls ---------------------------------------------------------

TEST_F(TCPTest, CallErrorCodes) {
  auto code = [] { return TCP_GetLastError(); };
  void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr bad = Addr(LOCAL_IP, LOCAL_PORT);
  bad.Family = 1;
  EXPECT_FALSE(TCP_Bind(s, bad, 16));
  EXPECT_EQ(code(), WSAEFAULT);
  EXPECT_FALSE(TCP_Listen(s, 5));  // not bound
  EXPECT_EQ(code(), WSAEINVAL);
  TInetSockAddr none = Addr(INADDR_NONE, LOCAL_PORT);
  ASSERT_TRUE(TCP_Bind(s, none, 16));
  EXPECT_FALSE(TCP_Listen(s, 5));
  EXPECT_EQ(code(), WSAEINVAL);

  TInetSockAddr peer{};
  int32_t len = 16;
  EXPECT_EQ(TCP_Accept(s, peer, len), nullptr);  // not listening
  EXPECT_EQ(code(), WSAEINVAL);
  EXPECT_EQ(TCP_Shutdown(s, 1), -1);
  EXPECT_EQ(code(), WSAENOTCONN);
  EXPECT_EQ(TCP_GetPeerName(s, peer, len), -1);
  EXPECT_EQ(code(), WSAENOTCONN);
  len = 15;
  EXPECT_EQ(TCP_GetSocketName(s, peer, len), -1);
  EXPECT_EQ(code(), WSAEMSGSIZE);
  EXPECT_EQ(TCP_GetPeerName(s, peer, len), -1);
  EXPECT_EQ(code(), WSAEMSGSIZE);
  EXPECT_EQ(TCP_Send(s, "x", 1, 0), -1);
  EXPECT_EQ(code(), WSAENOTCONN);
  char b[4];
  EXPECT_EQ(TCP_Recv(s, b, 4, 0), -1);
  EXPECT_EQ(code(), WSAENOTCONN);
  uint32_t n = 0;
  EXPECT_EQ(TCP_IOCtlSocket(s, FIONBIO, &n), -1);
  EXPECT_EQ(code(), WSAEINVAL);
  EXPECT_EQ(TCP_IOCtlSocket(s, FIONREAD, &n), 0);

  EXPECT_FALSE(TCP_Connect(s, bad, 16));
  EXPECT_EQ(code(), WSAEFAULT);

  void* l = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr local = Addr(LOCAL_IP, LOCAL_PORT);
  ASSERT_TRUE(TCP_Bind(l, local, 16));
  ASSERT_TRUE(TCP_Listen(l, 1));
  EXPECT_FALSE(TCP_Listen(l, 1));
  EXPECT_EQ(code(), WSAEISCONN);
  EXPECT_FALSE(TCP_Connect(l, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(code(), WSAEISCONN);
  len = 15;
  EXPECT_EQ(TCP_Accept(l, peer, len), nullptr);
  EXPECT_EQ(code(), WSAEMSGSIZE);
  len = 16;
  int64_t before = GetMSCounter();
  EXPECT_EQ(TCP_Accept(l, peer, len), nullptr);  // nobody waiting: at once
  EXPECT_EQ(code(), WSAEWOULDBLOCK);
  EXPECT_EQ(GetMSCounter(), before);
}

TEST_F(TCPTest, ConnectWithoutRouteFailsAndStaysClosed) {
  void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(TCP_Connect(s, Addr(IPv4(192, 0, 2, 9), Port(80)), 16));
  EXPECT_EQ(TCP_GetLastError(), WSAENETUNREACH);
  EXPECT_EQ(PTCPSocketRec(s)->Status, tcpClosed);
  EXPECT_TRUE(gSent.empty());
}

TEST_F(TCPTest, ConnectTimeoutOption) {
  void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  uint32_t v = 0;
  int32_t len = 4;
  ASSERT_EQ(TCP_GetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &v, len), 0);
  EXPECT_EQ(v, 5000u);
  EXPECT_EQ(len, 4);
  int32_t t = 1200;
  EXPECT_EQ(TCP_SetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &t, 4), 0);
  EXPECT_EQ(PTCPSocketRec(s)->ConnTimeout, 1200u);
  struct TBad {
    int32_t Level, Name, Value, Len;
  };
  for (TBad b : {TBad{SOL_SOCKET, SOCKOPT_CONNTIMEOUT, -1, 4}, TBad{0xFFFF, SOCKOPT_CONNTIMEOUT, 100, 4},
                 TBad{SOL_SOCKET, 2, 100, 4}, TBad{SOL_SOCKET, SOCKOPT_CONNTIMEOUT, 100, 2}}) {
    TCP_Shutdown(s, 1);  // leaves 10057 behind
    EXPECT_EQ(TCP_SetSocketOptions(s, b.Level, b.Name, &b.Value, b.Len), -1);
    EXPECT_EQ(TCP_GetLastError(), WSAEINVAL);
    EXPECT_EQ(PTCPSocketRec(s)->ConnTimeout, 1200u);
  }
  len = 8;
  EXPECT_EQ(TCP_GetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &v, len), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAEINVAL);
}

TEST_F(TCPTest, PortChoice) {
  TInetSockAddr any = Addr(INADDR_ANY, 0);
  void* a = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  void* b = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(TCP_Bind(a, any, 16));
  ASSERT_TRUE(TCP_Bind(b, any, 16));
  EXPECT_EQ(PTCPSocketRec(a)->LocalPort, Port(1024));
  EXPECT_EQ(PTCPSocketRec(b)->LocalPort, Port(1025));
  TCP_Close(a);
  void* c = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(TCP_Bind(c, any, 16));
  EXPECT_EQ(PTCPSocketRec(c)->LocalPort, Port(1024));
  // Every candidate taken: 0.
  std::vector<void*> all;
  for (int p = 1026; p <= 8192; ++p) {
    void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
    PTCPSocketRec(s)->LocalPort = Port(uint16_t(p));
    all.push_back(s);
  }
  EXPECT_EQ(TCP_GetFreePort(), 0);
}

// ---- Connection requests: the backlog ------------------------------------------

TEST_F(TCPTest, RepeatedSynIsAnsweredAgainNotQueuedTwice) {
  PTCPSocketRec l = Record(tcpListen);
  Inject(FromPeer(S, PEER_ISN));
  Inject(FromPeer(S, PEER_ISN));  // the peer missed our SYN+ACK
  ASSERT_EQ(l->Backlog.size(), 1u);
  ASSERT_EQ(gSent.size(), 2u);
  for (const TSeg& s : gSent) {
    EXPECT_EQ(s.Flags, S | A);
    EXPECT_EQ(s.Seq, 1000u);
    EXPECT_EQ(s.Ack, PEER_ISN + 1);
  }
  EXPECT_EQ(TCP_SocketCount(), 2);
}

// The backlog full of half-open requests (silent or forged addresses): the
// oldest gives way to each new SYN, with a reset in case its peer is real.
// Full of established connections nobody accepted yet: the new SYN is refused.
TEST_F(TCPTest, FullBacklogDropsItsOldestHalfOpenEntryOrRefuses) {
  PTCPSocketRec l = Record(tcpListen);
  for (uint16_t i = 0; i <= TCP_MAX_PENDING; ++i) Inject(SynFromPort(uint16_t(40000 + i), 100 + i));
  ASSERT_EQ(l->Backlog.size(), size_t(TCP_MAX_PENDING));
  EXPECT_EQ(l->Backlog.front()->RemotePort, Port(40001));
  EXPECT_EQ(l->Backlog.back()->RemotePort, Port(40000 + TCP_MAX_PENDING));
  ASSERT_EQ(gSent.size(), size_t(TCP_MAX_PENDING) + 2);  // a SYN+ACK each, and one reset
  const TSeg& reset = gSent[size_t(TCP_MAX_PENDING)];
  EXPECT_EQ(reset.Flags, R | A);
  EXPECT_EQ(reset.TargetPort, Port(40000));
  EXPECT_EQ(reset.Seq, 1001u);
  EXPECT_EQ(reset.Ack, 101u);
  EXPECT_EQ(gSent.back().Flags, S | A);
  EXPECT_EQ(gSent.back().TargetPort, Port(40000 + TCP_MAX_PENDING));
  RunLoop([] { return TCP_SocketCount() == 1 + TCP_MAX_PENDING; }, 1000);
  EXPECT_EQ(TCP_SocketCount(), 1 + TCP_MAX_PENDING);  // the dropped record is freed by the loop

  PTCPSocketRec full = Record(tcpListen);
  full->LocalPort = Port(2121);
  FillBacklog(full, TCP_MAX_PENDING);
  gSent.clear();
  TSeg syn = FromPeer(S, 777);
  syn.TargetPort = Port(2121);
  syn.SourcePort = Port(45000);
  Inject(syn);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, R | A);  // a reset a connecting peer takes: RST+ACK of its SYN
  EXPECT_EQ(gSent[0].Seq, 0u);
  EXPECT_EQ(gSent[0].Ack, 778u);
  EXPECT_EQ(full->Backlog.size(), size_t(TCP_MAX_PENDING));
}

TEST_F(TCPTest, ClosingAListenerResetsItsRequests) {
  PTCPSocketRec l = Record(tcpListen);
  Inject(SynFromPort(40000, 100));
  Inject(SynFromPort(40001, 200));
  gToDeliver.push_back(Reply(gSent[1], A, 201, 1001));  // the second completes its handshake
  RunLoop([&] { return l->Backlog[1]->Status == tcpConnected; }, 1000);
  gSent.clear();
  EXPECT_EQ(TCP_Close(l), 0);
  ASSERT_EQ(gSent.size(), 2u);
  for (const TSeg& s : gSent) EXPECT_EQ(s.Flags, R | A);
  RunLoop([] { return TCP_SocketCount() == 0; }, 1000);
  EXPECT_EQ(TCP_SocketCount(), 0);
}

TEST_F(TCPTest, AcceptHandsOutOnlyEstablishedConnections) {
  PTCPSocketRec l = Record(tcpListen);
  Inject(FromPeer(S, PEER_ISN));
  ASSERT_EQ(gSent.size(), 1u);  // the SYN+ACK goes when the SYN arrives
  EXPECT_EQ(gSent[0].Flags, S | A);
  EXPECT_EQ(gSent[0].Seq, 1000u);
  EXPECT_EQ(gSent[0].Ack, PEER_ISN + 1);
  TInetSockAddr peer{};
  int32_t len = 16;
  int64_t before = GetMSCounter();
  EXPECT_EQ(TCP_Accept(l, peer, len), nullptr);  // the handshake is not done: at once
  EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(GetMSCounter(), before);
  gToDeliver.push_back(Reply(gSent[0], A, PEER_ISN + 1, 1001));
  PTCPSocketRec n = nullptr;
  RunLoop([&] { return (n = PTCPSocketRec(TCP_Accept(l, peer, len))) != nullptr; }, 1000);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Status, tcpConnected);
  EXPECT_EQ(n->NextByteToSend, 1001u);
  EXPECT_TRUE(l->Backlog.empty());
  EXPECT_EQ(n->Listener, nullptr);
  EXPECT_EQ(peer.Family, AF_INET);
  EXPECT_EQ(peer.Addr, PEER_IP);
  EXPECT_EQ(peer.Port, PEER_PORT);
  EXPECT_EQ(len, 16);
  TInetSockAddr again{};
  ASSERT_EQ(TCP_GetPeerName(n, again, len), 0);
  EXPECT_EQ(again.Addr, PEER_IP);
  EXPECT_EQ(again.Port, PEER_PORT);
  ASSERT_EQ(TCP_GetSocketName(n, again, len), 0);
  EXPECT_EQ(again.Addr, LOCAL_IP);
  EXPECT_EQ(again.Port, LOCAL_PORT);
}

// From the loop: the SYN+ACK again every second while the peer does not
// answer, and after 5 s a reset (the peer may believe it is connected) and
// the record is gone. Meanwhile another request completes and is accepted.
TEST_F(TCPTest, HalfOpenRequestTimesOutFromTheLoopWithoutHoldingOthersUp) {
  PTCPSocketRec l = Record(tcpListen);
  int64_t start = GetMSCounter();
  Inject(FromPeer(S, PEER_ISN));
  gPeer = [](const TSeg& s) {
    if (s.Flags == (S | A) && s.TargetPort == Port(40001)) gToDeliver.push_back(Reply(s, A, 301, 1001));
  };
  Inject(SynFromPort(40001, 300));
  TInetSockAddr peer{};
  int32_t len = 16;
  PTCPSocketRec other = nullptr;
  int64_t took = RunLoop([&] { return (other = PTCPSocketRec(TCP_Accept(l, peer, len))) != nullptr; }, 1000);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(peer.Port, Port(40001));
  EXPECT_LT(took, 200);
  TCP_Close(other);
  RunLoop([] { return TCP_SocketCount() == 1; });
  EXPECT_EQ(TCP_SocketCount(), 1);
  std::vector<int64_t> synAcks;
  const TSeg* reset = nullptr;
  for (const TSeg& s : gSent) {
    if (s.TargetPort != PEER_PORT) continue;
    if (s.Flags == (S | A)) synAcks.push_back(s.At - start);
    if (s.Flags == (R | A)) reset = &s;
  }
  ASSERT_EQ(synAcks.size(), 5u);
  for (size_t i = 1; i < synAcks.size(); ++i) {
    EXPECT_GE(synAcks[i] - synAcks[i - 1], 1000);
    EXPECT_LE(synAcks[i] - synAcks[i - 1], 1055);
  }
  ASSERT_NE(reset, nullptr);
  EXPECT_GE(reset->At - start, 5000);
  EXPECT_LE(reset->At - start, 5055);
  EXPECT_EQ(reset->Seq, 1001u);
  EXPECT_EQ(reset->Ack, PEER_ISN + 1);
  EXPECT_TRUE(l->Backlog.empty());
}

// ---- Connect, shutdown and close finish from the loop ----------------------------

struct TConnectCase {
  uint32_t ConnTimeout;
  int Syns;
};

TEST_F(TCPTest, ConnectAttemptsFireFromTheLoop) {
  for (TConnectCase c : {TConnectCase{1200, 2}, TConnectCase{300, 1}, TConnectCase{5000, 10}}) {
    gSent.clear();
    void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
    TInetSockAddr local = Addr(LOCAL_IP, 0);
    ASSERT_TRUE(TCP_Bind(s, local, 16));
    int32_t t = int32_t(c.ConnTimeout);
    ASSERT_EQ(TCP_SetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &t, 4), 0);
    int64_t start = GetMSCounter();
    EXPECT_FALSE(TCP_Connect(s, Addr(PEER_IP, PEER_PORT), 16));
    EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(GetMSCounter(), start);
    EXPECT_FALSE(TCP_Connect(s, Addr(PEER_IP, PEER_PORT), 16));
    EXPECT_EQ(TCP_GetLastError(), WSAEALREADY);
    int64_t took = RunLoop([&] { return PTCPSocketRec(s)->Status != tcpConnecting1; });
    EXPECT_EQ(Count(S), c.Syns) << c.ConnTimeout;
    EXPECT_EQ(int(gSent.size()), c.Syns);
    EXPECT_GE(took, 500 * c.Syns);
    EXPECT_LE(took, 550 * c.Syns + 55);  // each 500 ms wait ends on a 55 ms tick
    for (const TSeg& syn : gSent) EXPECT_EQ(syn.Seq, 1000u);
    EXPECT_EQ(PTCPSocketRec(s)->Status, tcpClosed);
    EXPECT_FALSE(TCP_Connect(s, Addr(PEER_IP, PEER_PORT), 16));  // the outcome, once
    EXPECT_EQ(TCP_GetLastError(), WSAETIMEDOUT);
    TCP_Close(s);
  }
}

TEST_F(TCPTest, ConnectRefusedWithinOneAttempt) {
  void* s = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr local = Addr(LOCAL_IP, 0);
  ASSERT_TRUE(TCP_Bind(s, local, 16));
  gPeer = [](const TSeg& syn) { gToDeliver.push_back(Reply(syn, R | A, 0, syn.Seq + 1)); };
  EXPECT_FALSE(TCP_Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  int64_t took = RunLoop([&] { return PTCPSocketRec(s)->Status != tcpConnecting1; });
  EXPECT_LT(took, 500);
  EXPECT_EQ(Count(S), 1);
  uint32_t error = 0;
  int32_t len = 4;
  ASSERT_EQ(TCP_GetSocketOptions(s, SOL_SOCKET, SO_ERROR, &error, len), 0);
  EXPECT_EQ(error, uint32_t(WSAECONNREFUSED));
  ASSERT_EQ(TCP_GetSocketOptions(s, SOL_SOCKET, SO_ERROR, &error, len), 0);
  EXPECT_EQ(error, 0u);  // read once
}

TEST_F(TCPTest, ConnectedConnectAnswersIsConnected) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(r->NextByteToSend, 1001u);
  EXPECT_FALSE(TCP_Connect(r, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(TCP_GetLastError(), WSAEISCONN);
}

TEST_F(TCPTest, ShutdownAndCloseFinishFromTheLoop) {
  PTCPSocketRec r = Connected();
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, s.Seq + 1));
  };
  EXPECT_EQ(TCP_Shutdown(r, 1), 0);
  EXPECT_EQ(r->Status, tcpLocalEndWait1);
  EXPECT_EQ(TCP_Shutdown(r, 1), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAENOTCONN);
  RunLoop([&] { return r->Status != tcpLocalEndWait1; });
  EXPECT_EQ(r->Status, tcpLocalEndWait2);
  gPeer = nullptr;
  Inject(FromPeer(F | A, PEER_ISN + 1, 1002));
  EXPECT_EQ(r->Status, tcpTimeWait);
  char b[4];
  EXPECT_EQ(TCP_Recv(r, b, 4, 0), 0);  // the end of the peer's stream
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAENOTCONN);
  TCP_Close(r);
  ExpectTimeWaitThenGone();

  PTCPSocketRec c = Connected();
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, s.Seq + 1));
  };
  int64_t before = GetMSCounter();
  EXPECT_EQ(TCP_Close(c), 0);
  EXPECT_EQ(GetMSCounter(), before);
  EXPECT_EQ(TCP_SocketCount(), 1);  // the loop finishes the close
  int64_t took = RunLoop([] { return TCP_SocketCount() == 0; });
  EXPECT_GE(took, TCP_TIME_WAIT_MS);  // we closed first: TIME-WAIT
  EXPECT_LT(took, TCP_TIME_WAIT_MS + 500);
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_EQ(gSent[0].Flags, A | F);
  EXPECT_EQ(gSent[1].Flags, A);  // our ACK of the peer's FIN
  EXPECT_EQ(gSent[1].Seq, 1002u);
  EXPECT_EQ(gSent[1].Ack, PEER_ISN + 2);
}

// SO_LINGER with a time of 0: the close resets the connection at once (one
// RST, no FIN, no wait); other linger times are refused.
TEST_F(TCPTest, LingerZeroCloseResets) {
  PTCPSocketRec c = Connected();
  TLinger linger{1, 5};
  EXPECT_NE(TCP_SetSocketOptions(c, SOL_SOCKET, SO_LINGER, &linger, sizeof linger), 0);
  EXPECT_EQ(TCP_GetLastError(), WSAEINVAL);
  linger.l_linger = 0;
  ASSERT_EQ(TCP_SetSocketOptions(c, SOL_SOCKET, SO_LINGER, &linger, sizeof linger), 0);
  int64_t start = GetMSCounter();
  EXPECT_EQ(TCP_Close(c), 0);
  EXPECT_EQ(GetMSCounter(), start);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, R | A);
  EXPECT_EQ(gSent[0].Seq, 1001u);
  EXPECT_EQ(TCP_SocketCount(), 0);
}

// The wire loses our first FIN: it goes again (same number) a second later,
// from the loop, and the close ends when the peer answers that one.
TEST_F(TCPTest, LostFinIsSentAgainUntilThePeerAnswers) {
  PTCPSocketRec c = Connected();
  static int fins;
  fins = 0;
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F) && ++fins == 2) gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, s.Seq + 1));
  };
  EXPECT_EQ(TCP_Close(c), 0);
  int64_t took = RunLoop([] { return TCP_SocketCount() == 0; });
  EXPECT_GE(took, 1000 + TCP_TIME_WAIT_MS);
  EXPECT_LT(took, 2500 + TCP_TIME_WAIT_MS);
  ASSERT_EQ(gSent.size(), 3u);
  EXPECT_EQ(gSent[0].Flags, A | F);
  EXPECT_EQ(gSent[1].Flags, A | F);
  EXPECT_EQ(gSent[0].Seq, gSent[1].Seq);
  EXPECT_EQ(gSent[2].Flags, A);  // our ACK of the peer's FIN
}

TEST_F(TCPTest, ShutdownNotAcknowledgedTimesOutFromTheLoop) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(TCP_Shutdown(r, 1), 0);
  int64_t took = RunLoop([&] { return r->PendingError != 0; });
  EXPECT_GE(took, 5000);
  EXPECT_LE(took, 5055);
  EXPECT_EQ(r->PendingError, WSAETIMEDOUT);
  EXPECT_EQ(r->Status, tcpLocalEndWait1);
  EXPECT_EQ(gSent.size(), 5u);  // the FIN, once a second
  for (size_t i = 1; i < gSent.size(); ++i) EXPECT_GE(gSent[i].At - gSent[i - 1].At, 1000);
}

TEST_F(TCPTest, CloseOfASilentPeerEndsAfterTheFinWait) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(TCP_Close(r), 0);
  int64_t took = RunLoop([] { return TCP_SocketCount() == 0; });
  EXPECT_GE(took, 5000);
  EXPECT_LE(took, 5055);
  EXPECT_EQ(Count(A | F), 5);
}

// ---- Half-close: the peer ends first (CLOSE-WAIT, LAST-ACK) ------------------

// The peer shuts down its sending side while 3000 bytes of ours are queued:
// they all still go, the application reads the end, and its close sends our
// FIN after the last byte; the peer's ACK of it ends the connection at once.
TEST_F(TCPTest, QueuedDataDrainsAfterThePeersFin) {
  PTCPSocketRec r = Connected();
  static std::string received;
  received.clear();
  gPeer = [](const TSeg& s) {
    if (!s.Data.empty() && s.Seq == 1001 + received.size()) received += s.Data;
    const uint32_t acked = uint32_t(1001 + received.size());
    if (!s.Data.empty() && received.size() == TCP_MSS)  // its FIN rides on the first ACK
      gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, acked));
    else if (!s.Data.empty())
      gToDeliver.push_back(Reply(s, A, PEER_ISN + 2, acked));
    if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, A, PEER_ISN + 2, s.Seq + 1));
  };
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
  ASSERT_EQ(TCP_Send(r, data.data(), 3000, 0), 3000);
  RunLoop([&] { return r->Status == tcpCloseWait; }, 5000);
  EXPECT_EQ(r->Status, tcpCloseWait);
  char b[8];
  EXPECT_EQ(TCP_Recv(r, b, sizeof b, 0), 0);
  RunLoop([&] { return r->SendQueue.empty(); }, 20000);
  EXPECT_EQ(received, data);
  EXPECT_EQ(r->PendingError, 0);
  EXPECT_EQ(TCP_Send(r, "more", 4, 0), 4);  // CLOSE-WAIT still sends
  RunLoop([&] { return r->SendQueue.empty(); }, 5000);
  EXPECT_EQ(received, data + "more");
  EXPECT_EQ(TCP_Close(r), 0);
  int64_t took = RunLoop([] { return TCP_SocketCount() == 0; }, 10000);
  EXPECT_LT(took, 500);  // no TIME-WAIT: the peer ended first
  ASSERT_FALSE(gSent.empty());
  EXPECT_EQ(gSent.back().Flags, A | F);
  EXPECT_EQ(gSent.back().Seq, 1001u + 3004u);
  EXPECT_EQ(Count(A | F), 1);
}

// In LAST-ACK our FIN goes again, with its number, until the peer
// acknowledges it; an application's Shutdown there waits for that.
TEST_F(TCPTest, LastAckRepeatsTheFinUntilAcknowledged) {
  PTCPSocketRec r = Connected();
  Inject(FromPeer(F | A, EXP, 1001));
  ASSERT_EQ(r->Status, tcpCloseWait);
  static int fins;
  fins = 0;
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F) && ++fins == 3) gToDeliver.push_back(Reply(s, A, PEER_ISN + 2, s.Seq + 1));
  };
  gSent.clear();
  EXPECT_EQ(TCP_Shutdown(r, 1), 0);
  EXPECT_EQ(r->Status, tcpRemoteEndWait1);
  RunLoop([&] { return r->Status != tcpRemoteEndWait1; }, 10000);
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_EQ(r->PendingError, 0);
  ASSERT_EQ(Count(A | F), 3);
  for (const TSeg& s : gSent) EXPECT_EQ(s.Seq, 1001u);
  TCP_Close(r);
  EXPECT_EQ(TCP_SocketCount(), 0);
}

// Both sides close at once: our FIN crosses the peer's. CLOSING repeats our
// FIN until acknowledged, then TIME-WAIT ends by itself.
TEST_F(TCPTest, SimultaneousCloseGoesThroughClosingAndTimeWait) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(TCP_Shutdown(r, 1), 0);
  Inject(FromPeer(F | A, EXP, 1001));  // its FIN, not acknowledging ours
  EXPECT_EQ(r->Status, tcpClosing);
  static int fins;
  fins = 0;
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F) && ++fins == 2) gToDeliver.push_back(Reply(s, A, PEER_ISN + 2, s.Seq + 1));
  };
  RunLoop([&] { return r->Status != tcpClosing; }, 10000);
  EXPECT_EQ(r->Status, tcpTimeWait);
  // A repeat of the peer's FIN is answered and restarts the wait.
  RunLoop([] { return false; }, TCP_TIME_WAIT_MS / 2);
  gSent.clear();
  Inject(FromPeer(F | A, EXP, 1002));
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, A);
  EXPECT_EQ(gSent[0].Ack, EXP + 1);
  int64_t took = RunLoop([&] { return r->Status != tcpTimeWait; }, 2 * TCP_TIME_WAIT_MS);
  EXPECT_GE(took, TCP_TIME_WAIT_MS);
  EXPECT_LE(took, TCP_TIME_WAIT_MS + 55);
  EXPECT_EQ(r->Status, tcpClosed);
  char b[4];
  EXPECT_EQ(TCP_Recv(r, b, 4, 0), 0);
  TCP_Close(r);
  EXPECT_EQ(TCP_SocketCount(), 0);
}

// A client that reconnects from the same port while the server's side of
// its old connection sits in TIME-WAIT: a SYN numbered beyond the old
// stream opens a new connection at once (RFC 6191); an older number gets
// only an ACK and leaves TIME-WAIT as it is.
TEST_F(TCPTest, SynToAPortWhoseOldConnectionIsInTimeWait) {
  PTCPSocketRec l = Record(tcpListen);
  PTCPSocketRec old = Record(tcpTimeWait);
  old->Orphan = true;
  gSent.clear();
  Inject(FromPeer(S, PEER_ISN - 5000));
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, A);
  EXPECT_EQ(old->Status, tcpTimeWait);
  EXPECT_TRUE(l->Backlog.empty());
  gSent.clear();
  Inject(FromPeer(S, PEER_ISN + 100000));
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, S | A);
  EXPECT_EQ(gSent[0].Ack, PEER_ISN + 100001);
  ASSERT_EQ(l->Backlog.size(), 1u);
  EXPECT_EQ(l->Backlog[0]->Status, tcpSynRcvd);
  RunLoop([] { return TCP_SocketCount() == 2; }, 100);
  EXPECT_EQ(TCP_SocketCount(), 2);  // the old record is gone
}

// A download's client closes the data connection the moment it has the last
// byte: its FIN (or, when a late copy of our piece reaches its closed
// socket, its reset) is the first segment that acknowledges that byte. What
// the peer acknowledged decides: all of it leaves the connection neither
// failed nor busy (the FTP server's 226), in both modes; a reset before the
// last byte was acknowledged fails it (the abort reply).
struct TEndCase {
  const char* Name;
  uint8_t Flags;
  bool AllAcked;
  bool Windowed;
};
void PrintTo(const TEndCase& c, std::ostream* os) { *os << c.Name; }

class TCPTransferEnd : public TCPTest, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(TCPTransferEnd, WhatThePeerAcknowledgedDecides) {
  const TEndCase& c = GetParam();
  if (c.Windowed) TCPWin_SetSize(TCPWIN_LARGEST);
  PTCPSocketRec r = Connected();
  std::string data(3 * TCP_MSS + 100, 'e');
  ASSERT_EQ(TCP_Send(r, data.data(), int32_t(data.size()), 0), int32_t(data.size()));
  // Everything but the last piece is acknowledged; the last one is on the wire.
  uint32_t end = 1001 + uint32_t(data.size());
  for (int i = 0; i < 10 && !r->SendQueue.empty(); ++i) {
    uint32_t sentTo = 1001;
    for (const TSeg& s : gSent) sentTo = std::max(sentTo, s.Seq + uint32_t(s.Data.size()));
    if (sentTo == end) break;
    Inject(FromPeer(A, EXP, sentTo));
  }
  gSent.clear();
  const uint32_t ack = c.AllAcked ? end : end - 100;
  Inject(FromPeer(c.Flags, EXP, ack));
  RunLoop([] { return false; }, 100);
  uint32_t state = 0;
  ASSERT_EQ(TCP_IOCtlSocket(r, FIOSTATE, &state), 0);
  if (c.AllAcked) {
    EXPECT_EQ(state & (SOCKSTATE_FAILED | SOCKSTATE_BUSY), 0u) << std::hex << state;
    EXPECT_EQ(r->PendingError, 0);
    EXPECT_TRUE(r->SendQueue.empty());
  } else {
    EXPECT_NE(state & SOCKSTATE_FAILED, 0u) << std::hex << state;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TCPTransferEnd,
    ::testing::Values(TEndCase{"FinAcknowledgingAll", F | A, true, false},
                      TEndCase{"ResetAcknowledgingAll", R | A, true, false},
                      TEndCase{"ResetBeforeTheLastByte", R | A, false, false},
                      TEndCase{"WindowedFinAcknowledgingAll", F | A, true, true},
                      TEndCase{"WindowedResetAcknowledgingAll", R | A, true, true},
                      TEndCase{"WindowedResetBeforeTheLastByte", R | A, false, true}),
    [](const ::testing::TestParamInfo<TEndCase>& info) { return std::string(info.param.Name); });

// ---- Data transfer: the queue and the sender ----------------------------------------

TEST_F(TCPTest, SendQueuesAndTheLoopSendsPiecesEachTwiceAfterTheLastIsAcked) {
  PTCPSocketRec r = Connected();
  std::string data(1200, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  std::string received;
  gPeer = [&](const TSeg& s) {
    if (s.Data.empty()) return;
    if (s.Seq == 1001 + received.size()) received += s.Data;  // the repeat is not stored twice
    gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, uint32_t(1001 + received.size())));
  };
  EXPECT_EQ(TCP_Send(r, data.data(), int32_t(data.size()), 0), 1200);
  EXPECT_EQ(gSent.size(), 2u);  // the first piece at once, twice
  RunLoop([&] { return r->SendQueue.empty(); }, 5000);
  std::vector<size_t> sizes;
  std::vector<uint32_t> seqs;
  for (const TSeg& s : gSent) {
    sizes.push_back(s.Data.size());
    seqs.push_back(s.Seq);
    EXPECT_EQ(s.Flags, A);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{536, 536, 536, 536, 128, 128}));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1001, 1001, 1537, 1537, 2073, 2073}));
  EXPECT_EQ(received, data);
  EXPECT_EQ(r->NextByteToSend, 2201u);
  EXPECT_EQ(TCP_Send(r, data.data(), 0, 0), 0);
}

// The IP layer cannot hand a piece on (its neighbour's address is not
// resolved): the piece counts as lost, not the connection; the
// retransmission sends it a second later, in both modes.
TEST_F(TCPTest, APieceTheIPLayerRefusesGoesAgainLater) {
  for (bool windowed : {false, true}) {
    TCPWin_SetSize(windowed ? TCPWIN_LARGEST : 0);
    PTCPSocketRec r = Connected();
    static std::string received;
    received.clear();
    gPeer = [](const TSeg& s) {
      if (s.Data.empty()) return;
      if (s.Seq == 1001 + received.size()) received += s.Data;
      gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, uint32_t(1001 + received.size())));
    };
    gRefusedOutputs = 1;  // the first attempt
    ASSERT_EQ(TCP_Send(r, "refused at first", 16, 0), 16);
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(r->Status, tcpConnected);
    int64_t took = RunLoop([&] { return r->SendQueue.empty() || r->Status != tcpConnected; }, 5000);
    EXPECT_EQ(r->Status, tcpConnected) << (windowed ? "windowed" : "default");
    EXPECT_EQ(received, "refused at first");
    EXPECT_GE(took, 200) << (windowed ? "windowed" : "default");
    EXPECT_LE(took, 1100) << (windowed ? "windowed" : "default");
    TCP_Close(r);
    gPeer = nullptr;
    RunLoop([] { return TCP_SocketCount() == 0; }, 20000);
  }
}

TEST_F(TCPTest, SendTakesWhatFitsInTheQueue) {
  PTCPSocketRec r = Connected();
  std::string big(size_t(TCP_SEND_QUEUE) + 100, 'q');
  uint32_t room = 0;
  ASSERT_EQ(TCP_IOCtlSocket(r, FIONWRITE, &room), 0);
  EXPECT_EQ(room, uint32_t(TCP_SEND_QUEUE));
  EXPECT_EQ(TCP_Send(r, big.data(), int32_t(big.size()), 0), TCP_SEND_QUEUE);
  ASSERT_EQ(TCP_IOCtlSocket(r, FIONWRITE, &room), 0);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(TCP_Send(r, big.data(), 10, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);
  uint32_t state = 0;
  ASSERT_EQ(TCP_IOCtlSocket(r, FIOSTATE, &state), 0);
  EXPECT_EQ(state, SOCKSTATE_CONNECTED | SOCKSTATE_BUSY);
  // The peer acknowledges the first piece: its room comes back.
  Inject(FromPeer(A, EXP, 1001 + TCP_MSS));
  ASSERT_EQ(TCP_IOCtlSocket(r, FIONWRITE, &room), 0);
  EXPECT_EQ(room, uint32_t(TCP_MSS));
  EXPECT_EQ(TCP_Send(r, big.data(), 1000, 0), TCP_MSS);
}

// A peer that never acknowledges: the piece goes again (twice each time)
// after 1, 2, 4, 8 and 16 s, then every 16 s, and is given up at the first
// time-out past 100 s without progress; a reset tells the peer.
TEST_F(TCPTest, UnacknowledgedPieceBacksOffAndIsGivenUpAfterAHundredSeconds) {
  PTCPSocketRec r = Connected();
  std::string data(100, 'x');
  EXPECT_EQ(TCP_Send(r, data.data(), 100, 0), 100);
  int64_t took = RunLoop([&] { return r->Status != tcpConnected; }, 200000);
  EXPECT_EQ(r->Status, tcpClosed);
  ASSERT_EQ(gSent.size(), 21u);
  EXPECT_EQ(gSent.back().Flags, R | A);
  EXPECT_EQ(gSent.back().Seq, 1001u);
  gSent.pop_back();
  std::vector<int64_t> gaps;
  for (size_t i = 0; i < gSent.size(); i += 2) {
    EXPECT_EQ(gSent[i].Seq, 1001u);
    EXPECT_EQ(gSent[i + 1].At, gSent[i].At);  // each attempt twice, back to back
    if (i > 0) gaps.push_back((gSent[i].At - gSent[i - 2].At + 50) / 1000);
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16, 16, 16, 16, 16}));
  EXPECT_GE(took, TCP_SEND_GIVE_UP_MS);
  EXPECT_LE(took, 111000 + 200);
  EXPECT_EQ(TCP_Send(r, data.data(), 100, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAECONNABORTED);
  uint32_t state = 0;
  ASSERT_EQ(TCP_IOCtlSocket(r, FIOSTATE, &state), 0);
  EXPECT_TRUE(state & SOCKSTATE_FAILED);
}

// Progress restarts the count: a peer that acknowledges each piece only at
// its fifth attempt (31 s after the first) keeps the transfer going well past
// 100 s, and each new piece starts again from the first wait.
TEST_F(TCPTest, SlowProgressIsNeverGivenUp) {
  PTCPSocketRec r = Connected();
  static int copies;
  copies = 0;
  gPeer = [](const TSeg& s) {
    if (!s.Data.empty() && ++copies % 10 == 0)
      gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, s.Seq + uint32_t(s.Data.size())));
  };
  std::string data(4 * TCP_MSS, 'p');
  EXPECT_EQ(TCP_Send(r, data.data(), int32_t(data.size()), 0), int32_t(data.size()));
  int64_t took = RunLoop([&] { return r->SendQueue.empty() || r->Status != tcpConnected; }, 200000);
  EXPECT_EQ(r->Status, tcpConnected);
  EXPECT_TRUE(r->SendQueue.empty());
  EXPECT_GE(took, 4 * 15000);
  EXPECT_EQ(gSent.size(), 40u);
}

TEST_F(TCPTest, WindowTooSmallForAPieceIsWaitedOutThenAborted) {
  PTCPSocketRec r = Connected();
  r->RemoteWindow = 300;
  std::string data(536, 'y');
  EXPECT_EQ(TCP_Send(r, data.data(), 536, 0), 536);
  int64_t took = RunLoop([&] { return r->Status != tcpConnected; }, 30000);
  EXPECT_EQ(r->PendingError, WSAECONNABORTED);
  EXPECT_GE(took, 20000);
  EXPECT_LE(took, 20100);
  ASSERT_EQ(gSent.size(), 1u);  // nothing but the reset that ends it
  EXPECT_EQ(gSent[0].Flags, R | A);
  EXPECT_EQ(r->Status, tcpClosed);
}

TEST_F(TCPTest, AWindowThatOpensSendsThePieceAtOnce) {
  PTCPSocketRec r = Connected();
  r->RemoteWindow = 0;
  EXPECT_EQ(TCP_Send(r, "abc", 3, 0), 3);
  RunLoop([] { return false; }, 2000);
  EXPECT_TRUE(gSent.empty());
  TSeg open = FromPeer(A, EXP, 1001);
  open.Window = 1000;
  Inject(open);
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_EQ(gSent[0].Data, "abc");
}

TEST_F(TCPTest, NegativeLengthAborts) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(TCP_Send(r, "x", -5, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAECONNABORTED);
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_TRUE(gSent.empty());
}

// A connection the peer ends while data is queued: the queue is given up.
TEST_F(TCPTest, PeerEndingTheConnectionUnderTheQueueAbortsIt) {
  PTCPSocketRec r = Connected();
  EXPECT_EQ(TCP_Send(r, "abc", 3, 0), 3);
  Inject(FromPeer(R, EXP, 1001));
  EXPECT_EQ(r->Status, tcpClosed);
  EXPECT_TRUE(r->SendQueue.empty());
  EXPECT_EQ(TCP_Send(r, "x", 1, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAECONNABORTED);
}

TEST_F(TCPTest, CloseOfAConnectionWithQueuedDataSendsTheDataThenTheFin) {
  PTCPSocketRec r = Connected();
  gPeer = [](const TSeg& s) {
    if (!s.Data.empty()) gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, s.Seq + uint32_t(s.Data.size())));
    if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, s.Seq + 1));
  };
  std::string data(1000, 'd');
  EXPECT_EQ(TCP_Send(r, data.data(), 1000, 0), 1000);
  EXPECT_EQ(TCP_Close(r), 0);
  RunLoop([] { return TCP_SocketCount() == 0; }, 5000);
  EXPECT_EQ(TCP_SocketCount(), 0);
  std::vector<uint8_t> flags;
  for (const TSeg& s : gSent) flags.push_back(s.Flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{A, A, A, A, A | F, A}));
}

TEST_F(TCPTest, RecvPeekPartialAndWindowUpdate) {
  PTCPSocketRec r = Connected();
  Inject(FromPeer(A, PEER_ISN + 1, 1001, "data"));
  char b[10] = {};
  EXPECT_EQ(TCP_Recv(r, b, 10, MSG_PEEK), 4);
  EXPECT_EQ(std::string(b, 4), "data");
  EXPECT_TRUE(gSent.empty());  // peeking sends nothing
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), 0);
  uint32_t waiting = 0;
  EXPECT_EQ(TCP_IOCtlSocket(r, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 4u);
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(TCP_Recv(r, b, 10, 0), 4);
  EXPECT_EQ(std::string(b, 4), "data");
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, A);
  EXPECT_EQ(gSent[0].Window, 1072);
  EXPECT_EQ(gSent[0].Ack, PEER_ISN + 5);
  EXPECT_EQ(TCP_Recv(r, b, 10, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), 0);
}

TEST_F(TCPTest, RecvAfterFinReturnsBufferedBytesFirstThenTheEnd) {
  PTCPSocketRec r = Connected();
  Inject(FromPeer(A, PEER_ISN + 1, 1001, "tail"));
  Inject(FromPeer(F | A, PEER_ISN + 5, 1001));
  EXPECT_EQ(r->Status, tcpCloseWait);
  char b[3];
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), 0);  // bytes still wait
  EXPECT_EQ(TCP_Recv(r, b, 3, 0), 3);
  EXPECT_EQ(TCP_Recv(r, b, 3, 0), 1);
  EXPECT_EQ(b[0], 'l');
  EXPECT_EQ(TCP_Recv(r, b, 3, 0), 0);  // the end, as often as asked
  EXPECT_EQ(TCP_Recv(r, b, 3, 0), 0);
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), -1);  // the probe: no longer open for data
  EXPECT_EQ(TCP_GetLastError(), WSAENOTCONN);
  uint32_t state = 0;
  ASSERT_EQ(TCP_IOCtlSocket(r, FIOSTATE, &state), 0);
  EXPECT_EQ(state, SOCKSTATE_READ | SOCKSTATE_WRITE | SOCKSTATE_CONNECTED);
}

// An upload cut off by the client's reset must not read as a whole stream:
// after the buffered bytes, Recv tells a reset from an orderly end.
TEST_F(TCPTest, RecvAfterResetReturnsBufferedBytesThenConnReset) {
  PTCPSocketRec r = Connected();
  Inject(FromPeer(A, PEER_ISN + 1, 1001, "part"));
  Inject(FromPeer(R, PEER_ISN + 5, 1001));
  EXPECT_EQ(r->Status, tcpClosed);
  char b[8];
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), 0);  // bytes still wait
  EXPECT_EQ(TCP_Recv(r, b, 8, 0), 4);
  EXPECT_EQ(TCP_Recv(r, b, 0, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAECONNRESET);
  TCP_Close(r);
  // A reset after the peer's FIN comes after a whole stream.
  PTCPSocketRec q = Connected();
  Inject(FromPeer(F | A, PEER_ISN + 1, 1001));
  Inject(FromPeer(R, PEER_ISN + 2, 1001));
  EXPECT_EQ(TCP_Recv(q, b, 0, 0), -1);
  EXPECT_EQ(TCP_GetLastError(), WSAENOTCONN);
  TCP_Close(q);
}

TEST_F(TCPTest, WindowShrinksWithBufferedDataAndZeroWindowDataIsStillStored) {
  PTCPSocketRec r = Connected();
  uint32_t seq = PEER_ISN + 1;
  for (int i = 0; i < 3; ++i) {
    Inject(FromPeer(A, seq, 1001, std::string(500, char('a' + i))));
    seq += 500;
  }
  EXPECT_EQ(r->DataBuffer.size(), 1500u);
  Inject(FromPeer(A, seq - 1, 1001, "z"));  // a repeat: answered with the current window
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Window, 0);
  EXPECT_EQ(gSent[0].Ack, seq);
}

TEST_F(TCPTest, DataAheadWithinTheWindowIsKeptUntilTheGapFills) {
  PTCPSocketRec r = Connected();
  std::string a(536, 'a'), b(536, 'b');
  Inject(FromPeer(A, EXP + 536, 1001, b));  // arrives first
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Ack, EXP);  // still the bare ACK of the expected number
  EXPECT_EQ(r->DataBuffer, "");
  Inject(FromPeer(A, EXP, 1001, a));
  EXPECT_EQ(r->DataBuffer, a + b);
  EXPECT_EQ(r->LastByteReceived, PEER_ISN + 1072);
  EXPECT_TRUE(r->Held.empty());
  // The peer's retransmission of what was kept is a repeat now.
  gSent.clear();
  Inject(FromPeer(A, EXP + 536, 1001, b));
  EXPECT_EQ(r->DataBuffer, a + b);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Ack, EXP + 1072);
}

TEST_F(TCPTest, KeptDataOverlappingTheStreamIsTrimmed) {
  PTCPSocketRec r = Connected();
  std::string stream = Pattern300();
  Inject(FromPeer(A, EXP + 100, 1001, stream.substr(100, 200)));
  Inject(FromPeer(A, EXP, 1001, stream.substr(0, 150)));
  EXPECT_EQ(r->DataBuffer, stream);
  EXPECT_EQ(r->LastByteReceived, PEER_ISN + 300);
}

TEST_F(TCPTest, OnlyPlainDataWithinTheWindowIsKept) {
  PTCPSocketRec r = Connected();
  Inject(FromPeer(A, EXP + 1000, 1001, std::string(100, 'x')));  // ends beyond the window
  Inject(FromPeer(A | F, EXP + 10, 1001, "fin"));                 // a FIN ahead is not kept
  Inject(FromPeer(A, 0, 1001, "zero"));                            // sequence 0 with payload
  EXPECT_TRUE(r->Held.empty());
  Inject(FromPeer(A, EXP, 1001, "0123456789"));
  EXPECT_EQ(r->DataBuffer, "0123456789");
  EXPECT_EQ(r->Status, tcpConnected);
}

// ---- The socket calls: blocking loops in sockets, and FIONBIO -----------------------
// The same TCP records behind socket numbers. The blocking calls wait as
// they always did, polling the loop; after FIONBIO they return at once.

class TCPSocketsTest : public TCPTest {
 protected:
  void SetUp() override {
    TCPTest::SetUp();
    ASSERT_TRUE(TCP_Init());
  }
  void TearDown() override {
    TCP_Deinit();
    TCPTest::TearDown();
  }
  static int32_t BoundSocket(uint16_t port = 0) {
    int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
    TInetSockAddr local = Addr(LOCAL_IP, port);
    EXPECT_TRUE(Bind(s, local, 16));
    return s;
  }
  static void NonBlocking(int32_t s) {
    uint32_t on = 1;
    ASSERT_EQ(IOCtlSocket(s, FIONBIO, &on), 0);
  }
  static uint32_t State(int32_t s) {
    uint32_t state = 0;
    EXPECT_EQ(IOCtlSocket(s, FIOSTATE, &state), 0);
    return state;
  }
  static PTCPSocketRec RecOf(int32_t s) { return PTCPSocketRec(DOSSock_TransportSocket(s)); }
  static void AnswerSyns() {
    gPeer = [](const TSeg& s) {
      if (s.Flags == CB_SYN) gToDeliver.push_back(Reply(s, CB_SYN | CB_ACK, PEER_ISN, s.Seq + 1));
    };
  }
  // A peer that acknowledges every piece in order and answers a FIN with its own.
  static void AckEverything(std::string& received) {
    gPeer = [&received](const TSeg& s) {
      if (!s.Data.empty()) {
        if (s.Seq == 1001 + received.size()) received += s.Data;
        gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, uint32_t(1001 + received.size())));
      }
      if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, s.Seq + 1));
    };
  }
};

TEST_F(TCPSocketsTest, BlockingConnectWaitsForTheOutcome) {
  int32_t s = BoundSocket();
  AnswerSyns();
  EXPECT_TRUE(Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(SocketError, 0);
  EXPECT_EQ(RecOf(s)->Status, tcpConnected);

  gPeer = nullptr;
  int32_t silent = BoundSocket();
  int64_t start = GetMSCounter();
  EXPECT_FALSE(Connect(silent, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(SocketError, WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - start, 5000);
  EXPECT_LE(GetMSCounter() - start, 5555);

  gPeer = [](const TSeg& syn) { gToDeliver.push_back(Reply(syn, R | A, 0, syn.Seq + 1)); };
  int32_t refused = BoundSocket();
  EXPECT_FALSE(Connect(refused, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(SocketError, WSAECONNREFUSED);
}

TEST_F(TCPSocketsTest, BlockingSendReturnsWhenEverythingIsAcknowledged) {
  int32_t s = BoundSocket();
  AnswerSyns();
  ASSERT_TRUE(Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  std::string received;
  AckEverything(received);
  std::string data(20000, 'x');  // more than the queue holds
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  EXPECT_EQ(Send(s, data.data(), int32_t(data.size()), 0), 20000);
  EXPECT_EQ(SocketError, 0);
  EXPECT_EQ(received, data);
  EXPECT_TRUE(RecOf(s)->SendQueue.empty());

  gPeer = nullptr;  // never acknowledges: ten attempts over 111 s, then given up
  gSent.clear();
  int64_t start = GetMSCounter();
  EXPECT_EQ(Send(s, "lost", 4, 0), -1);
  EXPECT_EQ(SocketError, WSAECONNABORTED);
  EXPECT_GE(GetMSCounter() - start, TCP_SEND_GIVE_UP_MS);
  EXPECT_LE(GetMSCounter() - start, 111200);
  EXPECT_EQ(gSent.size(), 21u);  // ten attempts twice, then the reset
  EXPECT_EQ(RecOf(s)->Status, tcpClosed);
}

TEST_F(TCPSocketsTest, BlockingAcceptWaitsOnlyForAHandshakeUnderWay) {
  int32_t l = BoundSocket(LOCAL_PORT);
  ASSERT_TRUE(Listen(l, 5));
  TInetSockAddr peer{};
  int32_t len = 16;
  int64_t start = GetMSCounter();
  EXPECT_EQ(Accept(l, peer, len), INVALID_SOCKET);  // nobody asking: at once
  EXPECT_EQ(SocketError, WSAEWOULDBLOCK);
  EXPECT_EQ(GetMSCounter(), start);

  gPeer = [](const TSeg& s) {
    if (s.Flags == (S | A)) gToDeliver.push_back(Reply(s, A, PEER_ISN + 1, s.Seq + 1));
  };
  Inject(FromPeer(S, PEER_ISN));
  int32_t c = Accept(l, peer, len);
  ASSERT_GT(c, 0);
  EXPECT_EQ(RecOf(c)->Status, tcpConnected);
  EXPECT_EQ(peer.Port, PEER_PORT);

  gPeer = nullptr;
  Inject(SynFromPort(40001, 300));  // a peer that never completes
  start = GetMSCounter();
  EXPECT_EQ(Accept(l, peer, len), INVALID_SOCKET);
  EXPECT_EQ(SocketError, WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - start, 5000);
  EXPECT_LE(GetMSCounter() - start, 5110);
}

TEST_F(TCPSocketsTest, BlockingShutdownAndCloseWaitForThePeer) {
  int32_t s = BoundSocket();
  AnswerSyns();
  ASSERT_TRUE(Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  gPeer = nullptr;  // the FIN is never acknowledged
  int64_t start = GetMSCounter();
  EXPECT_EQ(Shutdown(s, 1), -1);
  EXPECT_EQ(SocketError, WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - start, 5000);
  EXPECT_LE(GetMSCounter() - start, 5110);
  EXPECT_EQ(RecOf(s)->Status, tcpLocalEndWait1);
  EXPECT_EQ(CloseSocket(s), 0);
  EXPECT_EQ(TCP_SocketCount(), 0);

  // A peer that answers our FIN with its own: the close ends at once, our
  // ACK of its FIN sent. One that only acknowledges ours: the close waits 5 s
  // for its end of the stream.
  for (bool peerEnds : {true, false}) {
    int32_t c = BoundSocket();
    AnswerSyns();
    ASSERT_TRUE(Connect(c, Addr(PEER_IP, PEER_PORT), 16));
    gPeer = peerEnds ? std::function<void(const TSeg&)>([](const TSeg& f) {
      if (f.Flags == (A | F)) gToDeliver.push_back(Reply(f, F | A, PEER_ISN + 1, f.Seq + 1));
    })
                     : std::function<void(const TSeg&)>([](const TSeg& f) {
                         if (f.Flags == (A | F)) gToDeliver.push_back(Reply(f, A, PEER_ISN + 1, f.Seq + 1));
                       });
    gSent.clear();
    start = GetMSCounter();
    EXPECT_EQ(CloseSocket(c), 0);
    int64_t took = GetMSCounter() - start;
    if (peerEnds) {
      EXPECT_LT(took, 200);
      ASSERT_EQ(gSent.size(), 2u);
      EXPECT_EQ(gSent[1].Flags, A);
      ExpectTimeWaitThenGone();
    } else {
      EXPECT_GE(took, 5000);
      EXPECT_LE(took, 5110);
    }
    EXPECT_EQ(TCP_SocketCount(), 0);
  }
}

TEST_F(TCPSocketsTest, NonBlockingCallsReturnAtOnceAndCompleteLater) {
  int32_t s = BoundSocket();
  NonBlocking(s);
  AnswerSyns();
  int64_t start = GetMSCounter();
  EXPECT_FALSE(Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(SocketError, WSAEWOULDBLOCK);
  EXPECT_EQ(State(s) & SOCKSTATE_BUSY, SOCKSTATE_BUSY);
  RunLoop([&] { return !(State(s) & SOCKSTATE_BUSY); }, 1000);
  EXPECT_EQ(State(s), SOCKSTATE_CONNECTED | SOCKSTATE_WRITE);
  EXPECT_FALSE(Connect(s, Addr(PEER_IP, PEER_PORT), 16));
  EXPECT_EQ(SocketError, WSAEISCONN);

  gPeer = nullptr;  // nothing is acknowledged: the queue fills
  std::string big(size_t(TCP_SEND_QUEUE) + 500, 'b');
  EXPECT_EQ(Send(s, big.data(), int32_t(big.size()), 0), TCP_SEND_QUEUE);
  EXPECT_EQ(Send(s, big.data(), 10, 0), -1);
  EXPECT_EQ(SocketError, WSAEWOULDBLOCK);
  uint32_t room = 1;
  EXPECT_EQ(IOCtlSocket(s, FIONWRITE, &room), 0);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(GetMSCounter(), start);  // none of it waited
  EXPECT_EQ(CloseSocket(s), 0);      // the loop finishes the close
  EXPECT_EQ(TCP_SocketCount(), 1);

  int32_t l = BoundSocket(LOCAL_PORT);
  ASSERT_TRUE(Listen(l, 5));
  NonBlocking(l);
  Inject(FromPeer(S, PEER_ISN));
  TInetSockAddr peer{};
  int32_t len = 16;
  EXPECT_EQ(Accept(l, peer, len), INVALID_SOCKET);  // half-open only
  EXPECT_EQ(SocketError, WSAEWOULDBLOCK);
  EXPECT_EQ(State(l), SOCKSTATE_BUSY);
  Inject(FromPeer(A, PEER_ISN + 1, 1001));
  EXPECT_EQ(State(l), SOCKSTATE_READ);
  int32_t c = Accept(l, peer, len);
  ASSERT_GT(c, 0);
  EXPECT_TRUE(DOSSock_IsNonBlocking(c));  // as its listener
  EXPECT_EQ(GetMSCounter(), start);
}

// ---- The receive buffer's bound ---------------------------------------------------

TEST_F(TCPTest, PeerIgnoringTheWindowIsHeldAtTheBoundAndLosesNothing) {
  PTCPSocketRec r = Connected();
  constexpr size_t CHUNK = 1400;
  std::string stream;
  for (size_t i = 0; stream.size() < size_t(TCP_MAX_BUFFER) + 3 * CHUNK; ++i) stream += char('A' + i % 53);
  uint32_t next = PEER_ISN + 1;  // what the peer sends next
  size_t offered = 0;
  // The peer pushes chunks until it is refused.
  while (offered + CHUNK <= stream.size()) {
    gSent.clear();
    Inject(FromPeer(A, next, 1001, stream.substr(offered, CHUNK)));
    if (!gSent.empty()) break;
    offered += CHUNK;
    next += CHUNK;
  }
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].Flags, A);
  EXPECT_EQ(gSent[0].Ack, next);  // the expected number: nothing of the refused chunk was taken
  EXPECT_EQ(gSent[0].Window, 0);
  EXPECT_LE(r->DataBuffer.size(), size_t(TCP_MAX_BUFFER));
  EXPECT_GT(r->DataBuffer.size() + CHUNK, size_t(TCP_MAX_BUFFER));
  size_t held = r->DataBuffer.size();
  Inject(FromPeer(A, next, 1001, stream.substr(offered, CHUNK)));  // again: still refused
  EXPECT_EQ(r->DataBuffer.size(), held);

  // The application reads; the peer goes on from the first byte not taken.
  std::string got;
  char buf[4096];
  size_t offset = offered;
  for (int guard = 0; got.size() < stream.size() && guard < 100000; ++guard) {
    if (offset < stream.size()) {
      size_t len = std::min(CHUNK, stream.size() - offset);
      size_t before = r->DataBuffer.size();
      Inject(FromPeer(A, uint32_t(PEER_ISN + 1 + offset), 1001, stream.substr(offset, len)));
      if (r->DataBuffer.size() > before) offset += len;
    }
    int32_t n = TCP_Recv(r, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, size_t(n));
    ASSERT_LE(r->DataBuffer.size(), size_t(TCP_MAX_BUFFER));
  }
  EXPECT_EQ(got, stream);
}

TEST_F(TCPTest, HostileSegmentsKeepTheRecordWithinItsBounds) {
  // Random headers, lengths, flags and sequence numbers near and far from the
  // expected one, into records in every state: nothing is read or written
  // outside the segment, and what is kept stays within its bounds.
  uint32_t rnd = 12345;
  auto next = [&] { return rnd = rnd * 1103515245u + 12345u; };
  const TTCPStatus states[] = {tcpClosed,        tcpListen,        tcpSynRcvd,        tcpConnected,
                               tcpLocalEndWait1, tcpLocalEndWait2, tcpRemoteEndWait1, tcpConnecting1};
  for (TTCPStatus st : states) {
    PTCPSocketRec r = Record(st);
    for (int i = 0; i < 3000; ++i) {
      uint32_t near = r->LastByteReceived + 1 + (next() % 2400) - 1200;
      TSeg s = FromPeer(uint8_t(next() & CB_MASK), (next() % 4) ? near : next(), next(),
                        std::string(next() % 1461, char('a' + i % 26)));
      std::vector<uint8_t> b = Encode(s);
      if (next() % 8 == 0) b[12] = uint8_t(next());  // any header length
      uint16_t len = uint16_t(next() % 10 == 0 ? next() % b.size() : b.size());
      std::vector<uint8_t> exact(b.begin(), b.begin() + len);  // ASan sees any read past it
      TCP_ProcessIP(PEER_IP, LOCAL_IP, exact.data(), len);
      ASSERT_LE(r->DataBuffer.size(), size_t(TCP_MAX_BUFFER));
      size_t held = 0;
      for (const TTCPHeldSegment& h : r->Held) held += h.Data.size();
      ASSERT_LE(held, size_t(TCP_MAX_WINDOW));
      ASSERT_LE(r->Backlog.size(), size_t(TCP_MAX_PENDING));
      if (r->DataBuffer.size() > 32768) r->DataBuffer.clear();  // the application reads now and then
      if (st == tcpListen) {
        ASSERT_EQ(r->DataBuffer, "");
        r->Status = tcpListen;
      }
    }
    gSent.clear();
    r->Status = tcpClosed;
    TCP_Close(r);
  }
}

TEST_F(TCPTest, ShutdownOfTheModuleClosesEveryRecord) {
  Connected();
  Record(tcpListen);
  gPeer = [](const TSeg& s) {
    if (s.Flags == (A | F)) gToDeliver.push_back(Reply(s, F | A, PEER_ISN + 1, s.Seq + 1));
  };
  TCP_Shutdown();
  EXPECT_EQ(TCP_SocketCount(), 0);
  EXPECT_EQ(Count(A | F), 1);
  TCP_Startup();  // for TearDown
}

// ---- Through the IP layer ------------------------------------------------------
// The socket calls over the real IP layer and a fake card: every frame the
// kit sends is checked as a receiver on the wire would check it, and a small
// peer answers with frames of its own.

const TEthernetAddress KIT_MAC{2, 0, 0, 0, 0, 1};
const TEthernetAddress PEER_MAC{2, 0, 0, 0, 0, 2};

struct TWirePeer {
  std::deque<std::pair<TEthernetPacket, uint16_t>> ToKit;  // frames and their lengths
  std::string Received;  // the stream the kit sent, in order, each byte once
  uint32_t Next = 0;     // peer's next sequence number
  int Frames = 0, BadFrames = 0;
  bool SawFin = false;
};
TWirePeer* gWire = nullptr;

void QueueFrame(const TSeg& s) {
  std::vector<uint8_t> seg = Encode(s);
  TEthernetPacket p{};
  p.Header.TargetAddr = KIT_MAC;
  p.Header.SourceAddr = PEER_MAC;
  p.Header.TypeLen = TYPELEN_IP;
  TIPHeader ip{};
  ip.VersHLen = IP_VERSHLEN;
  ip.TotalLength = Port(uint16_t(IP_HEADER_SIZE + seg.size()));
  ip.ID = 1;
  ip.Lifetime = 64;
  ip.Protocol = TCP_PROTOCOL;
  ip.SourceIP = s.Source;
  ip.TargetIP = s.Target;
  ip.Checksum = IP_Checksum(&ip, IP_HEADER_SIZE, nullptr, 0);
  std::memcpy(p.Data, &ip, IP_HEADER_SIZE);
  std::memcpy(p.Data + IP_HEADER_SIZE, seg.data(), seg.size());
  gWire->ToKit.emplace_back(p, uint16_t(ETH_HEADER_SIZE + IP_HEADER_SIZE + seg.size()));
}

// The peer side of one connection to PEER_PORT: accepts, acknowledges data
// as it arrives in order, answers FIN with FIN+ACK.
void WireAnswer(const TSeg& s) {
  TWirePeer& w = *gWire;
  if (s.Flags & CB_SYN) {
    w.Next = 70000;
    QueueFrame(TCPTest_Reply(s, CB_SYN | CB_ACK, w.Next, s.Seq + 1));
    w.Next += 1;
    return;
  }
  if (!s.Data.empty()) {
    uint32_t expected = uint32_t(1001 + w.Received.size());
    if (s.Seq == expected) w.Received += s.Data;
    QueueFrame(TCPTest_Reply(s, CB_ACK, w.Next, uint32_t(1001 + w.Received.size())));
    return;
  }
  if ((s.Flags & CB_END) && !w.SawFin) {
    w.SawFin = true;
    QueueFrame(TCPTest_Reply(s, CB_END | CB_ACK, w.Next, s.Seq + 1));
  }
}

class TWireAdapter : public TNetworkAdapter {
 public:
  static TWireAdapter* New() {
    auto* a = new TWireAdapter;
    a->Create();
    return a;
  }
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    if (gWire->ToKit.empty()) return false;
    p = gWire->ToKit.front().first;
    length = gWire->ToKit.front().second;
    gWire->ToKit.pop_front();
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = KIT_MAC;
    return true;
  }
  bool SendPkt(const void* Buffer, uint16_t BufLen) override {
    ++gWire->Frames;
    TEthernetHeader eh;
    TIPHeader ip;
    if (BufLen < ETH_HEADER_SIZE + IP_HEADER_SIZE) return ++gWire->BadFrames, true;
    std::memcpy(&eh, Buffer, sizeof eh);
    std::memcpy(&ip, static_cast<const uint8_t*>(Buffer) + ETH_HEADER_SIZE, sizeof ip);
    if (eh.TypeLen != TYPELEN_IP || ip.Protocol != TCP_PROTOCOL) return true;
    uint16_t total = Port(ip.TotalLength);
    const uint8_t* seg = static_cast<const uint8_t*>(Buffer) + ETH_HEADER_SIZE + IP_HEADER_SIZE;
    uint16_t segLen = uint16_t(total - IP_HEADER_SIZE);
    TPseudoHeader ph{ip.SourceIP, ip.TargetIP, 0, TCP_PROTOCOL, Port(segLen)};
    bool ok = eh.TargetAddr == PEER_MAC && ip.SourceIP == LOCAL_IP && ip.TargetIP == PEER_IP &&
              IP_Checksum(&ip, IP_HEADER_SIZE, nullptr, 0) == 0 && IP_Checksum(seg, segLen, &ph, sizeof ph) == 0;
    if (!ok) ++gWire->BadFrames;
    TTCPHeader h;
    std::memcpy(&h, seg, sizeof h);
    TSeg s;
    s.Source = ip.SourceIP;
    s.Target = ip.TargetIP;
    s.SourcePort = h.SourcePort;
    s.TargetPort = h.TargetPort;
    s.Seq = SwapDWord(h.SequenceNumber);
    s.Flags = h.CodeBits;
    s.Data.assign(reinterpret_cast<const char*>(seg) + TCP_HEADER_SIZE, segLen - TCP_HEADER_SIZE);
    WireAnswer(s);
    return true;
  }
};

class TCPOverIPTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    gWire = &Wire;
    TKitOptions kit;
    kit.PacketDriver = false;
    kit.Address.IPAddress = LOCAL_IP;
    kit.Address.NetMask = IPv4(255, 255, 255, 0);
    Kit_Startup(kit);
    Util_ResetClockForTests();
    TCP_SetIsnHook(KnownIsn);
    Adapter = TWireAdapter::New();
    ASSERT_EQ(Kit_Attach(Adapter), kitOK);
    SetEthernetAddress(PEER_IP, PEER_MAC);
  }
  void TearDown() override {
    Kit_Shutdown();  // destroys the adapter too
    TCP_SetIsnHook(nullptr);
    gWire = nullptr;
    PCTest::TearDown();
  }
  TWirePeer Wire;
  TWireAdapter* Adapter = nullptr;
};

TEST_F(TCPOverIPTest, SocketCallsMoveAStreamThroughTheIPLayer) {
  int32_t s = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GT(s, 0);
  TInetSockAddr peer{};
  peer.Family = AF_INET;
  peer.Addr = PEER_IP;
  peer.Port = PEER_PORT;
  ASSERT_TRUE(Connect(s, peer, sizeof peer)) << SocketError;
  TInetSockAddr name{};
  int32_t len = sizeof name;
  ASSERT_EQ(GetSocketName(s, name, len), 0);
  EXPECT_EQ(name.Addr, LOCAL_IP);  // chosen from the route to the peer
  EXPECT_EQ(name.Port, Port(1024));

  std::string data;
  for (int i = 0; i < 5000; ++i) data += char('a' + i % 26);
  ASSERT_EQ(Send(s, data.data(), int32_t(data.size()), 0), 5000) << SocketError;
  EXPECT_EQ(Wire.Received, data);

  // Data from the peer, read through FIONREAD and Recv.
  TSeg in;
  in.Source = PEER_IP;
  in.Target = LOCAL_IP;
  in.SourcePort = PEER_PORT;
  in.TargetPort = name.Port;
  in.Seq = Wire.Next;
  in.Ack = 1001 + 5000;
  in.Flags = CB_ACK;
  in.Data = "hello kit";
  QueueFrame(in);
  uint32_t waiting = 0;
  for (int i = 0; i < 5 && waiting == 0; ++i) ASSERT_EQ(IOCtlSocket(s, FIONREAD, &waiting), 0);
  ASSERT_EQ(waiting, 9u);
  char buf[16];
  ASSERT_EQ(Recv(s, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf, 9), "hello kit");
  Wire.Next += 9;

  EXPECT_EQ(CloseSocket(s), 0);
  EXPECT_TRUE(Wire.SawFin);
  EXPECT_EQ(Wire.BadFrames, 0);
  EXPECT_GT(Wire.Frames, 20);  // 10 pieces twice, the handshake and the close
  EXPECT_EQ(TCP_SocketCount(), 1);  // the kit closed first: TIME-WAIT, then gone
  int64_t start = GetMSCounter();
  while (TCP_SocketCount() > 0 && GetMSCounter() - start < 2 * TCP_TIME_WAIT_MS) Net_Work_Low();
  EXPECT_EQ(TCP_SocketCount(), 0);
}

}  // namespace
