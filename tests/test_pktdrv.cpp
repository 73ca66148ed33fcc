// Module pktdrv over the emulated card on the hub link: the driver search,
// attach and release, the handle file, sending, the receive path and its
// queue of PD_QUEUE_SLOTS slots, start-up and shut-down, and a stress run of the receive
// thread against the main flow (also built with ThreadSanitizer).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "netlib/drops.h"
#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/util.h"
#include "pc/card.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/dpmi.h"
#include "pc/link/hub.h"
#include "pc/realmode.h"
#include "support/pc_fixture.h"

namespace {
constexpr uint16_t TYPE_IP = 0x0008;  // 08 00 read little-endian
constexpr uint16_t TYPE_ARP = 0x0608;
const TEthernetAddress CARD_MAC{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const TEthernetAddress PEER_MAC{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t TRACE_INT = 0x60;  // the traced front of the driver
constexpr uint8_t CARD_INT = 0x7E;   // the card behind it

using TBytes = std::vector<uint8_t>;

// A frame to the card of `len` bytes, its payload a pattern of `seed`.
TBytes Frame(uint32_t seed, size_t len = 100, uint16_t typeLen = TYPE_IP) {
  TBytes f(len);
  std::memcpy(f.data(), CARD_MAC.data(), 6);
  std::memcpy(f.data() + 6, PEER_MAC.data(), 6);
  std::memcpy(f.data() + 12, &typeLen, 2);
  std::memcpy(f.data() + 14, &seed, 4);
  for (size_t i = 18; i < len; ++i) f[i] = uint8_t(seed * 31 + i * 7);
  return f;
}

bool Holds(const TEthernetPacket& p, const TBytes& f) { return std::memcmp(&p, f.data(), f.size()) == 0; }

void Inject(const TBytes& f) { ASSERT_TRUE(HUB_Inject(f.data(), f.size())); }

// Writes a handler at `intNo` whose bytes hold "PKT DRVR" at `sigOffset`.
void PlaceSignature(uint8_t intNo, uint16_t sigOffset) {
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(2, seg));
  PC_WriteByte(PC_Linear(seg, 0), 0xCF);  // IRET
  PC_WriteBlock(PC_Linear(seg, sigOffset), PD_SIGNATURE, 8);
  PC_SetVector(intNo, TRealPtr{0, seg});
}

// A front for the driver: records every call, then jumps on to the card.
struct TTrace {
  std::vector<TRealRegs> Calls;
  std::vector<uint8_t> Functions() const {
    std::vector<uint8_t> f;
    for (auto& r : Calls) f.push_back(r.AH());
    return f;
  }
  int Count(uint8_t function) const {
    int n = 0;
    for (auto& r : Calls) n += r.AH() == function ? 1 : 0;
    return n;
  }
};

void TraceProc(TRealRegs& r, void* context) { static_cast<TTrace*>(context)->Calls.push_back(r); }

void InstallTrace(TTrace& trace) {
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(2, seg));
  const uint8_t head[12] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
  PC_WriteBlock(PC_Linear(seg, 0), head, sizeof head);
  uint32_t len = PC_WriteNativeStub(PC_Linear(seg, 12), PC_AddCallback(TraceProc, &trace), TNativeReturn::None);
  TRealPtr card = PC_GetVector(CARD_INT);
  const uint8_t jmp[5] = {0xEA, uint8_t(card.Offset), uint8_t(card.Offset >> 8), uint8_t(card.Segment),
                          uint8_t(card.Segment >> 8)};
  PC_WriteBlock(PC_Linear(seg, uint16_t(12 + len)), jmp, sizeof jmp);
  PC_SetVector(TRACE_INT, TRealPtr{0, seg});
}

void IpHandler(TNetworkAdapter*, PEthernetPacket, uint16_t) {}
void ArpHandler(TNetworkAdapter*, PEthernetPacket, uint16_t) {}

// The PC with the card on a hub at 0x7E behind a traced front at 0x60, drive
// C: in a scratch directory and current, and the modules up to pktdrv started.
class PktDrvTest : public PCTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pktdrv-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    TMachineOptions options = DefaultOptions();
    options.Link = "hub";
    options.PktDrvInt = CARD_INT;
    options.Drives = {{'C', Dir}};
    StartPC(options);
    ASSERT_EQ(DOS_SetCurrentDrive(2), DOS_OK);
    InstallTrace(Trace);
    Util_Startup();
    Network_Startup();
    PktDrv_Startup();
  }
  void TearDown() override {
    PktDrv_Shutdown();
    Network_Shutdown();
    Util_Shutdown();
    PCTest::TearDown();
    std::filesystem::remove_all(Dir);
  }

  // An adapter with IP registered (one handle attached).
  TPacketDriverAdapter* Attached(bool useHandleFile = false) {
    TPacketDriverAdapter* a = PktDrv_CreateAdapter(useHandleFile);
    EXPECT_EQ(a->FStatus, asOK);
    EXPECT_TRUE(a->AddProtocol(TYPE_IP, IpHandler));
    return a;
  }

  bool HandleFileExists() { return std::filesystem::exists(Dir + "/PktDrv.Hdl"); }

  std::string Dir;
  TTrace Trace;
  uint16_t Len = 0;  // the length GetPacket reported last
};

