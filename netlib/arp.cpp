/*
 * Hands received ARP packets to the routines registered for their adapter and protocol type, and
 * builds and sends ARP frames. The adapter delivers ARP frames to ARP_ProcessPacket, which is
 * hooked in with an adapter's first list entry and unhooked with its last. Startup has to come
 * first: without the list, adding and removing return false and received packets are ignored.
 * Sending does not use the list.
 */
#include "netlib/arp.h"

#include <cstring>

#include "netlib/drops.h"

namespace {
// A processor entry (the network module has its own TProtocolEntry): which adapter, which protocol type, which routine.
struct TARPProtocolEntry {
  TNetworkAdapter* Adapter;
  uint16_t ProtocolType;
  TARP_Routine Routine;
};

constexpr int LIST_CAPACITY = 10;
constexpr int LIST_DELTA = 1;
constexpr int SNAPSHOT_ROOM = 16;
constexpr size_t ARP_MIN_PA_READ = 4;

TCollection<TARPProtocolEntry*>* ProtocolList = nullptr;

// Callers check ProtocolList for null first. A count of 0 tells the add path to hook the adapter,
// a count of 1 tells the remove path to unhook it.
int CountForAdapter(TNetworkAdapter* Adapter) {
  int n = 0;
  for (int i = 0; i < ProtocolList->Count(); ++i)
    if (ProtocolList->At(i)->Adapter == Adapter) ++n;
  return n;
}

TEthernetAddress MacAt(const uint8_t* p) {
  TEthernetAddress mac;
  std::memcpy(mac.data(), p, mac.size());
  return mac;
}
}  // namespace

void ARP_Startup() { ProtocolList = new TCollection<TARPProtocolEntry*>(LIST_CAPACITY, LIST_DELTA); }

void ARP_Shutdown() {
  if (!ProtocolList) return;
  for (int i = 0; i < ProtocolList->Count(); ++i) delete ProtocolList->At(i);
  delete ProtocolList;
  // Back to null, so a second shutdown returns at once and later calls see that there is no list.
  ProtocolList = nullptr;
}

bool ARP_AddProcessor(TNetworkAdapter* Adapter, uint16_t ProtocolType, TARP_Routine Routine) {
  if (!ProtocolList || !Adapter) return false;
  // If the adapter refuses the hook, nothing is inserted. Duplicates are not looked for: a pair
  // added twice is called twice per packet and needs two removals.
  if (CountForAdapter(Adapter) == 0 && !Adapter->AddProtocol(TYPELEN_ARP, ARP_ProcessPacket)) return false;
  ProtocolList->Insert(new TARPProtocolEntry{Adapter, ProtocolType, Routine});
  return true;
}

bool ARP_RemoveProcessor(TNetworkAdapter* Adapter, uint16_t ProtocolType) {
  if (!ProtocolList) return false;
  for (int i = 0; i < ProtocolList->Count(); ++i) {
    TARPProtocolEntry* entry = ProtocolList->At(i);
    if (entry->Adapter != Adapter || entry->ProtocolType != ProtocolType) continue;
    // Unhooking comes before the delete, so a refusal leaves the entry in place.
    if (CountForAdapter(Adapter) == 1 && !Adapter->RemoveProtocol(TYPELEN_ARP, ARP_ProcessPacket)) return false;
    ProtocolList->AtDelete(i);
    delete entry;
    return true;
  }
  return false;
}

