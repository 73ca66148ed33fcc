// A packet driver and a keyboard for unit tests of the 16-bit programs.
//
// The driver is native code behind a real-mode entry in conventional memory,
// with "PKT DRVR" at a chosen offset from the entry, and answers the calls the
// programs make (driver_info, access_type, release_type, send_pkt,
// get_address, get_parameters, set_rcv_mode, get_rcv_mode). A call can be made
// to fail with an error code. FAKE_Deliver plays a received frame: both
// upcalls of the receiver on the hardware-interrupt stack, the interrupt lock
// held, as a card's receive thread does.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pc/memory.h"
#include "pc/realmode.h"

constexpr uint8_t FAKE_ERR_BAD_HANDLE = 1;
constexpr uint8_t FAKE_ERR_BAD_MODE = 8;
constexpr uint8_t FAKE_ERR_NO_SPACE = 9;
constexpr uint8_t FAKE_ERR_BAD_COMMAND = 11;
constexpr uint8_t FAKE_ERR_CANT_SEND = 12;
constexpr uint16_t FAKE_MTU = 1514;
constexpr char FAKE_DRIVER_NAME[] = "FAKE DRVR";
constexpr uint16_t FAKE_NAME_AT = 0x100;  // in the driver's block, room for 768 bytes

struct TFakeDriver {
  uint8_t IntNo = 0x60;
  uint8_t Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
  uint16_t Mode = 3;  // own address and broadcast
  uint16_t Segment = 0;
  uint16_t NextHandle = 1;
  std::vector<uint16_t> OpenHandles;
  TRealPtr Receiver{};
  std::map<uint8_t, uint8_t> Fail;  // function (AH) -> error code returned in DH
  std::vector<uint8_t> Calls;       // AH of every call, in order
  std::vector<uint16_t> ModesSet;
  std::vector<std::vector<uint8_t>> Sent;
  std::function<void(const std::vector<uint8_t>& frame)> OnSend;  // e.g. a peer that answers
  TRealRegs AccessRegs{};           // the registers of the last access_type
  TRealRegs Upcall0In{}, Upcall0Out{}, Upcall1In{}, Upcall1Out{};  // of the last delivery
};

// Places the driver in a DOS memory block, its signature `sigOffset` bytes
// after the entry, and points interrupt `intNo` at it.
void FAKE_Install(TFakeDriver& d, uint8_t intNo, uint16_t sigOffset = 3);
// Points the interrupt back at nothing (the driver is unloaded).
void FAKE_Remove(TFakeDriver& d);
// A frame arrives. True when the receiver gave a buffer and the frame was copied there.
bool FAKE_Deliver(TFakeDriver& d, const std::vector<uint8_t>& frame);

// int 16h for programs that wait for a key: a key is waiting from poll
// number KeyAtPoll on (polls counted from 1); OnPoll runs at every poll.
struct TFakeKeyboard {
  int KeyAtPoll = 1;
  int Polls = 0;
  int KeysRead = 0;
  std::function<void(int poll)> OnPoll;
};
void FAKE_InstallKeyboard(TFakeKeyboard& k);
