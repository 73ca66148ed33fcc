// The host side of the tap link's offloads. The host's TCP may hand the tap
// one large TCP segment (up to 64 KiB) for many wire frames, and leave the
// TCP or UDP checksum for the device to finish, telling so in a virtio-net
// header in front of the frame. The card is an Ethernet card of 1514-byte
// frames: this module turns what the host handed over into exactly the wire
// frames it stands for, each with complete checksums, as a segmenting
// network card would put them on the wire. Pure functions on the bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// The virtio-net header the tap device puts in front of every frame (and
// expects in front of every frame written), in the host's byte order.
#pragma pack(push, 1)
struct TVnetHeader {
  uint8_t Flags;
  uint8_t GsoType;
  uint16_t HeaderLength;
  uint16_t GsoSize;
  uint16_t ChecksumStart;
  uint16_t ChecksumOffset;
};
#pragma pack(pop)
static_assert(sizeof(TVnetHeader) == 10);

constexpr uint8_t VNET_NEEDS_CHECKSUM = 0x01;  // the checksum at Start + Offset is left to the device
constexpr uint8_t VNET_GSO_NONE = 0;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_ECN = 0x80;  // beside a GSO type: the segments carry ECN (CWR on the first)

using TOffloadFrame = void (*)(const uint8_t* frame, size_t len, void* context);

// Calls `emit` with every wire frame that the frame after `head` (len bytes,
// Ethernet header first) stands for, in order: the frame itself, its
// checksum finished when the host left it; or the segments of a large TCP
// segment, each with its own IP length, identification, sequence number,
// flags and checksums. False (nothing emitted) when the frame cannot be what
// the header says: a header or checksum position beyond the frame, a GSO type
// the link did not offer, a segment size of zero; and for a frame shorter
// than an Ethernet header.
bool OFFLOAD_Split(const TVnetHeader& head, const uint8_t* frame, size_t len, TOffloadFrame emit,
                   void* context);
