// Module ip: address text, handles, the neighbour cache and ARP answers,
// routing, checksum, processors, datagram input and output, reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "support/inet_fixture.h"

namespace {
const TEthernetAddress kOwnMac{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const TEthernetAddress kPeerMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const TEthernetAddress kOtherMac{0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};

// The address as its four bytes in memory, which is the order they have on the wire, so
// expectations do not depend on the machine's byte order.
TBytes Bytes(TIPAddress a) {
  TBytes b(4);
  std::memcpy(b.data(), &a, 4);
  return b;
}

// Test data in which misplaced pieces show up. Since 7 * 256 is a multiple of 256, i * 7 alone
// would repeat every 256 bytes; adding i >> 8 makes byte 256 a 1 where byte 0 is a 0.
TBytes Pattern(size_t n, uint8_t seed = 0) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// A processor that records every datagram it is handed.
struct TDelivery {
  TIPAddress Source, Target;
  TBytes Data;
};
std::vector<TDelivery> gDelivered;
// Copies the data, so the record stays valid after the processor returns and the caller reuses its
// buffer.
void RecordDatagram(TIPAddress s, TIPAddress t, uint8_t* d, uint16_t n) { gDelivered.push_back({s, t, TBytes(d, d + n)}); }
int gOtherCalls = 0;
void OtherProcessor(TIPAddress, TIPAddress, uint8_t*, uint16_t) { ++gOtherCalls; }

constexpr uint8_t kTestProto = 99;

// Gives each test a registered recording processor and empty counters. No address is bound yet:
// tests that need one call BindA or bind with masks of their own, and routing tests can start from
// the loopback route alone.
class IPTest : public InetTest {
 protected:
  void SetUp() override {
    InetTest::SetUp();
    // These are globals and outlive the fixture object, so results of an earlier test would remain
    // without the reset.
    gDelivered.clear();
    gOtherCalls = 0;
    ASSERT_TRUE(IP_AddProcessor(kTestProto, RecordDatagram));
  }
  // Adapter A with 10.0.0.1/24, gateway 10.0.0.254.
  void BindA() {
    A = NewAdapter(kOwnMac);
    HA = Bind(A, "10.0.0.1", "255.255.255.0", "10.0.0.254");
    // A fatal assertion in a helper leaves just the helper, so a failed bind is reported here but
    // the calling test carries on.
    ASSERT_NE(HA, 0u);
  }
  // Answers every ARP request for `ip` sent on adapter a with `mac`.
  void AnswerArp(TFakeLinkAdapter* a, TIPAddress ip, TEthernetAddress mac) {
    // The captures are copies because the hook runs long after AnswerArp has returned. Offsets
    // count from the start of the frame: type at 12, operation at 20, sender's IP at 28, target's
    // IP at 38. They are read before the type is tested, so frames sent through this hook must be
    // at least 42 bytes long.
    a->OnSend = [a, ip, mac](const TBytes& f) {
      uint16_t type, op;
      std::memcpy(&type, f.data() + 12, 2);
      std::memcpy(&op, f.data() + 20, 2);
      TIPAddress target;
      std::memcpy(&target, f.data() + 38, 4);
      // Both fields are compared as copied from the frame, so the constants are in wire order
      // already.
      if (type != TYPELEN_ARP || op != ARP_OP_REQUEST || target != ip) return;
      TIPAddress asker;
      std::memcpy(&asker, f.data() + 28, 4);
      TEthernetAddress askerMac;
      std::memcpy(askerMac.data(), f.data() + 6, 6);
      a->Inject(ArpFrame(askerMac, mac, ARP_OP_REPLY, mac, ip, askerMac, asker));
    };
  }
  void LearnPeer(TIPAddress ip, TEthernetAddress mac) { SetEthernetAddress(ip, mac); }
  // Counts ARP frames of both kinds, so it equals the number of requests just where the adapter
  // has had nothing to answer.
  size_t ArpRequests(TFakeLinkAdapter* a) const { return a->SentOfType(TYPELEN_ARP).size(); }

  TFakeLinkAdapter* A = nullptr;
  uint32_t HA = 0;
};

// ----------------------------------------------------------------- text forms
TEST_F(IPTest, StringToAddrTakesOnlyFourDecimalOctets) {
  EXPECT_EQ(Bytes(IPA("192.168.0.1")), (TBytes{0xC0, 0xA8, 0x00, 0x01}));
  EXPECT_EQ(Bytes(IPA("0.0.0.0")), (TBytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(IPA("255.255.255.255")), (TBytes{0xFF, 0xFF, 0xFF, 0xFF}));
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "", "1.2.3.", ".1.2.3", "1.2.3.-4",
                          "1.2.3.4 ", " 1.2.3.4", "0x1.2.3.4", "1.2.3.a", "1.2.3.1000", "1.2.3.+4",
                          "1.2.3.99999999999999999999", "1.2.3.0256"})
    EXPECT_EQ(IPA(bad), 0u) << bad;
  // Leading zeros are accepted in any number and the octet stays decimal, not octal. "1.2.3.0256"
  // above fails for its value, not for its length.
  EXPECT_EQ(Bytes(IPA("001.002.003.004")), (TBytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(IPA("0001.2.3.0255")), (TBytes{1, 2, 3, 255}));
}

TEST_F(IPTest, AddrToStringWritesMemoryOrderWithoutLeadingZeros) {
  TIPAddress a;
  const uint8_t b[4] = {0x0A, 0x00, 0x00, 0xFF};
  std::memcpy(&a, b, 4);
  EXPECT_EQ(IP_AddrToString(a), "10.0.0.255");
  EXPECT_EQ(IP_AddrToString(INADDR_LOOPBACK), "127.0.0.1");
  EXPECT_EQ(IP_AddrToString(IPA("128.128.1.217")), "128.128.1.217");
}

// ------------------------------------------------------------------- handles
TEST_F(IPTest, InitRefusesAMissingAddressOrMaskOrAnAdapterThatRefuses) {
  TFakeLinkAdapter* a = NewAdapter();
  EXPECT_EQ(Bind(a, "0.0.0.0", "255.255.255.0"), 0u);
  EXPECT_EQ(Bind(a, "10.0.0.1", "0.0.0.0"), 0u);
  a->AcceptAdd = false;
  EXPECT_EQ(Bind(a, "10.0.0.1", "255.255.255.0"), 0u);
  // A refused bind must leave nothing behind: no handler on the adapter and no entry in the
  // address list.
  EXPECT_EQ(a->FProtocols->Count(), 0);
  EXPECT_EQ(AddressList->Count(), 0);
}

TEST_F(IPTest, StaticAddressAddsHostAndNetworkRoutesAndTheDefaultOnlyWithAGateway) {
  TFakeLinkAdapter* a = NewAdapter();
  ASSERT_EQ(RouteList->Count(), 1);  // loopback
  ASSERT_NE(Bind(a, "10.0.0.1", "255.255.255.0"), 0u);
  // A bind adds a host route and a network route, so 1 + 2 = 3. The next one has a gateway and
  // adds a default route as well: 3 + 3 = 6.
  EXPECT_EQ(RouteList->Count(), 3);
  ASSERT_NE(Bind(a, "10.1.0.1", "255.255.0.0", "10.1.0.254"), 0u);
  ASSERT_EQ(RouteList->Count(), 6);
  const TRouteEntry* last = RouteList->At(5);
  EXPECT_EQ(last->Destination, 0u);
  EXPECT_EQ(last->Gateway, IPA("10.1.0.254"));
  EXPECT_EQ(last->LocalIP, IPA("10.1.0.1"));
  EXPECT_EQ(last->Cost, 9999);
  const TRouteEntry* host = RouteList->At(1);
  EXPECT_EQ(host->Destination, IPA("10.0.0.1"));
  EXPECT_EQ(host->Mask, IPA("255.255.255.255"));
  EXPECT_EQ(host->LocalIP, INADDR_LOOPBACK);
}

TEST_F(IPTest, TwoAddressesOnOneAdapterShareOneRegistration) {
  TFakeLinkAdapter* a = NewAdapter();
  const uint32_t h1 = Bind(a, "10.0.0.1", "255.255.255.0");
  const uint32_t h2 = Bind(a, "192.168.5.1", "255.255.255.0");
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, 0u);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(a->HandlerCount(TYPELEN_IP), 1);
  EXPECT_EQ(a->HandlerCount(TYPELEN_ARP), 1);
  EXPECT_EQ(IP_GetIPByHandle(h2), IPA("192.168.5.1"));
  EXPECT_EQ(GetAdapterFromAddress(IPA("192.168.5.1")), a);

  // The second address still needs the adapter, so the handlers stay until the last address on it
  // is removed.
  EXPECT_TRUE(IP_Deinit(h1));
  EXPECT_EQ(a->HandlerCount(TYPELEN_IP), 1);
  EXPECT_EQ(a->HandlerCount(TYPELEN_ARP), 1);
  EXPECT_TRUE(IP_Deinit(h2));
  EXPECT_EQ(a->HandlerCount(TYPELEN_IP), 0);
  EXPECT_EQ(a->HandlerCount(TYPELEN_ARP), 0);
}

TEST_F(IPTest, AHandleDesignatesItsEntryOnlyWhileItExists) {
  TFakeLinkAdapter* a = NewAdapter();
  const uint32_t h = Bind(a, "10.0.0.1", "255.255.255.0");
  EXPECT_EQ(IP_GetIPByHandle(h), IPA("10.0.0.1"));
  EXPECT_TRUE(IP_Deinit(h));
  EXPECT_FALSE(IP_Deinit(h));
  EXPECT_EQ(IP_GetIPByHandle(h), 0u);
  const uint32_t again = Bind(a, "10.0.0.1", "255.255.255.0");
  EXPECT_NE(again, h);  // a new entry, a new handle
  EXPECT_EQ(IP_GetIPByHandle(h), 0u);
  EXPECT_FALSE(IP_Deinit(0));
  EXPECT_EQ(IP_GetIPByHandle(0), 0u);
  // The removed address's routes stay.
  EXPECT_EQ(RouteList->Count(), 5);
}

TEST_F(IPTest, AnAddressWithoutAdapterServesRoutingAndLoopbackOnly) {
  const uint32_t h = Bind(nullptr, "10.5.0.1", "255.255.0.0");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GetAdapterFromAddress(IPA("10.5.0.1")), nullptr);
  const TBytes payload = Pattern(10);
  EXPECT_EQ(IP_Send(IPA("10.5.0.1"), kTestProto, payload.data(), 10), 0);  // loopback
  Net_Work_Low();
  ASSERT_EQ(gDelivered.size(), 1u);
  // A neighbour on its network cannot be resolved: no adapter to ask through.
  EXPECT_EQ(IP_Send(IPA("10.5.0.9"), kTestProto, payload.data(), 10), WSAEHOSTDOWN);
}

