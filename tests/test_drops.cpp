// What the receive path drops, through the real path: frames handed to the
// emulated card on the hub link, queued by the packet driver's callback,
// taken by GetPacket with their length and dispatched to ARP, IP, ICMP, UDP
// and TCP. Each bad frame is dropped at its layer, counted under its reason,
// and answered with nothing; sound ones are answered at their real length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "netlib/drops.h"
#include "netlib/pktdrv.h"
#include "netlib/tcpisn.h"
#include "pc/card.h"
#include "pc/link/hub.h"
#include "support/inet_fixture.h"

namespace {
const TEthernetAddress CARD_MAC{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const TEthernetAddress PEER_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x64};
const TIPAddress KIT = IPA("128.128.1.217");
const TIPAddress PEER = IPA("128.128.1.100");
constexpr uint16_t PEER_PORT = 40000;
constexpr uint16_t UDP_PORT = 7;
constexpr uint16_t FTP_PORT = 21;

uint16_t Net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v >> 16)), Put16(p + 2, uint16_t(v)); }

// The transport checksum stored into a message at `at`.
void SetChecksum(TBytes& m, size_t at, uint8_t proto) {
  m[at] = m[at + 1] = 0;
  uint16_t sum = proto == IPPROTO_ICMP ? IP_Checksum(m.data(), uint16_t(m.size()), nullptr, 0)
                                       : IP_TransportChecksum(PEER, KIT, proto, m.data(), uint16_t(m.size()));
  std::memcpy(m.data() + at, &sum, 2);
}

TBytes Echo(const TBytes& data) {
  TBytes m(8 + data.size(), 0);
  m[0] = 8;  // request
  m[4] = 0x12, m[5] = 0x34, m[6] = 0, m[7] = 1;
  std::copy(data.begin(), data.end(), m.begin() + 8);
  SetChecksum(m, 2, IPPROTO_ICMP);
  return m;
}

TBytes Udp(const std::string& data) {
  TBytes m(8 + data.size(), 0);
  Put16(m.data(), PEER_PORT);
  Put16(m.data() + 2, UDP_PORT);
  Put16(m.data() + 4, uint16_t(8 + data.size()));
  std::copy(data.begin(), data.end(), m.begin() + 8);
  SetChecksum(m, 6, IPPROTO_UDP);
  return m;
}

TBytes Syn(uint32_t seq, uint16_t from = PEER_PORT) {
  TBytes m(20, 0);
  Put16(m.data(), from);
  Put16(m.data() + 2, FTP_PORT);
  Put32(m.data() + 4, seq);
  m[12] = 0x50;
  m[13] = CB_SYN;
  Put16(m.data() + 14, 8192);
  SetChecksum(m, 16, IPPROTO_TCP);
  return m;
}

TBytes ToKit(uint8_t proto, const TBytes& payload) {
  return IPFrame(CARD_MAC, PEER_MAC, IPDatagram(PEER, KIT, proto, payload));
}

// The frames the card sent that carry IP, and their lengths as they left.
std::vector<THubFrame> SentIP() {
  std::vector<THubFrame> out;
  for (THubFrame& f : HUB_TakeSent())
    if (f.size() >= 14 && f[12] == 0x08 && f[13] == 0x00) out.push_back(std::move(f));
  return out;
}

// SYN+ACKs among the frames sent since the last look: a connection request taken.
int SynAcksSent() {
  int n = 0;
  for (const THubFrame& f : SentIP()) n += f.size() >= 54 && f[14 + 20 + 13] == (CB_SYN | CB_ACK);
  return n;
}

// The modules as the programs start them, and the emulated card on a hub
// link with the packet driver adapter bound to 128.128.1.217/24.
class DropsTest : public InetTest {
 protected:
  void SetUp() override {
    InetTest::SetUp();
    std::string error;
    ASSERT_TRUE(CARD_Install(0x60, CARD_MAC.data(), "hub", error)) << error;
    PktDrv_Startup();
    Adapter = PktDrv_CreateAdapter(false);
    ASSERT_EQ(Adapter->FStatus, asOK);
    Handle = Bind(Adapter, "128.128.1.217", "255.255.255.0");
    ASSERT_NE(Handle, 0u);
    SetEthernetAddress(PEER, PEER_MAC);
    Echo7 = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
    TInetSockAddr a{};
    a.Family = AF_INET;
    a.Port = Net16(UDP_PORT);
    ASSERT_TRUE(UDP_Bind(Echo7, a, sizeof a));
    Listener = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
    a.Port = Net16(FTP_PORT);
    ASSERT_TRUE(TCP_Bind(Listener, a, sizeof a));
    ASSERT_TRUE(TCP_Listen(Listener, TCP_MAX_PENDING));
    HUB_TakeSent();
  }
  void TearDown() override {
    if (Handle) IP_Deinit(Handle);
    if (Adapter) Adapter->Destroy();
    PktDrv_Shutdown();
    CARD_Remove();
    InetTest::TearDown();
  }

