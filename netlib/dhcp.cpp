/*
 * Obtains, renews and releases an IPv4 address lease, and fetches single option values, by trading
 * DHCP messages with a server over UDP. A builder fills a TDHCPRec, Exchange opens a socket and
 * passes the record to SendReceive, and the accepted reply overwrites the record, from which
 * ReadOption takes the results. Building has to start with InitRec, because AddOption looks for
 * the end option it writes. No state is kept between calls, so the caller holds the address, the
 * server and the lease time.
 */
#include "netlib/dhcp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "netlib/sockets.h"
#include "netlib/util.h"

namespace {
constexpr size_t COOKIE_SIZE = sizeof DHCP_MAGIC_COOKIE;
constexpr size_t MIN_REPLY_SIZE = DHCP_FIXED_SIZE + COOKIE_SIZE;
constexpr size_t MAX_OPTION_DATA = 255;
constexpr size_t NOT_FOUND = size_t(-1);
constexpr size_t IPV4_SIZE = 4;
constexpr uint16_t FAMILY_INET = 2;

enum TReplyVerdict { rvIgnore, rvAccept, rvRefused };


std::string AddressBytes(TIPAddress IP) { return std::string(reinterpret_cast<const char*>(&IP), sizeof IP); }

// Position of the end option: the last byte 255 of VSpec.
size_t EndPos(const TDHCPRec& Rec) {
  // The search runs backwards because option data may itself hold 255, for example in the client
  // identifier. In a record built here the bytes after the end option are still zero from InitRec,
  // so the last 255 is the right one.
  for (size_t i = DHCP_VSPEC_SIZE; i-- > 0;)
    if (Rec.VSpec[i] == DHCP_OPT_END) return i;
  return NOT_FOUND;
}

TInetSockAddr InetAddr(TIPAddress IP, uint16_t Port) {
  TInetSockAddr addr{};
  addr.Family = FAMILY_INET;
  addr.Port = Swap16(Port);
  addr.Addr = IP;
  return addr;
}

// A socket bound to port 68 and connected to port 67 of Destination; 0 on failure.
int32_t OpenSocket(TIPAddress Destination) {
  int32_t h = Socket(AF_INET, SOCK_DGRAM, 0);
  if (h <= 0) return 0;
  TInetSockAddr local = InetAddr(INADDR_ANY, DHCP_CLIENT_PORT);
  TInetSockAddr remote = InetAddr(Destination, DHCP_SERVER_PORT);
  if (!Bind(h, local, sizeof local) ||
      !Connect(h, remote, sizeof remote)) {
    CloseSocket(h);
    return 0;
  }
  return h;
}

bool Exchange(TIPAddress Destination, TDHCPRec& Rec, bool Wait, uint8_t Expected) {
  int32_t h = OpenSocket(Destination);
  if (h == 0) return false;
  bool ok = SendReceive(h, Rec, Wait, Expected);
  CloseSocket(h);
  return ok;
}

// Reads the waiting datagram of `size` bytes and judges it as the reply to
// transaction `xid`. A datagram longer than the record is read and dropped.
TReplyVerdict TakeReply(int32_t hSocket, uint32_t size, uint32_t xid, uint8_t Expected, TDHCPRec& Rec) {
  if (size > sizeof(TDHCPRec)) {
    // Left unread, it would stay at the head of the queue and hide the replies behind it.
    std::vector<uint8_t> discard(size);
    Recv(hSocket, discard.data(), int32_t(size), 0);
    return rvIgnore;
  }
  TDHCPRec reply;
  // Zeroed first so that the bytes after a short reply read as pad options instead of leftover
  // stack contents.
  std::memset(&reply, 0, sizeof reply);
  int32_t got = Recv(hSocket, &reply, int32_t(sizeof reply), 0);
  // The signed comparison also catches a negative result from a failed Recv.
  if (got < int32_t(MIN_REPLY_SIZE) || reply.XID != xid || reply.OP != DHCP_OP_REPLY) return rvIgnore;
  if (std::memcmp(reply.VSpec, DHCP_MAGIC_COOKIE, COOKIE_SIZE) != 0) return rvIgnore;
  std::string type = ReadOption(reply, DHCP_OPT_MESSAGE_TYPE);
  if (type.size() != 1) return rvIgnore;
  // Tested before Expected, so a refusal ends the wait instead of being passed over as the wrong
  // type.
  if (uint8_t(type[0]) == DHCPNAK) return rvRefused;
  if (uint8_t(type[0]) != Expected) return rvIgnore;
  Rec = reply;
  return rvAccept;
}

// An address a host on the network can be given: not 0.x.x.x, loopback,
// multicast or reserved (the first octet is the lowest byte).
bool IsHostAddress(TIPAddress IP) {
  constexpr uint32_t LOOPBACK_OCTET = 127, MULTICAST_OCTET = 224;
  uint32_t first = IP & 0xFFu;
  return first != 0 && first != LOOPBACK_OCTET && first < MULTICAST_OCTET;
}

// Ones, then zeros, read in network order.
bool IsNetmask(TIPAddress Mask) {
  uint32_t m = SwapDWord(Mask);
  return m != 0 && (~m & (~m + 1)) == 0;
}

bool ReadAddressOption(const TDHCPRec& Rec, uint8_t OpType, TIPAddress& IP) {
  std::string v = ReadOption(Rec, OpType);
  if (v.size() != IPV4_SIZE) return false;
  std::memcpy(&IP, v.data(), IPV4_SIZE);
  return true;
}
}  // namespace

