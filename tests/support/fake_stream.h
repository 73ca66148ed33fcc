// A stream transport for tests, registered in the socket dispatch table as
// (AF_INET, SOCK_STREAM, 0) in place of TCP. The test plays the far end of
// every connection: it queues connection requests for Accept, puts bytes
// where Recv finds them, reads what the program sent, and closes or breaks
// connections. Connect succeeds or fails as the test says.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "netlib/socketsh.h"

struct TFakeConn {
  bool Listening = false;
  bool Bound = false;
  bool ClosedByProgram = false;  // CloseSocket was called
  bool PeerClosed = false;       // the far end closed: Recv(0) fails once nothing is left
  bool PeerReset = false;        // with PeerClosed: it broke off (RST), so Recv fails with WSAECONNRESET
  std::string ToProgram;         // bytes waiting for Recv
  std::string FromProgram;       // bytes the program sent
  int32_t SendLimit = -1;        // when >= 0, Send takes at most this many bytes in all, then fails
  TInetSockAddr Peer{};          // for accepted sockets: the client; for connected: the target
  TInetSockAddr Local{};         // what Bind gave; for accepted sockets the address the client reached
  uint16_t TargetPort = 0;       // of a connection request: the listening port it is for; 0 any
  bool ResetOnClose = false;     // SO_LINGER with 0 was set: the close was a reset
  int SendCalls = 0;

  // Everything the program sent since the last call.
  std::string Take() {
    std::string s;
    s.swap(FromProgram);
    return s;
  }
};

struct TFakeStream {
  std::vector<std::unique_ptr<TFakeConn>> All;
  std::deque<TFakeConn*> Pending;     // waiting for Accept
  std::vector<TFakeConn*> Connected;  // sockets the program connected, in order
  bool ConnectSucceeds = true;
  bool SocketFails = false;
  int32_t LastError = 0;
  int AcceptCalls = 0;

  uint32_t ServerAddr = 0x0100000A;  // 10.0.0.1: the program's address as accepted sockets report it

  // A connection request from Addr (network order) and port, for Accept on
  // the listening socket bound to ToPortNet (0: whichever accepts first).
  TFakeConn* Request(uint32_t Addr, uint16_t PortNet, uint16_t ToPortNet = 0);
  int OpenCount() const;  // sockets not closed by the program
};

extern TFakeStream* FakeStream;

// Registers the transport with the dispatch layer (after DOSSock_Startup) and
// makes a fresh FakeStream; FAKE_Stop frees it.
void FAKE_StartStream();
void FAKE_StopStream();

// Address helpers: a.b.c.d in network order; a port in network order.
constexpr uint32_t FAKE_Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | (uint32_t(b) << 8) | (uint32_t(c) << 16) | (uint32_t(d) << 24);
}
constexpr uint16_t FAKE_Port(uint16_t p) { return uint16_t((p >> 8) | (p << 8)); }
// An internet socket address of an address and a port, both in network order.
inline TInetSockAddr FAKE_SockAddr(uint32_t Addr, uint16_t Port) {
  TInetSockAddr a{};
  a.Family = AF_INET;
  a.Port = Port;
  a.Addr = Addr;
  return a;
}
