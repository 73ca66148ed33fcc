/*
 * Runs real-mode code on a small interpreter and connects it to native C++ routines. A run pushes
 * the address of a stop stub in ROM as the return address, points CS:IP at the target and steps
 * until that stub is reached. On the way, a stub's callback number leads through a table to the
 * native routine, which works directly on the register structure. The interrupt lock is held for a
 * whole run, while the callback table has a mutex of its own. PC_RealModeReset must come after
 * memory is cleared and before routines are registered, as it rewrites the stubs and empties the
 * table.
 */
#include "pc/realmode.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
// A null Proc marks the slot as free.
struct TCallback {
  TNativeProc Proc = nullptr;
  void* Context = nullptr;
};

std::mutex gCallbackMutex;
std::array<TCallback, PC_MAX_CALLBACKS> gCallbacks;

// ROM layout (segment F000): routines from 0100 upwards; fixed stubs at the top.
constexpr uint16_t ROM_FIRST_ROUTINE = 0x0100;
constexpr uint16_t ROM_LAST_ROUTINE = 0xFE00;
constexpr uint16_t ROM_RETURN_STUB = 0xFF00;   // where every run of the interpreter ends
constexpr uint16_t ROM_DEFAULT_IRET = 0xFF53;  // the handler of an unused vector
// Lies above PC_MAX_CALLBACKS, so PC_AddCallback can never hand it out.
constexpr uint16_t STOP_CALLBACK = 0xFFFF;     // callback number that ends a run
// Only grows until the next reset: removing a callback does not give its ROM slot back.
uint16_t gRomNext = ROM_FIRST_ROUTINE;

constexpr uint32_t MAX_STEPS_PER_RUN = 1000000;  // real-mode code that never returns is a fault

// How long a contender for the interrupt lock keeps trying before it sleeps,
// and how many tries go between two looks at the clock.
constexpr auto INTERRUPT_LOCK_SPIN = std::chrono::microseconds(20);
constexpr unsigned CLOCK_READ_EVERY = 32;

void PauseCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Returns a copy, so the mutex is free again before the routine runs and the routine may itself
// add or remove callbacks.
TCallback LookupCallback(uint16_t number) {
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  if (number >= PC_MAX_CALLBACKS) return {};
  return gCallbacks[number];
}

// IP wraps from FFFF to 0000 within the segment; CS does not change.
uint8_t FetchByte(TRealRegs& r) {
  uint8_t b = PC_ReadByte(PC_Linear(r.CS, r.IP));
  r.IP = uint16_t(r.IP + 1);
  return b;
}

uint16_t FetchWord(TRealRegs& r) {
  uint16_t lo = FetchByte(r);
  return uint16_t(lo | (FetchByte(r) << 8));
}

// The flags are pushed before IF is cleared, so an IRET also brings back the caller's interrupt
// state. The push order flags, CS, IP is the reverse of what FarReturn and IRET pop.
void EnterInterrupt(TRealRegs& r, uint8_t intNo) {
  PC_Push16(r, r.Flags);
  PC_Push16(r, r.CS);
  PC_Push16(r, r.IP);
  r.Flags = uint16_t(r.Flags & ~TRealRegs::FLAG_IF);
  TRealPtr vec = PC_GetVector(intNo);
  r.CS = vec.Segment;
  r.IP = vec.Offset;
}

void FarReturn(TRealRegs& r) {
  r.IP = PC_Pop16(r);
  r.CS = PC_Pop16(r);
}

