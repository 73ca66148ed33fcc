/*
 * Carries datagrams between programs and the IP layer through socket records kept in one list.
 * UDP_Startup creates that list; UDP_Init hooks the receiver into IP and the operations into the
 * socket dispatch table. An arriving datagram is checked and appended to the queue of the first
 * socket holding its port, where it waits for UDP_Recv. Sending builds header, data and checksum
 * in one buffer and hands it to IP in the same call. Ports stay in network byte order throughout,
 * and failures leave their code in one variable shared by all sockets.
 */
#include "netlib/udp.h"

#include <cstring>
#include <vector>

#include "netlib/dossock.h"
#include "netlib/drops.h"
#include "netlib/network.h"
#include "netlib/util.h"

namespace {
constexpr int SOCKLIST_CAPACITY = 10;
constexpr int SOCKLIST_DELTA = 10;
constexpr uint16_t FAMILY_INET = 2;

// Null before UDP_Startup and after UDP_Shutdown. The record pointers in it double as the socket
// handles given to programs.
TCollection<PUDPSocketRec>* SockList = nullptr;
// Read it only after a failure: successful calls of UDP_Send, UDP_Bind and UDP_Connect do not
// reset it.
int32_t LastError = 0;


// The record behind Sock, or null when Sock names no live UDP socket.
PUDPSocketRec Find(void* Sock) {
  if (!SockList || !Sock) return nullptr;
  // The handle is only looked up here, before any field behind it is read, so a closed socket's
  // pointer is refused while it is not in the list.
  PUDPSocketRec rec = static_cast<PUDPSocketRec>(Sock);
  return SockList->IndexOf(rec) >= 0 ? rec : nullptr;
}

PUDPSocketRec FindOrFail(void* Sock) {
  PUDPSocketRec rec = Find(Sock);
  if (!rec) LastError = WSAENOTSOCK;
  return rec;
}

// The address argument as an AF_INET address; null when it cannot be one.
const TInetSockAddr* InetAddr(const TInetSockAddr& Addr, int32_t AddrLen) {
  if (AddrLen < int32_t(sizeof(TInetSockAddr)) || Addr.Family != FAMILY_INET) return nullptr;
  return &Addr;
}

// Writes family, port and address; the pad bytes are left as they are.
void WriteInetAddr(TInetSockAddr& Addr, int32_t& AddrLen, TIPAddress IP, uint16_t Port) {
  Addr.Family = FAMILY_INET;
  Addr.Port = Port;
  Addr.Addr = IP;
  AddrLen = int32_t(sizeof(TInetSockAddr));
}

// Needs at least one queued datagram. With three queued, slots 1 and 2 move to 0 and 1, the count
// becomes 2, and slot 2 is reset so that it keeps no old data.
void DropOldest(PUDPSocketRec rec) {
  for (int i = 1; i < rec->BufferCount; ++i) rec->Buffers[i - 1] = std::move(rec->Buffers[i]);
  rec->BufferCount--;
  rec->Buffers[rec->BufferCount] = TUDPBuff{};
}

// The checksum with the addresses the datagram will carry. A sum that comes
// out 0 is sent as FFFF, since 0 means no checksum. When the source is not
// one address (a broadcast from several), the datagram goes without one.
void SetChecksum(TIPAddress TargetIP, std::vector<uint8_t>& Datagram) {
  TIPAddress source = 0, dest = 0;
  // On this return the checksum field keeps the 0 that UDP_Send put there.
  if (!IP_DatagramAddresses(TargetIP, source, dest)) return;
  uint16_t sum = IP_TransportChecksum(source, dest, UDP_PROTOCOL, Datagram.data(), uint16_t(Datagram.size()));
  if (sum == 0) sum = 0xFFFF;
  std::memcpy(Datagram.data() + offsetof(TUDPHeader, Checksum), &sum, sizeof sum);
}

// Callers make sure that the list exists; both sides of the comparison are in network byte order.
bool PortInUse(uint16_t portNet) {
  for (int i = 0; i < SockList->Count(); ++i)
    if (SockList->At(i)->LocalPort == portNet) return true;
  return false;
}

// A local port for a socket that has none; false (WSAEADDRINUSE) when all
// ports of the free range are taken.
bool ChooseLocalPort(PUDPSocketRec rec) {
  uint16_t port = UDP_GetFreePort();
  if (port == 0) {
    LastError = WSAEADDRINUSE;
    return false;
  }
  rec->LocalPort = port;
  return true;
}
}  // namespace

