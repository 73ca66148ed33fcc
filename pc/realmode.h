// Real-mode CPU state and execution of the emulated PC.
//
// Real-mode code is native C++ registered under a callback number. Its entry
// in memory is a real byte sequence (the opcode FE 38 and the callback number,
// followed by a return instruction), so vectors, signatures and far pointers
// are all read from conventional memory. A tiny interpreter runs the few
// control-flow opcodes such stubs use (jumps, calls, returns, INT, flags), so
// a handler reached through a vector that jumps over a data area behaves as
// it would on a PC.
#pragma once
#include <cstdint>
#include <mutex>

#include "pc/memory.h"

// The DPMI real-mode call structure, byte for byte (50 bytes).
#pragma pack(push, 1)
struct TRealRegs {
  uint32_t EDI, ESI, EBP, Reserved, EBX, EDX, ECX, EAX;
  uint16_t Flags, ES, DS, FS, GS, IP, CS, SP, SS;

  uint16_t AX() const { return uint16_t(EAX); }
  uint16_t BX() const { return uint16_t(EBX); }
  uint16_t CX() const { return uint16_t(ECX); }
  uint16_t DX() const { return uint16_t(EDX); }
  uint16_t SI() const { return uint16_t(ESI); }
  uint16_t DI() const { return uint16_t(EDI); }
  uint16_t BP() const { return uint16_t(EBP); }
  uint8_t AL() const { return uint8_t(EAX); }
  uint8_t AH() const { return uint8_t(EAX >> 8); }
  uint8_t BL() const { return uint8_t(EBX); }
  uint8_t BH() const { return uint8_t(EBX >> 8); }
  uint8_t CL() const { return uint8_t(ECX); }
  uint8_t CH() const { return uint8_t(ECX >> 8); }
  uint8_t DL() const { return uint8_t(EDX); }
  uint8_t DH() const { return uint8_t(EDX >> 8); }
  void SetAX(uint16_t v) { EAX = (EAX & 0xFFFF0000u) | v; }
  void SetBX(uint16_t v) { EBX = (EBX & 0xFFFF0000u) | v; }
  void SetCX(uint16_t v) { ECX = (ECX & 0xFFFF0000u) | v; }
  void SetDX(uint16_t v) { EDX = (EDX & 0xFFFF0000u) | v; }
  void SetSI(uint16_t v) { ESI = (ESI & 0xFFFF0000u) | v; }
  void SetDI(uint16_t v) { EDI = (EDI & 0xFFFF0000u) | v; }
  void SetAL(uint8_t v) { EAX = (EAX & 0xFFFFFF00u) | v; }
  void SetAH(uint8_t v) { EAX = (EAX & 0xFFFF00FFu) | (uint32_t(v) << 8); }
  void SetBL(uint8_t v) { EBX = (EBX & 0xFFFFFF00u) | v; }
  void SetBH(uint8_t v) { EBX = (EBX & 0xFFFF00FFu) | (uint32_t(v) << 8); }
  void SetCL(uint8_t v) { ECX = (ECX & 0xFFFFFF00u) | v; }
  void SetCH(uint8_t v) { ECX = (ECX & 0xFFFF00FFu) | (uint32_t(v) << 8); }
  void SetDL(uint8_t v) { EDX = (EDX & 0xFFFFFF00u) | v; }
  void SetDH(uint8_t v) { EDX = (EDX & 0xFFFF00FFu) | (uint32_t(v) << 8); }

  bool Carry() const { return (Flags & FLAG_CF) != 0; }
  void SetCarry(bool on) { Flags = on ? uint16_t(Flags | FLAG_CF) : uint16_t(Flags & ~FLAG_CF); }
  bool Zero() const { return (Flags & FLAG_ZF) != 0; }
  void SetZero(bool on) { Flags = on ? uint16_t(Flags | FLAG_ZF) : uint16_t(Flags & ~FLAG_ZF); }