// --- The driver search.

class PktDrvSearchTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();  // no card: the test places the handlers
    Network_Startup();
  }
  void TearDown() override {
    Network_Shutdown();
    PCTest::TearDown();
  }
};

TEST_F(PktDrvSearchTest, SignatureIsFoundInTheFirstElevenPlaces) {
  const struct {
    uint16_t Offset;
    bool Found;
  } cases[] = {{0, true}, {3, true}, {10, true}, {11, false}, {12, false}};
  TPacketDriverAdapter* a = PktDrv_CreateAdapter();
  for (auto c : cases) {
    PlaceSignature(0x65, c.Offset);
    EXPECT_EQ(a->CheckForPD(0x65), c.Found) << "offset " << c.Offset;
  }
  a->Destroy();
}

TEST_F(PktDrvSearchTest, LowestInterruptWithADriverIsUsed) {
  PlaceSignature(0x7E, 3);
  PlaceSignature(0x61, 3);
  TPacketDriverAdapter* a = PktDrv_CreateAdapter();
  EXPECT_EQ(a->FStatus, asOK);
  EXPECT_EQ(a->FPDInt, 0x61);
  EXPECT_EQ(a->FProtCount, 0);
  EXPECT_EQ(AdapterList->IndexOf(a), 0);
  a->Destroy();
  EXPECT_EQ(AdapterList->Count(), 0);
}

TEST_F(PktDrvSearchTest, NoDriverLeavesTheAdapterUnusable) {
  PlaceSignature(0x5F, 3);  // below the range
  PlaceSignature(0x81, 3);  // above it
  TPacketDriverAdapter* a = PktDrv_CreateAdapter();
  EXPECT_EQ(a->FStatus, asError);
  EXPECT_EQ(a->FPDInt, 0x80);
  TEthernetAddress addr = PEER_MAC;
  EXPECT_FALSE(a->GetAddress(addr));
  EXPECT_EQ(addr, PEER_MAC);
  uint8_t frame[60] = {};
  EXPECT_FALSE(a->SendPkt(frame, sizeof frame));
  EXPECT_FALSE(a->AddProtocol(TYPE_IP, IpHandler));
  a->Destroy();
}

// --- Attach, release and the handle file.

TEST_F(PktDrvTest, IpAndArpShareOneHandleReleasedOnTheLastRemoval) {
  TPacketDriverAdapter* a = PktDrv_CreateAdapter(false);
  ASSERT_EQ(a->FPDInt, TRACE_INT);
  ASSERT_TRUE(a->AddProtocol(TYPE_IP, IpHandler));
  ASSERT_TRUE(a->AddProtocol(TYPE_ARP, ArpHandler));
  EXPECT_EQ(a->FProtCount, 2);
  EXPECT_EQ(Trace.Count(PD_ACCESS_TYPE), 1);
  EXPECT_EQ(Trace.Count(PD_SET_RCV_MODE), 1);
  EXPECT_EQ(CARD_OpenHandles(), 1);
  EXPECT_EQ(CARD_ReceiveMode(), PD_RCV_BROADCAST);
  EXPECT_EQ(a->FAdapterName, PD_DRIVER_NAME);
  const TRealRegs& access = Trace.Calls[size_t(Trace.Count(PD_DRIVER_INFO))];
  EXPECT_EQ(access.AH(), PD_ACCESS_TYPE);
  EXPECT_EQ(access.BX(), 0xFFFF);
  EXPECT_EQ(access.CX(), 0);  // every type
  EXPECT_EQ(access.ES, RMCB_SegInfo.Segment);
  EXPECT_EQ(access.DI(), RMCB_SegInfo.Offset);

  ASSERT_TRUE(a->RemoveProtocol(TYPE_IP, IpHandler));
  EXPECT_EQ(Trace.Count(PD_RELEASE_TYPE), 0);
  EXPECT_EQ(CARD_OpenHandles(), 1);
  ASSERT_TRUE(a->RemoveProtocol(TYPE_ARP, ArpHandler));
  EXPECT_EQ(Trace.Count(PD_RELEASE_TYPE), 1);
  EXPECT_EQ(CARD_OpenHandles(), 0);
  EXPECT_EQ(a->FProtCount, 0);
  // Attaching again works as the first time.
  ASSERT_TRUE(a->AddProtocol(TYPE_IP, IpHandler));
  EXPECT_EQ(CARD_OpenHandles(), 1);
  a->Destroy();
  EXPECT_EQ(CARD_OpenHandles(), 0);
}

