// Module dossock: protocol table and socket handles.
#include "netlib/dossock.h"

#include <cstring>
#include <map>

namespace {

TProtocolStruct Protocols[DOSSOCK_MAX_PROTOCOLS];  // entry N is Protocols[N - 1]
int32_t LastError = 0;

// Live handles by socket number. Numbers come from a counter and are never
// issued twice while the counter has not wrapped, so a closed or invented
// number is recognised and refused like one of 0 or less.
std::map<int32_t, TSockStruct>* Handles = nullptr;
int32_t NextNumber = 1;

TProtocolStruct& Entry(int32_t Index) { return Protocols[Index - 1]; }

int32_t NewHandle(TTransportSocket Ptr, int32_t ProtocolIndex, bool NonBlocking = false) {
  if (!Handles) Handles = new std::map<int32_t, TSockStruct>;
  // After 2^31 - 1 numbers the counter starts again at 1, skipping live ones.
  while (Handles->count(NextNumber)) NextNumber = NextNumber == INT32_MAX ? 1 : NextNumber + 1;
  int32_t number = NextNumber;
  NextNumber = NextNumber == INT32_MAX ? 1 : NextNumber + 1;
  (*Handles)[number] = TSockStruct{Ptr, ProtocolIndex, NonBlocking};
  return number;
}

// The handle behind a socket number, or null with WSAENOTSOCK set.
TSockStruct* Lookup(int32_t Sock) {
  if (Sock > 0 && Handles) {
    auto it = Handles->find(Sock);
    if (it != Handles->end()) return &it->second;
  }
  LastError = WSAENOTSOCK;
  return nullptr;
}

void CopyLastError(const TSockStruct& H) { LastError = Entry(H.ProtocolIndex).FnGetLastError(); }

// A call on a socket number: refused with WSAENOTSOCK for a number that names
// no live handle, otherwise handed to the entry's operation, after which the
// transport's last error is copied whatever the result was. The handle is
// copied first, since the operation may poll and so re-enter this layer.
template <typename R, typename Call>
R Forward(int32_t Sock, R Failure, Call Op) {
  TSockStruct* h = Lookup(Sock);
  if (!h) return Failure;
  TSockStruct copy = *h;
  R result = Op(Entry(copy.ProtocolIndex), copy.Ptr);
  CopyLastError(copy);
  return result;
}

}  // namespace

void DOSSock_Startup() {
  LastError = 0;
  for (auto& p : Protocols) p = TProtocolStruct{};
  for (auto& p : Protocols) p.Domain = DOSSOCK_FREE_ENTRY;
  delete Handles;
  Handles = new std::map<int32_t, TSockStruct>;
  NextNumber = 1;
}

void DOSSock_Shutdown() {
  delete Handles;
  Handles = nullptr;
}

bool DOSSock_AddProtocol(TProtocolStruct Proto) {
  for (auto& p : Protocols) {
    if (p.Domain < 0) {
      p = Proto;
      return true;
    }
  }
  return false;
}

int32_t DOSSock_Socket(int32_t Domain, int32_t SocketType, int32_t Protocol) {
  for (int32_t i = 1; i <= DOSSOCK_MAX_PROTOCOLS; ++i) {
    const TProtocolStruct& p = Entry(i);
    if (p.Domain < 0 || p.Domain != Domain || p.SocketType != SocketType || p.Protocol != Protocol) continue;
    TTransportSocket obj = p.FnSocket(Domain, SocketType, Protocol);
    if (!obj) {
      LastError = p.FnGetLastError();
      return INVALID_SOCKET;
    }
    return NewHandle(obj, i);
  }
  LastError = WSAEPROTONOSUPPORT;
  return INVALID_SOCKET;
}

int32_t DOSSock_CloseSocket(int32_t Sock) {
  TSockStruct* h = Lookup(Sock);
  if (!h) return SOCKET_ERROR;
  TSockStruct copy = *h;
  // The number is dead from here on, whatever the transport answers.
  Handles->erase(Sock);
  int32_t result = Entry(copy.ProtocolIndex).FnClose(copy.Ptr);
  CopyLastError(copy);
  return result;
}

int32_t DOSSock_Send(int32_t Sock, const void* Addr, int32_t AddrLen, int32_t Flags) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnSend(T, Addr, AddrLen, Flags); });
}

int32_t DOSSock_Recv(int32_t Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnRecv(T, Addr, AddrLen, Flags); });
}

bool DOSSock_Bind(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  return Forward(Sock, false, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnBind(T, Addr, AddrLen); });
}

bool DOSSock_Listen(int32_t Sock, int32_t MaxConnect) {
  return Forward(Sock, false, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnListen(T, MaxConnect); });
}

int32_t DOSSock_Accept(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  TSockStruct* h = Lookup(Sock);
  if (!h) return INVALID_SOCKET;
  TSockStruct listener = *h;
  TTransportSocket obj = Entry(listener.ProtocolIndex).FnAccept(listener.Ptr, Addr, AddrLen);
  CopyLastError(listener);
  if (!obj) return INVALID_SOCKET;
  // The accepted socket is served by the listener's entry.
  return NewHandle(obj, listener.ProtocolIndex, listener.NonBlocking);
}

bool DOSSock_Connect(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  return Forward(Sock, false, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnConnect(T, Addr, AddrLen); });
}

int32_t DOSSock_Shutdown(int32_t Sock, int32_t How) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnShutdown(T, How); });
}

int32_t DOSSock_GetSocketName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnGetSocketName(T, Addr, AddrLen); });
}

int32_t DOSSock_GetPeerName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnGetPeerName(T, Addr, AddrLen); });
}

int32_t DOSSock_SetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnSetSocketOptions(T, Level, OptName, OptVal, OptLen); });
}

int32_t DOSSock_GetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen) {
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnGetSocketOptions(T, Level, OptName, OptVal, OptLen); });
}

int32_t DOSSock_IOCtlSocket(int32_t Sock, int32_t Option, void* D) {
  if (Option == FIONBIO) {
    TSockStruct* h = Lookup(Sock);
    if (!h) return SOCKET_ERROR;
    if (!D) {
      LastError = WSAEFAULT;
      return SOCKET_ERROR;
    }
    uint32_t on = 0;
    std::memcpy(&on, D, sizeof on);
    h->NonBlocking = on != 0;
    return 0;
  }
  return Forward(Sock, SOCKET_ERROR, [&](const TProtocolStruct& P, TTransportSocket T) { return P.FnIOCtlSocket(T, Option, D); });
}

int32_t DOSSock_GetLastError() { return LastError; }

bool DOSSock_IsNonBlocking(int32_t Sock) {
  if (Sock <= 0 || !Handles) return false;
  auto it = Handles->find(Sock);
  return it != Handles->end() && it->second.NonBlocking;
}

TTransportSocket DOSSock_TransportSocket(int32_t Sock) {
  if (Sock <= 0 || !Handles) return nullptr;
  auto it = Handles->find(Sock);
  return it == Handles->end() ? nullptr : it->second.Ptr;
}
