// Module arp: the ARP frame layer. Takes apart every ARP packet an adapter
// receives and hands its fields to the processors registered for that adapter
// and protocol type; builds and sends ARP packets on request. It keeps no
// cache and decides nothing: the IP layer registers the only processor.
#pragma once
#include <cstddef>
#include <cstdint>

#include "netlib/network.h"

// The ARP EtherType 0x0806 as stored (the two wire bytes read little-endian).
constexpr uint16_t TYPELEN_ARP = 1544;

// Stored forms of the 16-bit fields (wire bytes read little-endian).
constexpr uint16_t ARP_HARDWARE_ETHERNET = 0x0100;  // wire 00 01
constexpr uint16_t ARP_OP_REQUEST = 0x0100;         // wire 00 01
constexpr uint16_t ARP_OP_REPLY = 0x0200;           // wire 00 02

constexpr uint8_t ARP_HLEN_ETHERNET = 6;
constexpr size_t ARP_DATA_SIZE = 51;
// Every ARP frame goes out this long: header, ARP fields and zeros.
constexpr uint16_t ARP_FRAME_LEN = 150;
// The most protocol-address bytes that fit the record beside two MAC addresses.
constexpr uint8_t ARP_MAX_PLEN = (ARP_DATA_SIZE - 2 * ARP_HLEN_ETHERNET) / 2;

#pragma pack(push, 1)
struct TARPPacket {
  uint16_t HardwareType;  // wire order
  uint16_t ProtocolType;  // stored form
  uint8_t HLen;
  uint8_t PLen;
  uint16_t Operation;  // stored form
  // sender HA, sender PA, target HA, target PA, then unused bytes
  uint8_t Data[ARP_DATA_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(TARPPacket) == 59);
static_assert(offsetof(TARPPacket, ProtocolType) == 2);
static_assert(offsetof(TARPPacket, HLen) == 4);
static_assert(offsetof(TARPPacket, PLen) == 5);
static_assert(offsetof(TARPPacket, Operation) == 6);
static_assert(offsetof(TARPPacket, Data) == 8);
static_assert(ARP_MAX_PLEN == 19);

// A processor: the protocol addresses point at their PLen bytes inside the
// received frame and are valid for the duration of the call.
using TARP_Routine = void (*)(TNetworkAdapter* Adapter, TEthernetAddress SourceEtherAddr, uint16_t Operation,
                              uint8_t PLen, TEthernetAddress SenderHA, const uint8_t* SenderPA,
                              TEthernetAddress TargetHA, const uint8_t* TargetPA);

void ARP_Startup();
void ARP_Shutdown();

bool ARP_AddProcessor(TNetworkAdapter* Adapter, uint16_t ProtocolType, TARP_Routine Routine);
bool ARP_RemoveProcessor(TNetworkAdapter* Adapter, uint16_t ProtocolType);

// Builds and sends one ARP packet; false when the adapter refuses the frame
// or PLen does not fit the record (more than ARP_MAX_PLEN).
bool ARP_Send(TNetworkAdapter* Adapter, const TEthernetAddress& DestEtherAddr, uint16_t ProtocolType,
              uint16_t Operation, uint8_t PLen, const TEthernetAddress& SenderHA, const void* SenderPA,
              const TEthernetAddress& TargetHA, const void* TargetPA);

// The frame handler registered for TYPELEN_ARP on adapters with a processor.
void ARP_ProcessPacket(TNetworkAdapter* Adapter, PEthernetPacket Packet, uint16_t Length);
