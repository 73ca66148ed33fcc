// Module icmp: echo answers, ICMP_Ping and its sequence numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/inet_fixture.h"

namespace {
const TEthernetAddress kOwnMac{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const TEthernetAddress kPeerMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Builds an ICMP message of 8 + dataLen bytes. Identifier and sequence go in high byte first, so
// 0x1C2D becomes 1C 2D. The vector starts zeroed, which leaves the code byte and the checksum
// field at 0 while the sum is taken.
TBytes EchoMessage(uint8_t type, uint16_t idWire, uint16_t seqWire, size_t dataLen) {
  TBytes m(8 + dataLen);
  m[0] = type;
  m[4] = uint8_t(idWire >> 8), m[5] = uint8_t(idWire);
  m[6] = uint8_t(seqWire >> 8), m[7] = uint8_t(seqWire);
  for (size_t i = 0; i < dataLen; ++i) m[8 + i] = uint8_t(0x20 + i);
  const uint16_t sum = IP_Checksum(m.data(), uint16_t(m.size()), nullptr, 0);
  // The sum is already in memory order, so it is copied as it is; swapping its bytes would make
  // the message fail its check.
  std::memcpy(m.data() + 2, &sum, 2);
  return m;
}

class IcmpTest : public InetTest {
 protected:
  void SetUp() override {
    InetTest::SetUp();
    A = NewAdapter(kOwnMac);
    ASSERT_NE(Bind(A, "10.0.0.1", "255.255.255.0"), 0u);
  }
  // The peer's address as its own ARP request taught it.
  void PeerKnown() { SetEthernetAddress(IPA("10.0.0.9"), kPeerMac); }
  // Drains before it returns, so a test can look at A->Sent right after the call.
  void FromPeer(const TBytes& icmp, const char* target = "10.0.0.1") {
    A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA(target), 1, icmp)));
    Drain();
  }
  // The peer answers each echo request sent to it.
  void PeerAnswersPings() {
    A->OnSend = [this](const TBytes& f) {
      uint16_t type;
      // The type field is compared as it lies in the frame, since TYPELEN_ARP is kept in wire
      // order too.
      std::memcpy(&type, f.data() + 12, 2);
      if (type == TYPELEN_ARP) {
        TIPAddress asker;
        // Offset 28 is the 14-byte Ethernet header plus 14 bytes of ARP: the sender's IP address,
        // to which the reply is directed.
        std::memcpy(&asker, f.data() + 28, 4);
        A->Inject(ArpFrame(kOwnMac, kPeerMac, ARP_OP_REPLY, kPeerMac, IPA("10.0.0.9"), kOwnMac, asker));
        return;
      }
      const TSentIP ip = ParseIP(f);
      // The emptiness test must come before Data[0] is read. Echo answers sent by the host stop
      // here as well, so the peer never answers an answer.
      if (ip.H.Protocol != 1 || ip.Data.empty() || ip.Data[0] != ICMP_PINGREQ) return;
      TBytes answer = ip.Data;
      answer[0] = ICMP_PINGANS;
      // The old checksum must be cleared first, or it would be counted in the new one. Identifier,
      // sequence and data go back unchanged.
      answer[2] = answer[3] = 0;
      uint16_t sum = IP_Checksum(answer.data(), uint16_t(answer.size()), nullptr, 0);
      std::memcpy(answer.data() + 2, &sum, 2);
      A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(ip.H.TargetIP, ip.H.SourceIP, 1, answer)));
    };
  }
  // Takes all IP frames without looking at the protocol, so it suits tests in which only ICMP is
  // sent.
  std::vector<TSentIP> SentIcmp() const {
    std::vector<TSentIP> out;
    for (const TBytes& f : A->SentOfType(TYPELEN_IP)) out.push_back(ParseIP(f));
    return out;
  }
  TFakeLinkAdapter* A = nullptr;
};

