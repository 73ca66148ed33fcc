// The neighbour cache and ARP resolution of module ip.
#include <cstring>
#include <random>

#include "netlib/arp.h"
#include "netlib/ippriv.h"
#include "netlib/util.h"

namespace {
constexpr uint8_t IPV4_LEN = 4;

TCacheEntry CacheList[IP_CACHE_SIZE];
std::minstd_rand Random;

int RandomSlot() { return int(std::uniform_int_distribution<uint32_t>(0, IP_CACHE_SIZE - 1)(Random)); }
}  // namespace

void IPNeigh_Reset() {
  for (TCacheEntry& e : CacheList) e = TCacheEntry{};
  Random.seed(std::random_device{}());
}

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
  if (!slot) slot = &CacheList[RandomSlot()];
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
  if (!ARP_Send(adapter, ETH_BroadcastAddress, TYPELEN_IP, ARP_OP_REQUEST, IPV4_LEN, own, &LocalIP,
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
  const TIPAddress senderIP = IP_AddrFromBytes(SenderPA);
  const TIPAddress targetIP = IP_AddrFromBytes(TargetPA);
  SetEthernetAddress(senderIP, SenderHA);
  SetEthernetAddress(targetIP, TargetHA);
  if (Operation != ARP_OP_REQUEST) return;
  TNetworkAdapter* owner = GetAdapterFromAddress(targetIP);
  if (!owner) return;
  TEthernetAddress ownerMac{};
  owner->GetAddress(ownerMac);
  ARP_Send(Adapter, SourceEtherAddr, TYPELEN_IP, ARP_OP_REPLY, IPV4_LEN, ownerMac, &targetIP, SenderHA,
           &senderIP);
}
