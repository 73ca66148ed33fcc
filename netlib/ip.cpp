#include "netlib/ip.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "netlib/arp.h"
#include "netlib/dhcp.h"
#include "netlib/drops.h"
#include "netlib/util.h"
#include "pc/console.h"

TCollection<TAddressEntry*>* AddressList = nullptr;
TCollection<TRouteEntry*>* RouteList = nullptr;
bool CheckingDHCP = false;

namespace {
constexpr int ADDRESS_LIST_CAPACITY = 1;
constexpr int ROUTE_LIST_CAPACITY = 10;
constexpr int LIST_DELTA = 1;
constexpr int ADDRESS_OCTETS = 4;
constexpr int OCTET_MAX = 255;
constexpr int ROUTE_COLUMN = 16;

TCacheEntry CacheList[IP_CACHE_SIZE];
TIPProcessors Processors[IP_MAX_PROCESSORS];
TDatagram Datagrams[IP_MAX_DATAGRAMS];
uint32_t NextHandle = 1;
std::minstd_rand Random;

uint16_t RandomInRange(uint16_t low, uint16_t high) {
  return uint16_t(std::uniform_int_distribution<uint32_t>(low, high)(Random));
}

TIPAddress AddrFromBytes(const uint8_t* p) {
  TIPAddress a;
  std::memcpy(&a, p, sizeof a);
  return a;
}

TAddressEntry* EntryByHandle(uint32_t IPHandle) {
  if (IPHandle == 0 || !AddressList) return nullptr;
  for (int i = 0; i < AddressList->Count(); ++i)
    if (AddressList->At(i)->Handle == IPHandle) return AddressList->At(i);
  return nullptr;
}

bool AdapterHasEntry(TNetworkAdapter* Adapter) {
  for (int i = 0; i < AddressList->Count(); ++i)
    if (AddressList->At(i)->Adapter == Adapter) return true;
  return false;
}
}  // namespace

// ---------------------------------------------------------------------------
// Lease upkeep of DHCP addresses.
//
// The check runs when IP_Init creates a DHCP address and then as an idle
// procedure of the polling loop, once per Net_Work pass: never inside a
// frame handler, and never inside the wait of a blocking call (which polls
// with Net_Work_Low), so an exchange of its own never nests in another. The
// times are on the GetMSCounter clock: T1 renew, T2 try again, T3 expiry (or,
// without an address, the next acquisition).
// ---------------------------------------------------------------------------
namespace {
constexpr int64_t DHCP_NEVER = 99999999999999;  // a time that is never reached
constexpr int64_t DHCP_T1_PER_MILLE = 500;      // T1 at half the lease
constexpr int64_t DHCP_T2_PER_MILLE = 875;      // T2 at seven eighths
constexpr int64_t DHCP_T3_PER_MILLE = 1000;     // T3 at its end; a second is 1000 ms
constexpr int32_t DHCP_ROUTER_LEN = 4;  // exactly one router gives a default route

void IP_SetLeaseTimes(TAddressEntry* Entry, int64_t Now, uint32_t LeaseSeconds) {
  const int64_t lease = int64_t(LeaseSeconds);
  Entry->DhcpT1 = Now + DHCP_T1_PER_MILLE * lease;
  Entry->DhcpT2 = Now + DHCP_T2_PER_MILLE * lease;
  Entry->DhcpT3 = Now + DHCP_T3_PER_MILLE * lease;
}

// Waiting: no address, the next attempt one minute from now.
void IP_WaitForLease(TAddressEntry* Entry, int64_t Now) {
  Entry->IPAddress = 0;
  Entry->DhcpT1 = DHCP_NEVER;
  Entry->DhcpT2 = DHCP_NEVER;
  Entry->DhcpT3 = Now + DHCP_RETRY_MS;
}

// Every route whose destination or local address is IP, in one pass.
void IP_RemoveRoutesOf(TIPAddress IP) {
  for (int i = 0; i < RouteList->Count();) {
    TRouteEntry* route = RouteList->At(i);
    if (route->Destination == IP || route->LocalIP == IP) {
      RouteList->AtDelete(i);
      delete route;
    } else {
      ++i;
    }
  }
}

void IP_AcquireLease(TAddressEntry* Entry, int64_t Now) {
  TIPAddress address = 0, netmask = 0, server = 0;
  uint32_t lease = DHCP_DEFAULT_LEASE_S;
  if (!DHCP_ConfigAdapter(Entry->Adapter, address, netmask, server, lease)) {
    IP_WaitForLease(Entry, Now);
    return;
  }
  Entry->IPAddress = address;
  Entry->NetMask = netmask;
  Entry->DhcpServer = server;
  IP_SetLeaseTimes(Entry, Now, lease);
  IP_AddRoute(address, IP_HOST_MASK, INADDR_LOOPBACK, INADDR_LOOPBACK, 0);
  IP_AddRoute(address & netmask, netmask, address, address, 0);
  TIPAddress router = 0;
  int32_t len = DHCP_ROUTER_LEN;
  // A router of 0.0.0.0 or the host's own address would be no route at all.
  if (IP_GetDHCPOption(DHCP_OPT_ROUTER, &router, len) && len == DHCP_ROUTER_LEN && router != 0 && router != address)
    IP_AddRoute(0, 0, router, address, IP_DEFAULT_ROUTE_COST);
}

void IP_RenewLease(TAddressEntry* Entry, int64_t Now) {
  uint32_t lease = DHCP_DEFAULT_LEASE_S;
  if (DHCP_RenewIP(Entry->Adapter, Entry->IPAddress, Entry->DhcpServer, lease)) {
    IP_SetLeaseTimes(Entry, Now, lease);
    return;
  }
  // Only the earliest overdue time is handled: one attempt each at T1, T2, T3.
  if (Entry->DhcpT1 < Now) {
    Entry->DhcpT1 = DHCP_NEVER;
  } else if (Entry->DhcpT2 < Now) {
    Entry->DhcpT2 = DHCP_NEVER;
  } else if (Entry->DhcpT3 < Now) {
    IP_RemoveRoutesOf(Entry->IPAddress);
    IP_WaitForLease(Entry, Now);
  }
}

// Acquires, renews or gives up the lease of one DHCP address.
void IP_CheckDHCPEntry(TAddressEntry* Entry) {
  const int64_t now = GetMSCounter();
  if (Entry->DhcpT1 > now && Entry->DhcpT2 > now && Entry->DhcpT3 > now) return;
  if (Entry->IPAddress == 0) {
    IP_AcquireLease(Entry, now);
  } else {
    IP_RenewLease(Entry, now);
  }
}

// Gives the lease of a DHCP address back to its server (IP_Deinit).
void IP_ReleaseLease(TAddressEntry* Entry) { DHCP_Release(Entry->Adapter, Entry->IPAddress, Entry->DhcpServer); }
}  // namespace