void UDP_Startup() {
  LastError = 0;
  SockList = new TCollection<PUDPSocketRec>(SOCKLIST_CAPACITY, SOCKLIST_DELTA);
}

void UDP_Shutdown() {
  // Each UDP_Close takes its record out of the list, so the loop ends with the list empty and
  // every record freed.
  if (!SockList) return;
  while (SockList->Count() > 0) UDP_Close(SockList->At(0));
  delete SockList;
  SockList = nullptr;
}

// Stops at the first registration that fails; those made before it stay in place.
bool UDP_Init() {
  if (!IP_AddProcessor(UDP_PROTOCOL, UDP_ProcessIP)) return false;
  TProtocolStruct entry{};
  entry.Domain = AF_INET;
  entry.SocketType = SOCK_DGRAM;
  entry.Protocol = 0;
  entry.FnSocket = UDP_Socket;
  entry.FnClose = UDP_Close;
  entry.FnGetLastError = UDP_GetLastError;
  entry.FnSend = UDP_Send;
  entry.FnRecv = UDP_Recv;
  entry.FnBind = UDP_Bind;
  entry.FnListen = UDP_Listen;
  entry.FnAccept = UDP_Accept;
  entry.FnConnect = UDP_Connect;
  entry.FnShutdown = UDP_Shutdown;
  entry.FnGetSocketName = UDP_GetSocketName;
  entry.FnGetPeerName = UDP_GetPeerName;
  entry.FnSetSocketOptions = UDP_SetSocketOptions;
  entry.FnGetSocketOptions = UDP_GetSocketOptions;
  entry.FnIOCtlSocket = UDP_IOCtlSocket;
  if (!DOSSock_AddProtocol(entry)) return false;
  entry.Protocol = IPPROTO_UDP;
  return DOSSock_AddProtocol(entry);
}

bool UDP_Deinit() { return IP_RemoveProcessor(UDP_PROTOCOL); }

namespace {
// The datagram's own length, checked against the DataLen bytes IP handed
// over, and its checksum when the sender gave one (0: none). Counts what fails.
bool DatagramIsSound(TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data, uint16_t DataLen,
                     const TUDPHeader& Header, uint16_t& MessageLen) {
  MessageLen = Swap16(Header.MessageLength);
  // The IP payload may be longer than the datagram: with DataLen 30 a length of 20 passes and the
  // last 10 bytes are ignored, while 5 or 40 is dropped.
  if (MessageLen < sizeof(TUDPHeader) || MessageLen > DataLen) {
    NET_CountDrop(dropUDPLength);
    return false;
  }
  // Summing a datagram together with its own checksum field gives 0 when it arrived intact.
  if (Header.Checksum != 0 && IP_TransportChecksum(SourceIP, TargetIP, UDP_PROTOCOL, Data, MessageLen) != 0) {
    NET_CountDrop(dropUDPChecksum);
    return false;
  }
  return true;
}
}  // namespace

