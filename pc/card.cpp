#include "pc/card.h"

#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "pc/dpmi.h"
#include "pc/idle.h"
#include "pc/link/link.h"
#include "pc/memory.h"
#include "pc/realmode.h"

namespace {
// The driver's resident block in conventional memory:
//   0000  EB 0A 90 "PKT DRVR" 00   short jump over the signature
//   000C  the stub of the native dispatcher, returning with RETF 2
//   0020  the parameter table of get_parameters
//   0030  the driver's name, zero-terminated
constexpr uint16_t BLOCK_PARAGRAPHS = 8;
constexpr uint16_t STUB_OFFSET = 0x0C;
constexpr uint16_t PARAMS_OFFSET = 0x20;
constexpr uint16_t NAME_OFFSET = 0x30;
constexpr uint8_t OP_JMP_SHORT = 0xEB;
constexpr uint8_t OP_NOP = 0x90;
constexpr char SIGNATURE[8] = {'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R'};

#pragma pack(push, 1)
struct TDriverHead {
  uint8_t Jump[2];
  uint8_t Nop;
  char Signature[8];
  uint8_t Zero;
};
struct TParamTable {
  uint8_t MajorRev, MinorRev, Length, AddrLen;
  uint16_t Mtu, MulticastAvail, RcvBufs, XmtBufs, IntNum;
};
#pragma pack(pop)
static_assert(sizeof(TDriverHead) == STUB_OFFSET);
static_assert(offsetof(TDriverHead, Signature) == PD_SIGNATURE_OFFSET);
static_assert(sizeof(TParamTable) == 14);
static_assert(offsetof(TParamTable, Mtu) == PD_PARAM_MTU_OFFSET);
static_assert(STUB_OFFSET + 8 <= PARAMS_OFFSET && PARAMS_OFFSET + sizeof(TParamTable) <= NAME_OFFSET);

constexpr size_t ETH_ADDR_LEN = 6;
constexpr size_t ETH_HEADER_LEN = 14;
constexpr size_t ETH_TYPE_OFFSET = 12;
constexpr uint16_t FLAGS_RESERVED = 0x0002;  // bit 1 of the flags word is always set
constexpr size_t MAX_PENDING = 64;           // frames held back while a delivery runs

struct THandle {
  bool Open = false;
  uint16_t TemplateLen = 0;
  uint8_t Template[PD_MAX_TEMPLATE] = {};
  TRealPtr Receiver{};
};

struct TCard {
  bool Installed = false;
  uint8_t IntNo = 0;
  uint8_t Mac[ETH_ADDR_LEN] = {};
  uint16_t Segment = 0;
  uint16_t Callback = 0;
  TRealPtr OldVector{};
  uint16_t Mode = PD_RCV_BROADCAST;
  THandle Handles[PD_MAX_HANDLES + 1];  // index = handle; 0 is never used
  TLink* Link = nullptr;
  bool Delivering = false;
  std::deque<std::vector<uint8_t>> Pending;
};

// Everything in gCard is touched only with the interrupt lock held, except
// Link, which only the main flow's install and remove change. send_pkt lets
// the lock go while its own copy of the frame is written to the link (a
// driver's STI), so deliveries run then, on the receive thread.
TCard gCard;

// --- Helpers of the dispatcher.

void Fail(TRealRegs& r, TPktDrvError code) {
  r.SetDH(code);
  r.SetCarry(true);
}

void Succeed(TRealRegs& r) { r.SetCarry(false); }

THandle* FindHandle(uint16_t handle) {
  if (handle == 0 || handle > PD_MAX_HANDLES || !gCard.Handles[handle].Open) return nullptr;
  return &gCard.Handles[handle];
}

int OpenHandles() {
  int n = 0;
  for (uint16_t h = 1; h <= PD_MAX_HANDLES; ++h) n += gCard.Handles[h].Open ? 1 : 0;
  return n;
}

bool IsMulticast(const uint8_t* addr) { return (addr[0] & 0x01) != 0; }

bool IsBroadcast(const uint8_t* addr) {
  for (size_t i = 0; i < ETH_ADDR_LEN; ++i)
    if (addr[i] != 0xFF) return false;
  return true;
}

// --- The functions.

void DriverInfo(TRealRegs& r) {
  r.SetBX(PD_DRIVER_VERSION);
  r.SetCH(PD_CLASS_ETHERNET);
  r.SetDX(PD_CARD_TYPE);
  r.SetCL(PD_CARD_NUMBER);
  r.SetAL(PD_FUNCTIONALITY);
  r.DS = gCard.Segment;
  r.SetSI(NAME_OFFSET);
  Succeed(r);
}

void AccessType(TRealRegs& r) {
  if (r.AL() != PD_CLASS_ETHERNET) return Fail(r, PD_NO_CLASS);
  if (r.BX() != PD_ANY_TYPE && r.BX() != PD_CARD_TYPE) return Fail(r, PD_NO_TYPE);
  if (r.DL() != PD_CARD_NUMBER) return Fail(r, PD_NO_NUMBER);
  uint16_t len = r.CX();
  if (len > PD_MAX_TEMPLATE) return Fail(r, PD_BAD_TYPE);
  uint8_t tmpl[PD_MAX_TEMPLATE] = {};
  if (len > 0) PC_ReadBlock(PC_Linear(r.DS, r.SI()), tmpl, len);
  uint16_t freeHandle = 0;
  for (uint16_t h = 1; h <= PD_MAX_HANDLES; ++h) {
    const THandle& e = gCard.Handles[h];
    if (!e.Open) {
      if (freeHandle == 0) freeHandle = h;
      continue;
    }
    // Several handles may take every type (length 0); a given template only one.
    if (len > 0 && e.TemplateLen == len && std::memcmp(e.Template, tmpl, len) == 0) return Fail(r, PD_TYPE_INUSE);
  }
  if (freeHandle == 0) return Fail(r, PD_NO_SPACE);
  THandle& e = gCard.Handles[freeHandle];
  e.Open = true;
  e.TemplateLen = len;
  std::memcpy(e.Template, tmpl, sizeof tmpl);
  e.Receiver = TRealPtr{r.DI(), r.ES};
  r.SetAX(freeHandle);
  Succeed(r);
}

void ReleaseType(TRealRegs& r) {
  THandle* e = FindHandle(r.BX());
  if (!e) return Fail(r, PD_BAD_HANDLE);
  *e = THandle{};
  Succeed(r);
}

void SendPkt(TRealRegs& r) {
  uint16_t len = r.CX();
  if (len < ETH_HEADER_LEN || len > LINK_MAX_FRAME || !gCard.Link) return Fail(r, PD_CANT_SEND);
  uint8_t frame[LINK_MAX_FRAME];
  PC_ReadBlock(PC_Linear(r.DS, r.SI()), frame, len);
  bool sent;
  {
    // The frame is the driver's own copy now: it goes on the wire with
    // interrupts enabled, so frames that arrive meanwhile (the peer's answer
    // to this one, often) are delivered at once instead of waiting for the
    // write to end.
    TInterruptsEnabled enabled;
    sent = gCard.Link->Send(frame, len);
  }
  if (!sent) return Fail(r, PD_CANT_SEND);
  Succeed(r);
}

void Terminate(TRealRegs& r) {
  if (!FindHandle(r.BX())) return Fail(r, PD_BAD_HANDLE);
  Fail(r, PD_CANT_TERMINATE);  // the card is part of the machine and stays loaded
}

void GetAddress(TRealRegs& r) {
  if (!FindHandle(r.BX())) return Fail(r, PD_BAD_HANDLE);
  if (r.CX() < ETH_ADDR_LEN) return Fail(r, PD_NO_SPACE);
  PC_WriteBlock(PC_Linear(r.ES, r.DI()), gCard.Mac, ETH_ADDR_LEN);
  r.SetCX(ETH_ADDR_LEN);
  Succeed(r);
}

void ResetInterface(TRealRegs& r) {
  if (!FindHandle(r.BX())) return Fail(r, PD_BAD_HANDLE);
  if (OpenHandles() > 1) return Fail(r, PD_CANT_RESET);
  gCard.Mode = PD_RCV_BROADCAST;
  Succeed(r);
}

void GetParameters(TRealRegs& r) {
  r.ES = gCard.Segment;
  r.SetDI(PARAMS_OFFSET);
  Succeed(r);
}

void SetRcvMode(TRealRegs& r) {
  if (!FindHandle(r.BX())) return Fail(r, PD_BAD_HANDLE);
  if (r.CX() < PD_RCV_OFF || r.CX() > PD_RCV_PROMISCUOUS) return Fail(r, PD_BAD_MODE);
  gCard.Mode = r.CX();
  Succeed(r);
}

void GetRcvMode(TRealRegs& r) {
  if (!FindHandle(r.BX())) return Fail(r, PD_BAD_HANDLE);
  r.SetAX(gCard.Mode);
  Succeed(r);
}

void SetAddress(TRealRegs& r) {
  if (r.CX() != ETH_ADDR_LEN) return Fail(r, PD_BAD_ADDRESS);
  uint8_t addr[ETH_ADDR_LEN];
  PC_ReadBlock(PC_Linear(r.ES, r.DI()), addr, ETH_ADDR_LEN);
  if (IsMulticast(addr)) return Fail(r, PD_BAD_ADDRESS);
  if (OpenHandles() > 1) return Fail(r, PD_CANT_SET);
  std::memcpy(gCard.Mac, addr, ETH_ADDR_LEN);
  Succeed(r);
}

// The native routine behind the driver's entry. It runs as a software
// interrupt, with the interrupt lock held.
void Dispatch(TRealRegs& r, void*) {
  switch (r.AH()) {
    case PD_DRIVER_INFO: return DriverInfo(r);
    case PD_ACCESS_TYPE: return AccessType(r);
    case PD_RELEASE_TYPE: return ReleaseType(r);
    case PD_SEND_PKT: return SendPkt(r);
    case PD_TERMINATE: return Terminate(r);
    case PD_GET_ADDRESS: return GetAddress(r);
    case PD_RESET_INTERFACE: return ResetInterface(r);
    case PD_GET_PARAMETERS: return GetParameters(r);
    case PD_SET_RCV_MODE: return SetRcvMode(r);
    case PD_GET_RCV_MODE: return GetRcvMode(r);
    case PD_SET_MULTICAST_LIST:
    case PD_GET_MULTICAST_LIST: return Fail(r, PD_NO_MULTICAST);  // no multicast filter on this card
    case PD_SET_ADDRESS: return SetAddress(r);
    default: return Fail(r, PD_BAD_COMMAND);
  }
}

// --- Receive.

bool AcceptedByMode(const uint8_t* dst) {
  bool own = std::memcmp(dst, gCard.Mac, ETH_ADDR_LEN) == 0;
  switch (gCard.Mode) {
    case PD_RCV_OFF: return false;
    case PD_RCV_DIRECT: return own;
    case PD_RCV_BROADCAST:
    case PD_RCV_MULTICAST: return own || IsBroadcast(dst);  // the multicast list is always empty
    case PD_RCV_ALL_MULTI: return own || IsMulticast(dst);
    default: return true;
  }
}

bool Matches(const THandle& e, const uint8_t* frame, size_t len) {
  if (e.TemplateLen == 0) return true;
  if (ETH_TYPE_OFFSET + e.TemplateLen > len) return false;
  return std::memcmp(frame + ETH_TYPE_OFFSET, e.Template, e.TemplateLen) == 0;
}

TRealRegs UpcallRegs(uint16_t ax, uint16_t handle, size_t len) {
  TRealRegs r{};
  r.SetAX(ax);
  r.SetBX(handle);
  r.SetCX(uint16_t(len));
  r.DS = r.ES = gCard.Segment;
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  r.Flags = FLAGS_RESERVED;  // interrupts disabled, as in the card's interrupt
  return r;
}

void Upcall(uint16_t handle, const uint8_t* frame, size_t len) {
  TRealPtr receiver = gCard.Handles[handle].Receiver;
  TRealRegs first = UpcallRegs(0, handle, len);
  PC_RunFarCall(receiver, first, true);
  TRealPtr buffer{first.DI(), first.ES};
  if (PC_IsNull(buffer)) return;  // the receiver refused the frame
  PC_WriteBlock(PC_Linear(buffer), frame, len);
  // The receiver may have released its handle in the first upcall.
  const THandle& e = gCard.Handles[handle];
  if (!e.Open || !(e.Receiver == receiver)) return;
  TRealRegs second = UpcallRegs(1, handle, len);
  second.DS = buffer.Segment;
  second.SetSI(buffer.Offset);
  PC_RunFarCall(receiver, second, true);
}

void Deliver(const uint8_t* frame, size_t len) {
  if (len < ETH_HEADER_LEN || len > LINK_MAX_FRAME) return;
  if (!AcceptedByMode(frame)) return;
  for (uint16_t h = 1; h <= PD_MAX_HANDLES; ++h) {
    const THandle& e = gCard.Handles[h];
    if (e.Open && !PC_IsNull(e.Receiver) && Matches(e, frame, len)) Upcall(h, frame, len);
  }
}

void WriteResidentBlock(uint8_t intNo) {
  uint32_t base = PC_Linear(gCard.Segment, 0);
  TDriverHead head{};
  head.Jump[0] = OP_JMP_SHORT;
  head.Jump[1] = uint8_t(STUB_OFFSET - sizeof head.Jump);
  head.Nop = OP_NOP;
  std::memcpy(head.Signature, SIGNATURE, sizeof SIGNATURE);
  PC_WriteBlock(base, &head, sizeof head);
  PC_WriteNativeStub(base + STUB_OFFSET, gCard.Callback, TNativeReturn::RetfKeepFlags);
  TParamTable params{};
  params.MajorRev = 1;
  params.MinorRev = 9;
  params.Length = sizeof params;
  params.AddrLen = ETH_ADDR_LEN;
  params.Mtu = LINK_MAX_FRAME;
  params.MulticastAvail = 0;
  params.RcvBufs = 1;
  params.XmtBufs = 1;
  params.IntNum = intNo;
  PC_WriteBlock(base + PARAMS_OFFSET, &params, sizeof params);
  PC_WriteBlock(base + NAME_OFFSET, PD_DRIVER_NAME, std::strlen(PD_DRIVER_NAME) + 1);
}
}  // namespace

