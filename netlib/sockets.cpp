// Module sockets: the application-facing calls over the dispatch layer.
#include "netlib/sockets.h"

#include "netlib/dossock.h"

int32_t SocketError = 0;

namespace {

// Calls that answer a number: below 0 is a failure.
int32_t Number(int32_t Result) {
  SocketError = Result < 0 ? DOSSock_GetLastError() : 0;
  return Result;
}

// Calls that answer a flag.
bool Flag(bool Result) {
  SocketError = Result ? 0 : DOSSock_GetLastError();
  return Result;
}

}  // namespace

int32_t Socket(int32_t Domain, int32_t SocketType, int32_t Protocol) {
  return Number(DOSSock_Socket(Domain, SocketType, Protocol));
}

int32_t CloseSocket(int32_t Sock) { return Number(DOSSock_CloseSocket(Sock)); }

int32_t Send(int32_t Sock, const void* Addr, int32_t AddrLen, int32_t Flags) {
  return Number(DOSSock_Send(Sock, Addr, AddrLen, Flags));
}

int32_t Recv(int32_t Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  return Number(DOSSock_Recv(Sock, Addr, AddrLen, Flags));
}

bool Bind(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) { return Flag(DOSSock_Bind(Sock, Addr, AddrLen)); }

bool Listen(int32_t Sock, int32_t MaxConnect) { return Flag(DOSSock_Listen(Sock, MaxConnect)); }

int32_t Accept(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  return Number(DOSSock_Accept(Sock, Addr, AddrLen));
}

bool Connect(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  return Flag(DOSSock_Connect(Sock, Addr, AddrLen));
}

int32_t Shutdown(int32_t Sock, int32_t How) { return Number(DOSSock_Shutdown(Sock, How)); }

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

int32_t IOCtlSocket(int32_t Sock, int32_t Option, void* D) { return Number(DOSSock_IOCtlSocket(Sock, Option, D)); }
