#include "netlib/iprand.h"

#include <cstring>

#include "netlib/tcpisn.h"
#include "netlib/util.h"
#include "pc/rdrand.h"

namespace {
constexpr int KEY_BYTES = 16;
constexpr int RDRAND_TRIES = 10;  // as the instruction's makers advise

uint8_t gKey[KEY_BYTES];
uint64_t gCounter = 0;

uint32_t RandomWord() {
  uint32_t v = 0;
  for (int i = 0; i < RDRAND_TRIES; ++i)
    if (CPU_RdRand(v)) return v;
  // No random number at all: the clock is a poor key, but better than none.
  return uint32_t(GetMSCounter()) * 2654435761u;
}
}  // namespace

void IPRand_NewKey() {
  for (int i = 0; i < KEY_BYTES; i += 4) {
    uint32_t w = RandomWord();
    std::memcpy(gKey + i, &w, sizeof w);
  }
}

uint32_t IP_Random32() {
  uint8_t block[sizeof gCounter];
  ++gCounter;
  std::memcpy(block, &gCounter, sizeof block);
  return uint32_t(TCPISN_SipHash24(gKey, block, int(sizeof block)));
}

uint32_t IP_RandomInRange(uint32_t Low, uint32_t High) {
  const uint64_t span = uint64_t(High) - Low + 1;
  // Rejection keeps the numbers uniform where the span does not divide 2^32.
  const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % span);
  uint64_t v;
  do {
    v = IP_Random32();
  } while (v >= limit);
  return Low + uint32_t(v % span);
}
