// The neighbour cache and ARP resolution of module ip.
//
// Resolution never waits: a datagram for a neighbour whose hardware address
// is not known yet goes on that neighbour's short queue, the request goes at
// once and again on a deadline from the loop (IP_NeighbourTimers, a timer
// procedure), the queue goes out when the reply comes, and is dropped and
// counted after the last request. A neighbour that did not answer is held
// as unreachable for a while, so the next send to it fails at once.
//
// What ARP teaches follows RFC 826: a packet updates the entry of its sender
// when one exists, and adds one only when it is addressed to one of our
// addresses. Nothing is learned from the target fields, nor from the source
// of IP datagrams.
#include <cstring>
#include <random>
#include <vector>

#include "netlib/arp.h"
#include "netlib/drops.h"
#include "netlib/ippriv.h"
#include "netlib/util.h"

namespace {
constexpr uint8_t IPV4_LEN = 4;

// One datagram kept until its neighbour's address is known.
struct TQueuedDatagram {
  uint8_t Protocol = 0;
  TIPAddress TargetIP = 0;
  std::vector<uint8_t> Data;
};

// A neighbour being resolved (Requests > 0), or one that did not answer
// (Failed, until HoldUntil). Free when NextHop is 0.
struct TResolution {
  TIPAddress NextHop = 0;
  TIPAddress LocalIP = 0;
  TNetworkAdapter* Adapter = nullptr;
  int Requests = 0;
  int64_t NextRequest = 0;
  bool Failed = false;
  int64_t HoldUntil = 0;
  std::vector<TQueuedDatagram> Queue;  // oldest first, IP_ARP_QUEUE_LEN at most
};

TCacheEntry CacheList[IP_CACHE_SIZE];
TResolution Resolutions[IP_ARP_RESOLUTIONS];
std::minstd_rand Random;

int RandomSlot() { return int(std::uniform_int_distribution<uint32_t>(0, IP_CACHE_SIZE - 1)(Random)); }

bool Learnable(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  if (EthernetAddress == ETH_BroadcastAddress || EthernetAddress == ETH_NullAddress) return false;
  if ((EthernetAddress[0] & 1) != 0) return false;  // a group address is nobody's own
  return IPAddress != 0 && IPAddress != INADDR_BROADCAST;
}

TCacheEntry* LiveEntry(TIPAddress IPAddress) {
  const int64_t now = GetMSCounter();
  for (TCacheEntry& e : CacheList)
    if (e.Expires > now && e.IPAddress == IPAddress) return &e;
  return nullptr;
}

TCacheEntry* FreeEntry() {
  const int64_t now = GetMSCounter();
  for (TCacheEntry& e : CacheList)
    if (e.Expires <= now) return &e;  // expired, or never used
  return &CacheList[RandomSlot()];
}

TResolution* ResolutionOf(TIPAddress NextHop) {
  for (TResolution& r : Resolutions)
    if (r.NextHop != 0 && r.NextHop == NextHop) return &r;
  return nullptr;
}

TResolution* FreeResolution() {
  for (TResolution& r : Resolutions)
    if (r.NextHop == 0) return &r;
  return nullptr;
}

void Forget(TResolution& r) { r = TResolution{}; }

bool SendRequest(TResolution& r) {
  TEthernetAddress own{};
  if (!r.Adapter->GetAddress(own)) return false;
  ++r.Requests;
  r.NextRequest = GetMSCounter() + IP_ARP_REPEAT_MS;
  return ARP_Send(r.Adapter, ETH_BroadcastAddress, TYPELEN_IP, ARP_OP_REQUEST, IPV4_LEN, own, &r.LocalIP,
                  ETH_NullAddress, &r.NextHop);
}

// The queue of a neighbour whose address just became known goes out; the
// resolution is done. A failed one (held as unreachable) is done too.
void Resolved(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  TResolution* r = ResolutionOf(IPAddress);
  if (!r) return;
  TResolution done = std::move(*r);
  Forget(*r);
  // The adapter may have gone with its address meanwhile.
  if (GetAdapterFromAddress(done.LocalIP) != done.Adapter) return;
  for (const TQueuedDatagram& q : done.Queue)
    IP_Snd(done.Adapter, EthernetAddress, q.Protocol, done.LocalIP, q.TargetIP, q.Data.data(), int32_t(q.Data.size()));
}

// Updates the sender's entry when it exists; true when it did.
bool Merge(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  TCacheEntry* e = LiveEntry(IPAddress);
  if (!e) return false;
  e->EthernetAddress = EthernetAddress;
  e->Expires = GetMSCounter() + IP_CACHE_LIFE_MS;
  return true;
}

void Add(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  TCacheEntry* slot = FreeEntry();
  slot->IPAddress = IPAddress;
  slot->EthernetAddress = EthernetAddress;
  slot->Expires = GetMSCounter() + IP_CACHE_LIFE_MS;
}

void Enqueue(TResolution& r, uint8_t Protocol, TIPAddress TargetIP, const void* Data, uint16_t DataLen) {
  if (r.Queue.size() >= size_t(IP_ARP_QUEUE_LEN)) {
    // The latest datagram is the one kept (RFC 1122 2.3.2.2): the oldest goes.
    r.Queue.erase(r.Queue.begin());
    NET_CountDrop(dropARPQueue);
  }
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  r.Queue.push_back(TQueuedDatagram{Protocol, TargetIP, std::vector<uint8_t>(p, p + DataLen)});
}
}  // namespace