// ----------------------------------------------------------- neighbour cache
TEST_F(IPTest, AMappingLivesTwoMinutesAfterTheLastPacketThatConfirmedIt) {
  BindA();
  A->Inject(ArpFrame(kOwnMac, kPeerMac, ARP_OP_REPLY, kPeerMac, IPA("10.0.0.9"), kOwnMac, IPA("10.0.0.1")));
  Drain();
  TEthernetAddress mac{};
  ASSERT_TRUE(GetEthernetAddress(IPA("10.0.0.9"), mac));
  EXPECT_EQ(mac, kPeerMac);

  CLOCK_AdvanceMs(60000);
  // The neighbour's new card: the entry is updated and lives on from now.
  A->Inject(ArpFrame(kOwnMac, kOtherMac, ARP_OP_REPLY, kOtherMac, IPA("10.0.0.9"), kOwnMac, IPA("10.0.0.1")));
  Drain();
  ASSERT_TRUE(GetEthernetAddress(IPA("10.0.0.9"), mac));
  EXPECT_EQ(mac, kOtherMac);

  CLOCK_AdvanceMs(119000);
  EXPECT_TRUE(GetEthernetAddress(IPA("10.0.0.9"), mac));
  CLOCK_AdvanceMs(1200);  // past 120 s after the update
  EXPECT_FALSE(GetEthernetAddress(IPA("10.0.0.9"), mac));
}

TEST_F(IPTest, CacheIgnoresBroadcastAndNullAddresses) {
  SetEthernetAddress(IPA("10.0.0.9"), ETH_BroadcastAddress);
  SetEthernetAddress(IPA("10.0.0.9"), ETH_NullAddress);
  SetEthernetAddress(IPA("10.0.0.9"), TEthernetAddress{0x01, 0x00, 0x5E, 0, 0, 1});  // a group address
  SetEthernetAddress(0, kPeerMac);
  SetEthernetAddress(INADDR_BROADCAST, kPeerMac);
  TEthernetAddress mac{};
  EXPECT_FALSE(GetEthernetAddress(IPA("10.0.0.9"), mac));
  EXPECT_FALSE(GetEthernetAddress(0, mac));
  EXPECT_FALSE(GetEthernetAddress(INADDR_BROADCAST, mac));
}

