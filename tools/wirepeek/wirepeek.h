// wirepeek: a 16-bit packet monitor. Finds a packet driver, receives frames of
// every type in promiscuous mode and dumps each to standard output in
// hexadecimal until a key is pressed; then puts the receive mode back.
//
// The receiver, its frame buffer and packet_len live in the program's memory
// block (TWirepeekImage after the program segment prefix); the receiver finds
// them from CS. packet_len is the hand-over between the receiver (interrupt
// time) and the main flow: the receiver sets it, with release order, once the
// driver has copied a frame into the buffer; the main flow reads it with
// acquire order and sets it back to 0, with release order, after the dump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/int21.h"
#include "pc/memory.h"

constexpr int WP_BUFFER_SIZE = 1514;
constexpr int WP_BYTES_PER_LINE = 16;
constexpr int WP_LINE_AREA = 80;
constexpr int WP_HEX_COLUMN = 6;
constexpr int WP_CHAR_COLUMN = 55;
constexpr int WP_MODE_PROMISCUOUS = 6;
constexpr char WP_MSG_NO_DRIVER[] = "No packet driver found";

#pragma pack(push, 1)
struct TWirepeekImage {
  uint8_t ReceiverCode[8];
  int16_t PacketLen;  // 0: the buffer is free; otherwise the length of the frame waiting
  uint8_t Reserved[6];
  char Line[WP_LINE_AREA];
  uint8_t Buffer[WP_BUFFER_SIZE];
};
#pragma pack(pop)
static_assert(offsetof(TWirepeekImage, PacketLen) % 2 == 0, "packet_len is accessed as one 16-bit value");
static_assert(sizeof(TWirepeekImage) == 16 + WP_LINE_AREA + WP_BUFFER_SIZE);

constexpr uint16_t WP_IMAGE_OFFSET = DOS_PSP_SIZE;
constexpr uint16_t WP_RECEIVER = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, ReceiverCode);
constexpr uint16_t WP_PACKET_LEN = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, PacketLen);
constexpr uint16_t WP_LINE = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Line);
constexpr uint16_t WP_BUFFER = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Buffer);
constexpr uint16_t WP_STACK_SIZE = 512;
constexpr uint16_t WP_PARAGRAPHS = (WP_IMAGE_OFFSET + sizeof(TWirepeekImage) + WP_STACK_SIZE + 15) / 16;

extern const char hex[];  // "0123456789abcdef"

// Writes byte c as two hexadecimal digits at p.
void ctohex(char* p, uint8_t c);
// Builds the line of the `n` (1 to 16) bytes at `bytes`, whose offset in the
// frame is `offset`, in the 80-character area `line`; returns its length
// including the line feed (56 + n).
int fmtline(int offset, const uint8_t* bytes, int n, char* line);
// Writes the `count` bytes at `address` to standard output as lines of 16.
void dump_bytes(TRealPtr address, int count);

// The program.
void WP_Main(TDosProgram& program, const std::vector<std::string>& args);

// pktinfo: shows what the packet driver reports through the pktdrvr
// routines (driver_info, get_mtu, get_address, get_rcv_mode) and ends; with
// no driver, the same message and exit code as wirepeek.
void PKTINFO_Main(TDosProgram& program, const std::vector<std::string>& args);
constexpr uint16_t PKTINFO_PARAGRAPHS = 0x40;
