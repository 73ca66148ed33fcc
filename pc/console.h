// The console of the emulated PC: text output, and keys from the terminal
// (raw mode, always restored) or from standard input when it is not a
// terminal. Arrow and function keys become DOS extended keys (0, then the
// scan code); a lone Esc is 27. SIGINT, SIGTERM and SIGHUP arrive as an Esc
// key, so every program shuts down in order. Once standard input has ended no
// more keys come, and it is not polled again.
#pragma once
#include <cstdint>
#include <string_view>

constexpr uint8_t CON_KEY_ESC = 27;

// Start-up: inputFd is normally 0 (standard input), outputFd 1.
void CON_Start(int inputFd = 0, int outputFd = 1);
void CON_Stop();  // restores the terminal

void CON_Write(std::string_view text);
void CON_ClrScr();
// True when a key is waiting; never blocks.
bool CON_KeyPressed();
// Returns the next key byte, waiting for it when none is waiting. An extended
// key yields 0 on one call and its scan code on the next. Returns Esc when
// no key can ever come (input ended) so that a waiting program does not hang.
uint8_t CON_ReadKey();

// File descriptor the idle call may wait on for keys (and signals); -1 when
// there is nothing to wait for.
int CON_WaitFd();

// Tests: keys as if typed.
void CON_InjectKeys(std::string_view bytes);