TEST_F(IPTest, AFullCacheOverwritesOneEntry) {
  // One address more than the cache holds, each with its own MAC.
  for (int i = 1; i <= 101; ++i) {
    TEthernetAddress mac{0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    SetEthernetAddress(IPA(("10.0.1." + std::to_string(i)).c_str()), mac);
  }
  int known = 0;
  TEthernetAddress mac{};
  for (int i = 1; i <= 101; ++i) known += GetEthernetAddress(IPA(("10.0.1." + std::to_string(i)).c_str()), mac);
  // 101 were stored and 100 are found, so one older entry made room. Which one is left open; the
  // check below requires just that the newest is present.
  EXPECT_EQ(known, 100);
  EXPECT_TRUE(GetEthernetAddress(IPA("10.0.1.101"), mac));
}

// ------------------------------------------------------------- ARP answering
TEST_F(IPTest, ARequestForALocalAddressIsAnsweredToTheFramesSource) {
  BindA();
  // The Ethernet source differs from the sender hardware address: the answer
  // goes to the frame's source.
  A->Inject(ArpFrame(ETH_BroadcastAddress, kOtherMac, ARP_OP_REQUEST, kPeerMac, IPA("10.0.0.9"), ETH_NullAddress,
                     IPA("10.0.0.1")));
  Drain();
  const auto replies = A->SentOfType(TYPELEN_ARP);
  ASSERT_EQ(replies.size(), 1u);
  // The sender's hardware address from the request, kPeerMac, goes into the ARP body, while the
  // Ethernet destination is the frame's source, kOtherMac.
  const TBytes expected = ArpFrame(kOtherMac, kOwnMac, ARP_OP_REPLY, kOwnMac, IPA("10.0.0.1"), kPeerMac,
                                   IPA("10.0.0.9"));
  // The ARP message ends at 14 + 28 = 42 bytes. The frame is sent at 150, and the bytes behind the
  // message are not compared.
  ASSERT_EQ(replies[0].size(), 150u);
  EXPECT_EQ(TBytes(replies[0].begin(), replies[0].begin() + 42), expected);
}

// What one ARP packet teaches, by RFC 826: the sender's entry is updated when
// it exists, added only when the packet is addressed to us; the target
// fields teach nothing, and no packet says where our own address is.
TEST_F(IPTest, TheCacheLearnsOnlyWhatRFC826Allows) {
  const TIPAddress peer = IPA("10.0.0.9"), other = IPA("10.0.0.50"), own = IPA("10.0.0.1");
  struct {
    const char* what;
    bool known;  // the sender's entry exists (with kOtherMac) before
    uint16_t op;
    TIPAddress sender, target;
    TEthernetAddress targetHA;
    bool learned;   // the sender maps to kPeerMac afterwards
    bool answered;  // an ARP reply went out
  } cases[] = {
      {"request to us", false, ARP_OP_REQUEST, peer, own, ETH_NullAddress, true, true},
      {"request to another host", false, ARP_OP_REQUEST, peer, other, ETH_NullAddress, false, false},
      {"request to another host, sender known", true, ARP_OP_REQUEST, peer, other, ETH_NullAddress, true, false},
      {"reply to us", false, ARP_OP_REPLY, peer, own, kOwnMac, true, false},
      {"reply to another host", false, ARP_OP_REPLY, peer, other, kOtherMac, false, false},
      {"gratuitous, entry exists", true, ARP_OP_REQUEST, peer, peer, ETH_NullAddress, true, false},
      {"gratuitous, no entry", false, ARP_OP_REQUEST, peer, peer, ETH_NullAddress, false, false},
      {"gratuitous reply, entry exists", true, ARP_OP_REPLY, peer, peer, ETH_BroadcastAddress, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    BindA();
    if (c.known) SetEthernetAddress(c.sender, kOtherMac);
    A->Inject(ArpFrame(ETH_BroadcastAddress, kPeerMac, c.op, kPeerMac, c.sender, c.targetHA, c.target));
    Drain();
    TEthernetAddress mac{};
    const bool found = GetEthernetAddress(c.sender, mac);
    if (c.learned) {
      ASSERT_TRUE(found);
      EXPECT_EQ(mac, kPeerMac);
    } else {
      EXPECT_FALSE(found);
    }
    EXPECT_FALSE(GetEthernetAddress(c.target == peer ? other : c.target, mac)) << "a target field was learned";
    EXPECT_EQ(ArpRequests(A), c.answered ? 1u : 0u);
  }
  // A packet that claims one of our own addresses teaches nothing.
  TearDown();
  SetUp();
  BindA();
  A->Inject(ArpFrame(ETH_BroadcastAddress, kPeerMac, ARP_OP_REQUEST, kPeerMac, own, ETH_NullAddress, own));
  Drain();
  TEthernetAddress mac{};
  EXPECT_FALSE(GetEthernetAddress(own, mac));
}

TEST_F(IPTest, TheSourceOfADatagramTeachesNothing) {
  BindA();
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, Pattern(8))));
  Drain();
  ASSERT_EQ(gDelivered.size(), 1u);
  TEthernetAddress mac{};
  EXPECT_FALSE(GetEthernetAddress(IPA("10.0.0.9"), mac));
}

// ---------------------------------------------------------- ARP resolution
TEST_F(IPTest, ADatagramForAnUnresolvedNeighbourWaitsOnItsQueueAndGoesWithTheReply) {
  BindA();
  const int64_t start = GetMSCounter();
  const TBytes payload = Pattern(100);
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 100), 0);
  EXPECT_EQ(GetMSCounter(), start);  // nothing waited
  EXPECT_EQ(IP_NeighbourQueueLength(IPA("10.0.0.9")), 1u);
  ASSERT_EQ(A->Sent.size(), 1u);
  EXPECT_EQ(TBytes(A->Sent[0].begin(), A->Sent[0].begin() + 42),
            ArpFrame(ETH_BroadcastAddress, kOwnMac, ARP_OP_REQUEST, kOwnMac, IPA("10.0.0.1"), ETH_NullAddress,
                     IPA("10.0.0.9")));
  // A second datagram joins the queue; no second request before its deadline.
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 50), 0);
  Net_Work_Low();
  EXPECT_EQ(ArpRequests(A), 1u);

  A->Inject(ArpFrame(kOwnMac, kPeerMac, ARP_OP_REPLY, kPeerMac, IPA("10.0.0.9"), kOwnMac, IPA("10.0.0.1")));
  Drain();
  const auto frames = A->SentOfType(TYPELEN_IP);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(TBytes(frames[0].begin(), frames[0].begin() + 6), TBytes(kPeerMac.begin(), kPeerMac.end()));
  EXPECT_EQ(ParseIP(frames[0]).Data, payload);
  EXPECT_EQ(ParseIP(frames[1]).Data, TBytes(payload.begin(), payload.begin() + 50));
  EXPECT_EQ(IP_NeighbourQueueLength(IPA("10.0.0.9")), 0u);
  // Known now: the next goes at once.
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 10), 0);
  EXPECT_EQ(A->SentOfType(TYPELEN_IP).size(), 3u);
  EXPECT_EQ(ArpRequests(A), 1u);
}