bool CARD_Install(uint8_t intNo, const uint8_t mac[6], const std::string& linkSpec, std::string& error) {
  if (gCard.Installed) CARD_Remove();
  TLink* link = LINK_Open(linkSpec, error);
  if (!link) return false;
  {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    gCard.Segment = 0;
    if (!PC_DosAlloc(BLOCK_PARAGRAPHS, gCard.Segment)) {
      delete link;
      error = "no conventional memory left for the packet driver";
      return false;
    }
    gCard.Callback = PC_AddCallback(Dispatch, nullptr);
    if (gCard.Callback == 0) {
      PC_DosFree(gCard.Segment);
      delete link;
      error = "no room for the packet driver's entry";
      return false;
    }
    WriteResidentBlock(intNo);
    gCard.IntNo = intNo;
    std::memcpy(gCard.Mac, mac, ETH_ADDR_LEN);
    gCard.Mode = PD_RCV_BROADCAST;
    for (auto& h : gCard.Handles) h = THandle{};
    gCard.Pending.clear();
    gCard.Delivering = false;
    gCard.OldVector = PC_GetVector(intNo);
    PC_SetVector(intNo, TRealPtr{0, gCard.Segment});
    gCard.Link = link;
    gCard.Installed = true;
  }
  if (!link->Start(CARD_Receive, error)) {
    CARD_Remove();
    return false;
  }
  return true;
}