void InitRec(TDHCPRec& Rec, uint8_t Op, const TEthernetAddress& HAddr) {
  std::memset(&Rec, 0, sizeof Rec);
  Rec.OP = Op;
  Rec.HType = DHCP_HTYPE_ETHERNET;
  Rec.HLen = DHCP_HLEN_ETHERNET;
  std::memcpy(Rec.CHAddr, HAddr.data(), HAddr.size());
  std::memcpy(Rec.VSpec, DHCP_MAGIC_COOKIE, COOKIE_SIZE);
  Rec.VSpec[COOKIE_SIZE] = DHCP_OPT_END;
}

bool AddOption(TDHCPRec& Rec, uint8_t OpType, const std::string& Data) {
  size_t pos = EndPos(Rec);
  // Code, length, data and the moved end option must all fit; otherwise the record stays
  // unchanged.
  if (pos == NOT_FOUND || Data.size() > MAX_OPTION_DATA || pos + 2 + Data.size() + 1 > DHCP_VSPEC_SIZE) return false;
  // The new option overwrites the end option, and a new end option follows it. After InitRec, a
  // message type puts 53, 1 and its value at 4, 5 and 6, and the end option at 7.
  Rec.VSpec[pos] = OpType;
  Rec.VSpec[pos + 1] = uint8_t(Data.size());
  std::memcpy(Rec.VSpec + pos + 2, Data.data(), Data.size());
  Rec.VSpec[pos + 2 + Data.size()] = DHCP_OPT_END;
  return true;
}

// An absent option and one with no data both give an empty string, so callers check the size.
std::string ReadOption(const TDHCPRec& Rec, uint8_t OpType) {
  size_t i = COOKIE_SIZE;
  while (i < DHCP_VSPEC_SIZE) {
    uint8_t code = Rec.VSpec[i];
    if (code == DHCP_OPT_END) break;
    if (code == DHCP_OPT_PAD) {
      ++i;
      continue;
    }
    if (i + 1 >= DHCP_VSPEC_SIZE) break;
    size_t len = Rec.VSpec[i + 1];
    if (i + 2 + len > DHCP_VSPEC_SIZE) break;  // cut off: not a whole option
    if (code == OpType) return std::string(reinterpret_cast<const char*>(Rec.VSpec + i + 2), len);
    i += 2 + len;
  }
  return std::string();
}

size_t CalcSize(const TDHCPRec& Rec) {
  size_t pos = EndPos(Rec);
  // Without an end option this gives the whole record, 236 + 1024 + 1 = 1261 bytes. A discover has
  // its end option at 16, so 253 bytes are sent.
  return DHCP_FIXED_SIZE + (pos == NOT_FOUND ? DHCP_VSPEC_SIZE - 1 : pos) + 1;
}