TEST_F(IPTest, AnUnansweredResolutionRepeatsThenDropsAndCountsItsQueue) {
  BindA();
  const TBytes payload = Pattern(20);
  for (int i = 0; i < IP_ARP_QUEUE_LEN + 2; ++i)
    ASSERT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 20), 0);
  EXPECT_EQ(IP_NeighbourQueueLength(IPA("10.0.0.9")), size_t(IP_ARP_QUEUE_LEN));
  EXPECT_EQ(NET_DropCount(dropARPQueue), 2u);  // the oldest gave way to the latest
  for (int request = 2; request <= IP_ARP_REQUESTS; ++request) {
    CLOCK_AdvanceMs(IP_ARP_REPEAT_MS - 100);
    Net_Work_Low();
    EXPECT_EQ(ArpRequests(A), size_t(request - 1));
    CLOCK_AdvanceMs(200);
    Net_Work_Low();
    EXPECT_EQ(ArpRequests(A), size_t(request));
  }
  EXPECT_EQ(NET_DropCount(dropARPUnresolved), 0u);
  CLOCK_AdvanceMs(IP_ARP_REPEAT_MS + 100);
  Net_Work_Low();
  EXPECT_EQ(ArpRequests(A), size_t(IP_ARP_REQUESTS));  // none after the last
  EXPECT_EQ(NET_DropCount(dropARPUnresolved), uint32_t(IP_ARP_QUEUE_LEN));
  EXPECT_TRUE(A->SentOfType(TYPELEN_IP).empty());
  // Held as unreachable: the caller hears of it at once, then may try again.
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 20), WSAEHOSTDOWN);
  CLOCK_AdvanceMs(IP_ARP_HOLD_MS + 100);
  Net_Work_Low();
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 20), 0);
  EXPECT_EQ(ArpRequests(A), size_t(IP_ARP_REQUESTS + 1));
}

TEST_F(IPTest, ALateReplyEndsTheHoldAndResolutionsAreBounded) {
  BindA();
  const TBytes payload = Pattern(20);
  // More neighbours than can be resolved at once: the rest are dropped, counted.
  for (int i = 0; i < IP_ARP_RESOLUTIONS + 3; ++i)
    ASSERT_EQ(IP_Send(IPA(("10.0.0." + std::to_string(100 + i)).c_str()), kTestProto, payload.data(), 20), 0);
  EXPECT_EQ(ArpRequests(A), size_t(IP_ARP_RESOLUTIONS));
  EXPECT_EQ(NET_DropCount(dropARPQueue), 3u);
  for (int i = 0; i < IP_ARP_REQUESTS; ++i) {
    CLOCK_AdvanceMs(IP_ARP_REPEAT_MS + 10);
    Net_Work_Low();
  }
  EXPECT_EQ(IP_Send(IPA("10.0.0.100"), kTestProto, payload.data(), 20), WSAEHOSTDOWN);
  A->Inject(ArpFrame(kOwnMac, kPeerMac, ARP_OP_REPLY, kPeerMac, IPA("10.0.0.100"), kOwnMac, IPA("10.0.0.1")));
  Drain();
  EXPECT_EQ(IP_Send(IPA("10.0.0.100"), kTestProto, payload.data(), 20), 0);
  EXPECT_EQ(A->SentOfType(TYPELEN_IP).size(), 1u);
}

// -------------------------------------------------------------------- routes
TEST_F(IPTest, RoutesStayInCostOrderAndEqualCostsInInsertionOrder) {
  BindA();  // costs 0 (loopback), 0, 0, 9999
  // Cost 5 puts the new route at index 3, behind the three routes of cost 0 and ahead of the
  // default route at 9999.
  IP_AddRoute(IPA("172.16.0.0"), IPA("255.255.0.0"), IPA("10.0.0.2"), IPA("10.0.0.1"), 5);
  ASSERT_EQ(RouteList->Count(), 5);
  std::vector<int32_t> costs;
  for (int i = 0; i < RouteList->Count(); ++i) costs.push_back(RouteList->At(i)->Cost);
  EXPECT_EQ(costs, (std::vector<int32_t>{0, 0, 0, 5, 9999}));
  EXPECT_EQ(RouteList->At(3)->Destination, IPA("172.16.0.0"));

  // Of two matching routes of equal cost, the first added wins.
  IP_AddRoute(IPA("172.16.0.0"), IPA("255.255.0.0"), IPA("10.0.0.3"), IPA("10.0.0.1"), 5);
  TIPAddress local = 0, gw = 0;
  ASSERT_TRUE(IP_GetRouteForTarget(IPA("172.16.4.4"), local, gw));
  EXPECT_EQ(gw, IPA("10.0.0.2"));
  // A negative cost goes first.
  IP_AddRoute(IPA("172.16.0.0"), IPA("255.255.0.0"), IPA("10.0.0.4"), IPA("10.0.0.1"), -1);
  ASSERT_TRUE(IP_GetRouteForTarget(IPA("172.16.4.4"), local, gw));
  EXPECT_EQ(gw, IPA("10.0.0.4"));
  EXPECT_EQ(RouteList->At(0)->Cost, -1);
}