TEST_F(IcmpTest, EchoRequestsAreAnsweredAtTheirLengthWithACorrectChecksum) {
  PeerKnown();
  // 1472 is the most that fits one frame: 1500 less 20 bytes of IP header and 8 of ICMP header.
  // The odd lengths make the checksum pad its last byte.
  for (size_t dataLen : {size_t(56), size_t(57), size_t(0), size_t(1), size_t(1472), size_t(3000)}) {
    SCOPED_TRACE(dataLen);
    A->Sent.clear();
    const TBytes request = EchoMessage(ICMP_PINGREQ, 0x1C2D, 0x0007, dataLen);
    if (dataLen <= 1472) {
      FromPeer(request);
    } else {
      // Too long for one frame: the peer sends it in fragments.
      TBytes d = IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), 1, request, 0x5151);
      const TBytes data(d.begin() + 20, d.end());
      // Offsets travel in units of 8 bytes, so each piece but the last must be a multiple of 8.
      // The 3008-byte message splits at 0, 1480 and 2960, giving the fields 0x2000, 0x20B9 (185)
      // and 0x0172 (370); the last piece has 48 bytes.
      for (size_t from = 0; from < data.size(); from += 1480) {
        const size_t len = std::min<size_t>(1480, data.size() - from);
        const bool last = from + len == data.size();
        TBytes part(data.begin() + long(from), data.begin() + long(from + len));
        A->Inject(IPFrame(kOwnMac, kPeerMac,
                          IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), 1, part, 0x5151,
                                     uint16_t((last ? 0 : 0x2000) | (from / 8)))));
      }
      Drain();
    }
    const auto frames = A->SentOfType(TYPELEN_IP);
    ASSERT_FALSE(frames.empty());
    TBytes reply;
    for (const TBytes& f : frames) {
      const TSentIP ip = ParseIP(f);
      EXPECT_EQ(ip.H.Protocol, 1);
      EXPECT_EQ(ip.H.SourceIP, IPA("10.0.0.1"));
      EXPECT_EQ(ip.H.TargetIP, IPA("10.0.0.9"));
      // Joined in the order sent, without looking at offsets, so a long reply must leave in offset
      // order to pass.
      reply.insert(reply.end(), ip.Data.begin(), ip.Data.end());
    }
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[0], ICMP_PINGANS);
    EXPECT_EQ(reply[1], 0);
    // The first four bytes are left out because type and checksum differ between request and
    // reply.
    EXPECT_EQ(TBytes(reply.begin() + 4, reply.end()), TBytes(request.begin() + 4, request.end()));
    EXPECT_EQ(IP_Checksum(reply.data(), uint16_t(reply.size()), nullptr, 0), 0);
    // The requester was known: no ARP was needed.
    EXPECT_TRUE(A->SentOfType(TYPELEN_ARP).empty());
    EXPECT_EQ(TBytes(frames[0].begin(), frames[0].begin() + 6), TBytes(kPeerMac.begin(), kPeerMac.end()));
  }
}

TEST_F(IcmpTest, OtherMessagesAndTruncatedOnesCauseNothing) {
  FromPeer(EchoMessage(3, 0, 0, 28));
  FromPeer(EchoMessage(11, 0, 0, 28));
  // Seven bytes, one fewer than the header needs.
  FromPeer(TBytes{ICMP_PINGREQ, 0, 0, 0, 0, 0, 0});  // shorter than an echo header
  EXPECT_TRUE(A->Sent.empty());
  EXPECT_FALSE(PingAnswer);
  // No ping is running and identifier and sequence are 0, yet the answer alone sets PingAnswer.
  FromPeer(EchoMessage(ICMP_PINGANS, 0, 0, 4));
  EXPECT_TRUE(PingAnswer);
}

TEST_F(IcmpTest, PingOfOnesOwnAddressIsAnsweredInOnePass) {
  const int64_t start = GetMSCounter();
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.1"), 1000), 0);
  EXPECT_LE(GetMSCounter() - start, 55);  // one polling pass, at most one idle tick
  EXPECT_EQ(ICMP_Ping(INADDR_LOOPBACK, 1000), 0);
  EXPECT_TRUE(A->Sent.empty());
}

TEST_F(IcmpTest, PingWithATimeOutOfZeroNeverWaits) {
  // Even the host's own address times out here, because loopback delivery needs a polling pass
  // after the send.
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.1"), 0), WSAETIMEDOUT);
}

TEST_F(IcmpTest, PingErrorCodes) {
  // SetUp binds no gateway, so this address has no route and the ping fails before any ARP
  // request.
  EXPECT_EQ(ICMP_Ping(IPA("192.168.1.1"), 1000), WSAENETUNREACH);
  EXPECT_TRUE(A->Sent.empty());
  // A neighbour that does not answer ARP: the request waits on its queue
  // while the ping waits for an answer, then the time-out; once its
  // resolution has failed, the next ping hears of it at once.
  int64_t start = GetMSCounter();
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 1000), WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - start, 1000);
  EXPECT_GE(A->SentOfType(TYPELEN_ARP).size(), 1u);
  // Joins the resolution begun by the first ping and lasts long enough for it to fail. The count
  // below is therefore the total of both pings.
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 3000), WSAETIMEDOUT);
  EXPECT_EQ(A->SentOfType(TYPELEN_ARP).size(), size_t(IP_ARP_REQUESTS));
  EXPECT_TRUE(A->SentOfType(TYPELEN_IP).empty());
  start = GetMSCounter();
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 1000), WSAEHOSTDOWN);
  EXPECT_EQ(GetMSCounter(), start);
  // A neighbour that is known but silent: the full wait, then the time-out.
  PeerKnown();
  const int64_t before = GetMSCounter();
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 1000), WSAETIMEDOUT);
  EXPECT_GE(GetMSCounter() - before, 1000);
}