// Executes one instruction; returns false when the run reached its end.
bool Step(TRealRegs& r, uint16_t stopSP) {
  uint16_t startIP = r.IP;
  uint8_t op = FetchByte(r);
  switch (op) {
    case 0x90: return true;                                            // NOP
    case 0xFA: r.Flags &= uint16_t(~TRealRegs::FLAG_IF); return true;  // CLI
    case 0xFB: r.Flags |= TRealRegs::FLAG_IF; return true;             // STI
    case 0xF8: r.SetCarry(false); return true;                         // CLC
    case 0xF9: r.SetCarry(true); return true;                          // STC
    case 0x9C: PC_Push16(r, r.Flags); return true;                     // PUSHF
    case 0x9D: r.Flags = PC_Pop16(r); return true;                     // POPF
    case 0xEB: {                                                       // JMP short
      int8_t rel = int8_t(FetchByte(r));
      r.IP = uint16_t(r.IP + rel);
      return true;
    }
    case 0xE9: {                                                       // JMP near
      uint16_t rel = FetchWord(r);
      // Unsigned addition modulo 64K also handles backward jumps: E9 FD FF at 0100 leaves IP at
      // 0103, and 0103 + FFFD gives 0100.
      r.IP = uint16_t(r.IP + rel);
      return true;
    }
    case 0xEA: {                                                       // JMP far
      // The offset waits in a local because changing IP now would fetch the segment word from the
      // wrong place.
      uint16_t off = FetchWord(r);
      r.CS = FetchWord(r);
      r.IP = off;
      return true;
    }
    case 0x9A: {                                                       // CALL far
      // Both operands are read before the pushes, so the saved IP already points behind the
      // five-byte instruction.
      uint16_t off = FetchWord(r);
      uint16_t seg = FetchWord(r);
      PC_Push16(r, r.CS);
      PC_Push16(r, r.IP);
      r.CS = seg;
      r.IP = off;
      return true;
    }
    case 0xCD: EnterInterrupt(r, FetchByte(r)); return true;           // INT n
    case 0xCB: FarReturn(r); return true;                              // RETF
    case 0xCA: {                                                       // RETF n
      uint16_t n = FetchWord(r);
      FarReturn(r);
      r.SP = uint16_t(r.SP + n);
      return true;
    }
    case 0xCF:                                                         // IRET
      FarReturn(r);
      r.Flags = PC_Pop16(r);
      return true;
    case PC_CALLBACK_OPCODE_1: {
      // FE followed by another byte leaves the switch and ends in the fatal message below.
      if (FetchByte(r) != PC_CALLBACK_OPCODE_2) break;
      uint16_t number = FetchWord(r);
      if (number == STOP_CALLBACK) {
        // A handler that popped too much or too little would hand its caller a shifted stack, so
        // the run is aborted here.
        if (r.SP != stopSP) PC_Fatal("real-mode code returned with its stack unbalanced");
        return false;
      }
      TCallback cb = LookupCallback(number);
      if (!cb.Proc) PC_Fatal("real-mode code reached a callback that is not registered");
      // Execution goes on at whatever CS:IP the routine leaves. For a TNativeReturn::None stub the
      // routine must set it, or the bytes behind the stub would run as code.
      cb.Proc(r, cb.Context);
      return true;
    }
    default: break;
  }
  char msg[96];
  std::snprintf(msg, sizeof msg, "real-mode code hit an opcode the PC does not run: %02X at %04X:%04X", op, r.CS,
                startIP);
  PC_Fatal(msg);
}

// Runs from the current CS:IP until the return stub is reached.
void Execute(TRealRegs& r, uint16_t stopSP) {
  // A native routine counts as one step however long it takes; the limit catches only endless
  // real-mode code.
  for (uint32_t steps = 0; steps < MAX_STEPS_PER_RUN; ++steps)
    if (!Step(r, stopSP)) return;
  PC_Fatal("real-mode code did not return");
}

void PushReturnToStub(TRealRegs& r) {
  PC_Push16(r, PC_ROM_SEGMENT);
  PC_Push16(r, ROM_RETURN_STUB);
}
}  // namespace