  // Hands a frame to the card and lets the kit take everything queued: the
  // polls end at the first that finds nothing, so the virtual clock moves on
  // by one tick, however many slots the queue has.
  void Arrive(const TBytes& frame) {
    ASSERT_TRUE(HUB_Inject(frame.data(), frame.size()));
    Net_WorkFrames(2 * PD_QUEUE_SLOTS);
  }
  int32_t Queued() {
    uint32_t n = 0;
    UDP_IOCtlSocket(Echo7, FIONREAD, &n);
    return int32_t(n);
  }

  TPacketDriverAdapter* Adapter = nullptr;
  uint32_t Handle = 0;
  void* Echo7 = nullptr;
  PTCPSocketRec Listener = nullptr;
};

TEST_F(DropsTest, EchoAnswerCarriesExactlyTheDataThatArrivedAtItsRealLength) {
  const struct {
    size_t Data;
    size_t Padding;  // bytes after the datagram in the frame, which are not its own
    size_t Frame;    // the answer's frame length
  } cases[] = {{10, 14, 60}, {56, 0, 98}, {1472, 0, 1514}};
  for (auto c : cases) {
    TBytes data(c.Data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + 1);
    TBytes frame = ToKit(IPPROTO_ICMP, Echo(data));
    frame.insert(frame.end(), c.Padding, 0xEE);
    Arrive(frame);
    std::vector<THubFrame> sent = SentIP();
    ASSERT_EQ(sent.size(), 1u) << c.Data;
    EXPECT_EQ(sent[0].size(), c.Frame);
    TSentIP ip = ParseIP(sent[0]);
    EXPECT_EQ(ip.TotalLength(), 20 + 8 + c.Data);
    ASSERT_EQ(ip.Data.size(), 8 + c.Data);
    EXPECT_EQ(ip.Data[0], 0);  // reply
    EXPECT_EQ(TBytes(ip.Data.begin() + 8, ip.Data.end()), data);
    EXPECT_EQ(IP_Checksum(ip.Data.data(), uint16_t(ip.Data.size()), nullptr, 0), 0);
    EXPECT_TRUE(std::all_of(sent[0].begin() + long(14 + ip.TotalLength()), sent[0].end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(NET_DropReport(), "none");
}

// The memory disclosure: every slot and the receive buffer first hold an
// earlier frame's pattern, then a short frame claims a long datagram.
TEST_F(DropsTest, ShortFrameClaimingALongerDatagramLeaksNothingAndReachesNoTransport) {
  TBytes pattern = IPFrame(CARD_MAC, PEER_MAC, IPDatagram(PEER, IPA("128.128.1.99"), IPPROTO_UDP, TBytes(1480, 0xA5)));
  for (int i = 0; i < PD_QUEUE_SLOTS; ++i) ASSERT_TRUE(HUB_Inject(pattern.data(), pattern.size()));
  for (int i = 0; i < 2 * PD_QUEUE_SLOTS; ++i) Net_Work_Low();  // not for the kit: taken and dropped
  ASSERT_TRUE(SentIP().empty());

  const uint8_t protos[] = {IPPROTO_ICMP, IPPROTO_UDP, IPPROTO_TCP};
  for (uint8_t proto : protos) {
    TBytes payload = proto == IPPROTO_ICMP ? Echo(TBytes(18, 'e')) : proto == IPPROTO_UDP ? Udp("short") : Syn(7);
    TBytes frame = ToKit(proto, payload);
    Put16(frame.data() + 14 + 2, 1028);  // the header claims 1028 bytes; the frame holds far fewer
    frame[14 + 10] = frame[14 + 11] = 0;
    uint16_t sum = IP_Checksum(frame.data() + 14, 20, nullptr, 0);
    std::memcpy(frame.data() + 14 + 10, &sum, 2);
    frame.resize(std::max<size_t>(frame.size(), 60));
    Arrive(frame);
  }
  EXPECT_TRUE(SentIP().empty());  // no echo answer, no SYN+ACK, nothing
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(Listener->Backlog.size(), 0u);
  EXPECT_EQ(NET_DropCount(dropIPLength), 3u);
}

TEST_F(DropsTest, BadChecksumIsDroppedAtItsLayerAndAnsweredWithNothing) {
  const struct {
    const char* What;
    uint8_t Proto;
    size_t At;  // the byte flipped: in the IP header (from 0) or the transport message (from 20)
    TDropReason Reason;
  } cases[] = {
      {"IP header", IPPROTO_ICMP, 10, dropIPChecksum},  {"ICMP", IPPROTO_ICMP, 20 + 9, dropICMPChecksum},
      {"UDP", IPPROTO_UDP, 20 + 9, dropUDPChecksum},     {"UDP checksum", IPPROTO_UDP, 20 + 6, dropUDPChecksum},
      {"TCP", IPPROTO_TCP, 20 + 5, dropTCPChecksum},     {"TCP checksum", IPPROTO_TCP, 20 + 17, dropTCPChecksum},
  };
  for (auto c : cases) {
    TBytes payload = c.Proto == IPPROTO_ICMP ? Echo(TBytes(8, 'p')) : c.Proto == IPPROTO_UDP ? Udp("payload") : Syn(7);
    TBytes frame = ToKit(c.Proto, payload);
    frame[14 + c.At] ^= 0x40;
    Arrive(frame);
    EXPECT_TRUE(SentIP().empty()) << c.What;
    EXPECT_EQ(NET_DropCount(c.Reason), 1u) << c.What;
    NET_ResetDrops();
  }
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(Listener->Backlog.size(), 0u);
  // The same messages unharmed are taken.
  Arrive(ToKit(IPPROTO_UDP, Udp("payload")));
  EXPECT_EQ(Queued(), 7);
  Arrive(ToKit(IPPROTO_TCP, Syn(7)));
  EXPECT_GE(SynAcksSent(), 1);  // answered at once; its handshake then times out unanswered
  EXPECT_EQ(NET_DropReport(), "none");
}

// Linux's software checksum writes a TCP checksum that comes out 0 as FFFF:
// the same number in one's complement, so the segment is sound and taken.
TEST_F(DropsTest, TcpChecksumWrittenAsFFFFForZeroIsTaken) {
  TBytes syn;
  for (uint32_t seq = 1; seq < 0x20000; ++seq) {
    TBytes m = Syn(seq);
    uint16_t sum = 0;
    std::memcpy(&sum, m.data() + 16, 2);
    if (sum == 0) {
      syn = m;
      break;
    }
  }
  ASSERT_FALSE(syn.empty()) << "no sequence number gives the checksum 0";
  syn[16] = syn[17] = 0xFF;
  Arrive(ToKit(IPPROTO_TCP, syn));
  EXPECT_GE(SynAcksSent(), 1);
  EXPECT_EQ(NET_DropReport(), "none");
}

TEST_F(DropsTest, UdpChecksumZeroMeansNoneAndTheMessageLengthIsChecked) {
  TBytes none = Udp("nosum");
  none[6] = none[7] = 0;
  Arrive(ToKit(IPPROTO_UDP, none));
  EXPECT_EQ(Queued(), 5);
  char buf[16];
  UDP_Recv(Echo7, buf, sizeof buf, 0);
  // Longer than the datagram, shorter than its header: dropped. Shorter than
  // the datagram: only its own bytes are taken.
  for (uint16_t length : {uint16_t(8 + 6), uint16_t(7)}) {
    TBytes m = Udp("nosum");
    Put16(m.data() + 4, length);
    m[6] = m[7] = 0;
    Arrive(ToKit(IPPROTO_UDP, m));
  }
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(NET_DropCount(dropUDPLength), 2u);
  TBytes cut = Udp("nosum");
  Put16(cut.data() + 4, 8 + 2);
  cut[6] = cut[7] = 0;
  Arrive(ToKit(IPPROTO_UDP, cut));
  EXPECT_EQ(Queued(), 2);
}

TEST_F(DropsTest, DatagramHeaderShorterOrLongerThanTheFrameIsDropped) {
  TBytes good = ToKit(IPPROTO_ICMP, Echo(TBytes(8, 'h')));
  TBytes shortFrame(good.begin(), good.begin() + 14 + 19);  // not even an IP header
  TBytes longHeader = good;
  longHeader[14] = 0x4F;  // 60 bytes of header in a 50-byte datagram
  TBytes version6 = good;
  version6[14] = 0x65;
  for (const TBytes& f : {shortFrame, longHeader, version6}) Arrive(f);
  EXPECT_TRUE(SentIP().empty());
  EXPECT_EQ(NET_DropCount(dropIPHeader), 3u);
}

// The peer refuses the connection the way the Linux kernel does: RST+ACK
// acknowledging our SYN. The connect fails at once, with no second SYN.
void RefuseSyns(const uint8_t* frame, size_t len, void*) {
  if (len < 54 || frame[12] != 0x08 || frame[14 + 9] != IPPROTO_TCP || frame[14 + 20 + 13] != CB_SYN) return;
  const uint8_t* seg = frame + 34;
  TBytes m(20, 0);
  std::memcpy(m.data(), seg + 2, 2);
  std::memcpy(m.data() + 2, seg, 2);
  uint32_t seq = uint32_t(seg[4]) << 24 | uint32_t(seg[5]) << 16 | uint32_t(seg[6]) << 8 | seg[7];
  Put32(m.data() + 8, seq + 1);
  m[12] = 0x50;
  m[13] = CB_RST | CB_ACK;
  SetChecksum(m, 16, IPPROTO_TCP);
  TBytes answer = ToKit(IPPROTO_TCP, m);
  HUB_Inject(answer.data(), answer.size());
}

TEST_F(DropsTest, RefusedConnectFailsAtOnceWith10061) {
  HUB_SetPeer(RefuseSyns, nullptr);
  auto r = TCP_Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr to{};
  to.Family = AF_INET;
  to.Port = Net16(80);
  to.Addr = PEER;
  const int64_t start = GetMSCounter();
  EXPECT_FALSE(TCP_Connect(r, to, sizeof to));
  EXPECT_EQ(TCP_GetLastError(), WSAEWOULDBLOCK);  // the answer comes in the loop
  while (PTCPSocketRec(r)->Status == tcpConnecting1 && GetMSCounter() - start < 10000) Net_Work_Low();
  EXPECT_FALSE(TCP_Connect(r, to, sizeof to));
  EXPECT_EQ(TCP_GetLastError(), WSAECONNREFUSED);
  EXPECT_LT(GetMSCounter() - start, 500);  // within the first attempt
  HUB_SetPeer(nullptr, nullptr);
  int syns = 0;
  for (const THubFrame& f : SentIP()) syns += f.size() >= 54 && f[14 + 20 + 13] == CB_SYN;
  EXPECT_EQ(syns, 1);
  TCP_Close(r);
}

// Two connections to the same peer port in a row start at unrelated numbers.
TEST_F(DropsTest, InitialSequenceNumbersAreNotPredictable) {
  std::vector<uint32_t> isns;
  for (int i = 0; i < 2; ++i) {
    Arrive(ToKit(IPPROTO_TCP, Syn(100, uint16_t(PEER_PORT + i))));
    TInetSockAddr from{};
    int32_t len = sizeof from;
    TCP_Accept(Listener, from, len);  // no ACK comes: it gives up, which is fine here
    for (const THubFrame& f : SentIP())
      if (f.size() >= 54 && f[14 + 20 + 13] == (CB_SYN | CB_ACK))
        isns.push_back(uint32_t(f[38]) << 24 | uint32_t(f[39]) << 16 | uint32_t(f[40]) << 8 | f[41]);
  }
  ASSERT_GE(isns.size(), 2u);
  EXPECT_NE(isns.front(), isns.back());
  EXPECT_NE(isns.front(), 1000u);
  // A known number only through the test hook.
  TCP_SetIsnHook([](uint32_t, uint16_t, uint32_t, uint16_t) { return 4242u; });
  EXPECT_EQ(TCPISN_Generate(KIT, 1, PEER, 2), 4242u);
  TCP_SetIsnHook(nullptr);
}

TEST(TcpIsnTest, KeyedHashIsSipHash24) {
  uint8_t key[16], msg[15];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
  for (int i = 0; i < 15; ++i) msg[i] = uint8_t(i);
  EXPECT_EQ(TCPISN_SipHash24(key, msg, 0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(TCPISN_SipHash24(key, msg, 15), 0xa129ca6149be45e5ull);
}
}  // namespace