TEST_F(PktDrvTest, HandleFileReleasesAStaleHandleBeforeAttaching) {
  const struct {
    const char* Content;
    int Released;  // handle released before access_type, or 0
  } cases[] = {{"7", 7}, {"65535", 65535}, {"abc", 0}, {"0", 0}, {"70000", 0}, {"", 0}, {"7x", 0}, {"-7", 0}};
  for (auto c : cases) {
    ASSERT_TRUE(StringToFile(c.Content, "PktDrv.Hdl"));
    Trace.Calls.clear();
    TPacketDriverAdapter* a = PktDrv_CreateAdapter(true);
    ASSERT_TRUE(a->AddProtocol(TYPE_IP, IpHandler)) << c.Content;
    std::vector<uint8_t> before;
    for (auto& r : Trace.Calls) {
      if (r.AH() == PD_ACCESS_TYPE) break;
      if (r.AH() == PD_RELEASE_TYPE) {
        EXPECT_EQ(r.BX(), c.Released) << c.Content;
      }
      before.push_back(r.AH());
    }
    EXPECT_EQ(std::count(before.begin(), before.end(), PD_RELEASE_TYPE), c.Released ? 1 : 0) << c.Content;
    // While attached the file holds the handle, without a line end.
    EXPECT_EQ(FileToString("PktDrv.Hdl"), std::to_string(a->FPDHandle)) << c.Content;
    a->Destroy();
    EXPECT_FALSE(HandleFileExists()) << c.Content;
  }
}

TEST_F(PktDrvTest, StaleHandleOfAnEarlierRunIsReallyReleased) {
  // An earlier run attached and ended without detaching: its handle is still
  // open in the driver and its number is in the file.
  TRealRegs r{};
  r.SetAH(PD_ACCESS_TYPE);
  r.SetAL(PD_CLASS_ETHERNET);
  r.SetBX(PD_ANY_TYPE);
  r.ES = RMCB_SegInfo.Segment;
  r.SetDI(RMCB_SegInfo.Offset);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(CARD_INT, r));
  ASSERT_FALSE(r.Carry());
  ASSERT_TRUE(StringToFile(std::to_string(r.AX()), "PktDrv.Hdl"));
  ASSERT_EQ(CARD_OpenHandles(), 1);
  TPacketDriverAdapter* a = Attached(true);
  EXPECT_EQ(CARD_OpenHandles(), 1);  // the stale one went, the new one came
  a->Destroy();
  EXPECT_EQ(CARD_OpenHandles(), 0);
}

TEST_F(PktDrvTest, AdapterWithoutHandleFileNeitherReadsNorWritesIt) {
  ASSERT_TRUE(StringToFile("7", "PktDrv.Hdl"));
  TPacketDriverAdapter* a = Attached(false);
  EXPECT_EQ(Trace.Count(PD_RELEASE_TYPE), 0);
  EXPECT_EQ(FileToString("PktDrv.Hdl"), "7");
  a->Destroy();
  EXPECT_EQ(FileToString("PktDrv.Hdl"), "7");
  std::filesystem::remove(Dir + "/PktDrv.Hdl");
  a = Attached(false);
  EXPECT_FALSE(HandleFileExists());
  a->Destroy();
}

TEST_F(PktDrvTest, RefusedAttachAddsNothingAndCanBeRetried) {
  // Fill the card's handle table from outside.
  std::vector<uint16_t> taken;
  for (;;) {
    TRealRegs r{};
    r.SetAH(PD_ACCESS_TYPE);
    r.SetAL(PD_CLASS_ETHERNET);
    r.SetBX(PD_ANY_TYPE);
    ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(CARD_INT, r));
    if (r.Carry()) break;
    taken.push_back(r.AX());
  }
  TPacketDriverAdapter* a = PktDrv_CreateAdapter(true);
  EXPECT_FALSE(a->AddProtocol(TYPE_IP, IpHandler));
  EXPECT_EQ(a->FProtCount, 0);
  EXPECT_EQ(a->FProtocols->Count(), 0);
  EXPECT_FALSE(HandleFileExists());
  TRealRegs r{};
  r.SetAH(PD_RELEASE_TYPE);
  r.SetBX(taken.back());
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(CARD_INT, r));
  EXPECT_TRUE(a->AddProtocol(TYPE_IP, IpHandler));
  EXPECT_EQ(a->FProtCount, 1);
  a->Destroy();
}

