// pktdrvr: one routine per packet driver call, as a 16-bit program makes them.
// Each loads the registers, issues the driver's software interrupt and, when
// the driver returns with the carry flag set, keeps its error code (DH) in
// Derr and returns -1. pd_open is the set-up the kit's 16-bit tools share;
// the routines serve wirepeek, pktinfo and tavrin alike.
#pragma once
#include <cstdint>

#include "pc/memory.h"
#include "pc/realmode.h"

// Driver functions (AH).
constexpr uint8_t PKTDRVR_DRIVER_INFO = 1;
constexpr uint8_t PKTDRVR_ACCESS_TYPE = 2;
constexpr uint8_t PKTDRVR_RELEASE_TYPE = 3;
constexpr uint8_t PKTDRVR_SEND_PKT = 4;
constexpr uint8_t PKTDRVR_GET_ADDRESS = 6;
constexpr uint8_t PKTDRVR_GET_PARAMETERS = 10;
constexpr uint8_t PKTDRVR_SET_RCV_MODE = 20;
constexpr uint8_t PKTDRVR_GET_RCV_MODE = 21;

constexpr uint8_t PKTDRVR_INFO_ALL = 0xFF;
constexpr int PKTDRVR_FIRST_INT = 0x60;  // the interrupts a driver may use
constexpr int PKTDRVR_LAST_INT = 0x80;
constexpr int PKTDRVR_CLASS_DIX = 1;       // Ethernet II
constexpr int PKTDRVR_ANY_TYPE = 0xFFFF;   // every packet type of the class
constexpr int PKTDRVR_NO_DRIVER = -2;      // pd_open: no interrupt holds a driver
constexpr uint16_t PKTDRVR_SIGNATURE_OFFSET = 3;    // from the driver's entry
constexpr uint16_t PKTDRVR_PARAM_MTU_OFFSET = 4;    // largest frame size in the parameter table

extern int16_t Derr;               // DH after the last failed call
extern const char Pkt_sig[];       // "PKT DRVR"

// The CPU the routines start from: the program's stack and data segment.
void PktDrvr_Startup(const TRealRegs& cpu);
void PktDrvr_Shutdown();

int test_for_pd(int intno);
int access_type(int intno, int if_class, int if_type, int if_number, TRealPtr type, int typelen, TRealPtr receiver);
int release_type(int intno, int handle);
int send_pkt(int intno, TRealPtr buffer, int length);
// Name, when given, is set to the driver's name (DS:SI on return).
int driver_info(int intno, int handle, int* version, int* if_class, int* if_type, int* if_number, int* basic,
                TRealPtr* name = nullptr);
int get_mtu(int intno);
int get_address(int intno, int handle, TRealPtr buffer, int len);
int set_mode(int intno, int handle, int mode);
// Sets the receive mode (function 20) alone: 0, or -1.
int set_rcv_mode(int intno, int handle, int mode);

// The routines started from cpu, the driver searched at the interrupts
// first to last, and a handle of the class attached for every packet type
// with the receiver. Returns the handle, with the driver's interrupt in
// intno; PKTDRVR_NO_DRIVER (intno 0) when no interrupt holds a driver; -1
// (Derr) when the driver refused the handle. The caller ends with
// PktDrvr_Shutdown.
int pd_open(const TRealRegs& cpu, int first, int last, int if_class, TRealPtr receiver, int& intno);
// The receive mode in force (function 21), or -1.
int get_mode(int intno, int handle);
