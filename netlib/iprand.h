// Numbers an off-path host cannot guess, for the fields that authenticate a
// reply (DNS query identifiers and source ports, DHCP transaction numbers):
// the keyed hash behind TCP's initial sequence numbers (SipHash-2-4) over a
// counter, keyed with 128 bits from the CPU's random number instruction
// drawn at IP_Startup. Successive numbers are unrelated to each other.
#pragma once
#include <cstdint>

void IPRand_NewKey();
uint32_t IP_Random32();
// Uniform in Low..High (High >= Low).
uint32_t IP_RandomInRange(uint32_t Low, uint32_t High);
