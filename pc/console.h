// The console of the emulated PC: text output, and keys from the terminal
// (raw mode, always restored) or from standard input when it is not a
// terminal. Arrow and function keys become DOS extended keys (0, then the
// scan code); a lone Esc is 27. SIGINT, SIGTERM and SIGHUP arrive as an Esc
// key, so every program shuts down in order (SIGHUP only wakes a program that
// keeps running on it, CON_KeepRunningOnHangup). Once standard input has ended no
// more keys come, and it is not polled again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint8_t CON_KEY_ESC = 27;
constexpr uint8_t CON_KEY_EXTENDED = 0;  // first byte of an extended key

// PC scan codes of the extended keys.
constexpr uint8_t CON_SCAN_CTRL_AT = 0x03;  // a NUL byte of input (Ctrl-@)
constexpr uint8_t CON_SCAN_SHIFT_TAB = 0x0F;
constexpr uint8_t CON_SCAN_F1 = 0x3B;  // F1..F10 are 0x3B..0x44
constexpr uint8_t CON_SCAN_F10 = 0x44;
constexpr uint8_t CON_SCAN_HOME = 0x47;
constexpr uint8_t CON_SCAN_UP = 0x48;
constexpr uint8_t CON_SCAN_PGUP = 0x49;
constexpr uint8_t CON_SCAN_LEFT = 0x4B;
constexpr uint8_t CON_SCAN_RIGHT = 0x4D;
constexpr uint8_t CON_SCAN_END = 0x4F;
constexpr uint8_t CON_SCAN_DOWN = 0x50;
constexpr uint8_t CON_SCAN_PGDN = 0x51;
constexpr uint8_t CON_SCAN_INS = 0x52;
constexpr uint8_t CON_SCAN_DEL = 0x53;
constexpr uint8_t CON_SCAN_F11 = 0x85;
constexpr uint8_t CON_SCAN_F12 = 0x86;

// How long an Esc waits for the rest of an escape sequence before it counts
// as the Esc key on its own.
constexpr int CON_ESC_WAIT_MS = 50;

// Start-up: inputFd is normally 0 (standard input), outputFd 1. A negative
// inputFd means no keyboard: only injected keys and signals arrive.
void CON_Start(int inputFd = 0, int outputFd = 1);
void CON_Stop();  // restores the terminal

void CON_Write(std::string_view text);
// Clears the screen when the output is a terminal; writes nothing otherwise
// (a log file or pipe keeps only the text).
void CON_ClrScr();
// True when a key is waiting; never blocks.
bool CON_KeyPressed();
// Returns the next key byte, waiting for it when none is waiting. An extended
// key yields 0 on one call and its scan code on the next. Returns Esc when
// no key can ever come (input ended) so that a waiting program does not hang.
uint8_t CON_ReadKey();

// The first of SIGINT, SIGTERM and SIGHUP that arrived since the console
// started, or 0: lets a runner of several programs stop after the one that
// the signal ended.
int CON_StopSignal();

// A program that keeps running on SIGHUP (a server that reopens its log, as
// logrotate expects) asks for it before or after CON_Start: SIGHUP then only
// wakes the idle wait, becomes no key and is counted for CON_TakeHangups.
void CON_KeepRunningOnHangup(bool keep);
// The SIGHUPs that arrived since the last call (0 unless the program keeps
// running on them).
int CON_TakeHangups();

// File descriptor the idle call may wait on for keys (and signals); -1 when
// there is nothing to wait for.
// `inputMayHaveCome`: false when the caller's last wait on that descriptor
// found it quiet, so the input need not be looked at (what came since makes
// the descriptor readable, and the next call looks).
int CON_WaitFd(bool inputMayHaveCome = true);

// Tests: key bytes as CON_ReadKey returns them (an extended key is 0 and its
// scan code), queued after the keys already waiting.
void CON_InjectKeys(std::string_view bytes);

// The key decoder: turns the bytes a terminal sends into key bytes. It keeps
// its state between calls, so a sequence split across reads decodes the same.
// Unknown or malformed sequences are dropped; every 0 it yields is followed by
// a scan code.
struct TKeyDecoder {
  enum class TState : uint8_t { Ground, Esc, Csi, Ss3, LinuxFn };
  static constexpr size_t MaxParams = 16;
  TState State = TState::Ground;
  char Params[MaxParams] = {};
  size_t ParamLen = 0;
  bool Overflow = false;       // more parameter bytes than kept
  bool Intermediate = false;   // an intermediate byte: no key of ours
};
// Decodes `bytes`; complete keys are appended to `keys`.
void CON_DecoderFeed(TKeyDecoder& d, std::string_view bytes, std::string& keys);
// No further byte came in time, or the input ended: a waiting Esc is the Esc
// key; a sequence cut short after its introducer yields Esc and that byte;
// a longer one is dropped.
void CON_DecoderFlush(TKeyDecoder& d, std::string& keys);
inline bool CON_DecoderPending(const TKeyDecoder& d) { return d.State != TKeyDecoder::TState::Ground; }
// A whole byte stream followed by the end of input.
std::string CON_DecodeKeys(std::string_view bytes);
