/*
 * Answers software interrupts for a simulated PC with host-side handlers, one acting as a packet
 * driver and one as a keyboard. Installing the driver builds a small real-mode image in DOS memory
 * and points an interrupt vector at it, so a program's call lands in Driver with its registers.
 * Driver and FAKE_Deliver share the TFakeDriver: the receiver stored by access_type is the address
 * that deliveries call. Install must therefore come first, and a delivery before access_type or
 * after the last release returns false.
 */
#include "tests/support/fake_pktdrvr.h"

#include <cstring>
#include <mutex>

#include "pc/dpmi.h"

namespace {
constexpr uint16_t FAKE_PARAGRAPHS = 64;
constexpr uint16_t FAKE_PARAMS_AT = 0x40;
constexpr uint8_t JMP_SHORT = 0xEB;
constexpr uint8_t NOP = 0x90;
constexpr size_t SIG_LEN = 8;

void Fail(TRealRegs& r, uint8_t code) {
  r.SetDH(code);
  r.SetCarry(true);
}

bool HandleOpen(const TFakeDriver& d, uint16_t h) {
  for (uint16_t o : d.OpenHandles)
    if (o == h) return true;
  return false;
}

// Carry is cleared on entry and set again only by Fail. The call is logged before a forced failure
// is looked up, so a failed call still shows in Calls but changes no other state.
void Driver(TRealRegs& r, void* context) {
  auto& d = *static_cast<TFakeDriver*>(context);
  uint8_t fn = r.AH();
  d.Calls.push_back(fn);
  r.SetCarry(false);
  auto f = d.Fail.find(fn);
  if (f != d.Fail.end()) {
    Fail(r, f->second);
    return;
  }
  switch (fn) {
    case 1:  // driver_info
      r.SetBX(1);
      r.SetCH(1);
      r.SetDX(1);
      r.SetCL(0);
      r.SetAL(1);
      r.DS = d.Segment;
      r.SetSI(FAKE_NAME_AT);
      break;
    case 2:  // access_type
      d.AccessRegs = r;
      d.Receiver = TRealPtr{r.DI(), r.ES};
      d.OpenHandles.push_back(d.NextHandle);
      r.SetAX(d.NextHandle++);
      break;
    case 3:  // release_type
      if (!HandleOpen(d, r.BX())) return Fail(r, FAKE_ERR_BAD_HANDLE);
      std::erase(d.OpenHandles, r.BX());
      // Handles share one receiver, the latest registered, so it stays until the last handle is
      // released.
      if (d.OpenHandles.empty()) d.Receiver = TRealPtr{};
      break;
    case 4: {  // send_pkt
      std::vector<uint8_t> frame(r.CX());
      PC_ReadBlock(PC_Linear(r.DS, r.SI()), frame.data(), frame.size());
      d.Sent.push_back(frame);
      if (d.OnSend) d.OnSend(frame);
      break;
    }
    case 6:  // get_address
      if (!HandleOpen(d, r.BX())) return Fail(r, FAKE_ERR_BAD_HANDLE);
      // CX comes in as the caller's buffer size and goes out as the address length.
      if (r.CX() < sizeof d.Mac) return Fail(r, FAKE_ERR_NO_SPACE);
      PC_WriteBlock(PC_Linear(r.ES, r.DI()), d.Mac, sizeof d.Mac);
      r.SetCX(sizeof d.Mac);
      break;
    case 10:  // get_parameters
      r.ES = d.Segment;
      r.SetDI(FAKE_PARAMS_AT);
      break;
    case 20:  // set_rcv_mode
      if (!HandleOpen(d, r.BX())) return Fail(r, FAKE_ERR_BAD_HANDLE);
      if (r.CX() < 1 || r.CX() > 6) return Fail(r, FAKE_ERR_BAD_MODE);
      d.Mode = r.CX();
      d.ModesSet.push_back(r.CX());
      break;
    case 21:  // get_rcv_mode
      if (!HandleOpen(d, r.BX())) return Fail(r, FAKE_ERR_BAD_HANDLE);
      r.SetAX(d.Mode);
      break;
    default: Fail(r, FAKE_ERR_BAD_COMMAND); break;
  }
}

// AX selects the upcall: 0 asks the receiver for a buffer, 1 hands the filled one over. CX is the
// frame length in both.
TRealRegs IrqRegs(uint16_t ax, uint16_t cx) {
  TRealRegs r{};
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  r.SetAX(ax);
  r.SetCX(cx);
  r.SetDX(0x5A5A);
  r.DS = 0x1234;
  r.Flags = 0x0002;
  return r;
}

void Keyboard(TRealRegs& r, void* context) {
  auto& k = *static_cast<TFakeKeyboard*>(context);
  if (r.AH() == 0x01 || r.AH() == 0x11) {
    ++k.Polls;
    if (k.OnPoll) k.OnPoll(k.Polls);
    // A set zero flag means no key. With KeyAtPoll 3, polls 1 and 2 set it and poll 3 clears it.
    // OnPoll runs first, so it may still change KeyAtPoll for this poll.
    r.SetZero(k.Polls < k.KeyAtPoll);
    if (k.Polls >= k.KeyAtPoll) r.SetAX('q');
  } else if (r.AH() == 0x00 || r.AH() == 0x10) {
    ++k.KeysRead;
    r.SetAX('q');
  }
}
}  // namespace

