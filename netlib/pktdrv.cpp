#include "netlib/pktdrv.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netlib/drops.h"
#include "netlib/util.h"
#include "pc/dos.h"
#include "pc/dpmi.h"

TPDLockedData PDLocked;
uint16_t GlobalDOSTempSeg = 0, GlobalDOSTempSel = 0;
TRealPtr RMCB_SegInfo{};

namespace {
constexpr uint16_t PARAGRAPH = 16;
constexpr uint16_t ADDRESS_LEN = 6;
constexpr uint16_t MIN_FRAME = 60;              // the Ethernet minimum without check sequence
constexpr uint16_t ADAPTER_NAME_ROOM = 40;      // bytes of the driver's name that are read
constexpr size_t TYPELEN_OFFSET = 12;
constexpr size_t SIGNATURE_LEN = 8;
constexpr uint16_t SIGNATURE_SEARCH = 10;       // the signature may start up to 10 bytes after the entry
constexpr uint16_t TEMPLATE_LEN = 2;
constexpr uint16_t UPCALL_ALLOC = 0;
constexpr uint16_t UPCALL_COPIED = 1;
constexpr uint32_t MAX_HANDLE_NUMBER = 65535;
constexpr int EXIT_RUNTIME_ERROR = 217;

// Packet driver functions and values used here.
constexpr uint8_t FN_DRIVER_INFO = 1;
constexpr uint8_t FN_ACCESS_TYPE = 2;
constexpr uint8_t FN_RELEASE_TYPE = 3;
constexpr uint8_t FN_SEND_PKT = 4;
constexpr uint8_t FN_GET_ADDRESS = 6;
constexpr uint8_t FN_SET_RCV_MODE = 20;
constexpr uint8_t DRIVER_INFO_AL = 0xFF;
constexpr uint16_t ANY_IF_TYPE = 0xFFFF;
constexpr uint8_t IF_NUMBER = 0;
constexpr uint16_t RCV_MODE_OWN_AND_BROADCAST = 3;

// The slot the main flow takes next (the callback never touches it).
int32_t gNextTake = 0;

constexpr const char* MSG_ALLOC = "Error allocating conventional memory for packet driver";
constexpr const char* MSG_LOCK = "Error locking code and/or data for packet driver";
constexpr const char* MSG_CALLBACK = "Error creating real-mode callback for packet driver";

// The selector through which the callback reaches conventional memory. It is
// read at interrupt time, so it is locked with the rest.
uint16_t DosMemSelector = 0;

bool gStarted = false;
// Adapters holding a driver handle, so that shut-down can release one that
// was never detached.
std::vector<TPacketDriverAdapter*> gAttached;

// Copies a frame out of a slot. Kept out of line: a copy of constant size is
// otherwise expanded inline, where ThreadSanitizer does not see it, and the
// slot protocol is what the sanitizer build is there to check.
#if defined(__clang__)
#define PKTDRV_OUT_OF_LINE __attribute__((noinline))
#else
#define PKTDRV_OUT_OF_LINE __attribute__((noipa))
#endif
PKTDRV_OUT_OF_LINE void CopyFrame(void* dst, const void* src, size_t len) { std::memcpy(dst, src, len); }

void Forget(TPacketDriverAdapter* adapter) {
  for (size_t i = 0; i < gAttached.size(); ++i) {
    if (gAttached[i] != adapter) continue;
    gAttached.erase(gAttached.begin() + long(i));
    return;
  }
}

struct TCodeRange {
  const void* Start;
  size_t Size;
};

[[noreturn]] void RunTimeError(const char* message) {
  std::fprintf(stderr, "An unhandled exception occurred:\nException: %s\nRuntime error %d\n", message,
               EXIT_RUNTIME_ERROR);
  std::fflush(stderr);
  std::exit(EXIT_RUNTIME_ERROR);
}

// The code of the receive path, from the lowest to the highest entry of its routines.
TCodeRange ReceiveCode() {
  const void* routines[] = {reinterpret_cast<const void*>(&PDAlloc), reinterpret_cast<const void*>(&PDCopied),
                            reinterpret_cast<const void*>(&PDReceiverAsm),
                            reinterpret_cast<const void*>(&PDReceiverEnd)};
  auto lo = reinterpret_cast<uintptr_t>(routines[0]), hi = lo;
  for (const void* p : routines) {
    auto a = reinterpret_cast<uintptr_t>(p);
    lo = a < lo ? a : lo;
    hi = a > hi ? a : hi;
  }
  return {reinterpret_cast<const void*>(lo), size_t(hi - lo) + 1};
}

TCodeRange LockedData() {
  auto* begin = &PDLocked.LOCK_BEGIN;
  auto* end = &PDLocked.LOCK_END;
  return {begin, size_t(end - begin) + 1};
}

std::atomic_ref<uint16_t> SlotFlag(int index) {
  return std::atomic_ref<uint16_t>(PDLocked.PacketQueue[index].Packet.Header.TypeLen);
}

// A handle file content that names a handle: decimal digits only (blanks and
// line ends around them allowed), 1 to 65535; 0 otherwise.
uint16_t ParseHandle(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  if (b == e || e - b > 5) return 0;
  uint32_t value = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + uint32_t(text[i] - '0');
  }
  return value >= 1 && value <= MAX_HANDLE_NUMBER ? uint16_t(value) : 0;
}
}  // namespace