[[noreturn]] void PC_Fatal(const char* what) {
  std::fprintf(stderr, "emulated PC: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The first try costs no clock reading when the lock is free or already held by this thread. After
// that it spins for about 20 microseconds, then blocks in the mutex.
void TInterruptLock::lock() {
  if (FMutex.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + INTERRUPT_LOCK_SPIN;
  for (unsigned tries = 1;; ++tries) {
    PauseCpu();
    if (FMutex.try_lock()) return;
    // Reading the clock only on every 32nd try keeps the spinning cheap; the deadline may be
    // overrun by up to that many tries.
    if (tries % CLOCK_READ_EVERY == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  FMutex.lock();
}

TInterruptLock& PC_InterruptLock() {
  static TInterruptLock lock;
  return lock;
}

// The search starts at 1 because 0 reports a full table, which leaves 511 usable slots. `proc`
// must not be null, or the slot would still count as free.
uint16_t PC_AddCallback(TNativeProc proc, void* context) {
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  for (uint16_t n = 1; n < PC_MAX_CALLBACKS; ++n) {
    if (!gCallbacks[n].Proc) {
      gCallbacks[n] = {proc, context};
      return n;
    }
  }
  return 0;
}

// Number 0 is ignored, so the result of a failed PC_AddCallback may be passed. A stub still in
// memory is not erased; reaching it while the slot is empty is fatal.
void PC_RemoveCallback(uint16_t number) {
  std::lock_guard<std::mutex> lock(gCallbackMutex);
  if (number > 0 && number < PC_MAX_CALLBACKS) gCallbacks[number] = {};
}

// The number is stored low byte first, as FetchWord reads it: callback 0123 with Iret becomes FE
// 38 23 01 CF, and the result is 5.
uint32_t PC_WriteNativeStub(uint32_t linear, uint16_t number, TNativeReturn ret) {
  uint8_t code[7] = {uint8_t(PC_CALLBACK_OPCODE_1), uint8_t(PC_CALLBACK_OPCODE_2), uint8_t(number),
                     uint8_t(number >> 8)};
  uint32_t len = 4;
  switch (ret) {
    case TNativeReturn::Iret: code[len++] = 0xCF; break;
    // RETF 2 drops the flags word that INT pushed without loading it, so a carry set by the
    // routine reaches the caller.
    case TNativeReturn::RetfKeepFlags: code[len++] = 0xCA; code[len++] = 0x02; code[len++] = 0x00; break;
    case TNativeReturn::Retf: code[len++] = 0xCB; break;
    case TNativeReturn::None: break;
  }
  PC_WriteBlock(linear, code, len);
  return len;
}

TRealPtr PC_AddRomRoutine(TNativeProc proc, void* context, TNativeReturn ret) {
  uint16_t number = PC_AddCallback(proc, context);
  if (number == 0 || gRomNext + 16 > ROM_LAST_ROUTINE) PC_Fatal("no room left for native routines");
  TRealPtr at{gRomNext, PC_ROM_SEGMENT};
  // Slots are 8 bytes apart; the longest stub has 7.
  gRomNext = uint16_t(gRomNext + 8);
  PC_WriteNativeStub(PC_Linear(at), number, ret);
  return at;
}

// Each vector takes four bytes, offset first: for INT 21h the offset is at 0084 and the segment at
// 0086.
TRealPtr PC_GetVector(uint8_t intNo) {
  uint32_t at = PC_IVT_LINEAR + intNo * 4u;
  return TRealPtr{PC_ReadWord(at), PC_ReadWord(at + 2)};
}

void PC_SetVector(uint8_t intNo, TRealPtr handler) {
  uint32_t at = PC_IVT_LINEAR + intNo * 4u;
  PC_WriteWord(at, handler.Offset);
  PC_WriteWord(at + 2, handler.Segment);
}

void PC_Push16(TRealRegs& regs, uint16_t v) {
  regs.SP = uint16_t(regs.SP - 2);
  PC_WriteWord(PC_Linear(regs.SS, regs.SP), v);
}

uint16_t PC_Pop16(TRealRegs& regs) {
  uint16_t v = PC_ReadWord(PC_Linear(regs.SS, regs.SP));
  regs.SP = uint16_t(regs.SP + 2);
  return v;
}

// The lock is recursive, so a native routine may call this again from within a run on the same
// thread.
void PC_RunInterrupt(uint8_t intNo, TRealRegs& regs) {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  uint16_t stopSP = regs.SP;
  // The caller's flags and return address, as INT pushes them; the return
  // address is the stub that ends the run.
  PC_Push16(regs, regs.Flags);
  PushReturnToStub(regs);
  regs.Flags = uint16_t(regs.Flags & ~TRealRegs::FLAG_IF);
  TRealPtr vec = PC_GetVector(intNo);
  regs.CS = vec.Segment;
  regs.IP = vec.Offset;
  Execute(regs, stopSP);
}

// With SP at 0FFE and pushFlags, the flags go to 0FFC and the return address to 0FFA and 0FF8.
// IRET brings SP back to 0FFE, but RETF stops at 0FFC, so the loop corrects SP at the stop stub
// before Step checks the balance.
void PC_RunFarCall(TRealPtr target, TRealRegs& regs, bool pushFlags) {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  uint16_t stopSP = regs.SP;
  if (pushFlags) PC_Push16(regs, regs.Flags);
  PushReturnToStub(regs);
  regs.CS = target.Segment;
  regs.IP = target.Offset;
  for (uint32_t steps = 0; steps < MAX_STEPS_PER_RUN; ++steps) {
    // A receiver called with the flags pushed may end with RETF (leaving the
    // flags word) or IRET (taking it): both are accepted.
    if (PC_Linear(regs.CS, regs.IP) == PC_Linear(PC_ROM_SEGMENT, ROM_RETURN_STUB) && pushFlags &&
        regs.SP == uint16_t(stopSP - 2)) {
      regs.SP = stopSP;
    }
    if (!Step(regs, stopSP)) return;
  }
  PC_Fatal("real-mode code did not return");
}

void PC_RealModeReset() {
  {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    gCallbacks.fill({});
  }
  gRomNext = ROM_FIRST_ROUTINE;
  PC_WriteNativeStub(PC_Linear(PC_ROM_SEGMENT, ROM_RETURN_STUB), STOP_CALLBACK, TNativeReturn::None);
  PC_WriteByte(PC_Linear(PC_ROM_SEGMENT, ROM_DEFAULT_IRET), 0xCF);
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop.
  for (int n = 0; n < 256; ++n) PC_SetVector(uint8_t(n), TRealPtr{ROM_DEFAULT_IRET, PC_ROM_SEGMENT});
}
