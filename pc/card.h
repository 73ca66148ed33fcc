// The emulated network card and its resident packet driver, which follows the
// published Packet Driver Specification. The driver's entry is placed in
// conventional memory with "PKT DRVR" 3 bytes after it, and the vector of its
// interrupt points there. Frames come from and go to a host link (pc/link/).
//
// Functions (AH): driver_info 1, access_type 2, release_type 3, send_pkt 4,
// terminate 5, get_address 6, reset_interface 7, get_parameters 10,
// set_rcv_mode 20, get_rcv_mode 21, set_multicast_list 22,
// get_multicast_list 23, set_address 25. A failure returns with the carry
// flag set and one of the error codes below in DH.
//
// Receive: for each frame that passes the receive mode, every open handle
// whose type template matches gets the two receiver upcalls, far calls made
// at interrupt time on the interrupt stack: AX=0, BX=handle, CX=length,
// answered with ES:DI (0:0 drops the frame for that handle); the frame is
// copied there; then AX=1, BX=handle, CX=length, DS:SI=the buffer.
#pragma once
#include <cstdint>
#include <string>

// Function numbers.
enum TPktDrvFunction : uint8_t {
  PD_DRIVER_INFO = 1,
  PD_ACCESS_TYPE = 2,
  PD_RELEASE_TYPE = 3,
  PD_SEND_PKT = 4,
  PD_TERMINATE = 5,
  PD_GET_ADDRESS = 6,
  PD_RESET_INTERFACE = 7,
  PD_GET_PARAMETERS = 10,
  PD_SET_RCV_MODE = 20,
  PD_GET_RCV_MODE = 21,
  PD_SET_MULTICAST_LIST = 22,
  PD_GET_MULTICAST_LIST = 23,
  PD_SET_ADDRESS = 25,
};

// Error codes returned in DH with the carry flag.
enum TPktDrvError : uint8_t {
  PD_BAD_HANDLE = 1,
  PD_NO_CLASS = 2,
  PD_NO_TYPE = 3,
  PD_NO_NUMBER = 4,
  PD_BAD_TYPE = 5,
  PD_NO_MULTICAST = 6,
  PD_CANT_TERMINATE = 7,
  PD_BAD_MODE = 8,
  PD_NO_SPACE = 9,
  PD_TYPE_INUSE = 10,
  PD_BAD_COMMAND = 11,
  PD_CANT_SEND = 12,
  PD_CANT_SET = 13,
  PD_BAD_ADDRESS = 14,
  PD_CANT_RESET = 15,
};

// Receive modes of set_rcv_mode / get_rcv_mode.
enum TPktDrvRcvMode : uint16_t {
  PD_RCV_OFF = 1,          // nothing
  PD_RCV_DIRECT = 2,       // frames to the card's own address
  PD_RCV_BROADCAST = 3,    // own address and broadcast (the mode after loading)
  PD_RCV_MULTICAST = 4,    // plus the multicast list (which this card keeps empty)
  PD_RCV_ALL_MULTI = 5,    // plus every multicast
  PD_RCV_PROMISCUOUS = 6,  // every frame
};

// What driver_info reports.
constexpr uint8_t PD_CLASS_ETHERNET = 1;     // DIX Ethernet
constexpr uint16_t PD_ANY_TYPE = 0xFFFF;     // access_type: any interface type
constexpr uint16_t PD_CARD_TYPE = 1;         // this card's interface type
constexpr uint8_t PD_CARD_NUMBER = 0;        // the one interface
constexpr uint16_t PD_DRIVER_VERSION = 1;
constexpr uint8_t PD_FUNCTIONALITY = 2;      // basic and extended functions
constexpr const char* PD_DRIVER_NAME = "Emulated Ethernet";
constexpr uint16_t PD_MAX_HANDLES = 16;      // handles are 1 .. PD_MAX_HANDLES
constexpr uint16_t PD_MAX_TEMPLATE = 8;      // bytes of a type template
constexpr uint16_t PD_PARAM_MTU_OFFSET = 4;  // get_parameters: largest frame size
constexpr uint16_t PD_SIGNATURE_OFFSET = 3;  // "PKT DRVR" after the entry

// Loads the driver at interrupt intNo for a card with address `mac`,
// attached to the link `linkSpec` ("tap:NAME" or "hub").
bool CARD_Install(uint8_t intNo, const uint8_t mac[6], const std::string& linkSpec, std::string& error);
// Unloads it: the link's receive thread is stopped first.
void CARD_Remove();
bool CARD_Installed();

// Frames from the link: filtered by receive mode and handed to the matching
// receivers with the two upcalls. Any thread; takes the interrupt lock.
void CARD_Receive(const uint8_t* frame, size_t len);

// Puts on the wire what the card's link holds back (runs of TCP frames the
// tap link joins with offloads). The idle call calls it before it waits: the
// program has nothing more to send for now. The main flow's call.
void CARD_FlushSends();

// Diagnostics and tests.
int CARD_OpenHandles();
uint16_t CARD_ReceiveMode();
