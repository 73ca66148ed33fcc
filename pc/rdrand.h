// The RDRAND instruction of the emulated CPU: a 32-bit random number from the
// host's generator. Like the instruction it reports with the carry flag (here
// the result) whether a number was delivered; a caller tries again a few times.
#pragma once
#include <cstdint>

bool CPU_RdRand(uint32_t& Value);

// Tests: the next `count` executions deliver nothing.
void CPU_FailRdRand(int count);
