// Module sockets: the application-facing calls over the dispatch layer.
#include "netlib/sockets.h"

#include "netlib/dossock.h"
#include "netlib/network.h"
#include "netlib/util.h"

// Wraps the dispatch layer so that transports which return at once look like blocking calls to an
// application. A blocking call starts its work below, then loops on the FIOSTATE bits and runs
// Net_Work_Low, since the timer walk and retransmissions move only when that loop is polled. When
// BUSY clears, FAILED decides between success and an error read through SO_ERROR. Non-blocking
// sockets skip the waits and get the layer's answer directly.
int32_t SocketError = 0;

namespace {

// Calls that answer a number: below 0 is a failure.
int32_t Number(int32_t Result) {
  // The layer's code is read only after a failure: TCP leaves its last error standing when a call
  // succeeds, so it could be stale here.
  SocketError = Result < 0 ? DOSSock_GetLastError() : 0;
  return Result;
}

// Calls that answer a flag.
bool Flag(bool Result) {
  SocketError = Result ? 0 : DOSSock_GetLastError();
  return Result;
}

bool Blocking(int32_t Sock) { return !DOSSock_IsNonBlocking(Sock); }

// The transport's FIOSTATE; 0 for a transport without background work.
uint32_t State(int32_t Sock) {
  // A failed query also gives 0, so no BUSY bit is seen and the polling loops end.
  uint32_t state = 0;
  if (DOSSock_IOCtlSocket(Sock, FIOSTATE, &state) != 0) return 0;
  return state;
}

void PollWhileBusy(int32_t Sock) {
  while (State(Sock) & SOCKSTATE_BUSY) Net_Work_Low();
}

// The outcome of the background work that failed, as SocketError.
int32_t FailedInBackground(int32_t Sock, int32_t Otherwise) {
  // Reading SO_ERROR clears the stored error in TCP, so the code is fetched once and kept in
  // SocketError.
  int32_t code = 0;
  int32_t len = sizeof code;
  if (DOSSock_GetSocketOptions(Sock, SOL_SOCKET, SO_ERROR, &code, len) != 0 || code == 0) code = Otherwise;
  SocketError = code;
  return SOCKET_ERROR;
}

bool WouldBlock(int32_t Result) { return Result < 0 && DOSSock_GetLastError() == WSAEWOULDBLOCK; }

// How long a blocking CloseSocket waits for the peer to end its side.
constexpr int64_t LINGER_MS = 5000;

}  // namespace

int32_t Socket(int32_t Domain, int32_t SocketType, int32_t Protocol) {
  return Number(DOSSock_Socket(Domain, SocketType, Protocol));
}

int32_t CloseSocket(int32_t Sock) {
  // A socket that is not connected fails the shutdown and skips the wait.
  if (Blocking(Sock) && DOSSock_Shutdown(Sock, S_OUT) == 0) {
    int64_t deadline = GetMSCounter() + LINGER_MS;
    auto open = [&] {
      uint32_t state = State(Sock);
      // The deadline limits only the wait for the peer's end; while BUSY is set the loop continues
      // past it.
      return (state & SOCKSTATE_BUSY) || ((state & SOCKSTATE_CONNECTED) && GetMSCounter() < deadline);
    };
    while (open()) Net_Work_Low();
  }
  return Number(DOSSock_CloseSocket(Sock));
}

int32_t Send(int32_t Sock, const void* Addr, int32_t AddrLen, int32_t Flags) {
  if (!Blocking(Sock)) return Number(DOSSock_Send(Sock, Addr, AddrLen, Flags));
  const auto* bytes = static_cast<const uint8_t*>(Addr);
  int32_t done = 0;
  while (true) {
    // With 5000 bytes and 3000 taken, the next round offers 2000 from offset 3000. A null Addr is
    // passed on without pointer arithmetic, leaving the transport to report it.
    int32_t n = DOSSock_Send(Sock, bytes ? bytes + done : nullptr, AddrLen - done, Flags);
    // A hard failure returns -1 even when earlier rounds queued part of the data.
    if (n < 0 && !WouldBlock(n)) return Number(n);
    if (n > 0) done += n;
    if (done >= AddrLen) break;
    Net_Work_Low();
  }
  PollWhileBusy(Sock);
  if (State(Sock) & SOCKSTATE_FAILED) return FailedInBackground(Sock, WSAECONNABORTED);
  SocketError = 0;
  return AddrLen;
}

int32_t Recv(int32_t Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  return Number(DOSSock_Recv(Sock, Addr, AddrLen, Flags));
}

bool Bind(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) { return Flag(DOSSock_Bind(Sock, Addr, AddrLen)); }

bool Listen(int32_t Sock, int32_t MaxConnect) { return Flag(DOSSock_Listen(Sock, MaxConnect)); }

// Blocking: nobody asking to connect is WSAEWOULDBLOCK at once, as always; a
// handshake under way is waited for, and one that timed out is WSAETIMEDOUT.
int32_t Accept(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  bool waited = false;
  while (true) {
    int32_t s = DOSSock_Accept(Sock, Addr, AddrLen);
    if (!WouldBlock(s) || !Blocking(Sock)) return Number(s);
    // A finished handshake is picked up by the next DOSSock_Accept; leaving here means none is
    // pending any more.
    if (!(State(Sock) & SOCKSTATE_BUSY)) break;
    Net_Work_Low();
    waited = true;
  }
  SocketError = waited ? WSAETIMEDOUT : WSAEWOULDBLOCK;
  return INVALID_SOCKET;
}

bool Connect(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  bool ok = DOSSock_Connect(Sock, Addr, AddrLen);
  // Only WSAEWOULDBLOCK means that an attempt has started; other failures, such as no route, are
  // final.
  if (ok || !Blocking(Sock) || DOSSock_GetLastError() != WSAEWOULDBLOCK) return Flag(ok);
  PollWhileBusy(Sock);
  // FailedInBackground returns -1, so this yields false with the cause in SocketError.
  if (State(Sock) & SOCKSTATE_FAILED) return FailedInBackground(Sock, WSAETIMEDOUT) == 0;
  SocketError = 0;
  return true;
}

int32_t Shutdown(int32_t Sock, int32_t How) {
  int32_t result = DOSSock_Shutdown(Sock, How);
  if (result != 0 || !Blocking(Sock)) return Number(result);
  PollWhileBusy(Sock);
  if (State(Sock) & SOCKSTATE_FAILED) return FailedInBackground(Sock, WSAETIMEDOUT);
  SocketError = 0;
  return 0;
}

int32_t GetSocketName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  return Number(DOSSock_GetSocketName(Sock, Addr, AddrLen));
}

int32_t GetPeerName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  return Number(DOSSock_GetPeerName(Sock, Addr, AddrLen));
}

int32_t SetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  return Number(DOSSock_SetSocketOptions(Sock, Level, OptName, OptVal, OptLen));
}

int32_t GetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen) {
  return Number(DOSSock_GetSocketOptions(Sock, Level, OptName, OptVal, OptLen));
}

int32_t SocketPair(int32_t, int32_t, int32_t, TSockArray&) { return SOCKET_ERROR; }

int32_t IOCtlSocket(int32_t Sock, int32_t Option, void* D) {
  if (Option == FIONREAD && Blocking(Sock)) Net_Work_Low();  // a program polling FIONREAD drives the network
  return Number(DOSSock_IOCtlSocket(Sock, Option, D));
}