std::string GetClientID(const TEthernetAddress& HAddress) {
  // The hardware type and the 6 address bytes make 7 bytes, the same in each message built here,
  // so the server can tie them to one client.
  return std::string(1, char(DHCP_HTYPE_ETHERNET)) + std::string(reinterpret_cast<const char*>(HAddress.data()), HAddress.size());
}

void DHCP_BuildDiscover(TDHCPRec& Rec, const TEthernetAddress& HAddress) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  Rec.Flags = DHCP_FLAG_BROADCAST;
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPDISCOVER)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
}

void DHCP_BuildRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress RequestedIP,
                       TIPAddress DHCPServer, bool Renew) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPREQUEST)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
  AddOption(Rec, DHCP_OPT_PARAM_REQUEST, std::string(1, char(DHCP_OPT_LEASE_TIME)));
  if (Renew) {
    // Renewing: the client has its address and hears the unicast answer.
    Rec.CIAddr = RequestedIP;
  } else {
    // A first request is broadcast, so the server identifier tells whose offer was taken, and the
    // address goes in an option because the client does not own it yet.
    Rec.Flags = DHCP_FLAG_BROADCAST;
    AddOption(Rec, DHCP_OPT_SERVER_ID, AddressBytes(DHCPServer));
    AddOption(Rec, DHCP_OPT_REQUESTED_IP, AddressBytes(RequestedIP));
  }
}

void DHCP_BuildInfoRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                           TIPAddress DHCPServer, uint8_t Option) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPREQUEST)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
  AddOption(Rec, DHCP_OPT_SERVER_ID, AddressBytes(DHCPServer));
  AddOption(Rec, DHCP_OPT_REQUESTED_IP, AddressBytes(IPAddress));
  AddOption(Rec, DHCP_OPT_PARAM_REQUEST, std::string(1, char(Option)));
}

void DHCP_BuildRelease(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                       TIPAddress ServerAddress) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  Rec.CIAddr = IPAddress;
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPRELEASE)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
  AddOption(Rec, DHCP_OPT_SERVER_ID, AddressBytes(ServerAddress));
}

bool SendReceive(int32_t hSocket, TDHCPRec& Rec, bool EsperarRespuesta, uint8_t Expected) {
  // The number is only echoed and compared, so its byte order does not matter. It has to be set
  // before the copy below, since the copy is what gets sent.
  Rec.XID = uint32_t(std::rand()) % DHCP_MAX_XID;
  // Every attempt sends the same request; replies that do not count leave it alone.
  const TDHCPRec request = Rec;
  const int32_t size = int32_t(CalcSize(request));
  for (int attempt = 0; attempt < DHCP_ATTEMPTS; ++attempt) {
    if (Send(hSocket, &request, size, 0) <= 0) return false;
    if (!EsperarRespuesta) return true;
    // The deadline is fixed for the attempt, so ignored datagrams do not extend it. The attempts
    // share one XID, and a late answer to an earlier one still counts.
    int64_t deadline = GetMSCounter() + DHCP_REPLY_WAIT_MS;
    while (GetMSCounter() <= deadline) {
      uint32_t waiting = 0;
      if (IOCtlSocket(hSocket, FIONREAD, &waiting) != 0) return false;
      if (waiting == 0) {
        // Drops an empty datagram at the head of the queue (none: no effect).
        uint8_t none;
        Recv(hSocket, &none, 0, 0);
        continue;
      }
      TReplyVerdict verdict = TakeReply(hSocket, waiting, request.XID, Expected, Rec);
      if (verdict == rvAccept) return true;
      if (verdict == rvRefused) return false;
    }
  }
  return false;
}

