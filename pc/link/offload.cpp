#include "pc/link/offload.h"

#include <cstring>

#include "pc/link/bytes.h"
#include "pc/link/link.h"

namespace {
constexpr size_t ETH_HEADER = 14;
constexpr size_t ETH_TYPE_AT = 12;
constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr size_t IP_MIN_HEADER = 20;
constexpr size_t IP_TOTAL_AT = 2;
constexpr size_t IP_ID_AT = 4;
constexpr size_t IP_PROTOCOL_AT = 9;
constexpr size_t IP_CHECKSUM_AT = 10;
constexpr size_t IP_SOURCE_AT = 12;
constexpr uint8_t IP_PROTOCOL_TCP = 6;
constexpr size_t TCP_MIN_HEADER = 20;
constexpr size_t TCP_SEQ_AT = 4;
constexpr size_t TCP_OFFSET_AT = 12;
constexpr size_t TCP_FLAGS_AT = 13;
constexpr size_t TCP_CHECKSUM_AT = 16;
constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

using link_bytes::Fold;
using link_bytes::Get16;
using link_bytes::Get32;
using link_bytes::Put16;
using link_bytes::Put32;
using link_bytes::Sum;

// Finishes a checksum the host left to the device: the field holds the sum of
// the pseudo-header already, the device adds everything from `start` on. A
// result of 0 goes as FFFF (the same in one's complement; for UDP, 0 would
// mean "no checksum").
bool FinishChecksum(const TVnetHeader& head, uint8_t* frame, size_t len) {
  size_t start = head.ChecksumStart, at = size_t(head.ChecksumStart) + head.ChecksumOffset;
  if (start >= len || at + 2 > len) return false;
  uint16_t sum = Fold(Sum(0, frame + start, len - start));
  Put16(frame + at, sum == 0 ? 0xFFFF : sum);
  return true;
}

// The TCP checksum of a whole segment, its pseudo-header included.
uint16_t TcpChecksum(const uint8_t* ip, size_t ipHeader, size_t tcpLen) {
  uint32_t sum = Sum(0, ip + IP_SOURCE_AT, 8);  // source and destination addresses
  sum += IP_PROTOCOL_TCP;
  sum += uint32_t(tcpLen);
  return Fold(Sum(sum, ip + ipHeader, tcpLen));
}

struct TTcpLayout {
  size_t IpHeader = 0;   // bytes of the IP header
  size_t Headers = 0;    // Ethernet, IP and TCP headers together
};

// The layout of an IPv4 TCP frame, checked against what arrived.
bool TcpLayout(const uint8_t* frame, size_t len, TTcpLayout& out) {
  if (len < ETH_HEADER + IP_MIN_HEADER || Get16(frame + ETH_TYPE_AT) != ETH_TYPE_IPV4) return false;
  const uint8_t* ip = frame + ETH_HEADER;
  if (ip[0] >> 4 != 4 || ip[IP_PROTOCOL_AT] != IP_PROTOCOL_TCP) return false;
  out.IpHeader = size_t(ip[0] & 0x0F) * 4;
  if (out.IpHeader < IP_MIN_HEADER || ETH_HEADER + out.IpHeader + TCP_MIN_HEADER > len) return false;
  size_t tcpHeader = size_t(ip[out.IpHeader + TCP_OFFSET_AT] >> 4) * 4;
  out.Headers = ETH_HEADER + out.IpHeader + tcpHeader;
  return tcpHeader >= TCP_MIN_HEADER && out.Headers <= len;
}

// Cuts a large TCP segment into segments of `mss` bytes of data, as the
// host's own segmentation would have: the IP identification counts up, the
// sequence number advances, FIN and PSH only on the last, CWR only on the first.
bool SplitTcp(const TVnetHeader& head, const uint8_t* frame, size_t len, TOffloadFrame emit, void* context) {
  TTcpLayout l;
  size_t mss = head.GsoSize;
  if (mss == 0 || !TcpLayout(frame, len, l)) return false;
  const uint8_t* ip = frame + ETH_HEADER;
  const uint8_t* tcp = ip + l.IpHeader;
  uint16_t id = Get16(ip + IP_ID_AT);
  uint32_t seq = Get32(tcp + TCP_SEQ_AT);
  uint8_t flags = tcp[TCP_FLAGS_AT];
  size_t data = len - l.Headers;
  uint8_t out[LINK_MAX_FRAME];
  if (l.Headers + (data < mss ? data : mss) > sizeof out) return false;  // no segment would fit the wire
  size_t offset = 0;
  uint16_t n = 0;
  do {
    size_t piece = data - offset < mss ? data - offset : mss;
    bool last = offset + piece == data;
    std::memcpy(out, frame, l.Headers);
    std::memcpy(out + l.Headers, frame + l.Headers + offset, piece);
    uint8_t* oip = out + ETH_HEADER;
    uint8_t* otcp = oip + l.IpHeader;
    Put16(oip + IP_TOTAL_AT, uint16_t(l.Headers - ETH_HEADER + piece));
    Put16(oip + IP_ID_AT, uint16_t(id + n));
    Put16(oip + IP_CHECKSUM_AT, 0);
    Put16(oip + IP_CHECKSUM_AT, Fold(Sum(0, oip, l.IpHeader)));
    Put32(otcp + TCP_SEQ_AT, uint32_t(seq + offset));
    otcp[TCP_FLAGS_AT] = uint8_t(flags & ~(last ? 0 : TCP_FIN | TCP_PSH) & ~(n == 0 ? 0 : TCP_CWR));
    Put16(otcp + TCP_CHECKSUM_AT, 0);
    Put16(otcp + TCP_CHECKSUM_AT, TcpChecksum(oip, l.IpHeader, l.Headers - ETH_HEADER - l.IpHeader + piece));
    emit(out, l.Headers + piece, context);
    offset += piece;
    ++n;
  } while (offset < data);
  return true;
}
}  // namespace

bool OFFLOAD_Split(const TVnetHeader& head, const uint8_t* frame, size_t len, TOffloadFrame emit,
                   void* context) {
  if (len < ETH_HEADER) return false;
  uint8_t type = uint8_t(head.GsoType & ~VNET_GSO_ECN);
  if (type == VNET_GSO_TCPV4) return SplitTcp(head, frame, len, emit, context);
  if (type != VNET_GSO_NONE) return false;
  if (!(head.Flags & VNET_NEEDS_CHECKSUM)) {
    emit(frame, len, context);
    return true;
  }
  if (len > LINK_MAX_FRAME) return false;
  uint8_t out[LINK_MAX_FRAME];
  std::memcpy(out, frame, len);
  if (!FinishChecksum(head, out, len)) return false;
  emit(out, len, context);
  return true;
}
