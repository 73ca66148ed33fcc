#include "tools/tavrin/tavrin.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "pc/realmode.h"
#include "tools/wirepeek/pktdrvr.h"

namespace {
constexpr int DRV_MODE_OWN_AND_BROADCAST = 3;
constexpr char DRV_SIGNATURE[] = "PKT DRVR";
constexpr size_t DRV_SIGNATURE_LEN = 8;
constexpr int DRV_SIGNATURE_SEARCH = 10;  // offsets 0 to 9 from the handler

constexpr uint8_t BIOS_VIDEO_INT = 0x10;
constexpr uint8_t BIOS_TELETYPE = 0x0E;
constexpr uint8_t JMP_SHORT = 0xEB;
constexpr size_t DRIVER_NAME_MAX = sizeof(TTavrinImage::DriverName) - 1;

uint32_t At(uint16_t segment, uint16_t offset) { return PC_Linear(segment, offset); }

uint32_t SlotAt(uint16_t segment, int index) {
  return At(segment, uint16_t(TAV_SLOTS + index * sizeof(TReceiveSlot)));
}

// The Used byte of a slot, shared between the upcall (the receive thread) and
// the service (the main flow).
std::atomic_ref<uint8_t> SlotUsed(uint16_t segment, int index) {
  return std::atomic_ref<uint8_t>(PC_MemoryBase()[SlotAt(segment, index) + offsetof(TReceiveSlot, Used)]);
}

uint16_t DriverHandle(uint16_t segment) { return PC_ReadWord(At(segment, TAV_DRIVER_HANDLE)); }

// --- The resident part ---------------------------------------------------------

// A copy of the caller's registers for a call of the driver at interrupt 0x60,
// on the caller's stack.
TRealRegs DriverCall(const TRealRegs& caller, uint8_t function) {
  TRealRegs d = caller;
  d.SetAX(uint16_t(function << 8));
  return d;
}

void ServiceSend(TRealRegs& r) {
  TRealRegs d = DriverCall(r, PKTDRVR_SEND_PKT);
  d.ES = r.DS;
  PC_RunInterrupt(TAV_DRIVER_INT, d);
  r.SetAX(d.AX());
  r.SetBL(d.Carry() ? d.DH() : TAV_OK);
}

// Empties the lowest-numbered full slot into DS:SI: the frame's bytes, then
// zeros up to the 1517 bytes of the buffer, and its length in CX. The service
// runs with interrupts disabled, so the upcall cannot run between the copy
// and the release of the slot.
void ServiceTake(TRealRegs& r, uint16_t segment) {
  for (int i = 0; i < TAV_SLOT_COUNT; ++i) {
    std::atomic_ref<uint8_t> used = SlotUsed(segment, i);
    if (used.load(std::memory_order_acquire) != 1) continue;
    uint16_t length = PC_ReadWord(SlotAt(segment, i) + offsetof(TReceiveSlot, Length));
    if (length > TAV_TAKE_SIZE) length = TAV_TAKE_SIZE;
    uint8_t frame[TAV_TAKE_SIZE] = {};
    PC_ReadBlock(SlotAt(segment, i) + offsetof(TReceiveSlot, Frame), frame, length);
    PC_WriteBlock(PC_Linear(r.DS, r.SI()), frame, sizeof frame);
    used.store(0, std::memory_order_release);
    r.SetCX(length);
    r.SetBL(TAV_OK);
    return;
  }
  r.SetBL(TAV_NO_FRAME);
}

void ServiceAddress(TRealRegs& r, uint16_t segment) {
  TRealRegs d = DriverCall(r, PKTDRVR_GET_ADDRESS);
  uint16_t handle = DriverHandle(segment);
  d.SetBX(handle);
  PC_RunInterrupt(TAV_DRIVER_INT, d);
  r.SetCX(d.CX());
  r.SetBX(handle);
}

// Interrupt 0x65. The stub lies in the program's block, so CS is its segment.
void Service(TRealRegs& r, void*) {
  const uint16_t segment = r.CS;
  const TRealRegs saved = r;
  switch (r.AX()) {
    case TAV_FN_CHECK: r.SetAX(TAV_INSTALLED); break;
    case TAV_FN_SEND: ServiceSend(r); break;
    case TAV_FN_TAKE: ServiceTake(r, segment); break;
    case TAV_FN_ADDRESS: ServiceAddress(r, segment); break;
    default: r.SetBL(TAV_UNKNOWN_FUNCTION); break;
  }
  r.SetDX(saved.DX());
  r.SetSI(saved.SI());
  r.SetDI(saved.DI());
  r.DS = saved.DS;
  r.ES = saved.ES;
}

// The driver's receiver: on AX = 0 hands out the lowest free slot (or 0:0)
// and keeps the length CX announced, on any other AX does nothing. Only ES
// and DI change.
void ReceiveUpcall(TRealRegs& r, void*) {
  if (r.AX() != 0) return;
  const uint16_t segment = r.CS;
  r.ES = 0;
  r.SetDI(0);
  if (r.CX() > TAV_FRAME_SIZE) return;  // would not fit a slot
  for (int i = 0; i < TAV_SLOT_COUNT; ++i) {
    std::atomic_ref<uint8_t> used = SlotUsed(segment, i);
    if (used.load(std::memory_order_acquire) != 0) continue;
    PC_WriteWord(SlotAt(segment, i) + offsetof(TReceiveSlot, Length), r.CX());
    used.store(1, std::memory_order_release);
    r.ES = segment;
    r.SetDI(uint16_t(TAV_SLOTS + i * sizeof(TReceiveSlot) + offsetof(TReceiveSlot, Frame)));
    return;
  }
}

// --- Installation ---------------------------------------------------------------

struct TInstall {
  TDosProgram* Program;
  uint16_t Segment;
};

TRealRegs Cpu(const TInstall& t) { return t.Program->Regs; }

void Print(const TInstall& t, std::string_view text) {
  for (char c : text) {
    TRealRegs r = Cpu(t);
    r.SetAH(BIOS_TELETYPE);
    r.SetAL(uint8_t(c));
    r.SetBX(0);
    PC_RunInterrupt(BIOS_VIDEO_INT, r);
  }
}

void PrintLine(const TInstall& t, std::string_view text) {
  Print(t, text);
  Print(t, "\r\n");
}

void Exit(const TInstall& t, uint8_t code) {
  TRealRegs r = Cpu(t);
  r.SetAH(DOS_EXIT);
  r.SetAL(code);
  PC_RunInterrupt(DOS_INT, r);
}

void KeepResident(const TInstall& t) {
  TRealRegs r = Cpu(t);
  r.SetAH(DOS_KEEP_RESIDENT);
  r.SetAL(0);
  r.SetDX(t.Program->Paragraphs);  // the whole block
  PC_RunInterrupt(DOS_INT, r);
}

TRealPtr GetVector(const TInstall& t, uint8_t intNo) {
  TRealRegs r = Cpu(t);
  r.SetAH(DOS_GET_VECTOR);
  r.SetAL(intNo);
  PC_RunInterrupt(DOS_INT, r);
  return TRealPtr{r.BX(), r.ES};
}

void SetVector(const TInstall& t, uint8_t intNo, TRealPtr handler) {
  TRealRegs r = Cpu(t);
  r.SetAH(DOS_SET_VECTOR);
  r.SetAL(intNo);
  r.DS = handler.Segment;
  r.SetDX(handler.Offset);
  PC_RunInterrupt(DOS_INT, r);
}

// The zero-terminated text at `linear`, at most `max` characters.
std::string ReadText(uint32_t linear, size_t max) {
  std::string text;
  for (size_t i = 0; i < max; ++i) {
    char c = char(PC_ReadByte(linear + uint32_t(i)));
    if (c == '\0') break;
    text += c;
  }
  return text;
}

// Writes the service entry, the two stubs and an empty name: the program as loaded.
bool LoadImage(const TInstall& t) {
  uint16_t service = INT21_AddProgramCallback(Service, nullptr);
  uint16_t upcall = INT21_AddProgramCallback(ReceiveUpcall, nullptr);
  if (service == 0 || upcall == 0) return false;
  PC_FillBlock(At(t.Segment, TAV_IMAGE_OFFSET), 0, offsetof(TTavrinImage, ReceiveSlots));
  uint8_t jump[2] = {JMP_SHORT, uint8_t(offsetof(TTavrinImage, ServiceCode) - sizeof jump)};
  PC_WriteBlock(At(t.Segment, TAV_ENTRY), jump, sizeof jump);
  PC_WriteNativeStub(At(t.Segment, TAV_IMAGE_OFFSET + offsetof(TTavrinImage, ServiceCode)), service,
                     TNativeReturn::Iret);
  PC_WriteNativeStub(At(t.Segment, TAV_IMAGE_OFFSET + offsetof(TTavrinImage, UpcallCode)), upcall,
                     TNativeReturn::Retf);
  return true;
}

bool AlreadyLoaded(const TInstall& t) {
  TRealPtr v = GetVector(t, TAV_SERVICE_INT);
  std::string text = ReadText(PC_Linear(v) + offsetof(TServiceEntry, Signature), TAV_SIGNATURE_LEN);
  return text == TAV_SIGNATURE;
}

bool DriverPresent(const TInstall& t) {
  TRealPtr v = GetVector(t, TAV_DRIVER_INT);
  for (int off = 0; off < DRV_SIGNATURE_SEARCH; ++off) {
    if (ReadText(PC_Linear(v) + uint32_t(off), DRV_SIGNATURE_LEN) == DRV_SIGNATURE) return true;
  }
  return false;
}

bool AttachStarted(const TInstall& t) {
  int ifClass = 0;
  TRealPtr name{};
  if (driver_info(TAV_DRIVER_INT, 0, nullptr, &ifClass, nullptr, nullptr, nullptr, &name) != 0) return false;
  std::string text = ReadText(PC_Linear(name), DRIVER_NAME_MAX);
  PC_WriteBlock(At(t.Segment, TAV_DRIVER_NAME), text.c_str(), text.size() + 1);
  int handle = access_type(TAV_DRIVER_INT, ifClass, PKTDRVR_ANY_TYPE, 0, TRealPtr{0, t.Segment}, 0,
                           TRealPtr{uint16_t(TAV_IMAGE_OFFSET + offsetof(TTavrinImage, UpcallCode)), t.Segment});
  if (handle < 0) return false;
  PC_WriteWord(At(t.Segment, TAV_DRIVER_HANDLE), uint16_t(handle));
  if (set_rcv_mode(TAV_DRIVER_INT, handle, DRV_MODE_OWN_AND_BROADCAST) == 0) return true;
  // The block goes back to DOS: the driver must not keep calling into it.
  release_type(TAV_DRIVER_INT, handle);
  return false;
}

// driver_info, access_type, set_rcv_mode through the pktdrvr routines, on
// the program's CPU; false at the first that fails.
bool Attach(const TInstall& t) {
  PktDrvr_Startup(Cpu(t));
  const bool attached = AttachStarted(t);
  PktDrvr_Shutdown();
  return attached;
}
}  // namespace

