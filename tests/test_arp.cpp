// Module arp: processors per adapter and protocol type, the frame handler's
// field positions, and the 150-byte frames ARP_Send builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/inet_fixture.h"

namespace {
const TEthernetAddress kOwnMac{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const TEthernetAddress kPeerMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

struct TCall {
  TNetworkAdapter* Adapter;
  TEthernetAddress Source;
  uint16_t Operation;
  uint8_t PLen;
  TEthernetAddress SenderHA, TargetHA;
  uint8_t SenderPA[4], TargetPA[4];
  ptrdiff_t TargetMinusSender;
};
std::vector<TCall> gCalls;

void Record(TNetworkAdapter* Adapter, TEthernetAddress Source, uint16_t Operation, uint8_t PLen,
            TEthernetAddress SenderHA, const uint8_t* SenderPA, TEthernetAddress TargetHA, const uint8_t* TargetPA) {
  TCall c{Adapter, Source, Operation, PLen, SenderHA, TargetHA, {}, {}, TargetPA - SenderPA};
  std::memcpy(c.SenderPA, SenderPA, 4);
  std::memcpy(c.TargetPA, TargetPA, 4);
  gCalls.push_back(c);
}
void Record2(TNetworkAdapter* a, TEthernetAddress s, uint16_t o, uint8_t p, TEthernetAddress sh, const uint8_t* sp,
             TEthernetAddress th, const uint8_t* tp) {
  Record(a, s, o, p, sh, sp, th, tp);
}

// A protocol type no other module registers, so IP's processor stays out.
constexpr uint16_t kTestType = 0x3412;

class ArpTest : public InetTest {
 protected:
  void SetUp() override {
    InetTest::SetUp();
    gCalls.clear();
    A = NewAdapter(kOwnMac);
    B = NewAdapter({0x02, 0, 0, 0, 0, 0x0B});
  }
  TBytes Request(uint16_t protocolType) {
    TBytes f = ArpFrame(ETH_BroadcastAddress, kPeerMac, ARP_OP_REQUEST, kPeerMac, IPA("10.0.0.9"), ETH_NullAddress,
                        IPA("10.0.0.1"));
    std::memcpy(f.data() + 14 + 2, &protocolType, 2);
    return f;
  }
  TFakeLinkAdapter* A = nullptr;
  TFakeLinkAdapter* B = nullptr;
};

TEST_F(ArpTest, RequestReachesItsProcessorOnceWithTheFieldsInPlace) {
  ASSERT_TRUE(ARP_AddProcessor(A, kTestType, Record));
  A->Inject(Request(kTestType));
  Drain();
  ASSERT_EQ(gCalls.size(), 1u);
  const TCall& c = gCalls[0];
  EXPECT_EQ(c.Adapter, A);
  EXPECT_EQ(c.Source, kPeerMac);
  EXPECT_EQ(c.Operation, ARP_OP_REQUEST);
  EXPECT_EQ(c.PLen, 4);
  EXPECT_EQ(c.SenderHA, kPeerMac);
  EXPECT_EQ(c.TargetHA, ETH_NullAddress);
  TIPAddress s, t;
  std::memcpy(&s, c.SenderPA, 4);
  std::memcpy(&t, c.TargetPA, 4);
  EXPECT_EQ(s, IPA("10.0.0.9"));  // frame offset 28
  EXPECT_EQ(t, IPA("10.0.0.1"));  // frame offset 38
  EXPECT_EQ(c.TargetMinusSender, 38 - 28);
}

TEST_F(ArpTest, NoProcessorForThatAdapterOrTypeCallsNothing) {
  ASSERT_TRUE(ARP_AddProcessor(A, kTestType, Record));
  ASSERT_TRUE(ARP_AddProcessor(B, uint16_t(0x0099), Record));
  B->Inject(Request(kTestType));         // B has a processor, but not for this type
  A->Inject(Request(uint16_t(0x0099)));  // A has none for that type
  Drain();
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(ArpTest, EtherTypeHandlerFollowsTheFirstAndLastProcessor) {
  ASSERT_TRUE(ARP_AddProcessor(A, kTestType, Record));
  EXPECT_EQ(A->HandlerCount(TYPELEN_ARP), 1);
  ASSERT_TRUE(ARP_AddProcessor(A, kTestType, Record2));
  EXPECT_EQ(A->HandlerCount(TYPELEN_ARP), 1);
  // Both processors of the pair are called.
  A->Inject(Request(kTestType));
  Drain();
  EXPECT_EQ(gCalls.size(), 2u);

  EXPECT_TRUE(ARP_RemoveProcessor(A, kTestType));
  EXPECT_EQ(A->HandlerCount(TYPELEN_ARP), 1);
  EXPECT_TRUE(ARP_RemoveProcessor(A, kTestType));
  EXPECT_EQ(A->HandlerCount(TYPELEN_ARP), 0);
  EXPECT_FALSE(ARP_RemoveProcessor(A, kTestType));
}

TEST_F(ArpTest, AddProcessorFailsWhenTheAdapterRefuses) {
  A->AcceptAdd = false;
  EXPECT_FALSE(ARP_AddProcessor(A, kTestType, Record));
  A->AcceptAdd = true;
  A->Inject(Request(kTestType));
  Drain();
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(ArpTest, SendBuildsA150ByteFrameOfFieldsAndZeros) {
  const TIPAddress sender = IPA("10.0.0.1"), target = IPA("10.0.0.9");
  ASSERT_TRUE(ARP_Send(A, ETH_BroadcastAddress, TYPELEN_IP, ARP_OP_REQUEST, 4, kOwnMac, &sender, ETH_NullAddress,
                       &target));
  ASSERT_EQ(A->Sent.size(), 1u);
  const TBytes& f = A->Sent[0];
  ASSERT_EQ(f.size(), 150u);
  const TBytes expected = ArpFrame(ETH_BroadcastAddress, kOwnMac, ARP_OP_REQUEST, kOwnMac, sender, ETH_NullAddress,
                                   target);
  EXPECT_EQ(TBytes(f.begin(), f.begin() + 42), expected);  // header and ARP fields, wire bytes
  EXPECT_EQ(f[20], 0x00);
  EXPECT_EQ(f[21], 0x01);  // operation 1 on the wire
  for (size_t i = 42; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << i;
}

TEST_F(ArpTest, SendRefusesProtocolAddressesThatDoNotFitTheRecord) {
  uint8_t big[20] = {};
  EXPECT_FALSE(ARP_Send(A, ETH_BroadcastAddress, kTestType, ARP_OP_REQUEST, 20, kOwnMac, big, ETH_NullAddress, big));
  EXPECT_TRUE(A->Sent.empty());
  EXPECT_TRUE(ARP_Send(A, ETH_BroadcastAddress, kTestType, ARP_OP_REQUEST, 19, kOwnMac, big, ETH_NullAddress, big));
}

TEST_F(ArpTest, SendReportsTheAdaptersRefusal) {
  const TIPAddress ip = IPA("10.0.0.1");
  A->AcceptSend = false;
  EXPECT_FALSE(ARP_Send(A, ETH_BroadcastAddress, TYPELEN_IP, ARP_OP_REQUEST, 4, kOwnMac, &ip, ETH_NullAddress, &ip));
}

TEST_F(ArpTest, FieldLengthsMustFitTheFrameThatArrived) {
  ASSERT_TRUE(ARP_AddProcessor(A, kTestType, Record));
  // 8 fixed bytes, then two 255-byte hardware and two 255-byte protocol addresses.
  constexpr size_t allFields = 14 + 8 + 4 * 255;
  // A protocol address shorter than 4 bytes is still read as 4 by IP's
  // processor: 6-byte hardware and 0-byte protocol addresses need 8 + 16 bytes.
  const struct {
    uint8_t HLen, PLen;
    size_t FrameLength;  // the request cut or grown to this
    bool Taken;
  } cases[] = {{0, 0, 42, true},       {255, 255, 42, false}, {255, 255, allFields - 1, false},
               {255, 255, allFields, true}, {6, 0, 14 + 24, true}, {6, 0, 14 + 23, false}};
  for (auto c : cases) {
    gCalls.clear();
    TBytes f = Request(kTestType);
    f.resize(std::max<size_t>(f.size(), c.FrameLength), 0);
    f[14 + 4] = c.HLen;
    f[14 + 5] = c.PLen;
    f.resize(c.FrameLength);
    uint32_t droppedBefore = NET_DropCount(dropARPLength);
    A->Inject(f);
    Drain();
    EXPECT_EQ(gCalls.size(), c.Taken ? 1u : 0u) << int(c.HLen) << " " << int(c.PLen) << " " << c.FrameLength;
    EXPECT_EQ(NET_DropCount(dropARPLength) - droppedBefore, c.Taken ? 0u : 1u) << c.FrameLength;
    if (c.Taken && c.PLen == 255) {
      EXPECT_EQ(gCalls[0].TargetMinusSender, 255 + 255);
    }
  }
  // An ordinary request one byte short, and a frame without the fixed part.
  gCalls.clear();
  for (size_t cut : {size_t(41), size_t(21)}) {
    TBytes f = Request(kTestType);
    f.resize(cut);
    A->Inject(f);
  }
  Drain();
  EXPECT_TRUE(gCalls.empty());
}
}  // namespace
