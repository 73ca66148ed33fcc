// DOS interrupt 21h in register form, for the 16-bit programs of the emulated
// PC, and the running of such a program in a memory block of its own.
//
// A 16-bit program is native C++ that works the way a real-mode program does:
// it keeps its code stubs, data and buffers in its DOS memory block, loads its
// CPU registers and issues software interrupts (PC_RunInterrupt). It ends with
// function 4Ch (terminate) or 31h (terminate and stay resident) and returns to
// its caller right after that call. A resident program keeps its block and its
// native routines for as long as the PC runs, so the next program of the same
// session finds it.
//
// Functions: 02h write a character, 09h write a "$"-terminated text,
// 25h set vector, 2Ah get date, 35h get vector, 31h keep resident, 3Ch create
// a file, 3Eh close a handle, 40h write to a handle (1 standard output: the
// console; 2 standard error: the host's; a file the program created), 4Ch
// exit. Files go through the PC's DOS drives (pc/dos.h); the files a program
// left open are closed when it ends, unless it stays resident.
// The multiplex interrupt 2Fh gets the release-time-slice call (AX=1680h),
// which waits with interrupts enabled, so that frames keep arriving.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/realmode.h"

constexpr uint8_t DOS_INT = 0x21;
constexpr uint8_t DOS_MULTIPLEX_INT = 0x2F;

// DOS function numbers (AH).
constexpr uint8_t DOS_WRITE_CHAR = 0x02;
constexpr uint8_t DOS_WRITE_STRING = 0x09;
constexpr uint8_t DOS_SET_VECTOR = 0x25;
constexpr uint8_t DOS_GET_DATE = 0x2A;
constexpr uint8_t DOS_KEEP_RESIDENT = 0x31;
constexpr uint8_t DOS_GET_VECTOR = 0x35;
constexpr uint8_t DOS_CREATE_FILE = 0x3C;
constexpr uint8_t DOS_CLOSE_HANDLE = 0x3E;
constexpr uint8_t DOS_WRITE_HANDLE = 0x40;
constexpr uint8_t DOS_EXIT = 0x4C;

// Standard handles and DOS error codes (AX with the carry flag set).
constexpr uint16_t DOS_STDOUT = 1;
constexpr uint16_t DOS_STDERR = 2;
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 1;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 6;

// Longest path 3Ch takes, with its terminating NUL.
constexpr uint16_t DOS_MAX_PATH = 128;

// Multiplex: release the current time slice.
constexpr uint16_t DOS_RELEASE_TIME_SLICE = 0x1680;

// A program's block starts with a 256-byte program segment prefix; the
// program's own code and data follow it.
constexpr uint16_t DOS_PSP_SIZE = 0x100;

// The running program: its memory block and its CPU. The registers start with
// CS = DS = ES = SS = the block's segment and SP at the top of the block.
struct TDosProgram {
  uint16_t Segment = 0;
  uint16_t Paragraphs = 0;
  TRealRegs Regs{};
};

using TDosProgramMain = void (*)(TDosProgram& program, const std::vector<std::string>& args);

// Installs the int 21h and int 2Fh handlers. Called by the machine start-up.
void INT21_Install();

// Runs `main` as a program in a new memory block of `paragraphs` paragraphs
// (at least 17: the prefix and some room). Returns its exit code, or -1 when
// the block could not be allocated or a program is already running. A program
// that returns without terminating ends with exit code 0.
int INT21_Exec(TDosProgramMain main, uint16_t paragraphs, const std::vector<std::string>& args);

// Registers a native routine of the running program (PC_AddCallback). It is
// removed when the program ends, unless it stays resident. 0 when the table
// is full or no program runs.
uint16_t INT21_AddProgramCallback(TNativeProc proc, void* context);

// How the last program ended: stayed resident or not.
bool INT21_LastStayedResident();
