// Initial sequence numbers of TCP connections that an off-path host cannot
// predict: a keyed hash (SipHash-2-4) of the connection's addresses and ports
// plus a clock of 4 microsecond steps, so numbers of one connection's
// successive incarnations still grow with time. The key is 128 random bits
// from the CPU's random number instruction, drawn once per start of the TCP module.
#pragma once
#include <cstdint>

// A fresh key; run by TCP_Startup.
void TCPISN_NewKey();
// 128 bits from the CPU's random number instruction, as the key is drawn
// (the internet layer's keyed numbers take their own key this way).
void TCPISN_DrawKey(uint8_t Key[16]);
// The initial sequence number for a connection (addresses and ports in network order).
uint32_t TCPISN_Generate(uint32_t LocalIP, uint16_t LocalPort, uint32_t RemoteIP, uint16_t RemotePort);

// Tests that need a known number set a hook; it gives every initial number
// while set. Null returns to the hash.
using TTCPIsnHook = uint32_t (*)(uint32_t LocalIP, uint16_t LocalPort, uint32_t RemoteIP, uint16_t RemotePort);
void TCP_SetIsnHook(TTCPIsnHook Hook);

// The keyed hash itself (exposed for its test vector).
uint64_t TCPISN_SipHash24(const uint8_t Key[16], const uint8_t* Data, int Len);