TEST_F(IPTest, TheFirstMatchWinsOverAMoreSpecificLaterRoute) {
  TFakeLinkAdapter* a = NewAdapter();
  ASSERT_NE(Bind(a, "10.1.2.1", "255.255.255.0", "10.1.2.254"), 0u);
  IP_AddRoute(IPA("10.0.0.0"), IPA("255.0.0.0"), IPA("10.1.2.7"), IPA("10.1.2.1"), 100);
  struct {
    const char* target;
    const char* local;
    const char* gateway;
  } cases[] = {
      {"10.1.2.3", "10.1.2.1", "10.1.2.1"},     // network route, cost 0
      {"10.9.9.9", "10.1.2.1", "10.1.2.7"},     // the added route, ahead of the default
      {"192.0.2.1", "10.1.2.1", "10.1.2.254"},  // default
      {"10.1.2.1", "127.0.0.1", "127.0.0.1"},   // one's own address: loopback
      {"127.0.0.9", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TIPAddress local = 0, gw = 0;
    ASSERT_TRUE(IP_GetRouteForTarget(IPA(c.target), local, gw)) << c.target;
    EXPECT_EQ(IP_AddrToString(local), c.local) << c.target;
    EXPECT_EQ(IP_AddrToString(gw), c.gateway) << c.target;
  }
}

TEST_F(IPTest, DefaultAndMaskZeroRoutes) {
  // Only the loopback route: 127.x is routed, nothing else.
  TIPAddress local = 1, gw = 2;
  EXPECT_TRUE(IP_GetRouteForTarget(IPA("127.0.0.9"), local, gw));
  EXPECT_EQ(local, INADDR_LOOPBACK);
  // Set again because the successful lookup above has overwritten both values.
  local = 1, gw = 2;
  EXPECT_FALSE(IP_GetRouteForTarget(IPA("10.0.0.1"), local, gw));
  EXPECT_EQ(local, 1u);  // untouched on failure
  EXPECT_EQ(gw, 2u);

  // Destination 0 with any mask serves what nothing else matches.
  IP_AddRoute(0, IPA("255.255.255.0"), IPA("10.0.0.5"), IPA("10.0.0.1"), 50);
  ASSERT_TRUE(IP_GetRouteForTarget(IPA("8.8.8.8"), local, gw));
  EXPECT_EQ(gw, IPA("10.0.0.5"));
  // A non-zero destination with mask 0 matches everything in the first pass.
  IP_AddRoute(IPA("192.0.2.1"), 0, IPA("10.0.0.6"), IPA("10.0.0.1"), 60);
  ASSERT_TRUE(IP_GetRouteForTarget(IPA("8.8.8.8"), local, gw));
  EXPECT_EQ(gw, IPA("10.0.0.6"));
  // The loopback route costs 0 and comes before the catch-all in the first pass.
  ASSERT_TRUE(IP_GetRouteForTarget(IPA("127.1.1.1"), local, gw));
  EXPECT_EQ(local, INADDR_LOOPBACK);
}

TEST_F(IPTest, EmptyTableFindsNothing) {
  // The entries are deleted while the list still reaches them; after Clear their pointers would be
  // lost.
  for (int i = 0; i < RouteList->Count(); ++i) delete RouteList->At(i);
  RouteList->Clear();
  TIPAddress local = 0, gw = 0;
  EXPECT_FALSE(IP_GetRouteForTarget(IPA("127.0.0.1"), local, gw));
}

TEST_F(IPTest, RoutePrintHasTheHeadingBytesAndOneLinePerRoute) {
  // \xA0 is one byte, which keeps that column 16 characters wide. The text is compared byte for
  // byte, so the literal must not be replaced by an encoding that takes two.
  const std::string heading = std::string("Destino         M\xA0scara         Gateway         IP Local        Costo\r\n") +
                              "--------------- --------------- --------------- --------------- -----\r\n";
  // Four columns of 16 and the five letters of the last one: 4 * 16 + 5 = 69.
  ASSERT_EQ(heading.find('\r'), 69u);
  EXPECT_EQ(IP_FormatRoutes(),
            heading + "127.0.0.0       255.0.0.0       127.0.0.1       127.0.0.1       0\r\n");
  TFakeLinkAdapter* a = NewAdapter();
  ASSERT_NE(Bind(a, "128.128.1.217", "255.255.255.0", "128.128.1.100"), 0u);
  const std::string text = IP_FormatRoutes();
  EXPECT_NE(text.find("0.0.0.0         0.0.0.0         128.128.1.100   128.128.1.217   9999\r\n"), std::string::npos);
  // Two heading lines, then the loopback, host, network and default routes.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 4);

  for (int i = 0; i < RouteList->Count(); ++i) delete RouteList->At(i);
  RouteList->Clear();
  EXPECT_EQ(IP_FormatRoutes(), heading);
}

// ------------------------------------------------------------------ checksum
TEST_F(IPTest, ChecksumExamples) {
  const uint8_t example[] = {0x00, 0x01, 0xF2, 0x03};
  // Read low byte first, the words are 0x0100 and 0x03F2. Their sum is 0x04F2 and its complement
  // 0xFB0D, which is stored as 0D FB.
  uint16_t sum = IP_Checksum(example, 4, nullptr, 0);
  uint8_t stored[2];
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0x0D);
  EXPECT_EQ(stored[1], 0xFB);

  // With no data the result is 0 and the extra block is not counted; summing it would have given
  // 0xFB0D.
  EXPECT_EQ(IP_Checksum(example, 0, example, 4), 0);
  // An odd count pads the last byte with zero.
  const uint8_t odd[] = {0x00, 0x01, 0xF2};
  const uint8_t padded[] = {0x00, 0x01, 0xF2, 0x00};
  EXPECT_EQ(IP_Checksum(odd, 3, nullptr, 0), IP_Checksum(padded, 4, nullptr, 0));
  // The extra block is summed first, as if in front of the data.
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8}, ab[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(IP_Checksum(b, 4, a, 4), IP_Checksum(ab, 8, nullptr, 0));
  // A block carrying its own checksum sums to zero.
  TBytes d = IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), 17, {});
  EXPECT_EQ(IP_Checksum(d.data(), 20, nullptr, 0), 0);
}

// The sum is taken eight bytes at a time: at every length, and with every
// word at FFFF so that carries pile up, it equals the word-by-word sum.
TEST_F(IPTest, ChecksumOfLongBlocksEqualsTheWordByWordSum) {
  // The plain reference sum. An odd last byte is added as the low half of a word, which equals
  // padding with zero. At most 800 words of 0xFFFF are added, so 32 bits hold the total before the
  // carries are folded in.
  auto wordByWord = [](const TBytes& b, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(b[i]) | uint32_t(b[i + 1]) << 8;
    if (n & 1) sum += b[n - 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
  };
  for (const TBytes& block : {Pattern(1600, 3), TBytes(1600, 0xFF)}) {
    // A copy of what the function sees when it starts one byte into the block, so the reference
    // works from the same bytes.
    const TBytes shifted(block.begin() + 1, block.end());
    // n stops one short of the block size because the second check starts at byte 1: with n = 1599
    // it ends exactly at the end of the 1600 bytes.
    for (size_t n = 1; n < block.size(); ++n) {
      ASSERT_EQ(IP_Checksum(block.data(), uint16_t(n), nullptr, 0), wordByWord(block, n)) << n;
      ASSERT_EQ(IP_Checksum(block.data() + 1, uint16_t(n), nullptr, 0), wordByWord(shifted, n))
          << "at an odd address, " << n;
    }
  }
}

// ---------------------------------------------------------------- processors
TEST_F(IPTest, OneProcessorPerProtocolAndTenSlots) {
  BindA();
  // Adding a processor for a protocol that has one succeeds and takes over its slot, so
  // RecordDatagram gets nothing from here on.
  ASSERT_TRUE(IP_AddProcessor(kTestProto, OtherProcessor));  // replaces RecordDatagram
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, Pattern(8))));
  Drain();
  EXPECT_EQ(gOtherCalls, 1);
  EXPECT_TRUE(gDelivered.empty());

  int added = 0;
  // Stops at the first refusal, which leaves the table full whatever number of slots was taken
  // before.
  for (uint8_t p = 200; p < 220 && IP_AddProcessor(p, OtherProcessor); ++p) ++added;
  int used = 0;
  // Counts the slots in use by removing each protocol and putting it back. The limit is 255 and
  // not 256 because a uint8_t would wrap to 0 and the loop would never end.
  for (uint8_t p = 0; p < 255; ++p)
    if (IP_RemoveProcessor(p)) ++used, IP_AddProcessor(p, OtherProcessor);
  EXPECT_EQ(used, 10);
  EXPECT_FALSE(IP_AddProcessor(250, OtherProcessor));
  // The last number the loop above got in. Removing it succeeds once, then fails, and leaves the
  // free slot that 250 takes.
  EXPECT_TRUE(IP_RemoveProcessor(uint8_t(200 + added - 1)));
  EXPECT_FALSE(IP_RemoveProcessor(uint8_t(200 + added - 1)));
  EXPECT_TRUE(IP_AddProcessor(250, OtherProcessor));
}

TEST_F(IPTest, ProtocolZeroReachesNoEmptySlot) {
  BindA();
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), 0, Pattern(8))));
  Drain();  // would crash calling an empty slot's routine
  EXPECT_TRUE(gDelivered.empty());
}