void UDP_ProcessIP(TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen) {
  if (!SockList) return;
  if (DataLen < sizeof(TUDPHeader)) {
    NET_CountDrop(dropUDPLength);
    return;
  }
  TUDPHeader header;
  std::memcpy(&header, Data, sizeof header);
  uint16_t messageLen = 0;
  if (!DatagramIsSound(SourceIP, TargetIP, Data, DataLen, header, messageLen)) return;
  // A LocalPort of 0 marks a socket without a port, so a datagram to port 0 would otherwise match
  // the first such socket.
  if (header.TargetPort == 0) return;
  for (int i = 0; i < SockList->Count(); ++i) {
    PUDPSocketRec rec = SockList->At(i);
    if (rec->LocalPort != header.TargetPort) continue;
    // The first socket of the port takes it, or nobody: later ones never see it.
    if (rec->BufferCount >= UDP_MAXBUFFERS) return;
    // The queue is packed from slot 0, so the count is also the index of the first free slot.
    TUDPBuff& buff = rec->Buffers[rec->BufferCount];
    buff.RemoteIP = SourceIP;
    buff.RemotePort = header.SourcePort;
    // The size comes from the UDP length, not DataLen. A length of 8 queues an empty datagram,
    // which still takes a slot.
    buff.BufferData.assign(reinterpret_cast<const char*>(Data) + sizeof header, messageLen - sizeof header);
    rec->BufferCount++;
    return;
  }
}

uint16_t UDP_GetFreePort() {
  if (!SockList) return 0;
  // The search starts from the bottom each time, so the lowest free port wins. The counter is
  // wider than 16 bits so that the loop would still end with a last port of 65535.
  for (uint32_t port = UDP_FIRST_FREE_PORT; port <= UDP_LAST_FREE_PORT; ++port) {
    uint16_t portNet = Swap16(uint16_t(port));
    if (!PortInUse(portNet)) return portNet;
  }
  return 0;
}

bool UDP_PortInUse(uint16_t PortNet) { return SockList && PortInUse(PortNet); }

int UDP_SocketCount() { return SockList ? SockList->Count() : 0; }

// The arguments are ignored. The new socket has no port, so it receives nothing until UDP_Bind or
// UDP_Connect gives it one.
void* UDP_Socket(int32_t, int32_t, int32_t) {
  if (!SockList) return nullptr;
  PUDPSocketRec rec = new TUDPSocketRec;
  SockList->Insert(rec);
  return rec;
}

int32_t UDP_Close(void* Sock) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  // Out of the list first, then freed: no lookup can then find a dead record. Datagrams still
  // queued are lost with it.
  SockList->Delete(rec);
  delete rec;
  LastError = 0;
  return 0;
}

int32_t UDP_GetLastError() { return LastError; }

// Addr and AddrLen are the data and its length, not an address; the destination comes from the
// record. An empty send is allowed and goes out as a bare header.
int32_t UDP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  // IP carries at most 65535 bytes with its header: a longer send would be cut.
  if (AddrLen < 0 || AddrLen > UDP_MAXDATA || (AddrLen > 0 && !Addr)) {
    LastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  std::vector<uint8_t> datagram(sizeof(TUDPHeader) + size_t(AddrLen));
  TUDPHeader header;
  header.SourcePort = rec->LocalPort;
  header.TargetPort = rec->RemotePort;
  // Only the length needs swapping, as the record's ports are already in network order. The
  // largest total, 65507 + 8 = 65515, fits 16 bits.
  header.MessageLength = Swap16(uint16_t(datagram.size()));
  // The field must be 0 while the checksum is computed over the datagram.
  header.Checksum = 0;
  std::memcpy(datagram.data(), &header, sizeof header);
  if (AddrLen > 0) std::memcpy(datagram.data() + sizeof header, Addr, size_t(AddrLen));
  SetChecksum(rec->RemoteIP, datagram);
  int32_t code = IP_Send(rec->RemoteIP, UDP_PROTOCOL, datagram.data(), uint16_t(datagram.size()));
  if (code != 0) {
    LastError = code;
    return SOCKET_ERROR;
  }
  return AddrLen;
}

