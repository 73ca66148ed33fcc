#include "netlib/dhcp.h"

#include <cstring>
#include <vector>

#include "netlib/util.h"

namespace {
constexpr size_t COOKIE_SIZE = sizeof DHCP_MAGIC_COOKIE;
constexpr size_t MIN_REPLY_SIZE = DHCP_FIXED_SIZE + COOKIE_SIZE;
constexpr size_t MAX_OPTION_DATA = 255;
constexpr size_t NOT_FOUND = size_t(-1);
constexpr size_t IPV4_SIZE = 4;

const std::string PARAMETERS = {char(DHCP_OPT_SUBNET_MASK), char(DHCP_OPT_ROUTER), char(DHCP_OPT_DNS),
                                char(DHCP_OPT_LEASE_TIME)};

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

}  // namespace

bool DHCP_ReadAddressOption(const TDHCPRec& Rec, uint8_t OpType, TIPAddress& IP) {
  std::string v = ReadOption(Rec, OpType);
  if (v.size() != IPV4_SIZE) return false;
  std::memcpy(&IP, v.data(), IPV4_SIZE);
  return true;
}

uint8_t DHCP_ReplyType(const TDHCPRec& Reply, size_t Len, uint32_t XID, const TEthernetAddress& HAddress) {
  if (Len < MIN_REPLY_SIZE || Reply.OP != DHCP_OP_REPLY || Reply.XID != XID) return 0;
  if (std::memcmp(Reply.VSpec, DHCP_MAGIC_COOKIE, COOKIE_SIZE) != 0) return 0;
  if (Reply.HLen != DHCP_HLEN_ETHERNET || std::memcmp(Reply.CHAddr, HAddress.data(), HAddress.size()) != 0) return 0;
  std::string type = ReadOption(Reply, DHCP_OPT_MESSAGE_TYPE);
  return type.size() == 1 ? uint8_t(type[0]) : 0;
}

bool DHCP_UsableOffer(const TDHCPRec& Reply, TIPAddress& Address, TIPAddress& NetMask, TIPAddress& Server) {
  TIPAddress server = 0, mask = 0;
  if (!DHCP_ReadAddressOption(Reply, DHCP_OPT_SERVER_ID, server) ||
      !DHCP_ReadAddressOption(Reply, DHCP_OPT_SUBNET_MASK, mask))
    return false;
  // An offer the host could not use (an address outside any network, a mask
  // that is not one) is refused rather than configured.
  if (!IsHostAddress(Reply.YIAddr) || !IsNetmask(mask) || server == 0) return false;
  Address = Reply.YIAddr;
  NetMask = mask;
  Server = server;
  return true;
}

uint32_t DHCP_LeaseSeconds(const TDHCPRec& Reply) {
  std::string lease = ReadOption(Reply, DHCP_OPT_LEASE_TIME);
  if (lease.size() != sizeof(uint32_t)) return DHCP_DEFAULT_LEASE_S;
  uint32_t net;
  std::memcpy(&net, lease.data(), sizeof net);
  const uint32_t seconds = SwapDWord(net);
  return seconds == 0 ? DHCP_DEFAULT_LEASE_S : seconds;
}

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
  AddOption(Rec, DHCP_OPT_PARAM_REQUEST, PARAMETERS);
}

void DHCP_BuildRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress RequestedIP,
                       TIPAddress DHCPServer, bool Renew) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPREQUEST)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
  AddOption(Rec, DHCP_OPT_PARAM_REQUEST, PARAMETERS);
  if (Renew) {
    // Renewing: the client has its address and hears the unicast answer.
    Rec.CIAddr = RequestedIP;
  } else {
    Rec.Flags = DHCP_FLAG_BROADCAST;
    AddOption(Rec, DHCP_OPT_SERVER_ID, AddressBytes(DHCPServer));
    AddOption(Rec, DHCP_OPT_REQUESTED_IP, AddressBytes(RequestedIP));
  }
}

void DHCP_BuildRelease(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                       TIPAddress ServerAddress) {
  InitRec(Rec, DHCP_OP_REQUEST, HAddress);
  Rec.CIAddr = IPAddress;
  AddOption(Rec, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(DHCPRELEASE)));
  AddOption(Rec, DHCP_OPT_CLIENT_ID, GetClientID(HAddress));
  AddOption(Rec, DHCP_OPT_SERVER_ID, AddressBytes(ServerAddress));
}
