// Module network: dispatch of frames by EtherType, handler and idle lists,
// the polling loop.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "netlib/network.h"
#include "pc/clock.h"
#include "support/pc_fixture.h"

namespace {
std::vector<uint16_t> gRemoveLog;  // outlives the adapters, which Destroy frees

// An adapter whose queue and hardware side the test controls.
class TFakeAdapter : public TNetworkAdapter {
 public:
  // Creation has two steps because a virtual call made in a base constructor would not reach this
  // class. The status is set before Create, since Create already runs CheckStatus and copies it to
  // FStatus.
  static TFakeAdapter* New(TAdapterStatus status) {
    auto* a = new TFakeAdapter;
    a->FStatusToReport = status;
    a->Create();
    return a;
  }
  void CheckStatus() override {
    ++CheckStatusCalls;
    FStatus = FStatusToReport;
  }
  // Records the type even when it refuses it, so IntAdds shows whether the hardware side was asked
  // at all.
  bool IntAddProtocol(uint16_t t) override {
    IntAdds.push_back(t);
    return AcceptAdd;
  }
  // Logged twice: IntRemoves goes away with the adapter, while gRemoveLog can still be read after
  // Destroy.
  bool IntRemoveProtocol(uint16_t t) override {
    IntRemoves.push_back(t);
    gRemoveLog.push_back(t);
    return true;
  }
  // Hands out at most one frame per call and counts empty calls too, so GetPacketCalls measures
  // polling rather than traffic. The length is the minimum frame whatever was queued.
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    ++GetPacketCalls;
    if (Queue.empty()) return false;
    p = Queue.front();
    length = ETH_MIN_FRAME;
    Queue.pop_front();
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = TEthernetAddress{2, 0, 0, 0, 0, 1};
    return true;
  }
  bool SendPkt(const void*, uint16_t) override { return true; }

  // Bytes 12 and 13 follow the two six-byte addresses and hold the EtherType. Writing them singly
  // fixes the wire order, whatever the byte order of the host.
  void Queue2Bytes(uint8_t hi, uint8_t lo, uint8_t marker) {
    TEthernetPacket p{};
    auto* raw = reinterpret_cast<uint8_t*>(&p);
    raw[12] = hi;
    raw[13] = lo;
    p.Data[0] = marker;
    Queue.push_back(p);
  }

  TAdapterStatus FStatusToReport = asOK;
  bool AcceptAdd = true;
  int CheckStatusCalls = 0, GetPacketCalls = 0;
  std::vector<uint16_t> IntAdds, IntRemoves;
  std::deque<TEthernetPacket> Queue;
};

struct Delivery {
  TNetworkAdapter* adapter;
  int handler;
  uint8_t marker;
};
std::vector<Delivery> gDeliveries;

// The marker is recorded before the byte is overwritten, so a delivery shows what the handler was
// given.
void HandlerA(TNetworkAdapter* a, PEthernetPacket p, uint16_t) {
  gDeliveries.push_back({a, 1, p->Data[0]});
  p->Data[0] = 0xEE;  // a handler may change its copy
}
void HandlerB(TNetworkAdapter* a, PEthernetPacket p, uint16_t) { gDeliveries.push_back({a, 2, p->Data[0]}); }

class NetworkTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    Network_Startup();
    gDeliveries.clear();
  }
  // Undoes SetUp in reverse: the network goes down while the machine under it is still there.
  void TearDown() override {
    Network_Shutdown();
    PCTest::TearDown();
  }
};

// One CheckStatus call after New proves that Create reached the override. Destroy takes the
// adapter off AdapterList by itself.
TEST_F(NetworkTest, CreateRegistersTheAdapterAndRunsTheConcreteCheckStatus) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  EXPECT_EQ(a->CheckStatusCalls, 1);
  EXPECT_EQ(a->FAdapterName, "None");
  EXPECT_EQ(AdapterList->IndexOf(a), 0);
  a->Destroy();
  EXPECT_EQ(AdapterList->Count(), 0);
}

TEST_F(NetworkTest, OneFramePerPassAndStoredFormEtherTypes) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  ASSERT_TRUE(a->AddProtocol(8, HandlerA));        // IP as stored: bytes 08 00
  ASSERT_TRUE(a->AddProtocol(0x0800, HandlerB));   // the byte-swapped value matches nothing on the wire
  for (uint8_t m = 1; m <= 3; ++m) a->Queue2Bytes(0x08, 0x00, m);
  // Three frames wait from the start, so a pass that drained the queue would fail on the first
  // count.
  for (int pass = 1; pass <= 3; ++pass) {
    Net_Work_Low();
    ASSERT_EQ(gDeliveries.size(), size_t(pass));
    EXPECT_EQ(gDeliveries.back().handler, 1);
    EXPECT_EQ(gDeliveries.back().marker, pass);
    EXPECT_EQ(gDeliveries.back().adapter, a);
  }
  a->Destroy();
}

