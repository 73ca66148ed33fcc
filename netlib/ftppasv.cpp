/*
 * Runs the listening socket behind a passive FTP data connection, and formats and parses the texts
 * around it. FTPPasv_Listen opens the socket and sets a deadline, FTPPasv_Take polls it for the
 * expected client, and FTPPasv_Close resets the record. A Socket above 0 in TFTPPassive means a
 * listener is open. FTPPasv_Expired only reports the deadline; closing is left to the caller.
 */
#include "netlib/ftppasv.h"

#include "netlib/ftpsock.h"
#include "netlib/sockets.h"
#include "netlib/util.h"

namespace {
constexpr int32_t PASSIVE_BACKLOG = 1;
constexpr int32_t SOCKADDR_LEN = int32_t(sizeof(TInetSockAddr));
constexpr unsigned BYTE_BITS = 8;
constexpr unsigned BYTE_MASK = 0xFF;
constexpr uint32_t LOWEST_RANGE_PORT = 1024;
constexpr uint32_t HIGHEST_PORT = 65535;
constexpr size_t MAX_PORT_DIGITS = 5;

uint16_t NetPort(uint16_t HostPort) { return uint16_t((HostPort >> BYTE_BITS) | (HostPort << BYTE_BITS)); }

// The abortive close: the peer sees a reset, not the end of a stream.
void Reset(int32_t Socket) {
  TLinger linger{1, 0};
  SetSocketOptions(Socket, SOL_SOCKET, SO_LINGER, &linger, int32_t(sizeof linger));
  CloseSocket(Socket);
}

bool ParsePortNumber(const std::string& Text, uint16_t& Port) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
  if (Text.empty() || Text.size() > MAX_PORT_DIGITS) return false;
  uint32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v < LOWEST_RANGE_PORT || v > HIGHEST_PORT) return false;
  Port = uint16_t(v);
  return true;
}
}  // namespace

bool FTPPasv_Listen(TFTPPassive& Passive, uint32_t Address, uint16_t Port) {
  // Closes an earlier listener first, so a repeated call does not leak it; after a failure the
  // record stays reset.
  FTPPasv_Close(Passive);
  TInetSockAddr addr{};
  addr.Family = uint16_t(AF_INET);
  addr.Port = NetPort(Port);
  addr.Addr = Address;
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  if (s <= 0) return false;
  if (!Bind(s, addr, SOCKADDR_LEN) || !Listen(s, PASSIVE_BACKLOG)) {
    CloseSocket(s);
    return false;
  }
  FTP_NonBlocking(s);  // the connection it accepts is non-blocking too
  Passive.Socket = s;
  Passive.Address = Address;
  Passive.Port = Port;
  Passive.Deadline = GetMSCounter() + FTP_PASSIVE_TIMEOUT;
  return true;
}

// A connection from another address is reset and the next one tried, so a stranger does not use up
// the listener. The first match closes the listener, and the caller owns the returned socket.
int32_t FTPPasv_Take(TFTPPassive& Passive, uint32_t Client) {
  while (Passive.Socket > 0) {
    TInetSockAddr peer{};
    int32_t len = SOCKADDR_LEN;
    int32_t s = Accept(Passive.Socket, peer, len);
    if (s <= 0) return 0;
    if (peer.Addr == Client) {
      FTPPasv_Close(Passive);
      return s;
    }
    Reset(s);
  }
  return 0;
}

void FTPPasv_Close(TFTPPassive& Passive) {
  if (Passive.Socket > 0) CloseSocket(Passive.Socket);
  Passive = TFTPPassive{};
}

bool FTPPasv_Expired(const TFTPPassive& Passive, int64_t Now) { return Passive.Socket > 0 && Now > Passive.Deadline; }

std::string FTPPasv_Reply227(uint32_t Address, uint16_t Port) {
  std::string fields;
  // The lowest byte goes first: 0x0100007F gives 127,0,0,1, and port 5001 gives 19,137.
  for (unsigned i = 0; i < 4; ++i) fields += std::to_string((Address >> (BYTE_BITS * i)) & BYTE_MASK) + ",";
  fields += std::to_string(Port >> BYTE_BITS) + "," + std::to_string(Port & BYTE_MASK);
  return "227 Entering Passive Mode (" + fields + ").";
}

std::string FTPPasv_Reply229(uint16_t Port) {
  return "229 Entering Extended Passive Mode (|||" + std::to_string(Port) + "|)";
}

TEPSVRequest FTPPasv_ParseEPSV(const std::string& Param) {
  if (Param.empty() || Param == "1") return epsvOpen;
  if (StrUpper(Param) == "ALL") return epsvAll;
  // "2" is a well-formed but unsupported protocol number, while "abc" or "123456" is bad.
  bool digits = Param.size() <= MAX_PORT_DIGITS;
  for (char c : Param) digits = digits && c >= '0' && c <= '9';
  return digits ? epsvUnsupported : epsvBad;
}

bool FTPPasv_ParseRange(const std::string& Text, uint16_t& First, uint16_t& Last) {
  size_t dash = Text.find('-');
  if (dash == std::string::npos) return false;
  uint16_t a = 0, b = 0;
  // A second dash falls into the right part and fails the digit check; First and Last change only
  // on success.
  if (!ParsePortNumber(Text.substr(0, dash), a) || !ParsePortNumber(Text.substr(dash + 1), b) || a > b) return false;
  First = a;
  Last = b;
  return true;
}
