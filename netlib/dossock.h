// Module dossock: the table of transport operations and the socket handles.
// Each transport registers the family, type and protocol it serves with its
// fifteen operations; an application socket is a handle that remembers the
// transport's own socket object and the entry that serves it. Every call is
// forwarded to that entry, and the transport's last error is copied after it.
#pragma once
#include <cstdint>

#include "netlib/socketsh.h"
#include "netlib/tunables.h"

// The transport's own socket object; this layer never looks inside it.
using TTransportSocket = void*;

using TFnSocket = TTransportSocket (*)(int32_t Domain, int32_t SocketType, int32_t Protocol);
using TFnClose = int32_t (*)(TTransportSocket Sock);
using TFnGetLastError = int32_t (*)();
using TFnSend = int32_t (*)(TTransportSocket Sock, const void* Addr, int32_t AddrLen, int32_t Flags);
using TFnRecv = int32_t (*)(TTransportSocket Sock, void* Addr, int32_t AddrLen, int32_t Flags);
using TFnBind = bool (*)(TTransportSocket Sock, const TInetSockAddr& Addr, int32_t AddrLen);
using TFnListen = bool (*)(TTransportSocket Sock, int32_t MaxConnect);
using TFnAccept = TTransportSocket (*)(TTransportSocket Sock, TInetSockAddr& Addr, int32_t& AddrLen);
using TFnConnect = bool (*)(TTransportSocket Sock, const TInetSockAddr& Addr, int32_t AddrLen);
using TFnShutdown = int32_t (*)(TTransportSocket Sock, int32_t How);
using TFnGetSocketName = int32_t (*)(TTransportSocket Sock, TInetSockAddr& Addr, int32_t& AddrLen);
using TFnGetPeerName = int32_t (*)(TTransportSocket Sock, TInetSockAddr& Addr, int32_t& AddrLen);
using TFnSetSocketOptions = int32_t (*)(TTransportSocket Sock, int32_t Level, int32_t OptName, const void* OptVal,
                                        int32_t OptLen);
using TFnGetSocketOptions = int32_t (*)(TTransportSocket Sock, int32_t Level, int32_t OptName, void* OptVal,
                                        int32_t& OptLen);
using TFnIOCtlSocket = int32_t (*)(TTransportSocket Sock, int32_t Option, void* D);

// One registration: the triple a transport serves and its operations.
// Domain -1 marks a free table entry.
struct TProtocolStruct {
  int32_t Domain;
  int32_t SocketType;
  int32_t Protocol;
  TFnSocket FnSocket;
  TFnClose FnClose;
  TFnGetLastError FnGetLastError;
  TFnSend FnSend;
  TFnRecv FnRecv;
  TFnBind FnBind;
  TFnListen FnListen;
  TFnAccept FnAccept;
  TFnConnect FnConnect;
  TFnShutdown FnShutdown;
  TFnGetSocketName FnGetSocketName;
  TFnGetPeerName FnGetPeerName;
  TFnSetSocketOptions FnSetSocketOptions;
  TFnGetSocketOptions FnGetSocketOptions;
  TFnIOCtlSocket FnIOCtlSocket;
};

constexpr int32_t DOSSOCK_FREE_ENTRY = -1;

// The socket handle record behind a socket number.
struct TSockStruct {
  TTransportSocket Ptr;
  int32_t ProtocolIndex;  // 1 to 100
  // Set with FIONBIO: the sockets module then makes no call wait. A socket
  // handed out by Accept starts as its listener is.
  bool NonBlocking = false;
};

// Must run before the transports register (the kit starts it before them).
void DOSSock_Startup();
// Frees the handle records still open; the transports free their own sockets.
void DOSSock_Shutdown();

bool DOSSock_AddProtocol(TProtocolStruct Proto);

int32_t DOSSock_Socket(int32_t Domain, int32_t SocketType, int32_t Protocol);
int32_t DOSSock_CloseSocket(int32_t Sock);
int32_t DOSSock_Send(int32_t Sock, const void* Addr, int32_t AddrLen, int32_t Flags);
int32_t DOSSock_Recv(int32_t Sock, void* Addr, int32_t AddrLen, int32_t Flags);
bool DOSSock_Bind(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen);
bool DOSSock_Listen(int32_t Sock, int32_t MaxConnect);
int32_t DOSSock_Accept(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
bool DOSSock_Connect(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen);
int32_t DOSSock_Shutdown(int32_t Sock, int32_t How);
int32_t DOSSock_GetSocketName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t DOSSock_GetPeerName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t DOSSock_SetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t DOSSock_GetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen);
// FIONBIO (D points at a 32-bit value, non-zero: on) is kept in the handle;
// every other option goes to the transport.
int32_t DOSSock_IOCtlSocket(int32_t Sock, int32_t Option, void* D);
// True when FIONBIO turned the socket's waiting off (false for a dead number).
bool DOSSock_IsNonBlocking(int32_t Sock);
int32_t DOSSock_GetLastError();

// The transport object behind a live socket number, or null (for tests and
// for callers that must reach the transport directly).
TTransportSocket DOSSock_TransportSocket(int32_t Sock);