TEST_F(NetworkTest, TwoHandlersGetPrivateCopies) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  // 1544 is 0x0608, the ARP bytes 08 06 as a little-endian word.
  a->AddProtocol(1544, HandlerA);
  a->AddProtocol(1544, HandlerB);
  a->Queue2Bytes(0x08, 0x06, 7);
  Net_Work_Low();
  ASSERT_EQ(gDeliveries.size(), 2u);
  EXPECT_EQ(gDeliveries[0].marker, 7);
  EXPECT_EQ(gDeliveries[1].marker, 7);  // A's change to its copy is not seen by B
  a->Destroy();
}

TEST_F(NetworkTest, SamePairTwiceDeliversTwiceAndIsRemovedOneAtATime) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  a->AddProtocol(8, HandlerB);
  a->AddProtocol(8, HandlerB);
  a->Queue2Bytes(0x08, 0x00, 1);
  Net_Work_Low();
  EXPECT_EQ(gDeliveries.size(), 2u);
  EXPECT_TRUE(a->RemoveProtocol(8, HandlerB));
  EXPECT_TRUE(a->RemoveProtocol(8, HandlerB));
  EXPECT_FALSE(a->RemoveProtocol(8, HandlerB));
  // Two, not three: the last RemoveProtocol finds no entry and returns false without asking the
  // hardware side.
  EXPECT_EQ(a->IntRemoves.size(), 2u);
  a->Destroy();
}

// The refusal comes before the hardware side is asked, so IntAdds stays empty. The frame is queued
// to show that the adapter is skipped, not merely found empty.
TEST_F(NetworkTest, AdapterInErrorRefusesProtocolsAndNeverPolls) {
  TFakeAdapter* a = TFakeAdapter::New(asError);
  EXPECT_FALSE(a->AddProtocol(8, HandlerA));
  EXPECT_TRUE(a->IntAdds.empty());
  EXPECT_EQ(a->FProtocols->Count(), 0);
  a->Queue2Bytes(0x08, 0x00, 1);
  Net_Work_Low();
  EXPECT_EQ(a->GetPacketCalls, 0);
  a->Destroy();
}

// An entry without the hardware behind it would never get a frame, so the protocol list must stay
// empty when IntAddProtocol refuses.
TEST_F(NetworkTest, RefusedHardwareRegistrationAddsNoEntry) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  a->AcceptAdd = false;
  EXPECT_FALSE(a->AddProtocol(8, HandlerA));
  EXPECT_EQ(a->FProtocols->Count(), 0);
  a->Destroy();
}

TEST_F(NetworkTest, DestroyWithTwoHandlersRemovesBothFromTheHardwareSide) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  // A second adapter shows that destroying one leaves the other on the list.
  TFakeAdapter* b = TFakeAdapter::New(asOK);
  a->AddProtocol(8, HandlerA);
  a->AddProtocol(1544, HandlerB);
  // The log is shared by all tests in the program, so entries from earlier ones must go first.
  gRemoveLog.clear();
  a->Destroy();
  EXPECT_EQ(gRemoveLog, (std::vector<uint16_t>{8, 1544}));
  EXPECT_EQ(AdapterList->IndexOf(a), -1);
  EXPECT_EQ(AdapterList->Count(), 1);
  b->Destroy();
  EXPECT_EQ(AdapterList->Count(), 0);
}

// Idle procedures.
std::vector<int> gIdleRuns;
void IdleOne() { gIdleRuns.push_back(1); }
void IdleTwo() { gIdleRuns.push_back(2); }
// Changes the idle list while Net_Work is walking it.
void IdleThatRemovesTwo() {
  gIdleRuns.push_back(3);
  Net_RemoveIdleProc(IdleTwo);
}

class IdleTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    gIdleRuns.clear();
  }
};