// --------------------------------------------------------------------- input
TEST_F(IPTest, InputAcceptsLocalAndLimitedBroadcastOnly) {
  BindA();
  struct {
    const char* target;
    uint8_t version;
    bool accepted;
  } cases[] = {
      {"10.0.0.1", 4, true},          {"255.255.255.255", 4, true}, {"10.0.0.255", 4, false},
      {"10.0.0.2", 4, false},         {"224.0.0.1", 4, false},      {"10.0.0.1", 6, false},
  };
  for (const auto& c : cases) {
    gDelivered.clear();
    TBytes d = IPDatagram(IPA("10.0.0.9"), IPA(c.target), kTestProto, Pattern(12));
    // For version 4 this writes back 0x45, the value already there, so those datagrams go in
    // unchanged.
    d[0] = uint8_t((c.version << 4) | 5);
    A->Inject(IPFrame(kOwnMac, kPeerMac, d));
    Drain();
    EXPECT_EQ(gDelivered.size(), c.accepted ? 1u : 0u) << c.target << " v" << int(c.version);
  }
}

TEST_F(IPTest, InputHandsTheDataAfterTheHeader) {
  BindA();
  const TBytes payload = Pattern(30);
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, payload, 7, 0, 6)));
  Drain();
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Data, payload);  // 24-byte header skipped, length total - 24
  EXPECT_EQ(gDelivered[0].Source, IPA("10.0.0.9"));
  EXPECT_EQ(gDelivered[0].Target, IPA("10.0.0.1"));
}

TEST_F(IPTest, InputDropsHeadersAndLengthsThatDoNotFitTheFrame) {
  BindA();
  struct {
    const char* what;
    uint8_t headerWords;
    uint16_t totalLength;
  } cases[] = {
      {"header below 20 bytes", 4, 40},
      {"total below header", 5, 19},
      {"total past the frame", 5, 1501},
      {"total far past the frame", 5, 65535},
      {"header of 60 bytes past total", 15, 40},
  };
  for (const auto& c : cases) {
    // A sound datagram of 20 + 40 = 60 bytes, in which the lines below replace just the header
    // length and the total length, high byte first.
    TBytes d = IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, Pattern(40));
    d[0] = uint8_t(0x40 | c.headerWords);
    d[2] = uint8_t(c.totalLength >> 8);
    d[3] = uint8_t(c.totalLength);
    A->Inject(IPFrame(kOwnMac, kPeerMac, d));
    Drain();
    EXPECT_TRUE(gDelivered.empty()) << c.what;
  }
  // The largest that fits: 1500 bytes.
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, Pattern(1480))));
  Drain();
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Data.size(), 1480u);
}

// -------------------------------------------------------------------- output
TEST_F(IPTest, A3000ByteDatagramGoesOutAsThreeFrames) {
  BindA();
  // With the MAC known beforehand no ARP exchange takes place, so the send does not have to wait.
  LearnPeer(IPA("10.0.0.9"), kPeerMac);
  const TBytes payload = Pattern(3000);
  ASSERT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 3000), 0);
  const auto frames = A->SentOfType(TYPELEN_IP);
  ASSERT_EQ(frames.size(), 3u);
  // 3000 bytes split into 1480 + 1480 + 40. Offsets count units of 8 bytes, so 1480 / 8 = 185 and
  // 2960 / 8 = 370; each total includes the 20-byte header.
  const uint16_t offsets[] = {0, 185, 370}, totals[] = {1500, 1500, 60};
  const bool more[] = {true, true, false};
  TBytes joined;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(frames[i].size(), 14u + totals[i]);  // the frame at its real length, nothing after the datagram
    EXPECT_EQ(TBytes(frames[i].begin(), frames[i].begin() + 6), TBytes(kPeerMac.begin(), kPeerMac.end()));
    EXPECT_EQ(TBytes(frames[i].begin() + 6, frames[i].begin() + 12), TBytes(kOwnMac.begin(), kOwnMac.end()));
    const TSentIP ip = ParseIP(frames[i]);
    EXPECT_EQ(ip.H.VersHLen, 0x45);
    EXPECT_EQ(ip.H.Lifetime, 128);
    EXPECT_EQ(ip.H.Protocol, kTestProto);
    EXPECT_EQ(ip.H.SourceIP, IPA("10.0.0.1"));
    EXPECT_EQ(ip.H.TargetIP, IPA("10.0.0.9"));
    EXPECT_EQ(ip.FragOffset(), offsets[i]);
    EXPECT_EQ(ip.More(), more[i]);
    EXPECT_EQ(ip.TotalLength(), totals[i]);
    // The pieces must share one identifier, since the receiver joins them by it.
    EXPECT_EQ(ip.H.ID, ParseIP(frames[0]).H.ID);
    EXPECT_NE(ip.H.ID, 0);
    EXPECT_EQ(IP_Checksum(frames[i].data() + 14, 20, nullptr, 0), 0);
    joined.insert(joined.end(), ip.Data.begin(), ip.Data.end());
  }
  EXPECT_EQ(joined, payload);
}

TEST_F(IPTest, OutputDataLengthEdges) {
  BindA();
  LearnPeer(IPA("10.0.0.9"), kPeerMac);
  const TBytes big = Pattern(65535);
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, big.data(), 0), 0);
  EXPECT_TRUE(A->SentOfType(TYPELEN_IP).empty());  // no data, no frame
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, big.data(), 1480), 0);
  EXPECT_EQ(A->SentOfType(TYPELEN_IP).size(), 1u);
  A->Sent.clear();
  // The largest datagram: 65515 data bytes in 45 frames, the last ending at 65535.
  ASSERT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, big.data(), 65515), 0);
  const auto frames = A->SentOfType(TYPELEN_IP);
  // 44 frames of 1480 bytes carry 65120, and the 45th takes the remaining 395. 65120 + 395 + 20
  // gives 65535.
  ASSERT_EQ(frames.size(), 45u);
  const TSentIP last = ParseIP(frames.back());
  EXPECT_EQ(last.FragOffset() * 8u + last.Data.size() + 20u, 65535u);
  EXPECT_FALSE(last.More());
  // One byte more would not fit a datagram's length field.
  A->Sent.clear();
  // 65516 + 20 is 65536, one more than 16 bits can hold. It is refused before the first frame, so
  // no partial datagram goes out.
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, big.data(), 65516), WSAEMSGSIZE);
  EXPECT_TRUE(A->Sent.empty());
}