// --- The receive path (interrupt time). ---------------------------------

void PDAlloc(TRealRegs* Regs) {
  // A frame that does not fit the receive buffer is refused (0:0).
  if (Regs->CX() > PD_DOS_BUFFER_SIZE) {
    Regs->ES = 0;
    Regs->SetDI(0);
    return;
  }
  Regs->ES = PDLocked.GlobalDOSRecvSeg;
  Regs->SetDI(0);
}

// Counts a frame the callback could not queue; GetPacket hands the counts on.
void CountLost(uint32_t& Counter) { std::atomic_ref<uint32_t>(Counter).fetch_add(1, std::memory_order_relaxed); }

// The queue is a ring taken in arrival order: the callback fills the slot
// after the one it filled last, the main flow takes the slot after the one
// it took last. A frame that finds its slot still full finds the whole ring
// full and is dropped. (Filling the first free slot and taking the lowest
// full one would hand out a newer frame before older ones whenever the
// ring wraps, and a TCP peer would take the reordering for loss.)
void PDCopied(TRealRegs* Regs) {
  const uint16_t length = Regs->CX();
  if (length < ETH_HEADER_SIZE || length > ETH_PACKET_SIZE) {
    CountLost(PDLocked.LengthDrops);
    return;
  }
  const int32_t i = PDLocked.iCnt;
  if (SlotFlag(i).load(std::memory_order_acquire) != 0) {
    CountLost(PDLocked.QueueFullDrops);  // every slot is full: the frame is dropped
    return;
  }
  // The frame's bytes and its length first, the TypeLen word, which marks
  // the slot full, last. Only the frame is copied: what lies beyond it in
  // the receive buffer belongs to earlier frames.
  TPDQueueSlot& slot = PDLocked.PacketQueue[i];
  auto* bytes = reinterpret_cast<uint8_t*>(&slot.Packet);
  uint16_t seg = PDLocked.GlobalDOSRecvSeg, typeLen = 0;
  DPMI_DosMemGet(seg, 0, TYPELEN_OFFSET, bytes);
  DPMI_DosMemGet(seg, TYPELEN_OFFSET + 2, length - TYPELEN_OFFSET - 2, bytes + TYPELEN_OFFSET + 2);
  DPMI_DosMemGet(seg, TYPELEN_OFFSET, 2, &typeLen);
  slot.Length = length;
  SlotFlag(i).store(typeLen, std::memory_order_release);
  if (typeLen != 0) PDLocked.iCnt = (i + 1) % PD_QUEUE_SLOTS;  // a TypeLen of 0 leaves the slot free
}

void PDReceiverAsm(uint32_t RealModeStack, TRealRegs* Regs) {
  switch (Regs->AX()) {
    case UPCALL_ALLOC: PDAlloc(Regs); break;
    case UPCALL_COPIED: PDCopied(Regs); break;
    default: break;
  }
  // The far return of the driver's far call: offset, then segment, off the real-mode stack.
  Regs->IP = PC_ReadWord(RealModeStack);
  Regs->CS = PC_ReadWord(RealModeStack + 2);
  Regs->SP = uint16_t(Regs->SP + 4);
}

void PDReceiverEnd() {}

// --- The adapter. --------------------------------------------------------

void TPacketDriverAdapter::Create() {
  TNetworkAdapter::Create();
  FProtCount = 0;
}

TPacketDriverAdapter* PktDrv_CreateAdapter(bool UseHandleFile) {
  auto* adapter = new TPacketDriverAdapter();
  adapter->Create();
  adapter->FUseHandleFile = UseHandleFile;
  return adapter;
}