void FAKE_Install(TFakeDriver& d, uint8_t intNo, uint16_t sigOffset) {
  uint16_t seg = 0;
  if (!PC_DosAlloc(FAKE_PARAGRAPHS, seg)) PC_Fatal("fake driver: no memory");
  d.Segment = seg;
  d.IntNo = intNo;
  uint32_t base = PC_Linear(seg, 0);
  // Entry: a short jump over the signature to the native code behind it.
  uint16_t code = uint16_t(sigOffset + SIG_LEN + 1);
  PC_FillBlock(base, NOP, code);
  PC_WriteByte(base, JMP_SHORT);
  // The displacement counts from the end of the two-byte jump: sigOffset 3 gives code 3 + 8 + 1 =
  // 12 and a displacement of 10.
  PC_WriteByte(base + 1, uint8_t(code - 2));
  PC_WriteBlock(base + sigOffset, "PKT DRVR", SIG_LEN);
  PC_WriteByte(base + sigOffset + SIG_LEN, 0);
  // The callback keeps a pointer to d, so d must outlive every call through the vector.
  uint16_t number = PC_AddCallback(Driver, &d);
  PC_WriteNativeStub(base + code, number, TNativeReturn::RetfKeepFlags);
  PC_WriteBlock(PC_Linear(seg, FAKE_NAME_AT), FAKE_DRIVER_NAME, sizeof FAKE_DRIVER_NAME);
  PC_WriteWord(PC_Linear(seg, FAKE_PARAMS_AT + 4), FAKE_MTU);
  PC_SetVector(intNo, TRealPtr{0, seg});
}

void FAKE_Remove(TFakeDriver& d) { PC_SetVector(d.IntNo, PC_GetVector(0xFF)); }

bool FAKE_Deliver(TFakeDriver& d, const std::vector<uint8_t>& frame) {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  if (PC_IsNull(d.Receiver)) return false;
  uint16_t len = uint16_t(frame.size());
  TRealRegs r = IrqRegs(0, len);
  d.Upcall0In = r;
  PC_RunFarCall(d.Receiver, r, true);
  d.Upcall0Out = r;
  TRealPtr buffer{r.DI(), r.ES};
  // A null ES:DI means the receiver refuses the frame; the second upcall is then skipped and the
  // Upcall1 records keep their earlier values.
  if (PC_IsNull(buffer)) return false;
  PC_WriteBlock(PC_Linear(buffer), frame.data(), frame.size());
  r = IrqRegs(1, len);
  r.DS = buffer.Segment;
  r.SetSI(buffer.Offset);
  d.Upcall1In = r;
  PC_RunFarCall(d.Receiver, r, true);
  d.Upcall1Out = r;
  return true;
}

void FAKE_InstallKeyboard(TFakeKeyboard& k) {
  PC_SetVector(0x16, PC_AddRomRoutine(Keyboard, &k, TNativeReturn::RetfKeepFlags));
}
