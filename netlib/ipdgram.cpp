// Datagram input and output of module ip: the checksum, the processor
// table, what arrives checked and handed on, what leaves routed, resolved
// and cut into fragments.
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "netlib/drops.h"
#include "netlib/ippriv.h"
#include "netlib/util.h"

namespace {
// A datagram sent inside the host, delivered from the loop (never inside the
// send, so a transport is never re-entered by its own output).
struct TLoopbackDatagram {
  uint8_t Protocol = 0;
  std::vector<uint8_t> Data;
};

TIPProcessors Processors[IP_MAX_PROCESSORS];
std::deque<TLoopbackDatagram> Loopback;
std::minstd_rand Random;

void QueueLoopback(uint8_t Protocol, const void* Data, uint16_t DataLen) {
  if (Loopback.size() >= size_t(IP_LOOPBACK_QUEUE)) {
    NET_CountDrop(dropLoopbackQueue);
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  Loopback.push_back(TLoopbackDatagram{Protocol, std::vector<uint8_t>(p, p + DataLen)});
  Net_KeepAwake();
}

uint16_t RandomInRange(uint16_t low, uint16_t high) {
  return uint16_t(std::uniform_int_distribution<uint32_t>(low, high)(Random));
}
}  // namespace

void IPDgram_Reset() {
  for (TIPProcessors& p : Processors) p = TIPProcessors{};
  Loopback.clear();
  Random.seed(std::random_device{}());
}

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

bool IP_IsMulticast(TIPAddress IP) {
  const uint32_t first = IP & 0xFFu;  // the first octet is the lowest-addressed byte
  return first >= IP_MULTICAST_FIRST_OCTET && first <= IP_MULTICAST_LAST_OCTET;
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
  (void)Adapter;  // the sender's hardware address is learned from ARP only
  TIPHeader* h = reinterpret_cast<TIPHeader*>(Packet->Data);
  const size_t arrived = Length > ETH_HEADER_SIZE ? Length - ETH_HEADER_SIZE : 0;
  if (!DatagramIsSound(h, arrived)) return;
  if (h->TargetIP != INADDR_BROADCAST && !GetAdapterFromAddress(h->TargetIP)) return;

  const uint8_t flags = h->FlagsFrag1 >> 5;
  const uint16_t offset = uint16_t((h->FlagsFrag1 & IP_FRAG1_OFFSET_MASK) * 256 + h->Frag2);
  uint16_t dataLen = 0;
  uint8_t* data = GetPacketData(h, dataLen);
  const bool more = (flags & 1) != 0;
  if (!more && offset == 0) {
    IP_ProcessDatagram(h->Protocol, h->SourceIP, h->TargetIP, data, dataLen);
    return;
  }
  IP_CheckDatagrams();
  IP_ProcessFragment(h->ID, h->Protocol, h->SourceIP, h->TargetIP, data, dataLen, offset, !more);
  IP_CheckDatagrams();
}

// A broadcast: 255.255.255.255, or the directed broadcast of a network that a
// static local address lies in (its host bits all ones). Every other target
// is routed, whatever digits its text holds.
bool IP_IsBroadcast(TIPAddress TargetIP) {
  if (!AddressList) return TargetIP == INADDR_BROADCAST;
  if (TargetIP == INADDR_BROADCAST) return true;
  for (int i = 0; i < AddressList->Count(); ++i) {
    const TAddressEntry* e = AddressList->At(i);
    if (e->IPAddress == 0 || e->NetMask == 0 || e->NetMask == IP_HOST_MASK) continue;
    if (IP_CompareNetwork(e->IPAddress, TargetIP, e->NetMask) && (TargetIP | e->NetMask) == INADDR_BROADCAST)
      return true;
  }
  return false;
}


int32_t IP_Send(TIPAddress TargetIP, uint8_t Protocol, const void* Data, uint16_t DataLen) {
  if (!AddressList || AddressList->Count() == 0) return WSAENETUNREACH;
  if (DataLen > IP_MAX_PAYLOAD) return WSAEMSGSIZE;
  if (IP_IsBroadcast(TargetIP)) {
    for (int i = 0; i < AddressList->Count(); ++i) {
      const TAddressEntry* e = AddressList->At(i);
      if (e->Adapter) IP_Snd(e->Adapter, ETH_BroadcastAddress, Protocol, e->IPAddress, TargetIP, Data, DataLen);
    }
    return 0;
  }
  TIPAddress localIP = 0, gateway = 0;
  if (!IP_GetRouteForTarget(TargetIP, localIP, gateway)) return WSAENETUNREACH;
  if (localIP == INADDR_LOOPBACK) {
    QueueLoopback(Protocol, Data, DataLen);
    return 0;
  }
  TNetworkAdapter* adapter = GetAdapterFromAddress(localIP);
  if (!adapter) return WSAEHOSTDOWN;  // an address without adapter has nobody to ask
  const TIPAddress nextHop = gateway == localIP ? TargetIP : gateway;
  return IP_SendToNeighbour(adapter, localIP, nextHop, Protocol, TargetIP, Data, DataLen);
}

void IP_DeliverLoopback() {
  // What a processor sends back while this runs waits for the next pass.
  for (size_t n = Loopback.size(); n > 0 && !Loopback.empty(); --n) {
    TLoopbackDatagram d = std::move(Loopback.front());
    Loopback.pop_front();
    IP_ProcessDatagram(d.Protocol, INADDR_LOOPBACK, INADDR_LOOPBACK, d.Data.data(), uint16_t(d.Data.size()));
  }
}

bool IP_DatagramAddresses(TIPAddress TargetIP, TIPAddress& SourceIP, TIPAddress& DestIP) {
  if (!AddressList || AddressList->Count() == 0) return false;
  DestIP = TargetIP;
  if (IP_IsBroadcast(TargetIP)) {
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
