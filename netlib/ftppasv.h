// Module ftppasv: the passive data connection of an FTP session. The server
// listens on a port of its own and the client connects to it. Only the
// client of the control connection may: a connection from any other address
// is reset and the socket goes on listening for the right one.
#pragma once
#include <cstdint>
#include <string>

#include "netlib/tunables.h"


// A listening data socket. Address in network order, port in host order.
struct TFTPPassive {
  int32_t Socket = 0;  // 0: not listening
  uint32_t Address = 0;
  uint16_t Port = 0;
  int64_t Deadline = 0;  // GetMSCounter value after which nobody connecting counts as a failure
};

// Listens on Address at Port. False when no listening socket could be made.
bool FTPPasv_Listen(TFTPPassive& Passive, uint32_t Address, uint16_t Port);
// A data connection from Client (network order) that was waiting: its socket
// (> 0), the listening socket closed. Connections from other addresses are
// reset and do not count. 0 while nobody (right) has connected.
int32_t FTPPasv_Take(TFTPPassive& Passive, uint32_t Client);
void FTPPasv_Close(TFTPPassive& Passive);
bool FTPPasv_Expired(const TFTPPassive& Passive, int64_t Now);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)."
std::string FTPPasv_Reply227(uint32_t Address, uint16_t Port);
// "229 Entering Extended Passive Mode (|||port|)"
std::string FTPPasv_Reply229(uint16_t Port);

enum TEPSVRequest : uint8_t {
  epsvOpen,         // EPSV or EPSV 1: open a passive port
  epsvAll,          // EPSV ALL: the client will use EPSV only from now on
  epsvUnsupported,  // a network protocol other than IPv4 (522)
  epsvBad,          // anything else (501)
};
TEPSVRequest FTPPasv_ParseEPSV(const std::string& Param);

// "A-B" with 1024 <= A <= B <= 65535; false for anything else.
bool FTPPasv_ParseRange(const std::string& Text, uint16_t& First, uint16_t& Last);