TEST_F(IPTest, BroadcastIsOnlyTheLimitedOneOrALocalNetworksDirectedOne) {
  A = NewAdapter(kOwnMac);
  TFakeLinkAdapter* b = NewAdapter(kOtherMac);
  ASSERT_NE(Bind(A, "10.0.0.1", "255.255.0.0", "10.0.0.254"), 0u);
  ASSERT_NE(Bind(b, "172.16.1.1", "255.255.0.0"), 0u);
  const TBytes payload = Pattern(20);
  struct {
    const char* target;
    bool broadcast;
  } cases[] = {
      {"255.255.255.255", true}, {"10.0.255.255", true},  {"172.16.255.255", true},
      {"10.0.255.7", false},     {"172.16.1.255", false}, {"192.168.1.255", false}, {"10.0.0.255", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    A->Sent.clear();
    b->Sent.clear();
    A->OnSend = nullptr;
    b->OnSend = nullptr;
    SetEthernetAddress(IPA(c.target), kPeerMac);  // a unicast target is known
    SetEthernetAddress(IPA("10.0.0.254"), kPeerMac);
    ASSERT_EQ(IP_Send(IPA(c.target), kTestProto, payload.data(), 20), 0);
    const auto fa = A->SentOfType(TYPELEN_IP), fb = b->SentOfType(TYPELEN_IP);
    EXPECT_TRUE(A->SentOfType(TYPELEN_ARP).empty());
    if (c.broadcast) {
      // From every local address, to the Ethernet broadcast.
      ASSERT_EQ(fa.size(), 1u);
      // The broadcast leaves through both adapters, each with its own source address, even when it
      // is directed at the network of just one of them.
      ASSERT_EQ(fb.size(), 1u);
      EXPECT_EQ(TBytes(fa[0].begin(), fa[0].begin() + 6), TBytes(6, 0xFF));
      EXPECT_EQ(ParseIP(fa[0]).H.SourceIP, IPA("10.0.0.1"));
      EXPECT_EQ(ParseIP(fb[0]).H.SourceIP, IPA("172.16.1.1"));
      EXPECT_EQ(ParseIP(fb[0]).H.TargetIP, IPA(c.target));
    } else {
      // Routed: one frame, to the resolved neighbour or gateway.
      EXPECT_EQ(fa.size() + fb.size(), 1u);
      const TBytes& f = fa.empty() ? fb[0] : fa[0];
      EXPECT_EQ(TBytes(f.begin(), f.begin() + 6), TBytes(kPeerMac.begin(), kPeerMac.end()));
    }
  }
}

TEST_F(IPTest, OffNetTargetsGoToTheGatewaysAddress) {
  BindA();
  AnswerArp(A, IPA("10.0.0.254"), kOtherMac);
  const TBytes payload = Pattern(20);
  ASSERT_EQ(IP_Send(IPA("192.168.1.7"), kTestProto, payload.data(), 20), 0);
  Drain();
  const auto frames = A->SentOfType(TYPELEN_IP);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(TBytes(frames[0].begin(), frames[0].begin() + 6), TBytes(kOtherMac.begin(), kOtherMac.end()));
  EXPECT_EQ(ParseIP(frames[0]).H.TargetIP, IPA("192.168.1.7"));
  EXPECT_EQ(ArpRequests(A), 1u);
}

// Delivered from the loop, never inside the send: a transport's output never
// re-enters its own input.
TEST_F(IPTest, SendToOnesOwnAddressIsDeliveredThroughTheLoopbackByTheNextPass) {
  BindA();
  TBytes payload = Pattern(100);
  const TBytes original = payload;
  ASSERT_EQ(IP_Send(IPA("10.0.0.1"), kTestProto, payload.data(), 100), 0);
  payload[0] ^= 0xFF;  // the caller's buffer is its own again at once
  EXPECT_TRUE(gDelivered.empty());
  const int64_t start = GetMSCounter();
  Net_Work_Low();
  EXPECT_EQ(GetMSCounter(), start);  // the pass did not sleep with a datagram waiting
  EXPECT_TRUE(A->Sent.empty());
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Source, INADDR_LOOPBACK);
  EXPECT_EQ(gDelivered[0].Target, INADDR_LOOPBACK);
  EXPECT_EQ(gDelivered[0].Data, original);
  ASSERT_EQ(IP_Send(INADDR_LOOPBACK, kTestProto, original.data(), 100), 0);
  Net_Work_Low();
  EXPECT_EQ(gDelivered.size(), 2u);
  // A bounded queue: what does not fit is dropped and counted.
  for (int i = 0; i < IP_LOOPBACK_QUEUE + 2; ++i) IP_Send(INADDR_LOOPBACK, kTestProto, original.data(), 10);
  EXPECT_EQ(NET_DropCount(dropLoopbackQueue), 2u);
  Net_Work_Low();
  EXPECT_EQ(gDelivered.size(), size_t(2 + IP_LOOPBACK_QUEUE));
}

TEST_F(IPTest, SendErrorCodes) {
  const TBytes payload = Pattern(10);
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 10), WSAENETUNREACH);  // no address at all
  A = NewAdapter(kOwnMac);
  ASSERT_NE(Bind(A, "10.0.0.1", "255.255.255.0"), 0u);
  EXPECT_EQ(IP_Send(IPA("192.168.1.7"), kTestProto, payload.data(), 10), WSAENETUNREACH);  // no gateway
  EXPECT_TRUE(A->Sent.empty());
  // An unresolved neighbour: queued, not an error (the resolution tests above).
  EXPECT_EQ(IP_Send(IPA("10.0.0.9"), kTestProto, payload.data(), 10), 0);
  EXPECT_EQ(ArpRequests(A), 1u);
  EXPECT_TRUE(A->SentOfType(TYPELEN_IP).empty());
  // The adapter refuses the request: nothing can ask.
  A->AcceptSend = false;
  EXPECT_EQ(IP_Send(IPA("10.0.0.10"), kTestProto, payload.data(), 10), WSAEHOSTDOWN);
}

// ---------------------------------------------------------------- reassembly
class ReassemblyTest : public IPTest {
 protected:
  void SetUp() override {
    IPTest::SetUp();
    BindA();
  }
  // One piece: data bytes [from, from + len) of `whole`, more-fragments unless last.
  void Piece(const TBytes& whole, size_t from, size_t len, bool last, uint16_t id = 0x4242,
             const char* src = "10.0.0.9", uint8_t proto = kTestProto) {
    TBytes part(whole.begin() + long(from), whole.begin() + long(from + len));
    // from must be a multiple of 8, since the division drops any remainder. For example, 1480 with
    // more to come gives 0x2000 | 185 = 0x20B9.
    const uint16_t field = uint16_t((last ? 0 : 0x2000) | (from / 8));
    A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA(src), IPA("10.0.0.1"), proto, part, id, field)));
    // Each piece is processed before the next one is injected, so the order of the calls is the
    // order of arrival.
    Drain();
  }
};

TEST_F(ReassemblyTest, OutOfOrderPiecesAreDeliveredOnceInOffsetOrder) {
  const TBytes whole = Pattern(3000);
  // The last piece comes first. It alone fixes the total length, 2960 + 40 = 3000, and the
  // datagram must stay open until that many bytes are there.
  Piece(whole, 2960, 40, true);
  Piece(whole, 0, 1480, false);
  EXPECT_TRUE(gDelivered.empty());
  Piece(whole, 1480, 1480, false);
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Data, whole);
  EXPECT_EQ(gDelivered[0].Source, IPA("10.0.0.9"));
  // The slot is free again: the same pieces once more make a second datagram.
  Piece(whole, 0, 1480, false);
  Piece(whole, 1480, 1480, false);
  Piece(whole, 2960, 40, true);
  EXPECT_EQ(gDelivered.size(), 2u);
}

