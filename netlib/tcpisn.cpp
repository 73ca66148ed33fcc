/*
 * Computes a connection's starting sequence number as a clock plus the low 32 bits of a keyed hash
 * over its addresses and ports. The key sits in gKey, which TCPISN_NewKey must fill before the
 * first TCPISN_Generate; a new key shifts the hash part for every connection. A hook, while set,
 * bypasses both clock and hash.
 */
#include "netlib/tcpisn.h"

#include <cstring>

#include "netlib/util.h"
#include "pc/rdrand.h"

namespace {
constexpr int KEY_BYTES = 16;
constexpr int RDRAND_TRIES = 10;            // as the instruction's makers advise
constexpr uint32_t CLOCK_STEPS_PER_MS = 250;  // 4 microsecond steps
constexpr int TUPLE_BYTES = 12;

uint8_t gKey[KEY_BYTES];
TTCPIsnHook gHook = nullptr;

// b must stay within 1 to 63: 0 would shift by 64, which is undefined.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Assembles the word little-endian byte by byte, so p needs no alignment and the host's byte order
// does not matter.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
  v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

uint32_t RandomWord() {
  uint32_t v = 0;
  for (int i = 0; i < RDRAND_TRIES; ++i)
    if (CPU_RdRand(v)) return v;
  // No random number at all: the clock is a poor key, but better than none.
  return uint32_t(GetMSCounter()) * 2654435761u;
}
}  // namespace

uint64_t TCPISN_SipHash24(const uint8_t Key[16], const uint8_t* Data, int Len) {
  const uint64_t k0 = Load64(Key), k1 = Load64(Key + 8);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  int full = Len - Len % 8;
  for (int i = 0; i < full; i += 8) {
    uint64_t m = Load64(Data + i);
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the 0 to 7 leftover bytes below the length's low byte: for the 12-byte
  // tuple, full is 8, four bytes remain and the top byte is 12.
  uint64_t last = uint64_t(Len & 0xFF) << 56;
  for (int i = Len % 8 - 1; i >= 0; --i) last |= uint64_t(Data[full + i]) << (8 * i);
  v3 ^= last;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void TCPISN_DrawKey(uint8_t Key[16]) {
  for (int i = 0; i < KEY_BYTES; i += 4) {
    uint32_t w = RandomWord();
    std::memcpy(Key + i, &w, sizeof w);
  }
}

void TCPISN_NewKey() { TCPISN_DrawKey(gKey); }

uint32_t TCPISN_Generate(uint32_t LocalIP, uint16_t LocalPort, uint32_t RemoteIP, uint16_t RemotePort) {
  if (gHook) return gHook(LocalIP, LocalPort, RemoteIP, RemotePort);
  uint8_t tuple[TUPLE_BYTES];
  std::memcpy(tuple, &LocalIP, 4);
  std::memcpy(tuple + 4, &RemoteIP, 4);
  std::memcpy(tuple + 8, &LocalPort, 2);
  std::memcpy(tuple + 10, &RemotePort, 2);
  // Multiplied in 64 bits, then cut to 32: the clock wraps about every 4.8 hours, as sequence
  // numbers do.
  const uint32_t clock = uint32_t(uint64_t(GetMSCounter()) * CLOCK_STEPS_PER_MS);
  return clock + uint32_t(TCPISN_SipHash24(gKey, tuple, TUPLE_BYTES));
}

void TCP_SetIsnHook(TTCPIsnHook Hook) { gHook = Hook; }