// --- Sending and the address.

TEST_F(PktDrvTest, ShortFramesGoOutAsSixtyBytesPaddedWithZeros) {
  TPacketDriverAdapter* a = Attached();
  uint8_t buf[ETH_PACKET_SIZE];
  std::memset(buf, 0xEE, sizeof buf);  // what lies after the data must not leak out
  TBytes f = Frame(1, 42);
  std::memcpy(buf, f.data(), f.size());
  ASSERT_TRUE(a->SendPkt(buf, 42));
  TBytes big = Frame(2, ETH_MAX_FRAME);
  ASSERT_TRUE(a->SendPkt(big.data(), uint16_t(big.size())));
  std::vector<THubFrame> sent = HUB_TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].size(), 60u);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), sent[0].begin()));
  EXPECT_TRUE(std::all_of(sent[0].begin() + 42, sent[0].end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(sent[1], big);
  const TRealRegs& send = Trace.Calls.back();
  EXPECT_EQ(send.AH(), PD_SEND_PKT);
  EXPECT_EQ(send.DS, GlobalDOSTempSeg);
  EXPECT_EQ(send.ES, GlobalDOSTempSeg);
  a->Destroy();
}

TEST_F(PktDrvTest, SendRefusals) {
  TPacketDriverAdapter* a = Attached();
  std::vector<uint8_t> huge(4096, 0x11);
  size_t calls = Trace.Calls.size();
  EXPECT_FALSE(a->SendPkt(huge.data(), 2049));  // longer than the DOS buffer: not even copied
  EXPECT_EQ(Trace.Calls.size(), calls);
  EXPECT_FALSE(a->SendPkt(huge.data(), 2048));  // fits the buffer, but the driver refuses it
  HUB_FailSends(1);
  TBytes f = Frame(3, 60);
  EXPECT_FALSE(a->SendPkt(f.data(), 60));  // the wire refused
  EXPECT_TRUE(a->SendPkt(f.data(), 60));
  EXPECT_EQ(HUB_TakeSent().size(), 1u);
  a->Destroy();
}

TEST_F(PktDrvTest, GetAddressAsksTheDriverEachTime) {
  TPacketDriverAdapter* a = Attached();
  uint16_t freeBefore = PC_DosLargestFree();
  TEthernetAddress addr{};
  ASSERT_TRUE(a->GetAddress(addr));
  EXPECT_EQ(addr, CARD_MAC);
  EXPECT_EQ(PC_DosLargestFree(), freeBefore);  // the 6-byte block went back
  ASSERT_TRUE(a->GetAddress(addr));
  EXPECT_EQ(Trace.Count(PD_GET_ADDRESS), 2);
  DPMI_FailNext(DPMI_ALLOC_DOS_MEMORY);
  addr = PEER_MAC;
  EXPECT_FALSE(a->GetAddress(addr));
  EXPECT_EQ(addr, PEER_MAC);
  a->Destroy();
}

// --- The receive path and the queue.

TEST_F(PktDrvTest, QueueIsTakenInArrivalOrderAcrossTheRingsEnd) {
  TPacketDriverAdapter* a = Attached();
  TEthernetPacket p;
  // Round after round, with the ring's end in between: whatever slots the
  // frames land in, they come out in the order they arrived.
  uint32_t next = 1, expect = 1;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 30; ++i) Inject(Frame(next++));  // never more than 50 waiting
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(a->GetPacket(p, Len));
      EXPECT_TRUE(Holds(p, Frame(expect++))) << expect - 1;
    }
  }
  while (a->GetPacket(p, Len)) EXPECT_TRUE(Holds(p, Frame(expect++))) << expect - 1;
  EXPECT_EQ(expect, next);
  TEthernetPacket untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  p = untouched;
  EXPECT_FALSE(a->GetPacket(p, Len));
  EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0);
  a->Destroy();
}

