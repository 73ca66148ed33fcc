// Big-endian fields and the Internet checksum, for the tap link's offloads
// (pc/link/offload.cpp cuts large segments, pc/link/coalesce.cpp joins them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace link_bytes {
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

// One's-complement sum of big-endian 16-bit words (an odd last byte padded
// with zero), added to `sum`. Eight bytes at a time in the host's order: the
// one's-complement sum does not depend on the order of the bytes in a word,
// so the folded total is swapped once at the end.
inline uint32_t Sum(uint32_t sum, const uint8_t* p, size_t n) {
  uint64_t wide = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    wide += w >> 32;
    wide += w & 0xFFFFFFFFu;
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    wide += w;
  }
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  uint16_t host = uint16_t(wide);
  uint8_t bytes[2];
  std::memcpy(bytes, &host, 2);
  sum += Get16(bytes);  // the sum of host-order words read as one big-endian word
  for (; i + 1 < n; i += 2) sum += Get16(p + i);
  if (i < n) sum += uint32_t(p[i]) << 8;
  return sum;
}

// The folded sum, not inverted (what a checksum left to the device holds).
inline uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}
// The checksum field's value: the folded sum, inverted.
inline uint16_t Fold(uint32_t sum) { return uint16_t(~FoldSum(sum)); }
}  // namespace link_bytes
