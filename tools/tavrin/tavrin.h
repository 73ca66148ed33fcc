// tavrin: a resident 16-bit program that attaches once to the packet driver at
// interrupt 0x60, keeps the frames it receives in 20 slots, and offers other
// programs interrupt 0x65: installation check, send a frame, take a received
// frame, read the hardware address.
//
// Everything it keeps lies in its own memory block, laid out as TTavrinImage
// right after the program segment prefix. Its native routines (the service and
// the receive upcall) find that block from CS, as real-mode code finds its
// data, so they keep no state of their own outside conventional memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/int21.h"
#include "pc/memory.h"

constexpr uint8_t TAV_SERVICE_INT = 0x65;
constexpr uint8_t TAV_DRIVER_INT = 0x60;

// Service functions (AX) and results (AX for the check, BL otherwise).
// Function 3 (take) also returns the frame's length in CX; the bytes of the
// caller's 1517-byte buffer past it are zero, so no byte of an earlier,
// longer frame reaches the caller.
constexpr uint16_t TAV_FN_CHECK = 1;
constexpr uint16_t TAV_FN_SEND = 2;
constexpr uint16_t TAV_FN_TAKE = 3;
constexpr uint16_t TAV_FN_ADDRESS = 4;
constexpr uint16_t TAV_INSTALLED = 1234;
constexpr uint8_t TAV_OK = 0;
constexpr uint8_t TAV_UNKNOWN_FUNCTION = 1;
constexpr uint8_t TAV_NO_FRAME = 2;

constexpr int TAV_SLOT_COUNT = 20;
constexpr uint16_t TAV_FRAME_SIZE = 1518;  // a slot's frame field
constexpr uint16_t TAV_TAKE_SIZE = 1517;   // bytes that function 3 copies
constexpr char TAV_SIGNATURE[] = "TAVRIN";
constexpr size_t TAV_SIGNATURE_LEN = 6;

#pragma pack(push, 1)
struct TReceiveSlot {
  uint8_t Used;     // 0 free; 1 holds a frame (or one is being copied into it)
  uint16_t Length;  // the frame's length as the driver announced it (set before Used)
  uint8_t Frame[TAV_FRAME_SIZE];
};

// The address interrupt 0x65 points to: a short jump over a data area that
// carries the signature, to the service code right behind it.
struct TServiceEntry {
  uint8_t Jump[2];  // EB 2A
  uint8_t Reserved1[8];
  char Signature[TAV_SIGNATURE_LEN];  // "TAVRIN", written at installation
  uint8_t SignatureEnd;               // 0
  uint8_t Reserved2[27];
};

// The program's block from offset 0x100 on.
struct TTavrinImage {
  TServiceEntry Entry;
  uint8_t ServiceCode[8];
  uint8_t UpcallCode[8];
  uint16_t DriverHandle;
  char DriverName[256];  // at most 255 characters and a zero
  TReceiveSlot ReceiveSlots[TAV_SLOT_COUNT];
};
#pragma pack(pop)
static_assert(sizeof(TReceiveSlot) == 1521);
static_assert(offsetof(TReceiveSlot, Length) == 1 && offsetof(TReceiveSlot, Frame) == 3);
static_assert(sizeof(TServiceEntry) == 44);
static_assert(offsetof(TServiceEntry, Signature) == 10);
static_assert(offsetof(TServiceEntry, SignatureEnd) == 16);
static_assert(offsetof(TTavrinImage, ServiceCode) == 44);
static_assert(sizeof(TTavrinImage::ReceiveSlots) == 30420);

constexpr uint16_t TAV_IMAGE_OFFSET = DOS_PSP_SIZE;
constexpr uint16_t TAV_STACK_SIZE = 512;
constexpr uint16_t TAV_PARAGRAPHS = (TAV_IMAGE_OFFSET + sizeof(TTavrinImage) + TAV_STACK_SIZE + 15) / 16;

// Offsets of the image's fields within the program's segment.
constexpr uint16_t TAV_ENTRY = TAV_IMAGE_OFFSET + offsetof(TTavrinImage, Entry);
constexpr uint16_t TAV_SLOTS = TAV_IMAGE_OFFSET + offsetof(TTavrinImage, ReceiveSlots);
constexpr uint16_t TAV_DRIVER_HANDLE = TAV_IMAGE_OFFSET + offsetof(TTavrinImage, DriverHandle);
constexpr uint16_t TAV_DRIVER_NAME = TAV_IMAGE_OFFSET + offsetof(TTavrinImage, DriverName);

// Banner and messages, each written on a line of its own.
constexpr char TAV_BANNER[] = "Tavrin 1.2 (c) 2026 the netkit authors";
constexpr char TAV_MSG_LOADED[] = "ERROR: TAVRIN already loaded.";
constexpr char TAV_MSG_NO_DRIVER[] = "ERROR: No packet driver detected at int 0x60.";
constexpr char TAV_MSG_NO_ATTACH[] = "ERROR: Driver detected at 0x60, but couldn't attach to it.";
constexpr char TAV_MSG_INSTALLED[] = "Interface to Packet-Drivers for Protected Mode Installed.";
constexpr char TAV_MSG_ATTACHED[] = "  Succesfully attached to: ";

// The program: installs itself and stays resident, or ends with a message.
void TAV_Main(TDosProgram& program, const std::vector<std::string>& args);

// A client of the service, for trying tavrin out (and for the lab): checks
// that tavrin is loaded, shows the interface address, sends the frame given
// in hexadecimal (again each second, three times at most, while no answer
// came) and shows the frames it takes until one addressed to this station
// arrives (about 3 seconds at most). Without a frame it shows the
// frames waiting. Exit codes: 0 answered (or nothing to wait for), 1 tavrin
// missing, no answer or the send failed, 2 a bad frame argument.
void TAVCALL_Main(TDosProgram& program, const std::vector<std::string>& args);
// tavcall's command line before the PC starts: FRAME at most, 14 to 1514
// bytes in hexadecimal; false with a message that names what is wrong.
bool TAVCALL_CheckArguments(const std::vector<std::string>& args, std::string& error);
constexpr uint16_t TAVCALL_PARAGRAPHS = 0x200;
constexpr uint32_t TAVCALL_WAIT_TICKS = 55;    // about 3 seconds
constexpr uint32_t TAVCALL_RESEND_TICKS = 18;  // about 1 second
constexpr int TAVCALL_SENDS = 3;