void TAV_Main(TDosProgram& program, const std::vector<std::string>&) {
  TInstall t{&program, program.Segment};
  if (!LoadImage(t)) {
    Exit(t, 0);
    return;
  }
  PrintLine(t, TAV_BANNER);
  PC_FillBlock(At(t.Segment, TAV_SLOTS), 0, sizeof(TTavrinImage::ReceiveSlots));
  if (AlreadyLoaded(t)) {
    PrintLine(t, TAV_MSG_LOADED);
    Exit(t, 0);
    return;
  }
  if (!DriverPresent(t)) {
    PrintLine(t, TAV_MSG_NO_DRIVER);
    Exit(t, 0);
    return;
  }
  if (!Attach(t)) {
    PrintLine(t, TAV_MSG_NO_ATTACH);
    Exit(t, 0);
    return;
  }
  PC_WriteBlock(At(t.Segment, TAV_ENTRY + offsetof(TServiceEntry, Signature)), TAV_SIGNATURE, TAV_SIGNATURE_LEN);
  SetVector(t, TAV_SERVICE_INT, TRealPtr{TAV_ENTRY, t.Segment});
  PrintLine(t, TAV_MSG_INSTALLED);
  Print(t, TAV_MSG_ATTACHED);
  PrintLine(t, ReadText(At(t.Segment, TAV_DRIVER_NAME), DRIVER_NAME_MAX));
  KeepResident(t);
}
