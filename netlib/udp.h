// Module udp: datagram sockets (SOCK_DGRAM over AF_INET). A socket holds a
// local and a remote address and a queue of up to 10 received datagrams;
// sending always goes to the remote address set by UDP_Connect. Arriving
// datagrams are queued on the first socket bound to their port.
//
// The operations are registered in the socket dispatch table; the resolver
// calls them directly with the record pointer as Sock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "netlib/ip.h"
#include "netlib/socketsh.h"
#include "netlib/tunables.h"

#pragma pack(push, 1)
struct TUDPHeader {
  uint16_t SourcePort;     // network byte order
  uint16_t TargetPort;     // network byte order
  uint16_t MessageLength;  // header plus data, network byte order
  uint16_t Checksum;       // over the pseudo-header and the datagram; 0: none
};
#pragma pack(pop)
static_assert(sizeof(TUDPHeader) == 8);
static_assert(offsetof(TUDPHeader, TargetPort) == 2);
static_assert(offsetof(TUDPHeader, MessageLength) == 4);
static_assert(offsetof(TUDPHeader, Checksum) == 6);

constexpr uint8_t UDP_PROTOCOL = 17;        // IP protocol number
constexpr int32_t UDP_MAXDATA = 65507;      // largest payload of one IPv4 datagram

// One received datagram.
struct TUDPBuff {
  TIPAddress RemoteIP = 0;     // source address
  int32_t RemotePort = 0;      // source port, network byte order, zero-extended
  std::string BufferData;      // the data
};

// The UDP module's socket record (TCP has its own).
struct TUDPSocketRec {
  TIPAddress LocalIP = 0;      // recorded; arriving datagrams are not filtered by it
  uint16_t LocalPort = 0;      // network byte order; 0 = not chosen
  TIPAddress RemoteIP = 0;     // destination of UDP_Send; 0 = not connected
  uint16_t RemotePort = 0;     // network byte order; 0 = not connected
  int32_t BufferCount = 0;     // queued datagrams, 0 to 10
  TUDPBuff Buffers[UDP_MAXBUFFERS];  // oldest first
};
using PUDPSocketRec = TUDPSocketRec*;

void UDP_Startup();
void UDP_Shutdown();

// Registers UDP with the IP layer (protocol 17) and twice in the socket
// dispatch table: (2, 2, 0) and (2, 2, 17). True when all three succeeded.
bool UDP_Init();
bool UDP_Deinit();

// The IP layer's processor for protocol 17.
void UDP_ProcessIP(TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen);
// First port from 1024 to 8192 that no socket holds, network byte order; 0 when none.
uint16_t UDP_GetFreePort();
// True when a socket holds the port (network byte order).
bool UDP_PortInUse(uint16_t PortNet);
// Number of UDP sockets that exist.
int UDP_SocketCount();

// The fifteen operations of the dispatch table.
void* UDP_Socket(int32_t Domain, int32_t SocketType, int32_t Protocol);
int32_t UDP_Close(void* Sock);
int32_t UDP_GetLastError();
int32_t UDP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t Flags);
int32_t UDP_Recv(void* Sock, void* Addr, int32_t AddrLen, int32_t Flags);
bool UDP_Bind(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen);
bool UDP_Listen(void* Sock, int32_t MaxConnect);
void* UDP_Accept(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
bool UDP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen);
int32_t UDP_Shutdown(void* Sock, int32_t How);
int32_t UDP_GetSocketName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t UDP_GetPeerName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t UDP_SetSocketOptions(void* Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t UDP_GetSocketOptions(void* Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen);
int32_t UDP_IOCtlSocket(void* Sock, int32_t Option, void* D);
