#include "pc/link/coalesce.h"

#include <cstring>

#include "pc/link/bytes.h"

namespace {
using link_bytes::Fold;
using link_bytes::FoldSum;
using link_bytes::Get16;
using link_bytes::Get32;
using link_bytes::Put16;
using link_bytes::Sum;

constexpr size_t ETH_HEADER = 14;
constexpr size_t ETH_TYPE_AT = 12;
constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr size_t IP_MIN_HEADER = 20;
constexpr size_t IP_TOTAL_AT = 2;
constexpr size_t IP_FRAGMENT_AT = 6;      // flags and fragment offset
constexpr uint16_t IP_MORE_OR_OFFSET = 0x3FFF;
constexpr size_t IP_PROTOCOL_AT = 9;
constexpr size_t IP_CHECKSUM_AT = 10;
constexpr size_t IP_SOURCE_AT = 12;
constexpr uint8_t IP_PROTOCOL_TCP = 6;
constexpr size_t IP_MAX_TOTAL = 65535;    // the host's limit: one IP datagram
constexpr size_t TCP_MIN_HEADER = 20;
constexpr size_t TCP_SEQ_AT = 4;
constexpr size_t TCP_ACK_AT = 8;
constexpr size_t TCP_OFFSET_AT = 12;
constexpr size_t TCP_FLAGS_AT = 13;
constexpr size_t TCP_WINDOW_AT = 14;
constexpr size_t TCP_CHECKSUM_AT = 16;
constexpr size_t TCP_URGENT_AT = 18;
constexpr uint8_t TCP_PSH = 0x08, TCP_ACK = 0x10;

bool Same(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

bool WritePlain(const uint8_t* frame, size_t len, TCoalesceWrite write, void* context) {
  TVnetHeader nothingAsked{};
  return write(nothingAsked, frame, len, context);
}
}  // namespace

// What a frame that may join a run looks like: an IPv4 TCP data segment,
// not a fragment, ACK with at most PSH, its length the IP length, both
// checksums right (a frame sent with a wrong one goes as it is, so the host
// sees it wrong too).
struct TTcpCoalescer::TFrameShape {
  size_t IpHeader = 0;
  size_t Headers = 0;
  size_t Data = 0;
  uint32_t Seq = 0;
  uint8_t Flags = 0;