  static constexpr uint16_t FLAG_CF = 0x0001;
  static constexpr uint16_t FLAG_ZF = 0x0040;
  static constexpr uint16_t FLAG_IF = 0x0200;
};
#pragma pack(pop)
static_assert(sizeof(TRealRegs) == 50);
static_assert(offsetof(TRealRegs, EAX) == 0x1C);
static_assert(offsetof(TRealRegs, Flags) == 0x20);
static_assert(offsetof(TRealRegs, ES) == 0x22);
static_assert(offsetof(TRealRegs, IP) == 0x2A);
static_assert(offsetof(TRealRegs, CS) == 0x2C);
static_assert(offsetof(TRealRegs, SP) == 0x2E);
static_assert(offsetof(TRealRegs, SS) == 0x30);

// A native routine reached from real mode. It sees and changes the CPU state.
using TNativeProc = void (*)(TRealRegs& regs, void* context);

// How the stub of a native routine returns to its caller.
enum class TNativeReturn : uint8_t {
  Iret,            // CF: interrupt return, restores the caller's flags
  RetfKeepFlags,   // CA 02 00: return from an interrupt keeping the flags (carry as a result)
  Retf,            // CB: far return of a far procedure
  None,            // nothing: the routine sets CS:IP itself
};

constexpr uint16_t PC_CALLBACK_OPCODE_1 = 0xFE;
constexpr uint16_t PC_CALLBACK_OPCODE_2 = 0x38;
constexpr uint16_t PC_MAX_CALLBACKS = 512;

// Registers a native routine and returns its callback number (0 when the table is full).
uint16_t PC_AddCallback(TNativeProc proc, void* context);
void PC_RemoveCallback(uint16_t number);
// Writes the stub of callback `number` at `linear`; returns its length in bytes.
uint32_t PC_WriteNativeStub(uint32_t linear, uint16_t number, TNativeReturn ret);
// Registers a routine and places its stub in the PC's ROM area.
TRealPtr PC_AddRomRoutine(TNativeProc proc, void* context, TNativeReturn ret);

// Interrupt vectors, read from and written to the table at 0000:0000.
TRealPtr PC_GetVector(uint8_t intNo);
void PC_SetVector(uint8_t intNo, TRealPtr handler);

// Real-mode stack operations on regs.SS:regs.SP.
void PC_Push16(TRealRegs& regs, uint16_t v);
uint16_t PC_Pop16(TRealRegs& regs);

// Runs INT intNo with `regs` as the CPU state until the handler returns.
// regs.SS:SP must be a usable stack. The interrupt lock is held throughout.
void PC_RunInterrupt(uint8_t intNo, TRealRegs& regs);
// Far-calls `target` (with the flags pushed first when pushFlags, as a
// hardware-interrupt-time caller does, so that a receiver may return with
// either RETF or IRET) and runs until it returns.
void PC_RunFarCall(TRealPtr target, TRealRegs& regs, bool pushFlags);

// "Interrupts disabled": software interrupts run with this lock held, and the
// hardware interrupt (a link's receive thread) takes it for each frame.
// Recursive. A contender keeps trying for a few microseconds before it
// sleeps: the turns are short (a frame handed over, a driver call), and a
// sleep costs a system call on each side (the waiter's and the waker's),
// which on a busy link was one in seven of the program's calls.
class TInterruptLock {
 public:
  void lock();
  bool try_lock() { return FMutex.try_lock(); }
  void unlock() { FMutex.unlock(); }

 private:
  std::recursive_mutex FMutex;
};
TInterruptLock& PC_InterruptLock();

// "Interrupts enabled" for a scope inside a software interrupt's handler, as
// a handler's STI would: the interrupt lock is let go for the scope and taken
// again at its end. A thread that holds the lock more than once (a handler
// called from within another) keeps interrupts disabled.
class TInterruptsEnabled {
 public:
  TInterruptsEnabled() { PC_InterruptLock().unlock(); }
  ~TInterruptsEnabled() { PC_InterruptLock().lock(); }
  TInterruptsEnabled(const TInterruptsEnabled&) = delete;
  TInterruptsEnabled& operator=(const TInterruptsEnabled&) = delete;
};

// A fault of the emulated machine itself (real-mode code that runs away, a
// stack left unbalanced): reported on standard error, then the process aborts.
[[noreturn]] void PC_Fatal(const char* what);

// Sets up the ROM stubs the interpreter needs and points every vector at a
// default IRET. Called by the machine start-up.
void PC_RealModeReset();