TEST_F(PktDrvTest, FrameAfterAFullQueueIsLostAndTheOthersStayIntact) {
  TPacketDriverAdapter* a = Attached();
  std::vector<TBytes> frames;
  for (uint32_t i = 0; i < uint32_t(PD_QUEUE_SLOTS) + 1; ++i) {
    frames.push_back(Frame(100 + i, 60 + i * 20 % (ETH_MAX_FRAME - 60)));
    Inject(frames.back());
  }
  TEthernetPacket p;
  for (int i = 0; i < PD_QUEUE_SLOTS; ++i) {
    ASSERT_TRUE(a->GetPacket(p, Len)) << i;
    EXPECT_TRUE(Holds(p, frames[size_t(i)])) << i;
    EXPECT_EQ(Len, frames[size_t(i)].size()) << i;
  }
  EXPECT_FALSE(a->GetPacket(p, Len));
  EXPECT_EQ(NET_DropCount(dropQueueFull), 1u);
  a->Destroy();
}

TEST_F(PktDrvTest, FrameComesWithItsLengthAndNothingOfAnEarlierFrame) {
  TPacketDriverAdapter* a = Attached();
  TBytes big = Frame(7, ETH_MAX_FRAME), small = Frame(8, 60), tiny = Frame(9, 18);
  TEthernetPacket p;
  for (const TBytes* f : {&big, &small, &tiny}) {
    Inject(*f);
    std::memset(&p, 0x5A, sizeof p);
    ASSERT_TRUE(a->GetPacket(p, Len));
    EXPECT_EQ(Len, f->size());
    EXPECT_TRUE(Holds(p, *f));
    // Past the frame the caller's buffer is untouched: no byte of the big
    // frame that the receive buffer and the slot held before comes along.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&p);
    EXPECT_TRUE(std::all_of(bytes + f->size(), bytes + sizeof p, [](uint8_t b) { return b == 0x5A; })) << f->size();
  }
  a->Destroy();
}

TEST_F(PktDrvTest, FrameTooShortOrTooLongForASlotIsCountedNotQueued) {
  TPacketDriverAdapter* a = Attached();
  PC_FillBlock(PC_Linear(PDLocked.GlobalDOSRecvSeg, 0), 0x77, PD_DOS_BUFFER_SIZE);  // would look like a frame
  for (uint16_t length : {uint16_t(13), uint16_t(ETH_PACKET_SIZE + 1), uint16_t(2048)}) {
    TRealRegs r{};
    r.SetAX(1);
    r.SetCX(length);
    r.SS = PC_IRQ_STACK_SEG;
    r.SP = PC_STACK_TOP;
    PC_RunFarCall(RMCB_SegInfo, r, true);
  }
  TEthernetPacket p;
  EXPECT_FALSE(a->GetPacket(p, Len));
  EXPECT_EQ(NET_DropCount(dropFrameLength), 3u);
  a->Destroy();
}

TEST_F(PktDrvTest, ZeroEtherTypeFrameIsNeverDelivered) {
  TPacketDriverAdapter* a = Attached();
  Inject(Frame(9, 60, 0));
  TBytes next = Frame(10);
  Inject(next);
  TEthernetPacket p;
  ASSERT_TRUE(a->GetPacket(p, Len));
  EXPECT_TRUE(Holds(p, next));
  EXPECT_FALSE(a->GetPacket(p, Len));
  a->Destroy();
}

TEST_F(PktDrvTest, FramesReachTheHandlersThroughThePollingLoop) {
  static std::vector<TBytes> seen;
  seen.clear();
  TPacketDriverAdapter* a = PktDrv_CreateAdapter(false);
  ASSERT_TRUE(a->AddProtocol(TYPE_IP, [](TNetworkAdapter*, PEthernetPacket pkt, uint16_t) {
    seen.emplace_back(reinterpret_cast<uint8_t*>(pkt), reinterpret_cast<uint8_t*>(pkt) + 100);
  }));
  TBytes f = Frame(11), other = Frame(12, 100, TYPE_ARP);
  Inject(other);
  Inject(f);
  Net_Work_Low();
  Net_Work_Low();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], f);
  a->Destroy();
}

// The callback entered directly, as a driver would far-call it.
TRealRegs CallReceiver(uint16_t ax, uint16_t cx, bool pushFlags = true) {
  TRealRegs r{};
  r.SetAX(ax);
  r.SetCX(cx);
  r.SetBX(0x1234);
  r.ES = 0x4321;
  r.SetDI(0x5678);
  r.DS = 0x1111;
  r.SetSI(0x2222);
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  PC_RunFarCall(RMCB_SegInfo, r, pushFlags);
  return r;
}

TEST_F(PktDrvTest, FirstUpcallOffersTheReceiveBufferOrRefuses) {
  const struct {
    uint16_t Length;
    bool Offered;
  } cases[] = {{60, true}, {1514, true}, {2048, true}, {2049, false}, {0xFFFF, false}};
  for (auto c : cases) {
    TRealRegs r = CallReceiver(0, c.Length);
    EXPECT_EQ(r.ES, c.Offered ? PDLocked.GlobalDOSRecvSeg : 0) << c.Length;
    EXPECT_EQ(r.DI(), 0) << c.Length;
    EXPECT_EQ(r.SP, PC_STACK_TOP);
  }
}

