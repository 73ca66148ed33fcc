// The lease upkeep of DHCP addresses (module dhcp): acquisition, renewal at
// T1, rebinding at T2, expiry at T3 and release, for the addresses IP_Init
// made with DHCP on.
//
// The check runs when IP_Init creates a DHCP address and then as an idle
// procedure of the polling loop, once per Net_Work pass: never inside a
// frame handler, and never inside the wait of a blocking call (which polls
// with Net_Work_Low), so an exchange of its own never nests in another. The
// times are on the GetMSCounter clock: T1 renew, T2 try again, T3 expiry (or,
// without an address, the next acquisition).
#include "netlib/dhcp.h"
#include "netlib/util.h"

bool CheckingDHCP = false;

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

// A new DHCP address: the first acquisition runs at once.
void IP_StartLease(TAddressEntry*) { IP_CheckDHCP(); }

const TIPLeaseKeeper Keeper{IP_StartLease, IP_ReleaseLease};
}  // namespace

void DHCP_Startup() {
  CheckingDHCP = false;
  IP_SetLeaseKeeper(&Keeper);
  if (IdleProcList) Net_AddIdleProc(IP_CheckDHCP);
}

void DHCP_Shutdown() {
  if (IdleProcList) Net_RemoveIdleProc(IP_CheckDHCP);
  IP_SetLeaseKeeper(nullptr);
}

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
