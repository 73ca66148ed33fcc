// Module pktdrv: the packet-driver adapter and its interrupt-time receive
// path. The adapter finds a DOS packet driver at one of the interrupts 0x60
// to 0x80, attaches one driver handle that all EtherTypes share, sends
// through it and reads the card's address; the driver's receiver is a DPMI
// real-mode callback that queues each frame in a queue of PD_QUEUE_SLOTS
// slots, which GetPacket drains in the main flow.
//
// Start-up and shut-down: PktDrv_Startup() allocates the two conventional-
// memory buffers, locks what the callback touches and creates the callback;
// when any of that fails it reports the failure like an unhandled run-time
// error and ends the program with exit status 217 (it never returns false).
// PktDrv_Shutdown() releases a handle that is still attached, then frees the
// callback and the buffers.
//
// Adapters: PktDrv_CreateAdapter() constructs one and runs its Create, in
// which TNetworkAdapter::Create calls the concrete CheckStatus (the driver
// search); then test FStatus.
#pragma once
#include <cstdint>
#include <string>

#include "netlib/network.h"
#include "netlib/tunables.h"
#include "pc/memory.h"
#include "pc/realmode.h"

constexpr uint8_t PD_FIRST_INT = 0x60;
constexpr uint8_t PD_LAST_INT = 0x80;
constexpr const char* PD_HANDLE_FILE = "PktDrv.Hdl";
constexpr const char* PD_SIGNATURE = "PKT DRVR";

// One slot of the receive queue: a frame and the length the driver reported
// for it, free while its Header.TypeLen is 0. Only the first Length bytes of
// Packet are the frame's. The spare byte keeps every slot, and so every
// TypeLen word, 2-byte aligned for the atomic access to it.
struct alignas(2) TPDQueueSlot {
  TEthernetPacket Packet;
  uint8_t Spare;
  uint16_t Length;
};
static_assert(sizeof(TPDQueueSlot) == 1518);
static_assert(offsetof(TPDQueueSlot, Length) == 1516);
static_assert(offsetof(TEthernetPacket, Header.TypeLen) % 2 == 0);

// Everything the callback touches, one contiguous region locked as a whole.
struct TPDLockedData {
  uint8_t LOCK_BEGIN;
  int32_t iCnt;                                 // the slot the callback fills next
  TRealRegs RMCB_Regs;                          // the callback's register block
  uint16_t GlobalDOSRecvSeg, GlobalDOSRecvSel;  // the 2048-byte receive buffer
  TPDQueueSlot PacketQueue[PD_QUEUE_SLOTS];     // the ring of slots, taken in arrival order
  uint32_t QueueFullDrops;                      // frames lost since GetPacket last looked
  uint32_t LengthDrops;                         // frames too short or too long for a slot
  uint8_t LOCK_END;
};
extern TPDLockedData PDLocked;

// The DOS temporary buffer (sending, the attach call's type template) and the
// real-mode address of the receive callback.
extern uint16_t GlobalDOSTempSeg, GlobalDOSTempSel;
extern TRealPtr RMCB_SegInfo;

class TPacketDriverAdapter : public TNetworkAdapter {
 public:
  uint8_t FPDInt = PD_LAST_INT;  // interrupt of the driver; 0x80 when none was found
  uint16_t FPDHandle = 0;        // driver handle; 0 until attached
  int32_t FProtCount = 0;        // registrations sharing the handle; 0 = not attached
  // Keep the driver handle in "PktDrv.Hdl" in the current directory while
  // attached, and release a handle that an earlier run left there. The
  // client turns it off.
  bool FUseHandleFile = true;

  TPacketDriverAdapter() = default;
  ~TPacketDriverAdapter() override;
  // The base Create (which runs the virtual CheckStatus), then FProtCount := 0.
  void Create();
  void CheckStatus() override;
  bool CheckForPD(uint8_t Int);
  bool IntAddProtocol(uint16_t TypeLen) override;
  bool IntRemoveProtocol(uint16_t TypeLen) override;
  bool GetPacket(TEthernetPacket& Packet, uint16_t& Length) override;
  bool GetAddress(TEthernetAddress& Addr) override;
  bool SendPkt(const void* Buffer, uint16_t BufLen) override;

 private:
  bool DriverCall(TRealRegs& r);
  void Detach();
  friend void PktDrv_Shutdown();
};

// A new adapter, created: FStatus tells whether a driver was found.
TPacketDriverAdapter* PktDrv_CreateAdapter(bool UseHandleFile = true);

bool PktDrv_Startup();
void PktDrv_Shutdown();

// The routine behind the real-mode callback and its helpers.
void PDReceiverAsm(uint32_t RealModeStack, TRealRegs* Regs);
void PDAlloc(TRealRegs* Regs);
void PDCopied(TRealRegs* Regs);
void PDReceiverEnd();