void IP_CheckDHCP() {
  if (CheckingDHCP) return;  // an exchange already running is not started again from within
  CheckingDHCP = true;
  for (int i = 0; AddressList && i < AddressList->Count(); ++i) {
    TAddressEntry* entry = AddressList->At(i);
    if (entry->DhcpInUse) IP_CheckDHCPEntry(entry);
  }
  CheckingDHCP = false;
}

bool IP_GetDHCPOption(uint8_t Option, void* Buffer, int32_t& BuffLen) {
  for (int i = 0; AddressList && i < AddressList->Count(); ++i) {
    TAddressEntry* entry = AddressList->At(i);
    if (entry->DhcpInUse)
      return DHCP_GetInfo(entry->Adapter, entry->IPAddress, entry->DhcpServer, Option, Buffer, BuffLen);
  }
  return false;
}
// ------------------------- end of the lease upkeep -------------------------

// ---------------------------------------------------------------------------
// Addresses and text
// ---------------------------------------------------------------------------
namespace {
// One part of the dotted form: decimal digits only, 0 to 255.
bool ParseOctet(const std::string& text, uint8_t& value) {
  if (text.empty()) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > OCTET_MAX) return false;  // also keeps a long run of digits from overflowing
  }
  if (v > OCTET_MAX) return false;
  value = uint8_t(v);
  return true;
}
}  // namespace

TIPAddress IP_StringToAddr(const std::string& StrAddr) {
  uint8_t bytes[ADDRESS_OCTETS];
  std::string rest = StrAddr;
  for (int part = 0; part < ADDRESS_OCTETS; ++part) {
    std::string text;
    if (part < ADDRESS_OCTETS - 1) {
      size_t dot = rest.find('.');
      if (dot == std::string::npos) return 0;
      text = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    } else {
      text = rest;
    }
    if (!ParseOctet(text, bytes[part])) return 0;
  }
  return AddrFromBytes(bytes);
}

