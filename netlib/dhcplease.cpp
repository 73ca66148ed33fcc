// The lease upkeep of DHCP addresses (module dhcp): acquisition, renewal at
// T1, rebinding at T2, expiry at T3 and release, for the addresses IP_Init
// made with DHCP on, as a state machine per address (RFC 2131 4.4):
//
//   selecting --offer--> requesting --ack--> bound --T1--> renewing
//       ^                    |  (nak, or no answer)          |  T2
//       +--------------------+                               v
//       +------------- expiry (T3), or a nak ---------- rebinding
//
// Nothing here waits. Every step runs from DHCP_Timers, a timer procedure of
// the polling loop: it takes the replies that arrived on the client's UDP
// socket (port 68) and acts on the deadlines that passed, sending at most a
// message per lease. The times are on the GetMSCounter clock and also stand
// in the address entry (DhcpT1 renewal, DhcpT2 rebinding, DhcpT3 expiry).
#include <algorithm>
#include <cstring>
#include <vector>

#include "netlib/dhcp.h"
#include "netlib/iprand.h"
#include "netlib/udp.h"
#include "netlib/util.h"

namespace {
constexpr int64_t DHCP_NEVER = INT64_MAX / 4;  // a time that is never reached
constexpr int64_t DHCP_T1_PER_MILLE = 500;     // T1 at half the lease
constexpr int64_t DHCP_T2_PER_MILLE = 875;     // T2 at seven eighths
constexpr int64_t DHCP_T3_PER_MILLE = 1000;    // T3 at its end; a second is 1000 ms
constexpr size_t ROUTER_LEN = 4;               // exactly one router gives a default route
constexpr uint16_t FAMILY_INET = 2;

enum TLeaseState { lsSelecting, lsRequesting, lsBound, lsRenewing, lsRebinding };

struct TLease {
  uint32_t Handle = 0;
  TLeaseState State = lsSelecting;
  uint32_t XID = 0;
  TDHCPRec Message{};        // what goes (again) until it is answered
  TIPAddress SendTo = 0;
  int Sent = 0;              // transmissions of Message
  int64_t NextSend = 0;      // its next transmission
  int64_t RequestedAt = 0;   // the request's first transmission: the lease counts from it
  TIPAddress Offered = 0;
  TIPAddress OfferServer = 0;
  TDHCPLease Facts;
};

std::vector<TLease> Leases;
PUDPSocketRec Sock = nullptr;

TAddressEntry* EntryOf(uint32_t Handle) {
  for (int i = 0; AddressList && i < AddressList->Count(); ++i)
    if (AddressList->At(i)->Handle == Handle) return AddressList->At(i);
  return nullptr;
}

TLease* LeaseOf(uint32_t Handle) {
  for (TLease& l : Leases)
    if (l.Handle == Handle) return &l;
  return nullptr;
}

TInetSockAddr InetAddr(TIPAddress IP, uint16_t Port) {
  TInetSockAddr addr{};
  addr.Family = FAMILY_INET;
  addr.Port = Swap16(Port);
  addr.Addr = IP;
  return addr;
}

// The client's socket on port 68, opened when first needed (and again when
// the UDP module closed it).
bool EnsureSocket() {
  if (Sock && UDP_SocketCount() > 0) {
    TInetSockAddr name{};
    int32_t len = sizeof name;
    if (UDP_GetSocketName(Sock, name, len) == 0) return true;
  }
  Sock = static_cast<PUDPSocketRec>(UDP_Socket(AF_INET, SOCK_DGRAM, 0));
  if (!Sock) return false;
  TInetSockAddr local = InetAddr(INADDR_ANY, DHCP_CLIENT_PORT);
  if (!UDP_Bind(Sock, local, sizeof local)) {
    UDP_Close(Sock);
    Sock = nullptr;
    return false;
  }
  return true;
}

void CloseSocket() {
  if (Sock) UDP_Close(Sock);
  Sock = nullptr;
}

void Transmit(TLease& L) {
  if (!EnsureSocket()) return;
  TInetSockAddr to = InetAddr(L.SendTo, DHCP_SERVER_PORT);
  if (!UDP_Connect(Sock, to, sizeof to)) return;
  UDP_Send(Sock, &L.Message, int32_t(CalcSize(L.Message)), 0);
  ++L.Sent;
}

// When a renewing or rebinding request goes again: after half the time left
// to Limit, at least DHCP_RENEW_MIN_RETRY_MS later, never past Limit.
int64_t NextRenewal(int64_t Now, int64_t Limit) {
  return std::min(Limit, Now + std::max((Limit - Now) / 2, DHCP_RENEW_MIN_RETRY_MS));
}

void ScheduleNext(TLease& L, const TAddressEntry& E, int64_t Now) {
  switch (L.State) {
    case lsSelecting:
    case lsRequesting: L.NextSend = Now + DHCP_Backoff(L.Sent); break;
    case lsRenewing: L.NextSend = NextRenewal(Now, E.DhcpT2); break;
    case lsRebinding: L.NextSend = NextRenewal(Now, E.DhcpT3); break;
    case lsBound: L.NextSend = DHCP_NEVER; break;
  }
}

// A new message for State, with a new transaction number, sent at once.
void Begin(TLease& L, TAddressEntry& E, TLeaseState State, int64_t Now) {
  TEthernetAddress ha{};
  L.State = State;
  L.Sent = 0;
  L.XID = IP_Random32();
  L.RequestedAt = Now;
  if (!E.Adapter || !E.Adapter->GetAddress(ha)) {
    // Without its own hardware address the client cannot speak for itself.
    ScheduleNext(L, E, Now);
    return;
  }
  switch (State) {
    case lsSelecting:
      DHCP_BuildDiscover(L.Message, ha);
      L.SendTo = INADDR_BROADCAST;
      break;
    case lsRequesting:
      DHCP_BuildRequest(L.Message, ha, L.Offered, L.OfferServer, false);
      L.SendTo = INADDR_BROADCAST;
      break;
    case lsRenewing:
      DHCP_BuildRequest(L.Message, ha, E.IPAddress, E.DhcpServer, true);
      L.SendTo = E.DhcpServer;
      break;
    case lsRebinding:
      DHCP_BuildRequest(L.Message, ha, E.IPAddress, E.DhcpServer, true);
      L.SendTo = INADDR_BROADCAST;
      break;
    case lsBound: return;
  }
  L.Message.XID = L.XID;
  Transmit(L);
  ScheduleNext(L, E, Now);
}

// Starts over with a discover after Delay (0: at once).
void Restart(TLease& L, TAddressEntry& E, int64_t Now, int64_t Delay) {
  if (Delay == 0) {
    Begin(L, E, lsSelecting, Now);
    return;
  }
  L.State = lsSelecting;
  L.Sent = 0;
  L.XID = 0;  // nothing in flight: no reply can count
  L.NextSend = Now + Delay;
}

// Every route whose destination or local address is IP, in one pass.
void RemoveRoutesOf(TIPAddress IP) {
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

void AddRoutes(const TDHCPLease& F) {
  IP_AddRoute(F.Address, IP_HOST_MASK, INADDR_LOOPBACK, INADDR_LOOPBACK, 0);
  IP_AddRoute(F.Address & F.NetMask, F.NetMask, F.Address, F.Address, 0);
  if (F.Gateway != 0) IP_AddRoute(0, 0, F.Gateway, F.Address, IP_DEFAULT_ROUTE_COST);
}

// The address goes: its routes, its lease times.
void Lose(TLease& L, TAddressEntry& E) {
  if (E.IPAddress != 0) RemoveRoutesOf(E.IPAddress);
  E.IPAddress = 0;
  E.DhcpT1 = E.DhcpT2 = E.DhcpT3 = DHCP_NEVER;
  const uint32_t change = L.Facts.Change + 1;
  L.Facts = TDHCPLease{};
  L.Facts.Change = change;
}

TDHCPLease FactsOf(const TDHCPRec& Ack, TIPAddress Address, TIPAddress NetMask, TIPAddress Server) {
  TDHCPLease f;
  f.Address = Address;
  f.NetMask = NetMask;
  f.Server = Server;
  f.LeaseSeconds = DHCP_LeaseSeconds(Ack);
  const std::string routers = ReadOption(Ack, DHCP_OPT_ROUTER);
  TIPAddress router = 0;
  if (routers.size() == ROUTER_LEN) std::memcpy(&router, routers.data(), ROUTER_LEN);
  // A router of 0.0.0.0 or the host's own address would be no route at all.
  if (router != Address) f.Gateway = router;
  const std::string dns = ReadOption(Ack, DHCP_OPT_DNS);
  if (dns.size() >= sizeof(TIPAddress)) std::memcpy(&f.NameServer, dns.data(), sizeof f.NameServer);
  return f;
}

bool ReadSeconds(const TDHCPRec& Ack, uint8_t Option, uint32_t& Seconds) {
  const std::string v = ReadOption(Ack, Option);
  if (v.size() != sizeof Seconds) return false;
  uint32_t net;
  std::memcpy(&net, v.data(), sizeof net);
  Seconds = SwapDWord(net);
  return true;
}

bool SameFacts(const TDHCPLease& A, const TDHCPLease& B) {
  return A.Address == B.Address && A.NetMask == B.NetMask && A.Gateway == B.Gateway && A.Server == B.Server &&
         A.NameServer == B.NameServer && A.LeaseSeconds == B.LeaseSeconds;
}

// An acknowledgement: the address is bound (again), the routes follow its
// values, the times count from the request's first transmission.
void Bind(TLease& L, TAddressEntry& E, const TDHCPRec& Ack, int64_t Now) {
  TIPAddress address = 0, mask = 0, server = 0;
  if (!DHCP_UsableOffer(Ack, address, mask, server)) {
    // A renewal's acknowledgement may leave the mask out: the one held stays.
    if (E.IPAddress == 0 || Ack.YIAddr != E.IPAddress) return;
    address = E.IPAddress;
    mask = E.NetMask;
    if (!DHCP_ReadAddressOption(Ack, DHCP_OPT_SERVER_ID, server) || server == 0) server = E.DhcpServer;
  }
  TDHCPLease facts = FactsOf(Ack, address, mask, server);
  facts.Change = L.Facts.Change;
  if (!SameFacts(facts, L.Facts)) {
    if (E.IPAddress != 0) RemoveRoutesOf(E.IPAddress);
    ++facts.Change;
    AddRoutes(facts);
  }
  L.Facts = facts;
  E.IPAddress = address;
  E.NetMask = mask;
  E.DhcpServer = server;
  const int64_t lease = int64_t(facts.LeaseSeconds);
  E.DhcpT3 = L.RequestedAt + DHCP_T3_PER_MILLE * lease;
  // The server's own renewal and rebinding times when it names them (RFC
  // 2132 9.11, 9.12) and they make sense; else half and seven eighths.
  int64_t t2 = DHCP_T2_PER_MILLE * lease, t1 = DHCP_T1_PER_MILLE * lease;
  uint32_t named = 0;
  if (ReadSeconds(Ack, DHCP_OPT_REBINDING_TIME, named) && int64_t(named) < lease) t2 = 1000 * int64_t(named);
  if (ReadSeconds(Ack, DHCP_OPT_RENEWAL_TIME, named) && 1000 * int64_t(named) <= t2) t1 = 1000 * int64_t(named);
  if (t1 > t2) t1 = t2;
  E.DhcpT1 = L.RequestedAt + t1;
  E.DhcpT2 = L.RequestedAt + t2;
  L.State = lsBound;
  L.XID = 0;
  L.NextSend = DHCP_NEVER;
  // The server's and the router's hardware addresses are asked for now, so
  // that a renewal or a release never waits behind a resolution.
  IP_ResolveAhead(server);
  if (facts.Gateway != 0) IP_ResolveAhead(facts.Gateway);
  (void)Now;
}

void TakeReply(TLease& L, TAddressEntry& E, const TDHCPRec& Reply, uint8_t Type, int64_t Now) {
  switch (L.State) {
    case lsSelecting: {
      TIPAddress mask = 0;
      if (Type != DHCPOFFER || !DHCP_UsableOffer(Reply, L.Offered, mask, L.OfferServer)) return;
      Begin(L, E, lsRequesting, Now);
      return;
    }
    case lsRequesting:
    case lsRenewing:
    case lsRebinding:
      if (Type == DHCPACK) {
        Bind(L, E, Reply, Now);
      } else if (Type == DHCPNAK) {
        // Refused: whatever address was held goes, and the client starts
        // over after the first back-off (a server that refuses every
        // request is not asked at line speed).
        Lose(L, E);
        Restart(L, E, Now, DHCP_FIRST_BACKOFF_MS);
      }
      return;
    case lsBound: return;
  }
}

// Reads every datagram waiting on the client's socket and hands each to the
// lease whose transaction it answers.
void TakeReplies(int64_t Now) {
  while (Sock && Sock->BufferCount > 0) {
    const size_t size = Sock->Buffers[0].BufferData.size();
    TDHCPRec reply;
    std::memset(&reply, 0, sizeof reply);
    if (size > sizeof reply) {  // no DHCP message: read and dropped
      std::vector<uint8_t> discard(size);
      UDP_Recv(Sock, discard.data(), int32_t(size), 0);
      continue;
    }
    const int32_t got = UDP_Recv(Sock, &reply, int32_t(sizeof reply), 0);
    if (got < 0) return;
    for (TLease& l : Leases) {
      TAddressEntry* e = EntryOf(l.Handle);
      TEthernetAddress ha{};
      if (!e || l.XID == 0 || !e->Adapter || !e->Adapter->GetAddress(ha)) continue;
      const uint8_t type = DHCP_ReplyType(reply, size_t(got), l.XID, ha);
      if (type != 0) {
        TakeReply(l, *e, reply, type, Now);
        break;
      }
    }
  }
}

void Step(TLease& L, TAddressEntry& E, int64_t Now) {
  switch (L.State) {
    case lsBound:
      if (Now >= E.DhcpT1) Begin(L, E, lsRenewing, Now);
      return;
    case lsRenewing:
      if (Now >= E.DhcpT2) {
        Begin(L, E, lsRebinding, Now);
        return;
      }
      break;
    case lsRebinding:
      if (Now >= E.DhcpT3) {
        Lose(L, E);
        Restart(L, E, Now, 0);
        return;
      }
      break;
    case lsRequesting:
      if (Now >= L.NextSend && L.Sent >= DHCP_REQUEST_ATTEMPTS) {
        Restart(L, E, Now, 0);
        return;
      }
      break;
    case lsSelecting:
      if (L.XID == 0 && Now >= L.NextSend) {
        Restart(L, E, Now, 0);
        return;
      }
      break;
  }
  if (Now < L.NextSend) return;
  Transmit(L);
  ScheduleNext(L, E, Now);
}

// IP_Init made a DHCP address: the first discover goes at once.
void StartLease(TAddressEntry* Entry) {
  Leases.push_back(TLease{});
  TLease& l = Leases.back();
  l.Handle = Entry->Handle;
  Entry->IPAddress = 0;
  Entry->DhcpT1 = Entry->DhcpT2 = Entry->DhcpT3 = DHCP_NEVER;
  Begin(l, *Entry, lsSelecting, GetMSCounter());
}

// IP_Deinit removes a DHCP address: a lease held goes back to its server
// (one message, never waited for), and the lease is forgotten.
void ReleaseLease(TAddressEntry* Entry) {
  TLease* l = LeaseOf(Entry->Handle);
  TEthernetAddress ha{};
  if (l && Entry->IPAddress != 0 && Entry->Adapter && Entry->Adapter->GetAddress(ha)) {
    DHCP_BuildRelease(l->Message, ha, Entry->IPAddress, Entry->DhcpServer);
    l->Message.XID = IP_Random32();
    l->SendTo = Entry->DhcpServer;
    Transmit(*l);
  }
  Leases.erase(std::remove_if(Leases.begin(), Leases.end(), [&](const TLease& x) { return x.Handle == Entry->Handle; }),
               Leases.end());
  if (Leases.empty()) CloseSocket();
}

const TIPLeaseKeeper Keeper{StartLease, ReleaseLease};
}  // namespace

int64_t DHCP_Backoff(int Sent) {
  int64_t wait = DHCP_FIRST_BACKOFF_MS;
  for (int i = 1; i < Sent && wait < DHCP_BACKOFF_CAP_MS; ++i) wait *= 2;
  wait = std::min(wait, DHCP_BACKOFF_CAP_MS);
  return wait - DHCP_BACKOFF_JITTER_MS + int64_t(IP_RandomInRange(0, uint32_t(2 * DHCP_BACKOFF_JITTER_MS)));
}

void DHCP_Timers() {
  if (Leases.empty()) return;
  const int64_t now = GetMSCounter();
  TakeReplies(now);
  for (TLease& l : Leases) {
    TAddressEntry* e = EntryOf(l.Handle);
    if (e) Step(l, *e, now);
  }
}

void DHCP_Startup() {
  Leases.clear();
  Sock = nullptr;
  IP_SetLeaseKeeper(&Keeper);
  Net_AddTimerProc(DHCP_Timers);
}

void DHCP_Shutdown() {
  Net_RemoveTimerProc(DHCP_Timers);
  IP_SetLeaseKeeper(nullptr);
  Leases.clear();
  CloseSocket();
}

bool DHCP_GetLease(uint32_t IPHandle, TDHCPLease& Lease) {
  const TLease* l = LeaseOf(IPHandle);
  if (!l) return false;
  Lease = l->Facts;
  return true;
}

std::string DHCP_LeaseText(const TDHCPLease& Lease) {
  return "address " + IP_AddrToString(Lease.Address) + ", mask " + IP_AddrToString(Lease.NetMask) + ", gateway " +
         (Lease.Gateway ? IP_AddrToString(Lease.Gateway) : std::string("none")) + ", server " +
         IP_AddrToString(Lease.Server) + ", lease " + std::to_string(Lease.LeaseSeconds) + " s";
}

bool DHCP_WaitForLease(uint32_t IPHandle, int64_t TimeoutMs) {
  const int64_t deadline = GetMSCounter() + TimeoutMs;
  while (IP_GetIPByHandle(IPHandle) == 0) {
    if (GetMSCounter() >= deadline || !LeaseOf(IPHandle)) return false;
    Net_Work_Low();
  }
  return true;
}