void IPNeigh_Reset() {
  for (TCacheEntry& e : CacheList) e = TCacheEntry{};
  for (TResolution& r : Resolutions) Forget(r);
  Random.seed(std::random_device{}());
}

bool GetEthernetAddress(TIPAddress IPAddress, TEthernetAddress& EthernetAddress) {
  const TCacheEntry* e = LiveEntry(IPAddress);
  if (!e) return false;
  EthernetAddress = e->EthernetAddress;
  return true;
}

void SetEthernetAddress(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress) {
  if (!Learnable(IPAddress, EthernetAddress)) return;
  if (!Merge(IPAddress, EthernetAddress)) Add(IPAddress, EthernetAddress);
  Resolved(IPAddress, EthernetAddress);
}

int32_t IP_SendToNeighbour(TNetworkAdapter* Adapter, TIPAddress LocalIP, TIPAddress NextHop, uint8_t Protocol,
                           TIPAddress TargetIP, const void* Data, uint16_t DataLen) {
  TEthernetAddress mac{};
  if (GetEthernetAddress(NextHop, mac)) return IP_Snd(Adapter, mac, Protocol, LocalIP, TargetIP, Data, DataLen);
  TResolution* r = ResolutionOf(NextHop);
  if (r && r->Failed) return WSAEHOSTDOWN;
  if (!r) {
    r = FreeResolution();
    if (!r) {
      NET_CountDrop(dropARPQueue);  // as many neighbours are being resolved as can be
      return 0;
    }
    r->NextHop = NextHop;
    r->LocalIP = LocalIP;
    r->Adapter = Adapter;
    if (!SendRequest(*r)) {
      Forget(*r);
      return WSAEHOSTDOWN;
    }
  }
  Enqueue(*r, Protocol, TargetIP, Data, DataLen);
  return 0;
}

void IP_ResolveAhead(TIPAddress TargetIP) {
  TIPAddress localIP = 0, gateway = 0;
  if (!IP_GetRouteForTarget(TargetIP, localIP, gateway) || localIP == INADDR_LOOPBACK) return;
  TNetworkAdapter* adapter = GetAdapterFromAddress(localIP);
  const TIPAddress nextHop = gateway == localIP ? TargetIP : gateway;
  TEthernetAddress mac{};
  if (!adapter || GetEthernetAddress(nextHop, mac) || ResolutionOf(nextHop)) return;
  TResolution* r = FreeResolution();
  if (!r) return;
  r->NextHop = nextHop;
  r->LocalIP = localIP;
  r->Adapter = adapter;
  if (!SendRequest(*r)) Forget(*r);
}

void IP_NeighbourTimers() {
  const int64_t now = GetMSCounter();
  for (TResolution& r : Resolutions) {
    if (r.NextHop == 0) continue;
    if (r.Failed) {
      if (now >= r.HoldUntil) Forget(r);
      continue;
    }
    if (now < r.NextRequest) continue;
    // The adapter went with its address: nothing can ask any more.
    if (GetAdapterFromAddress(r.LocalIP) != r.Adapter || r.Requests >= IP_ARP_REQUESTS || !SendRequest(r)) {
      NET_CountDrop(dropARPUnresolved, uint32_t(r.Queue.size()));
      r.Queue.clear();
      r.Failed = true;
      r.HoldUntil = now + IP_ARP_HOLD_MS;
    }
  }
}

size_t IP_NeighbourQueueLength(TIPAddress NextHop) {
  const TResolution* r = ResolutionOf(NextHop);
  return r ? r->Queue.size() : 0;
}

void ProcessARP(TNetworkAdapter* Adapter, TEthernetAddress SourceEtherAddr, uint16_t Operation, uint8_t PLen,
                TEthernetAddress SenderHA, const uint8_t* SenderPA, TEthernetAddress TargetHA,
                const uint8_t* TargetPA) {
  (void)TargetHA;  // never learned from
  if (PLen != IPV4_LEN) return;
  const TIPAddress senderIP = IP_AddrFromBytes(SenderPA);
  const TIPAddress targetIP = IP_AddrFromBytes(TargetPA);
  // Nobody else's packet may say where one of our own addresses is.
  const bool learnable = Learnable(senderIP, SenderHA) && !GetAdapterFromAddress(senderIP);
  const bool merged = learnable && Merge(senderIP, SenderHA);
  TNetworkAdapter* owner = targetIP != 0 ? GetAdapterFromAddress(targetIP) : nullptr;
  if (owner && learnable && !merged) Add(senderIP, SenderHA);
  if (learnable && (merged || owner)) Resolved(senderIP, SenderHA);
  if (!owner || Operation != ARP_OP_REQUEST) return;
  TEthernetAddress ownerMac{};
  owner->GetAddress(ownerMac);
  ARP_Send(Adapter, SourceEtherAddr, TYPELEN_IP, ARP_OP_REPLY, IPV4_LEN, ownerMac, &targetIP, SenderHA, &senderIP);
}
