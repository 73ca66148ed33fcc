// Module util: the millisecond clock, byte order, text helpers, and small
// file and directory helpers over DOS paths.
#pragma once
#include <cstdint>
#include <string>

constexpr char CR = 13;
constexpr char LF = 10;

extern uint16_t VideoBase;  // real-mode segment of the text screen: 0xB000 or 0xB800

void Util_Startup();
void Util_Shutdown();

// Milliseconds since the first call, in steps of 55 (one BIOS tick).
int64_t GetMSCounter();
uint32_t SwapDWord(uint32_t D);