bool DHCP_Discover(const TEthernetAddress& HAddress, TIPAddress& IPAddress, TIPAddress& Netmask,
                   TIPAddress& ServerAddress) {
  TDHCPRec rec;
  DHCP_BuildDiscover(rec, HAddress);
  if (!Exchange(INADDR_BROADCAST, rec, true, DHCPOFFER)) return false;
  TIPAddress server = 0, mask = 0;
  if (!ReadAddressOption(rec, DHCP_OPT_SERVER_ID, server) || !ReadAddressOption(rec, DHCP_OPT_SUBNET_MASK, mask))
    return false;
  // An offer the host could not use (an address outside any network, a mask
  // that is not one) is refused rather than configured.
  if (!IsHostAddress(rec.YIAddr) || !IsNetmask(mask) || server == 0) return false;
  // The outputs are written only after the last check, so a failed discover leaves the caller's
  // values alone.
  ServerAddress = server;
  Netmask = mask;
  IPAddress = rec.YIAddr;
  return true;
}

bool DHCP_Request(const TEthernetAddress& HAddress, TIPAddress RequestedIP, TIPAddress DHCPServer, bool Renew,
                  uint32_t& Timeout) {
  TDHCPRec rec;
  DHCP_BuildRequest(rec, HAddress, RequestedIP, DHCPServer, Renew);
  if (!Exchange(Renew ? DHCPServer : INADDR_BROADCAST, rec, true, DHCPACK)) return false;
  std::string lease = ReadOption(rec, DHCP_OPT_LEASE_TIME);
  // An acknowledgement without a 4-byte lease time still succeeds and leaves Timeout as the caller
  // set it. One day arrives as 00 01 51 80 and becomes 86400.
  if (lease.size() == sizeof Timeout) {
    uint32_t net;
    std::memcpy(&net, lease.data(), sizeof net);
    Timeout = SwapDWord(net);
  }
  return true;
}

bool DHCP_ConfigAdapter(TNetworkAdapter* Adapter, TIPAddress& IPAddress, TIPAddress& Netmask,
                        TIPAddress& DHCPServer, uint32_t& Timeout) {
  TEthernetAddress ha;
  if (!Adapter || !Adapter->GetAddress(ha)) return false;
  TIPAddress ip = 0, mask = 0, server = 0;
  if (!DHCP_Discover(ha, ip, mask, server)) return false;
  if (!DHCP_Request(ha, ip, server, false, Timeout)) return false;
  IPAddress = ip;
  Netmask = mask;
  DHCPServer = server;
  return true;
}

bool DHCP_RenewIP(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress ServerAddress, uint32_t& Timeout) {
  TEthernetAddress ha;
  if (!Adapter || !Adapter->GetAddress(ha)) return false;
  return DHCP_Request(ha, IPAddress, ServerAddress, true, Timeout);
}

// Without its own hardware address the client cannot speak for itself: a
// message with another address would concern another client's lease.
bool DHCP_GetInfo(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress DHCPServer, uint8_t Option,
                  void* Buffer, int32_t& BuffLen) {
  TEthernetAddress ha;
  if (!Adapter || !Adapter->GetAddress(ha)) return false;
  TDHCPRec rec;
  DHCP_BuildInfoRequest(rec, ha, IPAddress, DHCPServer, Option);
  if (!Exchange(DHCPServer, rec, true, DHCPACK)) return false;
  std::string v = ReadOption(rec, Option);
  // BuffLen comes in as the capacity and goes out as the number of bytes copied; on failure it
  // keeps its value. A negative capacity is refused before the cast, which would make it huge.
  if (v.empty() || BuffLen < 0 || v.size() > size_t(BuffLen) || !Buffer) return false;
  std::memcpy(Buffer, v.data(), v.size());
  BuffLen = int32_t(v.size());
  return true;
}

bool DHCP_Release(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress ServerAddress) {
  TEthernetAddress ha;
  if (!Adapter || !Adapter->GetAddress(ha)) return false;
  TDHCPRec rec;
  DHCP_BuildRelease(rec, ha, IPAddress, ServerAddress);
  // A release has no answer in DHCP, so true means only that the message was sent; the DHCPACK
  // argument plays no part.
  return Exchange(ServerAddress, rec, false, DHCPACK);
}