bool TPacketDriverAdapter::CheckForPD(uint8_t Int) {
  TRealPtr handler{};
  if (!DPMI_GetRealModeVector(Int, handler)) return false;
  for (uint16_t i = 0; i <= SIGNATURE_SEARCH; ++i) {
    char buf[SIGNATURE_LEN + 1] = {};
    DPMI_DosMemGet(handler.Segment, uint16_t(handler.Offset + i), SIGNATURE_LEN, buf);
    if (std::memcmp(buf, PD_SIGNATURE, SIGNATURE_LEN) == 0) return true;
  }
  return false;
}

void TPacketDriverAdapter::CheckStatus() {
  for (FPDInt = PD_FIRST_INT;; ++FPDInt) {
    if (CheckForPD(FPDInt)) {
      FStatus = asOK;
      return;
    }
    if (FPDInt == PD_LAST_INT) break;
  }
  FStatus = asError;
}

bool TPacketDriverAdapter::DriverCall(TRealRegs& r) {
  r.SS = 0;
  r.SP = 0;  // the DPMI host's stack
  if (!DPMI_SimulateRealModeInterrupt(FPDInt, r)) return false;
  return !r.Carry();
}

bool TPacketDriverAdapter::IntAddProtocol(uint16_t) {
  if (FProtCount != 0) {
    ++FProtCount;
    return true;
  }
  TRealRegs r{};
  r.SetAH(FN_DRIVER_INFO);
  r.SetAL(DRIVER_INFO_AL);
  r.SetBX(0);
  if (!DriverCall(r)) return false;
  uint8_t ifClass = r.CH();
  char name[ADAPTER_NAME_ROOM + 1] = {};
  DPMI_DosMemGet(r.DS, r.SI(), ADAPTER_NAME_ROOM, name);
  FAdapterName = name;

  if (FUseHandleFile) {
    uint16_t stale = ParseHandle(FileToString(PD_HANDLE_FILE));
    if (stale != 0) {
      // An earlier run ended without releasing this handle.
      FPDHandle = stale;
      TRealRegs rel{};
      rel.SetAH(FN_RELEASE_TYPE);
      rel.SetBX(FPDHandle);
      DriverCall(rel);
    }
  }

  const uint8_t tmpl[TEMPLATE_LEN] = {0, 0};
  DPMI_DosMemPut(GlobalDOSTempSeg, 0, TEMPLATE_LEN, tmpl);
  r = {};
  r.SetAH(FN_ACCESS_TYPE);
  r.SetAL(ifClass);
  r.SetBX(ANY_IF_TYPE);
  r.SetDL(IF_NUMBER);
  r.SetCX(0);
  r.DS = GlobalDOSTempSeg;
  r.SetSI(0);
  r.ES = RMCB_SegInfo.Segment;
  r.SetDI(RMCB_SegInfo.Offset);
  if (!DriverCall(r)) {
    FPDHandle = 0;
    return false;
  }
  FPDHandle = r.AX();
  if (FUseHandleFile) StringToFile(std::to_string(FPDHandle), PD_HANDLE_FILE);

  r = {};
  r.SetAH(FN_SET_RCV_MODE);
  r.SetBX(FPDHandle);
  r.SetCX(RCV_MODE_OWN_AND_BROADCAST);
  DriverCall(r);
  FProtCount = 1;
  gAttached.push_back(this);
  return true;
}

TPacketDriverAdapter::~TPacketDriverAdapter() { Forget(this); }

void TPacketDriverAdapter::Detach() {
  TRealRegs r{};
  r.SetAH(FN_RELEASE_TYPE);
  r.SetBX(FPDHandle);
  DriverCall(r);
  if (FUseHandleFile) DOS_Delete(PD_HANDLE_FILE);
  FProtCount = 0;
  FPDHandle = 0;
  Forget(this);
}

bool TPacketDriverAdapter::IntRemoveProtocol(uint16_t) {
  if (FProtCount > 1) {
    --FProtCount;
    return true;
  }
  if (FProtCount == 1) Detach();
  return true;
}

bool TPacketDriverAdapter::SendPkt(const void* Buffer, uint16_t BufLen) {
  if (FStatus != asOK) return false;
  if (BufLen > PD_DOS_BUFFER_SIZE) return false;  // would not fit the DOS buffer
  DPMI_DosMemPut(GlobalDOSTempSeg, 0, BufLen, Buffer);
  if (BufLen < MIN_FRAME) {
    // Padded with zeros, never with stale bytes from memory.
    uint8_t zeros[MIN_FRAME] = {};
    DPMI_DosMemPut(GlobalDOSTempSeg, BufLen, MIN_FRAME - BufLen, zeros);
    BufLen = MIN_FRAME;
  }
  TRealRegs r{};
  r.SetAH(FN_SEND_PKT);
  r.SetBX(FPDHandle);
  r.DS = r.ES = GlobalDOSTempSeg;
  r.SetSI(0);
  r.SetCX(BufLen);
  return DriverCall(r);
}