// A result of 0 means either an empty queue or an empty datagram; LastError is 0 in both cases.
int32_t UDP_Recv(void* Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  if (rec->BufferCount == 0) {
    LastError = 0;
    return 0;
  }
  const std::string& data = rec->Buffers[0].BufferData;
  int32_t len = int32_t(data.size());
  // A datagram is never cut to fit. It stays at the head of the queue, so the call can be repeated
  // with a larger buffer.
  if (AddrLen < len || (len > 0 && !Addr)) {
    LastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  if (len > 0) std::memcpy(Addr, data.data(), size_t(len));
  // This must follow the copy, since data refers to the slot that DropOldest overwrites.
  if ((Flags & MSG_PEEK) == 0) DropOldest(rec);
  LastError = 0;
  return len;
}

bool UDP_Bind(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return false;
  const TInetSockAddr* in = InetAddr(Addr, AddrLen);
  if (!in) {
    LastError = WSAEFAULT;
    return false;
  }
  rec->LocalIP = in->Addr;
  // Port 0 asks for a free one. A port this socket already holds counts as taken: a lone socket on
  // 1024 moves to 1025.
  if (in->Port != 0) {
    rec->LocalPort = in->Port;
  } else if (!ChooseLocalPort(rec)) {
    return false;
  }
  return true;
}

bool UDP_Listen(void*, int32_t) {
  LastError = WSAEOPNOTSUPP;
  return false;
}

void* UDP_Accept(void*, TInetSockAddr&, int32_t&) {
  LastError = WSAEOPNOTSUPP;
  return nullptr;
}

bool UDP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return false;
  const TInetSockAddr* in = InetAddr(Addr, AddrLen);
  if (!in) {
    LastError = WSAEFAULT;
    return false;
  }
  // A port chosen earlier is kept. Without one, replies could not find this socket. The remote
  // address changes only once a port is there.
  if (rec->LocalPort == 0 && !ChooseLocalPort(rec)) return false;
  // Nothing is sent, and the address does not filter arrivals: datagrams from other senders are
  // queued too.
  rec->RemoteIP = in->Addr;
  rec->RemotePort = in->Port;
  return true;
}

// An overload apart from the module's UDP_Shutdown without arguments; this is the one whose
// signature fits the dispatch table.
int32_t UDP_Shutdown(void*, int32_t) {
  LastError = WSAEINVAL;
  return SOCKET_ERROR;
}

int32_t UDP_GetSocketName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  // AddrLen carries the caller's room in and the size written out.
  if (AddrLen < int32_t(sizeof(TInetSockAddr))) {
    LastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  WriteInetAddr(Addr, AddrLen, rec->LocalIP, rec->LocalPort);
  return 0;
}

int32_t UDP_GetPeerName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  if (AddrLen < int32_t(sizeof(TInetSockAddr))) {
    LastError = WSAEMSGSIZE;
    return SOCKET_ERROR;
  }
  if (rec->RemoteIP == 0 || rec->RemotePort == 0) {
    LastError = WSAENOTCONN;
    return SOCKET_ERROR;
  }
  WriteInetAddr(Addr, AddrLen, rec->RemoteIP, rec->RemotePort);
  return 0;
}

int32_t UDP_SetSocketOptions(void*, int32_t, int32_t, const void*, int32_t) {
  LastError = WSAEINVAL;
  return SOCKET_ERROR;
}

int32_t UDP_GetSocketOptions(void*, int32_t, int32_t, void*, int32_t&) {
  LastError = WSAEINVAL;
  return SOCKET_ERROR;
}

// A query of the socket's state as it stands, as for TCP: what arrives is
// taken by the program's loop, not by this call.
int32_t UDP_IOCtlSocket(void* Sock, int32_t Option, void* D) {
  PUDPSocketRec rec = FindOrFail(Sock);
  if (!rec) return SOCKET_ERROR;
  if (Option != FIONREAD) {
    LastError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  if (!D) {
    LastError = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // Only the oldest datagram counts, being what the next UDP_Recv returns: with 100 and 50 bytes
  // queued the answer is 100.
  uint32_t waiting = rec->BufferCount > 0 ? uint32_t(rec->Buffers[0].BufferData.size()) : 0;
  std::memcpy(D, &waiting, sizeof waiting);
  return 0;
}