TEST_F(IdleTest, RunInOrderOnceEachAndReRegistrationMovesToTheEnd) {
  Net_AddIdleProc(IdleOne);
  Net_AddIdleProc(IdleTwo);
  Net_Work();
  EXPECT_EQ(gIdleRuns, (std::vector<int>{1, 2}));
  // Adding a procedure that is already there moves it and does not double it: 1, 2 becomes 2, 1.
  Net_AddIdleProc(IdleOne);
  gIdleRuns.clear();
  Net_Work();
  EXPECT_EQ(gIdleRuns, (std::vector<int>{2, 1}));
  Net_RemoveIdleProc(IdleOne);
  Net_RemoveIdleProc(IdleOne);  // not there: nothing happens
  gIdleRuns.clear();
  Net_Work();
  EXPECT_EQ(gIdleRuns, (std::vector<int>{2}));
}

TEST_F(IdleTest, AProcedureThatChangesTheListDoesNotDisturbTheWalk) {
  Net_AddIdleProc(IdleThatRemovesTwo);
  Net_AddIdleProc(IdleOne);
  Net_AddIdleProc(IdleTwo);
  Net_Work();  // the walk is over the list as it stood: 3, 1, 2
  EXPECT_EQ(gIdleRuns, (std::vector<int>{3, 1, 2}));
  gIdleRuns.clear();
  // The removal made during the first walk shows only now, so 2 is missing.
  Net_Work();
  EXPECT_EQ(gIdleRuns, (std::vector<int>{3, 1}));
}

// Both calls poll the adapters, but only Net_Work runs idle procedures. One that waits with
// Net_Delay is therefore not entered again from its own wait.
TEST_F(IdleTest, NotRunInsideNetDelayOrNetWorkLow) {
  Net_AddIdleProc(IdleOne);
  Net_Delay(500);
  Net_Work_Low();
  EXPECT_TRUE(gIdleRuns.empty());
}

TEST_F(IdleTest, NetDelayWaitsOnTheClockAndZeroDoesNotPoll) {
  TFakeAdapter* a = TFakeAdapter::New(asOK);
  uint64_t start = CLOCK_Ticks();
  Net_Delay(0);
  EXPECT_EQ(a->GetPacketCalls, 0);
  // A tick is about 54.9 ms, so 550 ms is just over ten. The upper bound allows two more.
  Net_Delay(550);  // ten ticks; the idle call moves the virtual clock a tick per empty pass
  EXPECT_GE(CLOCK_Ticks() - start, 10u);
  EXPECT_LE(CLOCK_Ticks() - start, 12u);
  EXPECT_GT(a->GetPacketCalls, 0);
  a->Destroy();
}

// A handler that registers another handler on the same adapter while frames are dispatched.
TFakeAdapter* gAdapter = nullptr;
// A handler is a plain function without a context argument, so the adapter reaches it through
// gAdapter. It adds another HandlerB entry on every frame.
void HandlerThatAddsB(TNetworkAdapter*, PEthernetPacket p, uint16_t) {
  gDeliveries.push_back({nullptr, 3, p->Data[0]});
  gAdapter->AddProtocol(8, HandlerB);
}

TEST_F(NetworkTest, HandlerThatAddsAHandlerDuringDispatch) {
  gAdapter = TFakeAdapter::New(asOK);
  gAdapter->AddProtocol(8, HandlerThatAddsB);
  gAdapter->Queue2Bytes(0x08, 0x00, 1);
  gAdapter->Queue2Bytes(0x08, 0x00, 2);
  Net_Work_Low();
  ASSERT_EQ(gDeliveries.size(), 1u);  // the new entry takes effect in the next pass
  // The first pass left two entries, so this one delivers to 3 and then to B. The second B added
  // during it does not run yet, which keeps the total at 1 + 2 = 3.
  Net_Work_Low();
  ASSERT_EQ(gDeliveries.size(), 3u);
  EXPECT_EQ(gDeliveries[1].handler, 3);
  EXPECT_EQ(gDeliveries[2].handler, 2);
  gAdapter->Destroy();
}

TEST(EthernetHelpersTest, TextAndCompare) {
  // The bytes 00 and 0E check that each is printed as two digits.
  TEthernetAddress a{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x0E};
  EXPECT_EQ(Ethernet_AddrToString(a), "00:1A:2B:3C:4D:0E");
  TEthernetAddress b = a;
  EXPECT_TRUE(Ethernet_Compare(a, b));
  // Only the last byte differs, so a comparison that stops early would miss it.
  b[5] = 0x0F;
  EXPECT_FALSE(Ethernet_Compare(a, b));
  void* p = nullptr;
  ASSERT_TRUE(GetMemCheck(p, 100));
  FreeMemCheck(p);
}
}  // namespace