TEST_F(PktDrvTest, UpcallWithAnotherFunctionChangesNothing) {
  PC_FillBlock(PC_Linear(PDLocked.GlobalDOSRecvSeg, 0), 0x77, PD_DOS_BUFFER_SIZE);  // would look like a frame
  for (bool pushFlags : {true, false}) {
    TRealRegs r = CallReceiver(2, 100, pushFlags);
    EXPECT_EQ(r.AX(), 2);
    EXPECT_EQ(r.BX(), 0x1234);
    EXPECT_EQ(r.CX(), 100);
    EXPECT_EQ(r.ES, 0x4321);
    EXPECT_EQ(r.DI(), 0x5678);
    EXPECT_EQ(r.DS, 0x1111);
    EXPECT_EQ(r.SI(), 0x2222);
    EXPECT_EQ(r.SS, PC_IRQ_STACK_SEG);
    EXPECT_EQ(r.SP, PC_STACK_TOP);
  }
  for (const auto& slot : PDLocked.PacketQueue) EXPECT_EQ(slot.Packet.Header.TypeLen, 0);
}

bool gReturned = false;
void MarkReturned(TRealRegs&, void*) { gReturned = true; }

TEST_F(PktDrvTest, CallbackReturnsToItsFarCaller) {
  // Real-mode code: CALL FAR to the callback, then a marker, then RETF.
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(1, seg));
  const uint8_t call[5] = {0x9A, uint8_t(RMCB_SegInfo.Offset), uint8_t(RMCB_SegInfo.Offset >> 8),
                           uint8_t(RMCB_SegInfo.Segment), uint8_t(RMCB_SegInfo.Segment >> 8)};
  PC_WriteBlock(PC_Linear(seg, 0), call, sizeof call);
  uint32_t len = PC_WriteNativeStub(PC_Linear(seg, 5), PC_AddCallback(MarkReturned, nullptr), TNativeReturn::Retf);
  ASSERT_GT(len, 0u);
  gReturned = false;
  TRealRegs r{};
  r.SetAX(0);
  r.SetCX(60);
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  PC_RunFarCall(TRealPtr{0, seg}, r, false);
  EXPECT_TRUE(gReturned);
  EXPECT_EQ(r.ES, PDLocked.GlobalDOSRecvSeg);  // the callback's answer reached the caller
  EXPECT_EQ(r.SP, PC_STACK_TOP);
}

// --- Start-up and shut-down.

TEST_F(PktDrvTest, ShutDownReleasesAHandleStillAttached) {
  TPacketDriverAdapter* a = Attached(true);
  ASSERT_TRUE(HandleFileExists());
  ASSERT_EQ(CARD_OpenHandles(), 1);
  PktDrv_Shutdown();
  EXPECT_EQ(CARD_OpenHandles(), 0);
  EXPECT_FALSE(HandleFileExists());
  EXPECT_EQ(DPMI_CallbacksInUse(), 0);
  EXPECT_EQ(DPMI_LockedBytes(), 0u);
  Inject(Frame(1));  // the driver no longer calls the freed callback
  size_t releases = size_t(Trace.Count(PD_RELEASE_TYPE));
  a->Destroy();  // later destruction makes no second release
  EXPECT_EQ(size_t(Trace.Count(PD_RELEASE_TYPE)), releases);
  PktDrv_Startup();  // for TearDown
}

TEST_F(PktDrvTest, StartUpAndShutDownLeaveNothingBehind) {
  PktDrv_Shutdown();
  uint16_t freeBefore = PC_DosLargestFree();
  PktDrv_Startup();
  EXPECT_EQ(DPMI_CallbacksInUse(), 1);
  EXPECT_GE(DPMI_LockedBytes(), sizeof(TPDLockedData));
  EXPECT_LT(PC_DosLargestFree(), freeBefore);
  PktDrv_Shutdown();
  EXPECT_EQ(DPMI_CallbacksInUse(), 0);
  EXPECT_EQ(DPMI_LockedBytes(), 0u);
  EXPECT_EQ(PC_DosLargestFree(), freeBefore);
  PktDrv_Startup();
}

// --- The receive thread against the main flow.

// Frame `seq` of the stress run: its length and every byte follow from seq.
TBytes StressFrame(uint32_t seq) { return Frame(seq, 60 + (seq * 97) % (ETH_MAX_FRAME - 60 + 1)); }

