// Module ip: start-up and shut-down, addresses and their text, and the
// local addresses bound to adapters. The neighbour cache (ipneigh.cpp),
// routes (iproute.cpp), datagrams in and out (ipdgram.cpp) and reassembly
// (ipreasm.cpp) are the module's other files; the lease upkeep of DHCP
// addresses belongs to the dhcp module, which registers its keeper here.
#include "netlib/ip.h"

#include <cstdio>
#include <cstring>

#include "netlib/arp.h"
#include "netlib/ippriv.h"
#include "netlib/iprand.h"
#include "netlib/util.h"

TCollection<TAddressEntry*>* AddressList = nullptr;
TCollection<TRouteEntry*>* RouteList = nullptr;

namespace {
constexpr int ADDRESS_LIST_CAPACITY = 1;
constexpr int ROUTE_LIST_CAPACITY = 10;
constexpr int LIST_DELTA = 1;
constexpr int ADDRESS_OCTETS = 4;
constexpr int OCTET_MAX = 255;

uint32_t NextHandle = 1;
const TIPLeaseKeeper* LeaseKeeper = nullptr;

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

TIPAddress IP_AddrFromBytes(const uint8_t* p) {
  TIPAddress a;
  std::memcpy(&a, p, sizeof a);
  return a;
}

void IP_SetLeaseKeeper(const TIPLeaseKeeper* Keeper) { LeaseKeeper = Keeper; }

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
  return IP_AddrFromBytes(bytes);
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
    if (LeaseKeeper) LeaseKeeper->Start(entry);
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
  if (entry->DhcpInUse && LeaseKeeper) LeaseKeeper->Release(entry);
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
// Start-up and shut-down
// ---------------------------------------------------------------------------
void IP_Startup() {
  AddressList = new TCollection<TAddressEntry*>(ADDRESS_LIST_CAPACITY, LIST_DELTA);
  RouteList = new TCollection<TRouteEntry*>(ROUTE_LIST_CAPACITY, LIST_DELTA);
  IPNeigh_Reset();
  IPDgram_Reset();
  IPReasm_Reset();
  IPRand_NewKey();
  NextHandle = 1;

  IP_AddRoute(IP_LOOPBACK_NET, IP_LOOPBACK_MASK, INADDR_LOOPBACK, INADDR_LOOPBACK, 0);
  Net_AddTimerProc(IP_Timers);
}

void IP_Timers() {
  IP_NeighbourTimers();
  IP_DeliverLoopback();
}

void IP_Shutdown() {
  Net_RemoveTimerProc(IP_Timers);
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
  IPReasm_Reset();
  IPNeigh_Reset();
  IPDgram_Reset();
}