TEST_F(IcmpTest, PingAfterResolutionAndItsSequenceNumbers) {
  PeerAnswersPings();
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 1000), 0);
  EXPECT_EQ(ICMP_Ping(IPA("10.0.0.9"), 1000), 0);
  auto sent = SentIcmp();
  ASSERT_EQ(sent.size(), 2u);
  // Identifier 1 and the sequence stored in the machine's byte order.
  const TBytes first = sent[0].Data, second = sent[1].Data;
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(first[0], ICMP_PINGREQ);
  // 2201 is 0x0899, stored low byte first as 99 08.
  EXPECT_EQ(TBytes(first.begin() + 4, first.begin() + 8), (TBytes{0x01, 0x00, 0x99, 0x08}));  // 2201
  EXPECT_EQ(TBytes(second.begin() + 6, second.begin() + 8), (TBytes{0x9A, 0x08}));            // 2202
  // The 32 data bytes run from a to w (23 letters), then start again with a to i (9).
  EXPECT_EQ(std::string(first.begin() + 8, first.end()), "abcdefghijklmnopqrstuvwabcdefghi");
  EXPECT_EQ(IP_Checksum(first.data(), 40, nullptr, 0), 0);

  // The number is incremented before use: 65534 sends FFFF, the next ping wraps to 0, and the
  // variable keeps the last number sent.
  PingSecuence = 65534;
  ICMP_Ping(IPA("10.0.0.9"), 1000);
  ICMP_Ping(IPA("10.0.0.9"), 1000);
  sent = SentIcmp();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(TBytes(sent[2].Data.begin() + 6, sent[2].Data.begin() + 8), (TBytes{0xFF, 0xFF}));
  EXPECT_EQ(TBytes(sent[3].Data.begin() + 6, sent[3].Data.begin() + 8), (TBytes{0x00, 0x00}));
  EXPECT_EQ(PingSecuence, 0);
}

TEST_F(IcmpTest, InitAndDeinitRegisterProtocolOne) {
  EXPECT_TRUE(ICMP_Deinit());
  // Nothing is registered any more, so a second removal reports false.
  EXPECT_FALSE(ICMP_Deinit());
  FromPeer(EchoMessage(ICMP_PINGREQ, 1, 1, 8));
  // The peer is still unknown, so an attempted answer would show up here as an ARP request.
  EXPECT_TRUE(A->Sent.empty());
  EXPECT_TRUE(ICMP_Init());
  PeerKnown();
  FromPeer(EchoMessage(ICMP_PINGREQ, 1, 1, 8));
  EXPECT_EQ(A->SentOfType(TYPELEN_IP).size(), 1u);
}

TEST_F(IcmpTest, AnUnknownRequesterIsAskedForThroughARPThenAnswered) {
  PeerAnswersPings();  // answers ARP too
  FromPeer(EchoMessage(ICMP_PINGREQ, 1, 1, 8));
  // The echo answer waits on the neighbour queue until the ARP reply is taken in; this pass makes
  // sure of that before the frames are counted.
  Drain();
  ASSERT_EQ(A->SentOfType(TYPELEN_ARP).size(), 1u);
  const auto replies = SentIcmp();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Data[0], ICMP_PINGANS);
  EXPECT_EQ(replies[0].H.TargetIP, IPA("10.0.0.9"));
}

TEST_F(IcmpTest, EchoRequestsToABroadcastOrMulticastAddressAreNotAnswered) {
  PeerKnown();
  for (const char* target : {"255.255.255.255", "10.0.0.255", "224.0.0.1", "239.1.2.3"}) {
    SCOPED_TRACE(target);
    // Handed to ICMP as IP would hand it, whatever IP's own input lets through.
    TBytes m = EchoMessage(ICMP_PINGREQ, 1, 1, 8);
    ICMP_ProcessIP(IPA("10.0.0.9"), IPA(target), m.data(), uint16_t(m.size()));
    FromPeer(EchoMessage(ICMP_PINGREQ, 1, 1, 8), target);
    Drain();
    // The peer's address is known, so a wrong answer would leave at once and be seen here.
    EXPECT_TRUE(A->Sent.empty());
  }
  FromPeer(EchoMessage(ICMP_PINGREQ, 1, 1, 8));  // to the host itself: answered
  EXPECT_EQ(SentIcmp().size(), 1u);
}
}  // namespace
