// The card and the packet-driver adapter over a real TAP in a lab namespace,
// with the Linux kernel as the peer: an ARP request built by hand is answered,
// and tcpdump on the TAP sees exactly the bytes that were sent.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/util.h"
#include "pc/card.h"
#include "pc/dpmi.h"
#include "pc/memory.h"
#include "pc/realmode.h"
#include "support/lab.h"

namespace {
constexpr uint8_t PD_INT = 0x60;
const uint8_t KIT_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const uint8_t KIT_IP[4] = {128, 128, 1, 217};
const uint8_t HOST_IP[4] = {128, 128, 1, 100};

#pragma pack(push, 1)
struct TArpFrame {
  uint8_t Dst[6], Src[6], Type[2];
  uint8_t HType[2], PType[2], HLen, PLen, Op[2];
  uint8_t SenderMac[6], SenderIp[4], TargetMac[6], TargetIp[4];
  uint8_t Pad[18];
};
#pragma pack(pop)
static_assert(sizeof(TArpFrame) == 60);

TArpFrame ArpRequestForHost() {
  TArpFrame f{};
  std::memset(f.Dst, 0xFF, 6);
  std::memcpy(f.Src, KIT_MAC, 6);
  f.Type[0] = 0x08, f.Type[1] = 0x06;
  f.HType[1] = 1;
  f.PType[0] = 0x08;
  f.HLen = 6, f.PLen = 4;
  f.Op[1] = 1;
  std::memcpy(f.SenderMac, KIT_MAC, 6);
  std::memcpy(f.SenderIp, KIT_IP, 4);
  std::memcpy(f.TargetIp, HOST_IP, 4);
  return f;
}

bool IsArpReplyFromHost(const uint8_t* f, size_t len) {
  if (len < sizeof(TArpFrame) - sizeof(TArpFrame::Pad)) return false;
  auto* a = reinterpret_cast<const TArpFrame*>(f);
  return a->Type[0] == 0x08 && a->Type[1] == 0x06 && a->Op[1] == 2 && std::memcmp(a->SenderIp, HOST_IP, 4) == 0 &&
         std::memcmp(a->Dst, KIT_MAC, 6) == 0 && std::memcmp(a->TargetIp, KIT_IP, 4) == 0;
}

// A receiver in real mode, called from the TAP's receive thread.
struct TReceiver {
  TRealPtr Entry{};
  TRealPtr Buffer{};
  std::vector<std::vector<uint8_t>> Frames;  // under the interrupt lock
};

void ReceiverProc(TRealRegs& r, void* context) {
  auto* rec = static_cast<TReceiver*>(context);
  if (r.AX() == 0) {
    r.ES = rec->Buffer.Segment;
    r.SetDI(rec->Buffer.Offset);
  } else if (r.AX() == 1) {
    std::vector<uint8_t> f(r.CX());
    PC_ReadBlock(PC_Linear(r.DS, r.SI()), f.data(), f.size());
    rec->Frames.push_back(f);
  }
}

class CardLabTest : public LabTest {};

TEST_F(CardLabTest, KernelAnswersAnArpRequestSentThroughTheDriver) {
  TReceiver rec;
  rec.Entry = PC_AddRomRoutine(ReceiverProc, &rec, TNativeReturn::Retf);
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(2048 / 16, seg));
  rec.Buffer = TRealPtr{0, seg};
  TRealRegs r{};
  r.SetAH(PD_ACCESS_TYPE);
  r.SetAL(PD_CLASS_ETHERNET);
  r.SetBX(PD_ANY_TYPE);
  r.ES = rec.Entry.Segment;
  r.SetDI(rec.Entry.Offset);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(PD_INT, r));
  ASSERT_FALSE(r.Carry());

  std::string error;
  TLabCapture capture;
  ASSERT_TRUE(LAB_StartCapture(Lab, "arp", capture, error)) << error;
  TArpFrame request = ArpRequestForHost();
  uint16_t out = 0;
  ASSERT_TRUE(PC_DosAlloc(4, out));
  PC_WriteBlock(PC_Linear(out, 0), &request, sizeof request);
  r = {};
  r.SetAH(PD_SEND_PKT);
  r.DS = out;
  r.SetCX(sizeof request);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(PD_INT, r));
  ASSERT_FALSE(r.Carry());

  auto replied = [&] {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    for (auto& f : rec.Frames)
      if (IsArpReplyFromHost(f.data(), f.size())) return true;
    return false;
  };
  EXPECT_TRUE(LAB_WaitFor(replied, 30000));
  std::vector<std::vector<uint8_t>> frames = LAB_StopCapture(capture, 2);
  ASSERT_GE(frames.size(), 1u);
  std::vector<uint8_t> sent(reinterpret_cast<uint8_t*>(&request), reinterpret_cast<uint8_t*>(&request) + sizeof request);
  EXPECT_EQ(frames[0], sent);
}
TEST_F(CardLabTest, MissingTapIsCreatedAndGoesWithTheCard) {
  std::string fresh = Lab.Tap + "x";
  ASSERT_NE(LAB_Run(Lab, "ip link show " + fresh, 10), 0);
  PC_Stop();
  TMachineOptions options = LabOptions();
  options.Link = "tap:" + fresh;
  StartPC(options);
  EXPECT_TRUE(CARD_Installed());
  EXPECT_EQ(LAB_Run(Lab, "ip link show " + fresh, 10), 0);
  PC_Stop();
  EXPECT_NE(LAB_Run(Lab, "ip link show " + fresh, 10), 0);
}