TEST_F(ReassemblyTest, ADuplicatePieceIsDroppedAndTheDatagramStillCompletes) {
  const TBytes whole = Pattern(2000);
  Piece(whole, 0, 1000, false);
  // If the repeat were stored, 3000 bytes would be held against a total of 2000 and the datagram
  // would never match its length.
  Piece(whole, 0, 1000, false);
  Piece(whole, 1000, 1000, true);
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Data, whole);
}

TEST_F(ReassemblyTest, OverlappingPiecesWhoseCountsAddUpAreNotDelivered) {
  // 0..16, 8..24 and an empty last piece at 32: 32 bytes stored for a
  // total of 32, but the bytes 16..32 never came.
  const TBytes whole = Pattern(64);
  Piece(whole, 0, 16, false);
  Piece(whole, 8, 16, false);
  Piece(whole, 32, 0, true);
  EXPECT_TRUE(gDelivered.empty());
  // A gap whose count is made up by a piece past the end: not delivered either.
  Piece(whole, 0, 8, false, 0x99);
  Piece(whole, 24, 8, false, 0x99);
  Piece(whole, 16, 8, true, 0x99);  // total 24, stored 24, but 8..16 missing
  EXPECT_TRUE(gDelivered.empty());
  // Both slots are freed by the first piece after their time-out.
  CLOCK_AdvanceMs(2100);
  Piece(whole, 0, 64, true, 0x77);  // an unfragmented one never touches the table
  ASSERT_EQ(gDelivered.size(), 1u);
  Piece(whole, 0, 8, false, 0x55);
  Piece(whole, 8, 8, true, 0x55);
  ASSERT_EQ(gDelivered.size(), 2u);
  EXPECT_EQ(gDelivered[1].Data, TBytes(whole.begin(), whole.begin() + 16));
}

TEST_F(ReassemblyTest, SameIdFromAnotherSenderIsAnotherDatagramOtherProtocolJoins) {
  const TBytes x = Pattern(16, 1), y = Pattern(16, 2);
  Piece(x, 0, 8, false, 0x10, "10.0.0.9");
  Piece(y, 0, 8, false, 0x10, "10.0.0.8");
  // Sender and identifier together select the datagram. This piece completes y, while the first
  // half of x, with the same identifier, stays untouched.
  Piece(y, 8, 8, true, 0x10, "10.0.0.8");
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].Data, y);
  EXPECT_EQ(gDelivered[0].Source, IPA("10.0.0.8"));
  // No processor is registered for 55. The delivery shows that the protocol of the first piece
  // counts, not that of the piece that completes the datagram.
  Piece(x, 8, 8, true, 0x10, "10.0.0.9", 55);  // other protocol: joins, delivered as the first's
  ASSERT_EQ(gDelivered.size(), 2u);
  EXPECT_EQ(gDelivered[1].Data, x);
}

TEST_F(ReassemblyTest, AnEleventhDatagramLosesItsPiecesWhileTenAreCollected) {
  const TBytes whole = Pattern(16);
  // Identifiers 1 to 10 fill the table, so the piece of 11 finds no slot and is lost.
  for (uint16_t id = 1; id <= 11; ++id) Piece(whole, 0, 8, false, id);
  Piece(whole, 8, 8, true, 11);
  EXPECT_TRUE(gDelivered.empty());  // its first piece was dropped
  // Completing datagram 10 frees its slot, which is the one the eleventh takes below.
  Piece(whole, 8, 8, true, 10);
  EXPECT_EQ(gDelivered.size(), 1u);
  // Now a slot is free for the eleventh, which needs its last piece again.
  Piece(whole, 0, 8, false, 11);
  // Still one: the last piece of 11 sent earlier was not kept while the table was full.
  EXPECT_EQ(gDelivered.size(), 1u);
  Piece(whole, 8, 8, true, 11);
  EXPECT_EQ(gDelivered.size(), 2u);
}

TEST_F(ReassemblyTest, ADatagramOlderThanTwoSecondsIsDiscardedNotDelivered) {
  const TBytes whole = Pattern(16);
  Piece(whole, 0, 8, false);
  CLOCK_AdvanceMs(2100);
  // The first half is 2100 ms old and is thrown away, so this piece is left without its beginning.
  Piece(whole, 8, 8, true);
  EXPECT_TRUE(gDelivered.empty());
  // Within the time-out it would have been delivered.
  Piece(whole, 0, 8, false, 0x43);
  CLOCK_AdvanceMs(1800);
  Piece(whole, 8, 8, true, 0x43);
  EXPECT_EQ(gDelivered.size(), 1u);
}

TEST_F(ReassemblyTest, PiecesPastFortyOrPast65535BytesAreDropped) {
  const TBytes whole = Pattern(41 * 8);
  for (int i = 0; i < 40; ++i) Piece(whole, size_t(i) * 8, 8, false);
  // This piece would complete all 328 bytes, but 40 pieces are already held and it is dropped.
  Piece(whole, 40 * 8, 8, true);  // the 41st: no room
  EXPECT_TRUE(gDelivered.empty());

  // A last piece reaching past 65535 bytes: offset 8191 units, 8 bytes.
  const TBytes small = Pattern(8);
  TBytes part = small;
  // 0x1FFF is offset 8191 without the more-fragments flag. 8191 * 8 + 8 = 65536, one byte past the
  // longest datagram.
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, part, 0x66, 0x1FFF)));
  Drain();
  EXPECT_TRUE(gDelivered.empty());
}

// A processor that polls during delivery, as one that sends and resolves would.
int gReentrantCalls = 0;
// Polls from within a delivery. If the datagram being delivered were still held as complete, this
// polling would deliver it again and call this routine from inside itself.
void ReentrantProcessor(TIPAddress, TIPAddress, uint8_t*, uint16_t) {
  ++gReentrantCalls;
  IP_CheckDatagrams();
  Net_Work_Low();
}

TEST_F(ReassemblyTest, ADatagramIsDeliveredOnceWhenItsProcessorPolls) {
  ASSERT_TRUE(IP_AddProcessor(kTestProto, ReentrantProcessor));
  // Reset here because the fixture's SetUp clears just the other counters.
  gReentrantCalls = 0;
  const TBytes whole = Pattern(16);
  Piece(whole, 0, 8, false);
  // The last piece, then an unrelated piece that the processor's own polling takes.
  TBytes last(whole.begin() + 8, whole.end());
  // The field 1 is an offset of 8 bytes with no more to follow. Piece is not used here because it
  // drains after each frame, and both frames must be waiting before the first is processed.
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, last, 0x4242, 1)));
  TBytes other(whole.begin(), whole.begin() + 8);
  // 0x2000 marks a first piece with more to follow, so this datagram stays incomplete and adds no
  // call of its own.
  A->Inject(IPFrame(kOwnMac, kPeerMac, IPDatagram(IPA("10.0.0.9"), IPA("10.0.0.1"), kTestProto, other, 0x88, 0x2000)));
  Drain();
  EXPECT_EQ(gReentrantCalls, 1);
}
}  // namespace
