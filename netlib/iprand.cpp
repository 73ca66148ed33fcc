/*
 * Each draw hashes a freshly incremented counter under one 16-byte key, and a ranged draw repeats
 * this until the value fits without bias.
 */
#include "netlib/iprand.h"

#include <cstring>

#include "netlib/tcpisn.h"

namespace {
constexpr int KEY_BYTES = 16;

uint8_t gKey[KEY_BYTES];
uint64_t gCounter = 0;
}  // namespace

void IPRand_NewKey() { TCPISN_DrawKey(gKey); }

uint32_t IP_Random32() {
  uint8_t block[sizeof gCounter];
  ++gCounter;
  std::memcpy(block, &gCounter, sizeof block);
  return uint32_t(TCPISN_SipHash24(gKey, block, int(sizeof block)));
}

uint32_t IP_RandomInRange(uint32_t Low, uint32_t High) {
  // Counted in 64 bits, so the full range 0 to 0xFFFFFFFF gives 2^32 and not 0.
  const uint64_t span = uint64_t(High) - Low + 1;
  // Rejection keeps the numbers uniform where the span does not divide 2^32.
  const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % span);
  uint64_t v;
  do {
    v = IP_Random32();
  } while (v >= limit);
  return Low + uint32_t(v % span);
}
