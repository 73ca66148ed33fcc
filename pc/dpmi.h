// The DPMI host of the emulated PC, named after its functions. Every function
// can be made to fail on purpose (DPMI_FailNext), so tests reach the kit's
// failure paths.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pc/memory.h"
#include "pc/realmode.h"

enum TDPMIFunction : uint16_t {
  DPMI_ALLOC_DOS_MEMORY = 0x0100,
  DPMI_FREE_DOS_MEMORY = 0x0101,
  DPMI_GET_REAL_MODE_VECTOR = 0x0200,
  DPMI_SIMULATE_REAL_MODE_INTERRUPT = 0x0300,
  DPMI_ALLOC_REAL_MODE_CALLBACK = 0x0303,
  DPMI_FREE_REAL_MODE_CALLBACK = 0x0304,
  DPMI_LOCK_LINEAR_REGION = 0x0600,
  DPMI_UNLOCK_LINEAR_REGION = 0x0601,
};

// 0100h: allocates `paragraphs` 16-byte paragraphs of conventional memory.
bool DPMI_AllocDOSMemory(uint16_t paragraphs, uint16_t& segment, uint16_t& selector);
// 0101h
bool DPMI_FreeDOSMemory(uint16_t selector);
// 0200h
bool DPMI_GetRealModeVector(uint8_t intNo, TRealPtr& handler);
// 0300h: simulates INT intNo in real mode. With SS:SP zero the host supplies a stack.
bool DPMI_SimulateRealModeInterrupt(uint8_t intNo, TRealRegs& regs);

// The protected-mode routine behind a real-mode callback. It is entered with
// the real-mode stack (DS:ESI, here its linear address) and the callback's
// register block (ES:EDI), which holds the real-mode registers on entry; real
// mode resumes with the block as the routine leaves it, so the routine must
// simulate the far return itself (CS:IP from the stack, SP + 4).
using TRMCBRoutine = void (*)(uint32_t realModeStack, TRealRegs* regs);
// 0303h
bool DPMI_AllocRealModeCallback(TRMCBRoutine routine, TRealRegs* regs, TRealPtr& address);
// 0304h
bool DPMI_FreeRealModeCallback(TRealPtr address);
// 0600h, 0601h
bool DPMI_LockLinearRegion(const void* start, size_t size);
bool DPMI_UnlockLinearRegion(const void* start, size_t size);

// Copies between the program's memory and conventional memory.
void DPMI_DosMemGet(uint16_t segment, uint16_t offset, size_t len, void* dst);
void DPMI_DosMemPut(uint16_t segment, uint16_t offset, size_t len, const void* src);

// int 2Fh AX=1680h: release the time slice. Waits until a frame arrives, a key
// is pressed or the next timer tick is due; on the virtual clock, advances
// time to the next tick instead.
void DPMI_ReleaseTimeSlice();

// Tests: the next `count` calls of `function` fail.
void DPMI_FailNext(uint16_t function, int count = 1);
void DPMI_ResetFaults();
// Tests and diagnostics: how many bytes are locked, callbacks allocated.
size_t DPMI_LockedBytes();
int DPMI_CallbacksInUse();

// The DOS memory arena (shared with the DOS services).
bool PC_DosAlloc(uint16_t paragraphs, uint16_t& segment);
bool PC_DosFree(uint16_t segment);
uint16_t PC_DosLargestFree();
void PC_DosMemoryReset();