std::string IP_AddrToString(TIPAddress IP) {
  uint8_t b[ADDRESS_OCTETS];
  std::memcpy(b, &IP, sizeof b);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// ---------------------------------------------------------------------------
// Local addresses
// ---------------------------------------------------------------------------
TNetworkAdapter* GetAdapterFromAddress(TIPAddress IPAddress) {
  if (!AddressList) return nullptr;
  for (int i = 0; i < AddressList->Count(); ++i)
    if (AddressList->At(i)->IPAddress == IPAddress) return AddressList->At(i)->Adapter;
  return nullptr;
}

bool BindAdapter(TNetworkAdapter* Adapter) {
  if (AdapterHasEntry(Adapter)) return true;
  if (!Adapter->AddProtocol(TYPELEN_IP, IP_ProcessPacket)) return false;
  if (!ARP_AddProcessor(Adapter, TYPELEN_IP, ProcessARP)) {
    Adapter->RemoveProtocol(TYPELEN_IP, IP_ProcessPacket);
    return false;
  }
  return true;
}

uint32_t IP_Init(TNetworkAdapter* Adapter, const TIPAdapterConfig& Config) {
  if (!AddressList) return 0;
  if (!Config.DHCP && (Config.IPAddress == 0 || Config.NetMask == 0)) return 0;
  if (Adapter && !BindAdapter(Adapter)) return 0;

  TAddressEntry* entry = new TAddressEntry;
  entry->Adapter = Adapter;
  entry->DhcpInUse = Config.DHCP;
  entry->Handle = NextHandle++;
  if (NextHandle == 0) NextHandle = 1;
  AddressList->Insert(entry);
  const uint32_t handle = entry->Handle;

  if (Config.DHCP) {
    IP_CheckDHCP();  // the first acquisition runs at once
    return handle;
  }
  entry->IPAddress = Config.IPAddress;
  entry->NetMask = Config.NetMask;
  IP_AddRoute(Config.IPAddress, IP_HOST_MASK, INADDR_LOOPBACK, INADDR_LOOPBACK, 0);
  IP_AddRoute(Config.IPAddress & Config.NetMask, Config.NetMask, Config.IPAddress, Config.IPAddress, 0);
  if (Config.Gateway != 0) IP_AddRoute(0, 0, Config.Gateway, Config.IPAddress, IP_DEFAULT_ROUTE_COST);
  return handle;
}

bool IP_Deinit(uint32_t IPHandle) {
  TAddressEntry* entry = EntryByHandle(IPHandle);
  if (!entry) return false;
  if (entry->DhcpInUse && entry->IPAddress != 0) IP_ReleaseLease(entry);
  // The release may have polled and run handlers: look the entry up again.
  entry = EntryByHandle(IPHandle);
  if (!entry) return true;
  TNetworkAdapter* adapter = entry->Adapter;
  AddressList->Delete(entry);
  delete entry;
  if (adapter && !AdapterHasEntry(adapter)) {
    adapter->RemoveProtocol(TYPELEN_IP, IP_ProcessPacket);
    ARP_RemoveProcessor(adapter, TYPELEN_IP);
  }
  return true;
}

TIPAddress IP_GetIPByHandle(uint32_t IPHandle) {
  TAddressEntry* entry = EntryByHandle(IPHandle);
  return entry ? entry->IPAddress : 0;
}

// ---------------------------------------------------------------------------
// Neighbour cache and ARP
// ---------------------------------------------------------------------------
bool GetEthernetAddress(TIPAddress IPAddress, TEthernetAddress& EthernetAddress) {
  const int64_t now = GetMSCounter();
  for (const TCacheEntry& e : CacheList) {
    if (e.Expires > now && e.IPAddress == IPAddress) {
      EthernetAddress = e.EthernetAddress;
      return true;
    }
  }
  return false;
}

void SetEthernetAddress(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  if (EthernetAddress == ETH_BroadcastAddress || EthernetAddress == ETH_NullAddress) return;
  if (IPAddress == 0 || IPAddress == INADDR_BROADCAST) return;
  TEthernetAddress known;
  if (GetEthernetAddress(IPAddress, known)) return;  // never changed nor extended
  const int64_t now = GetMSCounter();
  TCacheEntry* slot = nullptr;
  for (TCacheEntry& e : CacheList) {
    if (e.Expires <= now) {  // expired, or never used
      slot = &e;
      break;
    }
  }
  if (!slot) slot = &CacheList[RandomInRange(0, IP_CACHE_SIZE - 1)];
  slot->IPAddress = IPAddress;
  slot->EthernetAddress = EthernetAddress;
  slot->Expires = now + IP_CACHE_LIFE_MS;
}

bool GetHardwareAddress(TIPAddress TargetIP, TIPAddress LocalIP, TEthernetAddress& EthernetAddress) {
  if (GetEthernetAddress(TargetIP, EthernetAddress)) return true;
  TNetworkAdapter* adapter = GetAdapterFromAddress(LocalIP);
  if (!adapter) return false;
  TEthernetAddress own{};
  adapter->GetAddress(own);
  if (!ARP_Send(adapter, ETH_BroadcastAddress, TYPELEN_IP, ARP_OP_REQUEST, ADDRESS_OCTETS, own, &LocalIP,
                ETH_NullAddress, &TargetIP))
    return false;
  const int64_t deadline = GetMSCounter() + IP_ARP_WAIT_MS;
  while (GetMSCounter() < deadline) {
    Net_Work_Low();
    if (GetEthernetAddress(TargetIP, EthernetAddress)) return true;
  }
  return false;
}

void ProcessARP(TNetworkAdapter* Adapter, TEthernetAddress SourceEtherAddr, uint16_t Operation, uint8_t PLen,
                TEthernetAddress SenderHA, const uint8_t* SenderPA, TEthernetAddress TargetHA,
                const uint8_t* TargetPA) {
  (void)PLen;  // protocol addresses are always read as 4 bytes
  const TIPAddress senderIP = AddrFromBytes(SenderPA);
  const TIPAddress targetIP = AddrFromBytes(TargetPA);
  SetEthernetAddress(senderIP, SenderHA);
  SetEthernetAddress(targetIP, TargetHA);
  if (Operation != ARP_OP_REQUEST) return;
  TNetworkAdapter* owner = GetAdapterFromAddress(targetIP);
  if (!owner) return;
  TEthernetAddress ownerMac{};
  owner->GetAddress(ownerMac);
  ARP_Send(Adapter, SourceEtherAddr, TYPELEN_IP, ARP_OP_REPLY, ADDRESS_OCTETS, ownerMac, &targetIP, SenderHA,
           &senderIP);
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------
bool IP_AddRoute(TIPAddress Destination, TIPAddress Mask, TIPAddress Gateway, TIPAddress LocalIP, int32_t Cost) {
  TRouteEntry* route = new TRouteEntry{Destination, Mask, Gateway, LocalIP, Cost};
  // Before the first route of a higher cost; among equal costs, last.
  std::vector<TRouteEntry*> routes;
  bool placed = false;
  for (int i = 0; i < RouteList->Count(); ++i) {
    if (!placed && RouteList->At(i)->Cost > Cost) {
      routes.push_back(route);
      placed = true;
    }
    routes.push_back(RouteList->At(i));
  }
  if (!placed) routes.push_back(route);
  RouteList->Clear();
  for (TRouteEntry* r : routes) RouteList->Insert(r);
  return true;
}

bool IP_CompareNetwork(TIPAddress IP1, TIPAddress IP2, TIPAddress NetMask) {
  return (IP1 & NetMask) == (IP2 & NetMask);
}

bool IP_GetRouteForTarget(TIPAddress TargetIP, TIPAddress& LocalIP, TIPAddress& Gateway) {
  if (!RouteList || RouteList->Count() == 0) return false;
  const TRouteEntry* found = nullptr;
  for (int i = 0; i < RouteList->Count() && !found; ++i) {
    const TRouteEntry* r = RouteList->At(i);
    if (r->Destination != 0 && IP_CompareNetwork(r->Destination, TargetIP, r->Mask)) found = r;
  }
  for (int i = 0; i < RouteList->Count() && !found; ++i)
    if (RouteList->At(i)->Destination == 0) found = RouteList->At(i);
  if (!found) return false;
  LocalIP = found->LocalIP;
  Gateway = found->Gateway;
  return true;
}

namespace {
std::string PadRight(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}
}  // namespace

std::string IP_FormatRoutes() {
  static const char kMascara[] = "M\xA0scara";  // code page 437
  const std::string eol = "\r\n";
  std::string out = PadRight("Destino", ROUTE_COLUMN) + PadRight(kMascara, ROUTE_COLUMN) +
                    PadRight("Gateway", ROUTE_COLUMN) + PadRight("IP Local", ROUTE_COLUMN) + "Costo" + eol;
  out += "--------------- --------------- --------------- --------------- -----" + eol;
  for (int i = 0; RouteList && i < RouteList->Count(); ++i) {
    const TRouteEntry* r = RouteList->At(i);
    out += PadRight(IP_AddrToString(r->Destination), ROUTE_COLUMN) + PadRight(IP_AddrToString(r->Mask), ROUTE_COLUMN) +
           PadRight(IP_AddrToString(r->Gateway), ROUTE_COLUMN) + PadRight(IP_AddrToString(r->LocalIP), ROUTE_COLUMN) +
           std::to_string(r->Cost) + eol;
  }
  return out;
}

void IP_PrintRoute() { CON_Write(IP_FormatRoutes()); }

// ---------------------------------------------------------------------------
// Datagrams
// ---------------------------------------------------------------------------
namespace {
// The one's-complement sum of the little-endian 16-bit words of `count`
// bytes (an odd last byte left out), added to `sum`: eight bytes at a time
// into a 64-bit sum, whose carries the final fold takes back in.
uint64_t AddWords(uint64_t sum, const uint8_t* p, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    uint64_t low = v & 0xFFFFFFFFu, high = v >> 32;
    sum += low + high;
  }
  for (; i + 1 < count; i += 2) sum += uint64_t(p[i]) | (uint64_t(p[i + 1]) << 8);
  return sum;
}
}  // namespace

uint16_t IP_Checksum(const void* Data, uint16_t DataCnt, const void* PIP, uint16_t PIPCnt) {
  if (DataCnt == 0) return 0;
  uint64_t sum = 0;
  if (PIP) sum = AddWords(sum, static_cast<const uint8_t*>(PIP), PIPCnt);
  const uint8_t* d = static_cast<const uint8_t*>(Data);
  sum = AddWords(sum, d, DataCnt);
  if (DataCnt & 1) sum += d[DataCnt - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t IP_TransportChecksum(TIPAddress SourceIP, TIPAddress DestIP, uint8_t Protocol, const void* Data,
                              uint16_t Len) {
  uint8_t pseudo[12];
  std::memcpy(pseudo, &SourceIP, 4);
  std::memcpy(pseudo + 4, &DestIP, 4);
  pseudo[8] = 0;
  pseudo[9] = Protocol;
  pseudo[10] = uint8_t(Len >> 8);
  pseudo[11] = uint8_t(Len);
  return IP_Checksum(Data, Len, pseudo, sizeof pseudo);
}

bool IP_RemoveProcessor(uint8_t Protocol) {
  for (TIPProcessors& slot : Processors) {
    if (slot.Routine && slot.Protocol == Protocol) {
      slot = TIPProcessors{};
      return true;
    }
  }
  return false;
}

bool IP_AddProcessor(uint8_t Protocol, TIP_Routine Routine) {
  IP_RemoveProcessor(Protocol);
  if (!Routine) return false;
  for (TIPProcessors& slot : Processors) {
    if (!slot.Routine) {
      slot.Protocol = Protocol;
      slot.Routine = Routine;
      return true;
    }
  }
  return false;
}

void IP_ProcessDatagram(uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen) {
  for (const TIPProcessors& slot : Processors) {
    // Copy before the call: a processor may change the table.
    const TIPProcessors s = slot;
    if (s.Routine && s.Protocol == Protocol) s.Routine(SourceIP, TargetIP, Data, DataLen);
  }
}

uint8_t* GetPacketData(TIPHeader* P, uint16_t& DataLen) {
  const uint16_t headerLen = uint16_t((P->VersHLen & 0x0F) * 4);
  const uint16_t total = Swap16(P->TotalLength);
  DataLen = total >= headerLen ? uint16_t(total - headerLen) : 0;
  return reinterpret_cast<uint8_t*>(P) + headerLen;
}

namespace {
// The header of a received datagram, checked against the Arrived bytes after
// the Ethernet header: lengths first, then the checksum. Counts what fails.
bool DatagramIsSound(const TIPHeader* h, size_t Arrived) {
  if (Arrived < IP_HEADER_SIZE || (h->VersHLen >> 4) != IP_VERSION) {
    NET_CountDrop(dropIPHeader);
    return false;
  }
  const uint16_t headerLen = uint16_t((h->VersHLen & 0x0F) * 4);
  if (headerLen < IP_HEADER_SIZE || headerLen > Arrived) {
    NET_CountDrop(dropIPHeader);
    return false;
  }
  const uint16_t total = Swap16(h->TotalLength);
  if (total < headerLen || total > Arrived) {
    NET_CountDrop(dropIPLength);
    return false;
  }
  if (IP_Checksum(h, headerLen, nullptr, 0) != 0) {
    NET_CountDrop(dropIPChecksum);
    return false;
  }
  return true;
}
}  // namespace

void IP_ProcessPacket(TNetworkAdapter* Adapter, PEthernetPacket Packet, uint16_t Length) {
  (void)Adapter;
  TIPHeader* h = reinterpret_cast<TIPHeader*>(Packet->Data);
  const size_t arrived = Length > ETH_HEADER_SIZE ? Length - ETH_HEADER_SIZE : 0;
  if (!DatagramIsSound(h, arrived)) return;
  if (h->TargetIP != INADDR_BROADCAST && !GetAdapterFromAddress(h->TargetIP)) return;

  const uint8_t flags = h->FlagsFrag1 >> 5;
  const uint16_t offset = uint16_t((h->FlagsFrag1 & IP_FRAG1_OFFSET_MASK) * 256 + h->Frag2);
  uint16_t dataLen = 0;
  uint8_t* data = GetPacketData(h, dataLen);
  SetEthernetAddress(h->SourceIP, Packet->Header.SourceAddr);
  const bool more = (flags & 1) != 0;
  if (!more && offset == 0) {
    IP_ProcessDatagram(h->Protocol, h->SourceIP, h->TargetIP, data, dataLen);
    return;
  }
  IP_CheckDatagrams();
  IP_ProcessFragment(h->ID, h->Protocol, h->SourceIP, h->TargetIP, data, dataLen, offset, !more);
  IP_CheckDatagrams();
}

namespace {
// A broadcast: 255.255.255.255, or the directed broadcast of a network that a
// static local address lies in (its host bits all ones). Every other target
// is routed, whatever digits its text holds.
bool IsBroadcast(TIPAddress TargetIP) {
  if (TargetIP == INADDR_BROADCAST) return true;
  for (int i = 0; i < AddressList->Count(); ++i) {
    const TAddressEntry* e = AddressList->At(i);
    if (e->IPAddress == 0 || e->NetMask == 0 || e->NetMask == IP_HOST_MASK) continue;
    if (IP_CompareNetwork(e->IPAddress, TargetIP, e->NetMask) && (TargetIP | e->NetMask) == INADDR_BROADCAST)
      return true;
  }
  return false;
}
}  // namespace

int32_t IP_Send(TIPAddress TargetIP, uint8_t Protocol, const void* Data, uint16_t DataLen) {
  if (!AddressList || AddressList->Count() == 0) return WSAENETUNREACH;
  if (DataLen > IP_MAX_PAYLOAD) return WSAEMSGSIZE;
  if (IsBroadcast(TargetIP)) {
    // Snapshot: IP_Snd does not poll, but stay safe against list changes.
    std::vector<TAddressEntry> entries;
    for (int i = 0; i < AddressList->Count(); ++i) entries.push_back(*AddressList->At(i));
    for (const TAddressEntry& e : entries)
      if (e.Adapter) IP_Snd(e.Adapter, ETH_BroadcastAddress, Protocol, e.IPAddress, TargetIP, Data, DataLen);
    return 0;
  }
  TIPAddress localIP = 0, gateway = 0;
  if (!IP_GetRouteForTarget(TargetIP, localIP, gateway)) return WSAENETUNREACH;
  if (localIP == INADDR_LOOPBACK) {
    // The processor may change its data: hand it a copy, not the caller's buffer.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + DataLen);
    IP_ProcessDatagram(Protocol, INADDR_LOOPBACK, INADDR_LOOPBACK, copy.data(), DataLen);
    return 0;
  }
  TNetworkAdapter* adapter = GetAdapterFromAddress(localIP);
  TEthernetAddress mac{};
  const TIPAddress nextHop = gateway == localIP ? TargetIP : gateway;
  if (!GetHardwareAddress(nextHop, localIP, mac)) return WSAEHOSTDOWN;
  // The resolution polled: the address may have gone meanwhile.
  adapter = GetAdapterFromAddress(localIP);
  if (!adapter) return WSAENETUNREACH;
  return IP_Snd(adapter, mac, Protocol, localIP, TargetIP, Data, DataLen);
}

bool IP_DatagramAddresses(TIPAddress TargetIP, TIPAddress& SourceIP, TIPAddress& DestIP) {
  if (!AddressList || AddressList->Count() == 0) return false;
  DestIP = TargetIP;
  if (IsBroadcast(TargetIP)) {
    int senders = 0;
    for (int i = 0; i < AddressList->Count(); ++i) {
      if (!AddressList->At(i)->Adapter) continue;
      SourceIP = AddressList->At(i)->IPAddress;
      ++senders;
    }
    return senders == 1;
  }
  TIPAddress gateway = 0;
  if (!IP_GetRouteForTarget(TargetIP, SourceIP, gateway)) return false;
  if (SourceIP == INADDR_LOOPBACK) DestIP = INADDR_LOOPBACK;
  return true;
}

int32_t IP_Snd(TNetworkAdapter* Adapter, const TEthernetAddress& DestEth, uint8_t Protocol, TIPAddress LocalIP,
               TIPAddress TargetIP, const void* Data, int32_t DataLen) {
  TEthernetAddress own{};
  Adapter->GetAddress(own);
  TTrama frame;
  std::memset(&frame, 0, sizeof frame);
  frame.EthHeader.TargetAddr = DestEth;
  frame.EthHeader.SourceAddr = own;
  frame.EthHeader.TypeLen = TYPELEN_IP;
  TIPHeader& h = frame.IPHeader;
  h.VersHLen = IP_VERSHLEN;
  h.ServiceType = 0;
  h.ID = RandomInRange(1, 0xFFFF);
  h.Lifetime = IP_LIFETIME;
  h.Protocol = Protocol;
  h.SourceIP = LocalIP;
  h.TargetIP = TargetIP;

  uint16_t offset = 0;
  const uint8_t* pos = static_cast<const uint8_t*>(Data);
  while (DataLen > 0) {
    h.FlagsFrag1 = uint8_t(offset >> 8);
    h.Frag2 = uint8_t(offset & 0xFF);
    uint16_t piece = uint16_t(DataLen);
    if (DataLen > IP_MAXDATA) {
      h.FlagsFrag1 |= IP_FLAG_MORE_FRAGMENTS;
      piece = IP_MAXDATA;
    }
    h.TotalLength = Swap16(uint16_t(piece + IP_HEADER_SIZE));
    h.Checksum = 0;
    h.Checksum = IP_Checksum(&h, IP_HEADER_SIZE, nullptr, 0);
    std::memcpy(frame.IPData, pos, piece);
    // The frame at its real length, padded with zeros to the Ethernet
    // minimum: nothing after the datagram comes from an earlier piece.
    size_t length = ETH_HEADER_SIZE + IP_HEADER_SIZE + piece;
    if (length < ETH_MIN_FRAME) {
      std::memset(frame.IPData + piece, 0, ETH_MIN_FRAME - length);
      length = ETH_MIN_FRAME;
    }
    Adapter->SendPkt(&frame, uint16_t(length));
    offset = uint16_t(offset + piece / IP_FRAG_UNIT);
    pos += piece;
    DataLen -= piece;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reassembly
// ---------------------------------------------------------------------------
namespace {
void FreePieces(TDatagram& d) {
  for (int i = 0; i < d.FragCount; ++i) FreeMemCheck(d.Fragments[i].Data);
}

// The stored pieces cover 0 to the total length exactly, each beginning
// where the previous one ended.
bool IsComplete(const TDatagram& d) {
  if (d.FragCount == 0 || d.TotalLength == 0 || d.ReceivedLength != d.TotalLength) return false;
  uint32_t end = 0;
  for (int i = 0; i < d.FragCount; ++i) {
    if (uint32_t(d.Fragments[i].Offset) * IP_FRAG_UNIT != end) return false;
    end += d.Fragments[i].DataLen;
  }
  return end == d.TotalLength;
}
}  // namespace

void IP_ProcessFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                        uint16_t DataLen, uint16_t Offset, bool Last) {
  IP_AddFragment(ID, Protocol, SourceIP, TargetIP, Data, DataLen, Offset, Last);
}

void IP_AddFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                    uint16_t DataLen, uint16_t Offset, bool Last) {
  // No datagram can reach past 65535 bytes.
  const uint32_t end = uint32_t(Offset) * IP_FRAG_UNIT + DataLen;
  if (end > IP_MAX_DATAGRAM) return;

  // Keep a reserve: the heap must still hold the piece plus 1 KB.
  void* probe = nullptr;
  if (!GetMemCheck(probe, uint16_t(DataLen + IP_FRAGMENT_RESERVE))) return;
  FreeMemCheck(probe);

  TDatagram* slot = nullptr;
  TDatagram* freeSlot = nullptr;
  for (TDatagram& d : Datagrams) {
    if (d.FragCount == 0) {
      if (!freeSlot) freeSlot = &d;
    } else if (d.ID == ID && d.SourceIP == SourceIP) {
      slot = &d;
      break;
    }
  }
  if (!slot) {
    if (!freeSlot) return;
    slot = freeSlot;
    *slot = TDatagram{};
    slot->SourceIP = SourceIP;
    slot->TargetIP = TargetIP;
    slot->ID = ID;
    slot->Protocol = Protocol;
    slot->Timeout = GetMSCounter() + IP_REASSEMBLY_TIMEOUT_MS;
  }
  // A piece already held at this offset is a duplicate: dropped, not stored again.
  for (int i = 0; i < slot->FragCount; ++i)
    if (slot->Fragments[i].Offset == Offset) return;
  if (slot->FragCount >= IP_MAX_FRAGMENTS) return;

  void* copy = nullptr;
  if (!GetMemCheck(copy, DataLen > 0 ? DataLen : 1)) {
    if (slot->FragCount == 0) *slot = TDatagram{};
    return;
  }
  if (DataLen > 0) std::memcpy(copy, Data, DataLen);

  // Sorted by offset: after the last stored piece with a smaller offset.
  int pos = 0;
  for (int i = slot->FragCount - 1; i >= 0; --i) {
    if (slot->Fragments[i].Offset < Offset) {
      pos = i + 1;
      break;
    }
  }
  for (int i = slot->FragCount; i > pos; --i) slot->Fragments[i] = slot->Fragments[i - 1];
  slot->Fragments[pos] = TFragment{Offset, static_cast<uint8_t*>(copy), DataLen};
  slot->FragCount++;
  slot->ReceivedLength += DataLen;
  if (Last) slot->TotalLength = end;
}

void IP_CheckDatagrams() {
  for (TDatagram& d : Datagrams) {
    if (!IsComplete(d)) continue;
    void* block = nullptr;
    if (!GetMemCheck(block, uint16_t(d.TotalLength))) continue;  // it will time out
    // Out of the table before delivery: a check inside the processor's
    // polling must not find it again.
    TDatagram taken = d;
    d = TDatagram{};
    uint8_t* p = static_cast<uint8_t*>(block);
    for (int i = 0; i < taken.FragCount; ++i) {
      std::memcpy(p, taken.Fragments[i].Data, taken.Fragments[i].DataLen);
      p += taken.Fragments[i].DataLen;
      FreeMemCheck(taken.Fragments[i].Data);
    }
    IP_ProcessDatagram(taken.Protocol, taken.SourceIP, taken.TargetIP, static_cast<uint8_t*>(block),
                       uint16_t(taken.TotalLength));
    FreeMemCheck(block);
  }
  const int64_t now = GetMSCounter();
  for (TDatagram& d : Datagrams) {
    if (d.Timeout < now) {
      FreePieces(d);
      d = TDatagram{};
    }
  }
}

// ---------------------------------------------------------------------------
// Start-up and shut-down
// ---------------------------------------------------------------------------
void IP_Startup() {
  CheckingDHCP = false;
  AddressList = new TCollection<TAddressEntry*>(ADDRESS_LIST_CAPACITY, LIST_DELTA);
  RouteList = new TCollection<TRouteEntry*>(ROUTE_LIST_CAPACITY, LIST_DELTA);
  for (TCacheEntry& e : CacheList) e = TCacheEntry{};
  for (TIPProcessors& p : Processors) p = TIPProcessors{};
  for (TDatagram& d : Datagrams) d = TDatagram{};
  Random.seed(std::random_device{}());
  NextHandle = 1;

  IP_AddRoute(IP_LOOPBACK_NET, IP_LOOPBACK_MASK, INADDR_LOOPBACK, INADDR_LOOPBACK, 0);
  if (IdleProcList) Net_AddIdleProc(IP_CheckDHCP);
}

void IP_Shutdown() {
  if (IdleProcList) Net_RemoveIdleProc(IP_CheckDHCP);
  while (AddressList && AddressList->Count() > 0) {
    const uint32_t handle = AddressList->At(0)->Handle;
    if (!IP_Deinit(handle)) break;
  }
  delete AddressList;
  AddressList = nullptr;
  if (RouteList) {
    for (int i = 0; i < RouteList->Count(); ++i) delete RouteList->At(i);
    delete RouteList;
    RouteList = nullptr;
  }
  // Pieces of datagrams still being collected.
  for (TDatagram& d : Datagrams) {
    FreePieces(d);
    d = TDatagram{};
  }
}