void CARD_Remove() {
  if (!gCard.Installed) return;
  // The receive thread ends first, without the interrupt lock held, since
  // each delivery takes it.
  gCard.Link->Stop();
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  delete gCard.Link;
  gCard.Link = nullptr;
  if (PC_GetVector(gCard.IntNo) == TRealPtr{0, gCard.Segment}) PC_SetVector(gCard.IntNo, gCard.OldVector);
  PC_FillBlock(PC_Linear(gCard.Segment, 0), 0, size_t(BLOCK_PARAGRAPHS) * 16);
  PC_DosFree(gCard.Segment);
  PC_RemoveCallback(gCard.Callback);
  for (auto& h : gCard.Handles) h = THandle{};
  gCard.Pending.clear();
  gCard.Installed = false;
}

bool CARD_Installed() {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  return gCard.Installed;
}

void CARD_Receive(const uint8_t* frame, size_t len) {
  {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    if (!gCard.Installed) return;
    if (gCard.Delivering) {
      // A frame that arrives while a delivery runs on this thread (a hub
      // peer answering from inside a receiver) waits until it ends, as an
      // interrupt does while interrupts are disabled.
      if (gCard.Pending.size() < MAX_PENDING) gCard.Pending.emplace_back(frame, frame + len);
      return;
    }
    gCard.Delivering = true;
    Deliver(frame, len);
    while (!gCard.Pending.empty()) {
      std::vector<uint8_t> next = std::move(gCard.Pending.front());
      gCard.Pending.pop_front();
      Deliver(next.data(), next.size());
    }
    gCard.Delivering = false;
  }
  PC_WakeIdle();
}

void CARD_FlushSends() {
  TLink* link;
  {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    link = gCard.Link;
  }
  // Only the main flow removes the link, and this is the main flow's call.
  if (link) link->Flush();
}

int CARD_OpenHandles() {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  return OpenHandles();
}

uint16_t CARD_ReceiveMode() {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  return gCard.Mode;
}