  bool Read(const uint8_t* frame, size_t len) {
    if (len < ETH_HEADER + IP_MIN_HEADER + TCP_MIN_HEADER || Get16(frame + ETH_TYPE_AT) != ETH_TYPE_IPV4) return false;
    const uint8_t* ip = frame + ETH_HEADER;
    IpHeader = size_t(ip[0] & 0x0F) * 4;
    if (ip[0] >> 4 != 4 || IpHeader < IP_MIN_HEADER || ip[IP_PROTOCOL_AT] != IP_PROTOCOL_TCP) return false;
    if (Get16(ip + IP_TOTAL_AT) != len - ETH_HEADER || (Get16(ip + IP_FRAGMENT_AT) & IP_MORE_OR_OFFSET)) return false;
    if (ETH_HEADER + IpHeader + TCP_MIN_HEADER > len) return false;
    const uint8_t* tcp = ip + IpHeader;
    size_t tcpHeader = size_t(tcp[TCP_OFFSET_AT] >> 4) * 4;
    Headers = ETH_HEADER + IpHeader + tcpHeader;
    if (tcpHeader < TCP_MIN_HEADER || Headers >= len) return false;  // no data: nothing to join
    Flags = tcp[TCP_FLAGS_AT];
    if ((Flags & ~TCP_PSH) != TCP_ACK) return false;
    Data = len - Headers;
    Seq = Get32(tcp + TCP_SEQ_AT);
    if (Fold(Sum(0, ip, IpHeader)) != 0) return false;
    size_t tcpLen = len - ETH_HEADER - IpHeader;
    uint32_t pseudo = Sum(0, ip + IP_SOURCE_AT, 8) + IP_PROTOCOL_TCP + uint32_t(tcpLen);
    return Fold(Sum(pseudo, tcp, tcpLen)) == 0;
  }
};

TTcpCoalescer::TTcpCoalescer() : FRun(ETH_HEADER + IP_MAX_TOTAL) {}

bool TTcpCoalescer::Offer(const uint8_t* frame, size_t len, TCoalesceWrite write, void* context) {
  TFrameShape f;
  bool joinable = f.Read(frame, len);
  if (joinable && Holding() && Continues(frame, f)) {
    Append(frame, f);
    return RunIsOver(f) ? Flush(write, context) : true;
  }
  bool ok = Flush(write, context);
  if (joinable && !(f.Flags & TCP_PSH)) {
    Begin(frame, len, f);
    return ok;
  }
  return WritePlain(frame, len, write, context) && ok;
}

// The same flow and the same headers but for the IP length, identification
// and checksum and the TCP sequence number and checksum; the data right
// after the run's, no more than the first frame's, and room for it.
bool TTcpCoalescer::Continues(const uint8_t* frame, const TFrameShape& f) const {
  if (f.IpHeader != FIpHeader || f.Headers != FHeaders || f.Seq != FNextSeq || f.Data > FSegment) return false;
  if (FLen - ETH_HEADER + f.Data > IP_MAX_TOTAL) return false;
  const uint8_t* run = FRun.data();
  const size_t ip = ETH_HEADER, tcp = ETH_HEADER + FIpHeader;
  return Same(run, frame, 0, ip + IP_TOTAL_AT) && Same(run, frame, ip + IP_FRAGMENT_AT, ip + IP_CHECKSUM_AT) &&
         Same(run, frame, ip + IP_SOURCE_AT, tcp + TCP_SEQ_AT) &&
         Same(run, frame, tcp + TCP_ACK_AT, tcp + TCP_FLAGS_AT) &&
         Same(run, frame, tcp + TCP_WINDOW_AT, tcp + TCP_CHECKSUM_AT) &&
         Same(run, frame, tcp + TCP_URGENT_AT, FHeaders);
}

void TTcpCoalescer::Begin(const uint8_t* frame, size_t len, const TFrameShape& f) {
  std::memcpy(FRun.data(), frame, len);
  FLen = len;
  FFrames = 1;
  FIpHeader = f.IpHeader;
  FHeaders = f.Headers;
  FSegment = f.Data;
  FNextSeq = f.Seq + uint32_t(f.Data);
  FLastFlags = f.Flags;
}

void TTcpCoalescer::Append(const uint8_t* frame, const TFrameShape& f) {
  std::memcpy(FRun.data() + FLen, frame + f.Headers, f.Data);
  FLen += f.Data;
  ++FFrames;
  FNextSeq += uint32_t(f.Data);
  FLastFlags = f.Flags;
}

// PSH or a short frame can only end a run (the host gives PSH to the last
// piece only, and every piece but the last is full); a run with no room for
// another full frame goes at once rather than at the next frame.
bool TTcpCoalescer::RunIsOver(const TFrameShape& last) const {
  return (last.Flags & TCP_PSH) || last.Data < FSegment || FLen - ETH_HEADER + FSegment > IP_MAX_TOTAL;
}

bool TTcpCoalescer::Flush(TCoalesceWrite write, void* context) {
  if (FFrames == 0) return true;
  size_t frames = FFrames;
  FFrames = 0;
  if (frames == 1) return WritePlain(FRun.data(), FLen, write, context);
  uint8_t* ip = FRun.data() + ETH_HEADER;
  uint8_t* tcp = ip + FIpHeader;
  size_t tcpLen = FLen - ETH_HEADER - FIpHeader;
  Put16(ip + IP_TOTAL_AT, uint16_t(FLen - ETH_HEADER));
  Put16(ip + IP_CHECKSUM_AT, 0);
  Put16(ip + IP_CHECKSUM_AT, Fold(Sum(0, ip, FIpHeader)));
  tcp[TCP_FLAGS_AT] = FLastFlags;  // the host puts PSH on the last piece only
  // The TCP checksum is left to the host, which finishes it for each piece:
  // the field holds the pseudo-header's sum for the whole segment.
  uint32_t pseudo = Sum(0, ip + IP_SOURCE_AT, 8) + IP_PROTOCOL_TCP + uint32_t(tcpLen);
  Put16(tcp + TCP_CHECKSUM_AT, FoldSum(pseudo));
  TVnetHeader head{};
  head.Flags = VNET_NEEDS_CHECKSUM;
  head.GsoType = VNET_GSO_TCPV4;
  head.HeaderLength = uint16_t(FHeaders);
  head.GsoSize = uint16_t(FSegment);
  head.ChecksumStart = uint16_t(ETH_HEADER + FIpHeader);
  head.ChecksumOffset = TCP_CHECKSUM_AT;
  return write(head, FRun.data(), FLen, context);
}
