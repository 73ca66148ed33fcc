/*
 * Holds the PC's memory as one zero-filled byte array and wraps block, byte and word accesses at
 * its top. Block calls are cut there by ForEachPiece, and larger values are built from masked
 * single bytes, low byte first. PC_MemoryBase hands out the raw array, where nothing wraps and the
 * user must stay within its length.
 */
#include "pc/memory.h"

#include <cstring>
#include <vector>

namespace {
std::vector<uint8_t>& Memory() {
  static std::vector<uint8_t> mem(PC_MEMORY_SIZE, 0);
  return mem;
}

// Splits an access that runs past the top of memory into two pieces.
template <typename Fn>
void ForEachPiece(uint32_t linear, size_t len, Fn fn) {
  // Five bytes at 0xFFFFE become two pieces: two bytes at 0xFFFFE with done 0, then three at 0
  // with done 2. With a length of 0, fn is not called.
  size_t done = 0;
  linear &= PC_MEMORY_MASK;
  while (done < len) {
    size_t room = PC_MEMORY_SIZE - linear;
    size_t piece = len - done < room ? len - done : room;
    fn(linear, done, piece);
    done += piece;
    linear = 0;
  }
}
}  // namespace

uint8_t* PC_MemoryBase() { return Memory().data(); }

void PC_MemoryReset() { std::memset(Memory().data(), 0, PC_MEMORY_SIZE); }

void PC_ReadBlock(uint32_t linear, void* dst, size_t len) {
  auto* out = static_cast<uint8_t*>(dst);
  ForEachPiece(linear, len, [&](uint32_t at, size_t done, size_t n) { std::memcpy(out + done, Memory().data() + at, n); });
}

void PC_WriteBlock(uint32_t linear, const void* src, size_t len) {
  auto* in = static_cast<const uint8_t*>(src);
  ForEachPiece(linear, len, [&](uint32_t at, size_t done, size_t n) { std::memcpy(Memory().data() + at, in + done, n); });
}

void PC_FillBlock(uint32_t linear, uint8_t value, size_t len) {
  ForEachPiece(linear, len, [&](uint32_t at, size_t, size_t n) { std::memset(Memory().data() + at, value, n); });
}

uint8_t PC_ReadByte(uint32_t linear) { return Memory()[linear & PC_MEMORY_MASK]; }

uint16_t PC_ReadWord(uint32_t linear) {
  // Read byte by byte, a word at 0xFFFFF takes its high byte from address 0.
  return uint16_t(PC_ReadByte(linear) | (PC_ReadByte(linear + 1) << 8));
}

uint32_t PC_ReadDWord(uint32_t linear) { return PC_ReadWord(linear) | (uint32_t(PC_ReadWord(linear + 2)) << 16); }

void PC_WriteByte(uint32_t linear, uint8_t v) { Memory()[linear & PC_MEMORY_MASK] = v; }

void PC_WriteWord(uint32_t linear, uint16_t v) {
  PC_WriteByte(linear, uint8_t(v));
  PC_WriteByte(linear + 1, uint8_t(v >> 8));
}

void PC_WriteDWord(uint32_t linear, uint32_t v) {
  PC_WriteWord(linear, uint16_t(v));
  PC_WriteWord(linear + 2, uint16_t(v >> 16));
}