bool TPacketDriverAdapter::GetAddress(TEthernetAddress& Addr) {
  if (FStatus != asOK) return false;
  uint16_t seg = 0, sel = 0;
  if (!DPMI_AllocDOSMemory(1, seg, sel)) return false;
  TRealRegs r{};
  r.SetAH(FN_GET_ADDRESS);
  r.SetBX(FPDHandle);
  r.SetCX(ADDRESS_LEN);
  r.ES = seg;
  r.SetDI(0);
  bool ok = DriverCall(r);
  if (ok) DPMI_DosMemGet(seg, 0, ADDRESS_LEN, Addr.data());
  DPMI_FreeDOSMemory(sel);
  return ok;
}

namespace {
// Hands what the callback counted on to the drop counters.
void TakeLostCounts() {
  uint32_t full = std::atomic_ref<uint32_t>(PDLocked.QueueFullDrops).exchange(0, std::memory_order_relaxed);
  uint32_t length = std::atomic_ref<uint32_t>(PDLocked.LengthDrops).exchange(0, std::memory_order_relaxed);
  if (full) NET_CountDrop(dropQueueFull, full);
  if (length) NET_CountDrop(dropFrameLength, length);
}
}  // namespace

bool TPacketDriverAdapter::GetPacket(TEthernetPacket& Packet, uint16_t& Length) {
  TakeLostCounts();
  if (SlotFlag(gNextTake).load(std::memory_order_acquire) == 0) return false;
  const TPDQueueSlot& slot = PDLocked.PacketQueue[gNextTake];
  Length = slot.Length;
  CopyFrame(&Packet, &slot.Packet, Length);
  SlotFlag(gNextTake).store(0, std::memory_order_release);
  gNextTake = (gNextTake + 1) % PD_QUEUE_SLOTS;
  return true;
}

// --- Module start-up and shut-down. ----------------------------------------

bool PktDrv_Startup() {
  gAttached.clear();  // adapters of an earlier start hold no handle of this one
  std::memset(PDLocked.PacketQueue, 0, sizeof PDLocked.PacketQueue);
  PDLocked.QueueFullDrops = PDLocked.LengthDrops = 0;
  PDLocked.iCnt = 0;
  gNextTake = 0;
  constexpr uint16_t paragraphs = PD_DOS_BUFFER_SIZE / PARAGRAPH;
  if (!DPMI_AllocDOSMemory(paragraphs, GlobalDOSTempSeg, GlobalDOSTempSel)) RunTimeError(MSG_ALLOC);
  if (!DPMI_AllocDOSMemory(paragraphs, PDLocked.GlobalDOSRecvSeg, PDLocked.GlobalDOSRecvSel)) RunTimeError(MSG_ALLOC);
  TCodeRange code = ReceiveCode(), data = LockedData();
  if (!DPMI_LockLinearRegion(code.Start, code.Size) ||
      !DPMI_LockLinearRegion(&DosMemSelector, sizeof DosMemSelector) ||
      !DPMI_LockLinearRegion(data.Start, data.Size))
    RunTimeError(MSG_LOCK);
  if (!DPMI_AllocRealModeCallback(PDReceiverAsm, &PDLocked.RMCB_Regs, RMCB_SegInfo)) RunTimeError(MSG_CALLBACK);
  gStarted = true;
  return true;
}

void PktDrv_Shutdown() {
  if (!gStarted) return;
  // A driver must never be left calling a freed callback.
  while (!gAttached.empty()) gAttached.front()->Detach();
  DPMI_FreeRealModeCallback(RMCB_SegInfo);
  RMCB_SegInfo = TRealPtr{};
  TCodeRange code = ReceiveCode(), data = LockedData();
  DPMI_UnlockLinearRegion(code.Start, code.Size);
  DPMI_UnlockLinearRegion(&DosMemSelector, sizeof DosMemSelector);
  DPMI_UnlockLinearRegion(data.Start, data.Size);
  DPMI_FreeDOSMemory(GlobalDOSTempSel);
  DPMI_FreeDOSMemory(PDLocked.GlobalDOSRecvSel);
  GlobalDOSTempSeg = GlobalDOSTempSel = 0;
  PDLocked.GlobalDOSRecvSeg = PDLocked.GlobalDOSRecvSel = 0;
  gStarted = false;
}