// The kit's own path: the adapter sends with SendPkt, the reply comes back
// through the real-mode callback, the queue and GetPacket.
class PktDrvLabTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (HasFatalFailure()) return;
    Util_Startup();
    Network_Startup();
    PktDrv_Startup();
    Adapter = PktDrv_CreateAdapter(false);
  }
  void TearDown() override {
    if (Adapter) Adapter->Destroy();
    PktDrv_Shutdown();
    Network_Shutdown();
    Util_Shutdown();
    LabTest::TearDown();
  }
  TPacketDriverAdapter* Adapter = nullptr;
};

void NoHandler(TNetworkAdapter*, PEthernetPacket, uint16_t) {}

TEST_F(PktDrvLabTest, ArpRequestSentWithSendPktIsAnsweredThroughGetPacket) {
  ASSERT_EQ(Adapter->FStatus, asOK);
  ASSERT_TRUE(Adapter->AddProtocol(1544, NoHandler));  // attaches the handle
  TEthernetAddress mac{};
  ASSERT_TRUE(Adapter->GetAddress(mac));
  ASSERT_EQ(std::memcmp(mac.data(), KIT_MAC, 6), 0);

  std::string error;
  TLabCapture capture;
  ASSERT_TRUE(LAB_StartCapture(Lab, "arp", capture, error)) << error;
  TEthernetPacket buf{};
  TArpFrame request = ArpRequestForHost();
  std::memcpy(&buf, &request, 42);
  ASSERT_TRUE(Adapter->SendPkt(&buf, 42));  // goes out as 60 bytes

  TEthernetPacket reply{};
  uint16_t replyLen = 0;
  auto answered = [&] {
    TEthernetPacket p;
    uint16_t len = 0;
    while (Adapter->GetPacket(p, len))
      if (IsArpReplyFromHost(reinterpret_cast<uint8_t*>(&p), len)) {
        reply = p;
        replyLen = len;
        return true;
      }
    return false;
  };
  ASSERT_TRUE(LAB_WaitFor(answered, 30000));
  auto* a = reinterpret_cast<const TArpFrame*>(&reply);
  std::vector<std::vector<uint8_t>> frames = LAB_StopCapture(capture, 2);
  ASSERT_GE(frames.size(), 2u);
  std::vector<uint8_t> sent(reinterpret_cast<uint8_t*>(&request), reinterpret_cast<uint8_t*>(&request) + 60);
  EXPECT_EQ(frames[0], sent);  // 42 bytes of request and 18 zeros, nothing else
  // The reply on the wire is the reply in the queue.
  ASSERT_GE(frames[1].size(), 42u);
  EXPECT_EQ(replyLen, frames[1].size());  // the length that arrived comes with the frame
  EXPECT_EQ(std::memcmp(frames[1].data(), &reply, frames[1].size()), 0);
  EXPECT_EQ(std::memcmp(a->SenderMac, frames[1].data() + 6, 6), 0);
}

TEST_F(PktDrvLabTest, ReceiveThreadStopsCleanlyWithFramesArriving) {
  ASSERT_TRUE(Adapter->AddProtocol(1544, NoHandler));
  // The kernel keeps sending while the PC goes down and comes up again (until
  // stopped below; the deadline only bounds it).
  std::string out;
  pid_t flood = LAB_Spawn(Lab, {"ping", "-f", "-b", "-w", "300", "128.128.1.255"}, "/dev/null");
  ASSERT_GT(flood, 0);
  for (int round = 0; round < 3; ++round) {
    TEthernetPacket p;
    uint16_t len = 0;
    EXPECT_TRUE(LAB_WaitFor([&] { return Adapter->GetPacket(p, len); }, 30000)) << round;
    Adapter->Destroy();
    Adapter = nullptr;
    PktDrv_Shutdown();
    PC_Stop();
    EXPECT_FALSE(CARD_Installed());
    TMachineOptions options = LabOptions();
    options.Link = "tap:" + Lab.Tap;
    StartPC(options);
    PktDrv_Startup();
    Adapter = PktDrv_CreateAdapter(false);
    ASSERT_TRUE(Adapter->AddProtocol(1544, NoHandler));
  }
  LAB_Stop(flood, 5000);
}
}  // namespace
