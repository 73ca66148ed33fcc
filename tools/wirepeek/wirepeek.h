// wirepeek: a 16-bit packet monitor. Finds a packet driver, receives frames of
// every type in promiscuous mode and dumps each to standard output in
// hexadecimal until a key is pressed; then puts the receive mode back.
//
//   wirepeek [FILE]
//
// With FILE it also writes every frame it keeps to FILE in the classic pcap
// format (pcap.h), through the DOS file calls of int 21h. Exit codes: 0 after
// a key, 1 when no packet driver was found, 2 when FILE could not be created
// or written in full.
//
// The receiver, a ring of WP_SLOTS frame buffers and their lengths live in
// the program's memory block (TWirepeekImage after the program segment
// prefix); the receiver finds them from CS. A buffer's length is the
// hand-over between the receiver (interrupt time) and the main flow: 0 means
// free. The receiver fills only the free buffer at FillSlot, sets its length,
// with release order, once the driver has copied the frame there, and moves on
// to the next buffer; the main flow reads the length at ShowSlot with acquire
// order and sets it back to 0, with release order, only after the frame is
// dumped (and written to FILE). Both walk the ring in the same order, so
// frames are shown in the order they arrived. A frame that finds the buffer at
// FillSlot still full, or that is longer than a buffer, is refused and
// counted in Lost; when wirepeek ends it writes "N frames were lost." to
// standard error (nothing when none were).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/int21.h"
#include "pc/memory.h"
#include "tools/wirepeek/pcap.h"

constexpr int WP_BUFFER_SIZE = 1514;
constexpr int WP_SLOTS = 32;
constexpr int WP_BYTES_PER_LINE = 16;
constexpr int WP_LINE_AREA = 80;
constexpr int WP_HEX_COLUMN = 6;
constexpr int WP_CHAR_COLUMN = 55;
constexpr int WP_MODE_PROMISCUOUS = 6;
constexpr char WP_MSG_NO_DRIVER[] = "No packet driver found";
constexpr uint8_t WP_EXIT_NO_DRIVER = 1;
constexpr uint8_t WP_EXIT_CAPTURE_FAILED = 1;  // a failure at run time, as every program's

#pragma pack(push, 1)
struct TWirepeekImage {
  uint8_t ReceiverCode[8];
  uint16_t FillSlot;  // the buffer the next frame goes to (the receiver's)
  uint16_t ShowSlot;  // the buffer shown next (the main flow's)
  uint32_t Lost;      // frames refused (written by the receiver only)
  int16_t PacketLen[WP_SLOTS];        // 0: the buffer is free; otherwise the length of the frame waiting
  uint32_t ArrivalTicks[WP_SLOTS];    // BIOS tick count when the frame arrived
  char Line[WP_LINE_AREA];
  uint8_t Record[PCAP_FILE_HEADER_SIZE];  // a pcap file or record header on its way to FILE
  char CaptureName[DOS_MAX_PATH];         // FILE, NUL-terminated
  uint8_t Buffer[WP_SLOTS][WP_BUFFER_SIZE];
};
#pragma pack(pop)
static_assert(offsetof(TWirepeekImage, PacketLen) % 2 == 0, "a length is accessed as one 16-bit value");
static_assert(offsetof(TWirepeekImage, Lost) % 4 == 0, "Lost is accessed as one 32-bit value");

constexpr uint16_t WP_IMAGE_OFFSET = DOS_PSP_SIZE;
constexpr uint16_t WP_RECEIVER = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, ReceiverCode);
constexpr uint16_t WP_FILL_SLOT = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, FillSlot);
constexpr uint16_t WP_SHOW_SLOT = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, ShowSlot);
constexpr uint16_t WP_LOST = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Lost);
constexpr uint16_t WP_PACKET_LEN = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, PacketLen);
constexpr uint16_t WP_ARRIVAL_TICKS = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, ArrivalTicks);
constexpr uint16_t WP_LINE = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Line);
constexpr uint16_t WP_RECORD = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Record);
constexpr uint16_t WP_CAPTURE_NAME = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, CaptureName);
constexpr uint16_t WP_BUFFER = WP_IMAGE_OFFSET + offsetof(TWirepeekImage, Buffer);
constexpr uint16_t WP_STACK_SIZE = 512;
constexpr uint16_t WP_PARAGRAPHS = (WP_IMAGE_OFFSET + sizeof(TWirepeekImage) + WP_STACK_SIZE + 15) / 16;
static_assert(WP_PARAGRAPHS < 0x1000, "image and stack fit in the program's one segment");

extern const char hex[];  // "0123456789abcdef"

// Writes byte c as two hexadecimal digits at p.
void ctohex(char* p, uint8_t c);
// Builds the line of the `n` (1 to 16) bytes at `bytes`, whose offset in the
// frame is `offset`, in the 80-character area `line`; returns its length
// including the line feed (56 + n).
int fmtline(int offset, const uint8_t* bytes, int n, char* line);
// Writes the `count` bytes at `address` to standard output as lines of 16.
void dump_bytes(TRealPtr address, int count);

// The command line before the PC starts: one argument at most, the capture
// file, and nothing that looks like an option; false with a message.
bool WP_CheckArguments(const std::vector<std::string>& args, std::string& error);
// The program.
void WP_Main(TDosProgram& program, const std::vector<std::string>& args);

// pktinfo: shows what the packet driver reports through the pktdrvr
// routines (driver_info, get_mtu, get_address, get_rcv_mode) and ends; with
// no driver, the same message and exit code as wirepeek.
void PKTINFO_Main(TDosProgram& program, const std::vector<std::string>& args);
constexpr uint16_t PKTINFO_PARAGRAPHS = 0x40;
