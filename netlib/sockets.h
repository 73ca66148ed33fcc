// Module sockets: the calls applications make. Each hands its arguments to the
// dispatch layer (dossock) unchanged and then sets SocketError: 0 after a
// success, the layer's last error after a failure.
//
// The transports never wait. On a socket in the usual, blocking form these
// calls do, polling the network (Net_Work_Low) until the work the transport
// started is done: Send until the peer has acknowledged everything (or the
// connection was given up: WSAECONNABORTED), Connect until connected, refused
// or timed out, Accept while a connection request's handshake is under way,
// Shutdown until the FIN is acknowledged, CloseSocket of a connection until
// the peer has ended its side (5 s at most), and FIONREAD polls once first.
// After FIONBIO (non-zero) a socket's calls return at once: Send takes what
// fits in the send queue (WSAEWOULDBLOCK when nothing does), Connect answers
// WSAEWOULDBLOCK and its outcome shows later (FIOSTATE, SO_ERROR, or Connect
// again: WSAEALREADY, WSAEISCONN), Accept WSAEWOULDBLOCK while no connection
// is established, CloseSocket leaves the close to the loop.
#pragma once
#include <cstdint>

#include "netlib/socketsh.h"

// The error code of the last call made through this module; 0 after a success.
extern int32_t SocketError;

int32_t Socket(int32_t Domain, int32_t SocketType, int32_t Protocol);
int32_t CloseSocket(int32_t Sock);
// Addr: the bytes to send / the destination buffer; AddrLen: their count / its size.
int32_t Send(int32_t Sock, const void* Addr, int32_t AddrLen, int32_t Flags);
int32_t Recv(int32_t Sock, void* Addr, int32_t AddrLen, int32_t Flags);
bool Bind(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen);
bool Listen(int32_t Sock, int32_t MaxConnect);
// AddrLen: in, the size of Addr; out, 16.
int32_t Accept(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
bool Connect(int32_t Sock, const TInetSockAddr& Addr, int32_t AddrLen);
int32_t Shutdown(int32_t Sock, int32_t How);
int32_t GetSocketName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t GetPeerName(int32_t Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t SetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t GetSocketOptions(int32_t Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen);
// Does nothing: returns -1 and leaves SocketError and Pair as they were.
int32_t SocketPair(int32_t Domain, int32_t SocketType, int32_t Protocol, TSockArray& Pair);
// For FIONREAD, FIONWRITE and FIOSTATE, D points at a 32-bit unsigned
// variable that receives the count or state; for FIONBIO at a 32-bit value.
int32_t IOCtlSocket(int32_t Sock, int32_t Option, void* D);