bool ARP_Send(TNetworkAdapter* Adapter, const TEthernetAddress& DestEtherAddr, uint16_t ProtocolType,
              uint16_t Operation, uint8_t PLen, const TEthernetAddress& SenderHA, const void* SenderPA,
              const TEthernetAddress& TargetHA, const void* TargetPA) {
  if (!Adapter || PLen > ARP_MAX_PLEN) return false;
  TARPPacket arp;
  std::memset(&arp, 0, sizeof arp);
  arp.HardwareType = ARP_HARDWARE_ETHERNET;
  arp.ProtocolType = ProtocolType;
  arp.HLen = ARP_HLEN_ETHERNET;
  arp.PLen = PLen;
  arp.Operation = Operation;
  // The addresses are packed without gaps: with PLen 4 they start at 0, 6, 10 and 16 and end at
  // 20.
  uint8_t* p = arp.Data;
  std::memcpy(p, SenderHA.data(), ARP_HLEN_ETHERNET);
  p += ARP_HLEN_ETHERNET;
  std::memcpy(p, SenderPA, PLen);
  p += PLen;
  std::memcpy(p, TargetHA.data(), ARP_HLEN_ETHERNET);
  p += ARP_HLEN_ETHERNET;
  std::memcpy(p, TargetPA, PLen);

  TEthernetAddress own{};
  Adapter->GetAddress(own);

  TEthernetPacket frame;
  // The frame goes out at ARP_FRAME_LEN whatever PLen is, so the bytes after short addresses must
  // be zeros.
  std::memset(&frame, 0, sizeof frame);
  frame.Header.TargetAddr = DestEtherAddr;
  frame.Header.SourceAddr = own;
  frame.Header.TypeLen = TYPELEN_ARP;
  std::memcpy(frame.Data, &arp, sizeof arp);
  return Adapter->SendPkt(&frame, ARP_FRAME_LEN);
}

namespace {
// The bytes an ARP packet with these field sizes takes, from its start to
// the end of the last byte that is read: a hardware address is always read
// as 6 bytes, and a processor reads at least 4 bytes of a protocol address
// (IP's reads exactly 4).
size_t ArpExtent(size_t hlen, size_t plen) {
  const size_t paRead = plen > ARP_MIN_PA_READ ? plen : ARP_MIN_PA_READ;
  // With small sizes the last field need not reach furthest. Sizes 6 and 4 give 6, 10, 16, 20, so
  // 20; sizes 0 and 0 give 6, 4, 6, 4, so 6.
  const size_t ends[] = {ARP_HLEN_ETHERNET, hlen + paRead, hlen + plen + ARP_HLEN_ETHERNET, 2 * hlen + plen + paRead};
  size_t extent = 0;
  for (size_t e : ends) extent = e > extent ? e : extent;
  return offsetof(TARPPacket, Data) + extent;
}
}  // namespace

void ARP_ProcessPacket(TNetworkAdapter* Adapter, PEthernetPacket Packet, uint16_t Length) {
  if (!ProtocolList || !Packet) return;
  const TARPPacket* arp = reinterpret_cast<const TARPPacket*>(Packet->Data);
  const size_t arrived = Length > ETH_HEADER_SIZE ? Length - ETH_HEADER_SIZE : 0;
  // The first test makes sure HLen and PLen have arrived before ArpExtent is given them.
  if (arrived < offsetof(TARPPacket, Data) || ArpExtent(arp->HLen, arp->PLen) > arrived) {
    NET_CountDrop(dropARPLength);
    return;
  }
  const uint8_t* data = Packet->Data + offsetof(TARPPacket, Data);
  const size_t hlen = arp->HLen;
  const size_t plen = arp->PLen;
  const TEthernetAddress senderHA = MacAt(data);
  const uint8_t* senderPA = data + hlen;
  const TEthernetAddress targetHA = MacAt(data + hlen + plen);
  const uint8_t* targetPA = data + 2 * hlen + plen;

  // The list as it stands now: a processor may add or remove entries.
  TARPProtocolEntry local[SNAPSHOT_ROOM];
  std::vector<TARPProtocolEntry> heap;
  const int count = ProtocolList->Count();
  // Entries are copied by value, so one deleted by a routine during the loop is still called for
  // this packet. More than 16 entries go to the heap.
  TARPProtocolEntry* snap = count <= SNAPSHOT_ROOM ? local : (heap.resize(size_t(count)), heap.data());
  for (int i = 0; i < count; ++i) snap[i] = *ProtocolList->At(i);

  for (int i = 0; i < count; ++i) {
    // Types are compared as they lie in the packet, so they must be registered in wire byte order.
    if (snap[i].Adapter != Adapter || snap[i].ProtocolType != arp->ProtocolType) continue;
    snap[i].Routine(Adapter, Packet->Header.SourceAddr, arp->Operation, arp->PLen, senderHA, senderPA, targetHA,
                    targetPA);
  }
}