// The wire of the hand-over tests: a thread that injects `frames` stress
// frames in order, each once fewer than `ahead` frames injected before it
// are still waiting to be drained (0: each after the last was taken), until
// `inTime` says the test's time is up.
std::thread PacedWire(uint32_t frames, uint32_t ahead, const std::atomic<uint32_t>& drained,
                      std::function<bool()> inTime) {
  return std::thread([frames, ahead, &drained, inTime] {
    for (uint32_t seq = 0; seq < frames && inTime(); ++seq) {
      while (seq > drained.load(std::memory_order_relaxed) + ahead && inTime()) std::this_thread::yield();
      TBytes f = StressFrame(seq);
      HUB_Inject(f.data(), f.size());
    }
  });
}

TEST_F(PktDrvTest, TsanReceiveThreadAgainstTheMainFlow) {
  TPacketDriverAdapter* a = Attached();
  constexpr uint32_t FRAMES = 6000;
  constexpr uint32_t PAUSE_EVERY = 1000;  // the main flow stops draining now and then,
  constexpr uint32_t PAUSE_FRAMES = 2 * PD_QUEUE_SLOTS + PD_QUEUE_SLOTS / 4;  // until this many more frames have come
  // The two threads share nothing but the queue: these counters are relaxed,
  // so they add no ordering that could hide a fault of the slot protocol.
  std::atomic<uint32_t> injected{0}, drained{0};
  std::atomic<bool> wireDone{false};
  std::vector<uint32_t> drainedBefore(FRAMES);
  std::thread wire([&] {
    for (uint32_t seq = 0; seq < FRAMES; ++seq) {
      TBytes f = StressFrame(seq);
      drainedBefore[seq] = drained.load(std::memory_order_relaxed);
      HUB_Inject(f.data(), f.size());
      injected.store(seq + 1, std::memory_order_relaxed);
    }
    wireDone.store(true, std::memory_order_relaxed);
  });
  std::vector<int> seen(FRAMES, 0);
  int torn = 0, twice = 0, strange = 0, early = 0;
  int64_t last = -1;
  TEthernetPacket p;
  auto take = [&] {
    drained.fetch_add(1, std::memory_order_relaxed);
    uint32_t seq;
    std::memcpy(&seq, p.Data, 4);
    if (seq >= FRAMES) {
      ++strange;
      return;
    }
    if (seen[seq]++) ++twice;
    if (!Holds(p, StressFrame(seq))) ++torn;
    if (int64_t(seq) < last) ++early;  // taken after a frame that arrived later
    last = seq;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  uint32_t taken = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!a->GetPacket(p, Len)) {
      if (wireDone.load(std::memory_order_relaxed)) break;
      std::this_thread::yield();
      continue;
    }
    take();
    if (++taken % PAUSE_EVERY != 0) continue;
    uint32_t until = std::min(injected.load(std::memory_order_relaxed) + PAUSE_FRAMES, FRAMES);
    while (injected.load(std::memory_order_relaxed) < until && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  wire.join();
  while (a->GetPacket(p, Len)) take();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(strange, 0);
  EXPECT_EQ(early, 0);
  // A frame was lost only when every slot was full: the frames queued
  // before it, less those lost and those already taken out, fill the queue.
  uint32_t lost = 0, lostWhileRoom = 0;
  for (uint32_t seq = 0; seq < FRAMES; ++seq) {
    if (seen[seq]) continue;
    if (seq - lost - drainedBefore[seq] < uint32_t(PD_QUEUE_SLOTS)) ++lostWhileRoom;
    ++lost;
  }
  EXPECT_EQ(lostWhileRoom, 0u) << lost << " lost";
  EXPECT_GT(lost, 0u);  // the pauses did fill the queue
  a->Destroy();
}

// The main flow waits in the idle call whenever the queue is empty, as a
// program's poll loop does, while the wire hands over one frame at a time and
// waits for it to be taken: every hand-over meets the idle call in another
// state (not yet waiting, waiting, just woken).
TEST_F(PktDrvTest, TsanIdleCallAgainstTheReceiveThread) {
  TPacketDriverAdapter* a = Attached();
  CLOCK_UseHost();  // the idle call waits for real only on the host clock
  constexpr uint32_t FRAMES = 300;
  std::atomic<uint32_t> drained{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::thread wire = PacedWire(FRAMES, 0, drained, inTime);
  TEthernetPacket p;
  uint32_t torn = 0;
  while (drained.load(std::memory_order_relaxed) < FRAMES && inTime()) {
    if (!a->GetPacket(p, Len)) {
      DPMI_ReleaseTimeSlice();
      continue;
    }
    if (!Holds(p, StressFrame(drained.load(std::memory_order_relaxed)))) ++torn;
    drained.fetch_add(1, std::memory_order_relaxed);
  }
  wire.join();
  EXPECT_EQ(drained.load(), FRAMES);
  EXPECT_EQ(torn, 0u);
  a->Destroy();
}

// The driver's send writes to the wire with interrupts enabled: frames keep
// arriving on the wire's thread while the main flow sends one back for every
// frame it takes. Every frame arrives intact and every one sent leaves whole.
TEST_F(PktDrvTest, TsanSendWhileTheReceiveThreadDelivers) {
  TPacketDriverAdapter* a = Attached();
  constexpr uint32_t FRAMES = 2000;
  std::atomic<uint32_t> drained{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::thread wire = PacedWire(FRAMES, 32, drained, inTime);  // the queue never fills
  TEthernetPacket p;
  uint32_t torn = 0, refused = 0;
  while (drained.load(std::memory_order_relaxed) < FRAMES && inTime()) {
    if (!a->GetPacket(p, Len)) {
      std::this_thread::yield();
      continue;
    }
    uint32_t seq = drained.load(std::memory_order_relaxed);
    if (!Holds(p, StressFrame(seq))) ++torn;
    if (!a->SendPkt(&p, Len)) ++refused;
    drained.fetch_add(1, std::memory_order_relaxed);
  }
  wire.join();
  EXPECT_EQ(drained.load(), FRAMES);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(refused, 0u);
  std::vector<THubFrame> sent = HUB_TakeSent();
  ASSERT_EQ(sent.size(), size_t(FRAMES));
  for (uint32_t seq = 0; seq < FRAMES; ++seq) EXPECT_EQ(sent[seq], StressFrame(seq)) << seq;
  a->Destroy();
}

class PktDrvStartupDeathTest : public PCTest {};

// Leaves room for the first 2048-byte buffer only.
void FillDosMemoryButOneBufferThenStart() {
  uint16_t seg = 0, sel = 0;
  std::vector<uint16_t> blocks;
  while (DPMI_AllocDOSMemory(PD_DOS_BUFFER_SIZE / 16, seg, sel)) blocks.push_back(sel);
  while (DPMI_AllocDOSMemory(1, seg, sel)) {
  }
  DPMI_FreeDOSMemory(blocks.at(0));
  PktDrv_Startup();
}

TEST_F(PktDrvStartupDeathTest, FailuresEndTheProgramWithStatus217) {
  const struct {
    uint16_t Function;
    int Count;
    const char* Message;
  } cases[] = {
      {DPMI_ALLOC_DOS_MEMORY, 1, "Error allocating conventional memory for packet driver"},
      {DPMI_LOCK_LINEAR_REGION, 1, "Error locking code and/or data for packet driver"},
      {DPMI_LOCK_LINEAR_REGION, 3, "Error locking code and/or data for packet driver"},
      {DPMI_ALLOC_REAL_MODE_CALLBACK, 1, "Error creating real-mode callback for packet driver"},
  };
  for (auto c : cases) {
    EXPECT_EXIT(
        {
          DPMI_FailNext(c.Function, c.Count);
          PktDrv_Startup();
        },
        ::testing::ExitedWithCode(217), c.Message);
  }
  // The second allocation failing alone ends it the same way.
  EXPECT_EXIT(FillDosMemoryButOneBufferThenStart(), ::testing::ExitedWithCode(217),
              "Error allocating conventional memory for packet driver");
}

// The interrupt lock: a contender first keeps trying, then sleeps. Held by
// two threads in turn, now briefly, now far longer than a contender keeps
// trying, and by one of them twice over (a handler called from within
// another), it lets one in at a time: a count read, held, then written back
// loses no turn.
TEST(InterruptLockTest, TsanOneHolderAtATimeWhetherTheContenderTriesOrSleeps) {
  constexpr int TURNS = 300;
  int count = 0;  // only ever touched with the lock held
  auto take = [&count](bool twice) {
    for (int turn = 0; turn < TURNS; ++turn) {
      std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
      std::unique_lock<TInterruptLock> again(PC_InterruptLock(), std::defer_lock);
      if (twice) again.lock();
      const int before = count;
      const auto hold = std::chrono::microseconds(turn % 8 == 0 ? 200 : 1);
      const auto until = std::chrono::steady_clock::now() + hold;
      while (std::chrono::steady_clock::now() < until) {
      }
      count = before + 1;
    }
  };
  std::thread other(take, true);
  take(false);
  other.join();
  EXPECT_EQ(count, 2 * TURNS);
}
}  // namespace
