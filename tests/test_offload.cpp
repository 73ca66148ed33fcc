// The tap link's offloads: large TCP segments the host hands over become the
// wire frames they stand for, checksums the host left are finished, and a
// header that does not fit its frame drops the frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pc/link/link.h"
#include "pc/link/offload.h"

namespace {
using TFrame = std::vector<uint8_t>;

constexpr size_t ETH = 14, IP = 20;
constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The one's-complement sum of big-endian words, folded, not inverted.
uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

uint32_t PseudoHeader(const uint8_t* ip, uint8_t protocol, size_t len) {
  return uint32_t(Sum(ip + 12, 8)) + protocol + uint32_t(len);
}

// A data segment from 10.0.0.2 to 10.0.0.1 with `options` bytes of TCP
// options, as the host's TCP builds a large one: the TCP checksum field holds
// the pseudo-header's sum only, the IP length is the whole segment's.
TFrame HostSegment(size_t data, size_t options, uint8_t flags, uint32_t seq) {
  size_t tcp = 20 + options;
  TFrame f(ETH + IP + tcp + data);
  f[12] = 0x08;
  uint8_t* ip = f.data() + ETH;
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(IP + tcp + data));
  Put16(ip + 4, 0x1234);
  ip[8] = 64;
  ip[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(ip + 12, addrs, 8);
  uint8_t* t = ip + IP;
  Put16(t, 21);
  Put16(t + 2, 40000);
  Put16(t + 4, uint16_t(seq >> 16));
  Put16(t + 6, uint16_t(seq));
  t[12] = uint8_t(tcp / 4 << 4);
  t[13] = flags;
  Put16(t + 14, 65535);
  for (size_t i = 0; i < options; ++i) t[20 + i] = 1;  // NOPs
  for (size_t i = 0; i < data; ++i) t[tcp + i] = uint8_t(i * 7 + i / 251);
  Put16(t + 16, Sum(nullptr, 0, PseudoHeader(ip, 6, tcp + data)));
  return f;
}

TVnetHeader Large(uint16_t mss, size_t options) {
  TVnetHeader h{};
  h.Flags = VNET_NEEDS_CHECKSUM;
  h.GsoType = VNET_GSO_TCPV4;
  h.GsoSize = mss;
  h.HeaderLength = uint16_t(ETH + IP + 20 + options);
  h.ChecksumStart = uint16_t(ETH + IP);
  h.ChecksumOffset = 16;
  return h;
}

std::vector<TFrame> gOut;
void Keep(const uint8_t* frame, size_t len, void*) { gOut.emplace_back(frame, frame + len); }

bool Split(const TVnetHeader& h, const TFrame& f) {
  gOut.clear();
  return OFFLOAD_Split(h, f.data(), f.size(), Keep, nullptr);
}

// Each segment is a frame the wire carries, with its own length, checksums
// and number; together they carry the data in order, and only the last ends
// with FIN and PSH, only the first keeps CWR.
TEST(OffloadTest, ALargeSegmentBecomesWireFramesWithTheirOwnHeaders) {
  struct TCase {
    size_t Data, Options;
    uint16_t Mss;
    size_t Frames;
  };
  for (TCase c : {TCase{65000, 12, 1448, 45}, TCase{1460 * 3, 0, 1460, 3}, TCase{100, 12, 1448, 1}}) {
    const uint32_t seq = 0xFFFFF000;  // wraps within the segment
    TFrame host = HostSegment(c.Data, c.Options, FIN | PSH | ACK | CWR, seq);
    ASSERT_TRUE(Split(Large(c.Mss, c.Options), host)) << c.Data;
    ASSERT_EQ(gOut.size(), c.Frames) << c.Data;
    size_t headers = ETH + IP + 20 + c.Options, carried = 0;
    for (size_t i = 0; i < gOut.size(); ++i) {
      const TFrame& f = gOut[i];
      const uint8_t* ip = f.data() + ETH;
      const uint8_t* t = ip + IP;
      size_t piece = f.size() - headers;
      bool last = i + 1 == gOut.size();
      EXPECT_LE(f.size(), LINK_MAX_FRAME);
      EXPECT_EQ(piece, last ? c.Data - carried : c.Mss) << i;
      EXPECT_EQ(Get16(ip + 2), f.size() - ETH) << i;
      EXPECT_EQ(Get16(ip + 4), uint16_t(0x1234 + i)) << i;
      EXPECT_EQ(Sum(ip, IP), 0xFFFF) << "IP checksum of " << i;
      EXPECT_EQ(Sum(t, f.size() - ETH - IP, PseudoHeader(ip, 6, f.size() - ETH - IP)), 0xFFFF)
          << "TCP checksum of " << i;
      EXPECT_EQ(Get32(t + 4), uint32_t(seq + carried)) << i;
      EXPECT_EQ(t[13] & (FIN | PSH), last ? FIN | PSH : 0) << i;
      EXPECT_EQ(t[13] & CWR, i == 0 ? CWR : 0) << i;
      EXPECT_EQ(t[13] & ACK, ACK) << i;
      EXPECT_TRUE(std::equal(f.begin() + long(headers), f.end(), host.begin() + long(headers + carried))) << i;
      carried += piece;
    }
    EXPECT_EQ(carried, c.Data);
  }
}

// A frame whose checksum the host left: the field held the pseudo-header's
// sum; finished, the datagram sums to all ones. A result of zero goes as FFFF,
// since a UDP checksum of 0 means none.
TEST(OffloadTest, ALeftChecksumIsFinishedAndZeroGoesAsAllOnes) {
  TFrame f(ETH + IP + 8 + 5);
  f[12] = 0x08;
  uint8_t* ip = f.data() + ETH;
  ip[0] = 0x45;
  ip[9] = 17;
  const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(ip + 12, addrs, 8);
  uint8_t* udp = ip + IP;
  Put16(udp + 4, 13);
  std::memcpy(udp + 8, "hello", 5);
  Put16(udp + 6, Sum(nullptr, 0, PseudoHeader(ip, 17, 13)));
  TVnetHeader h{};
  h.Flags = VNET_NEEDS_CHECKSUM;
  h.ChecksumStart = uint16_t(ETH + IP);
  h.ChecksumOffset = 6;
  ASSERT_TRUE(Split(h, f));
  ASSERT_EQ(gOut.size(), 1u);
  EXPECT_EQ(Sum(gOut[0].data() + ETH + IP, 13, PseudoHeader(ip, 17, 13)), 0xFFFF);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + ETH + IP + 6, gOut[0].begin()));

  // Data chosen so that the finished sum is zero: the field holds FFFF.
  TFrame z(ETH + IP + 4, 0);
  z[12] = 0x08;
  Put16(z.data() + ETH + IP, 0xFFFF);
  h.ChecksumOffset = 2;
  ASSERT_TRUE(Split(h, z));
  ASSERT_EQ(gOut.size(), 1u);
  EXPECT_EQ(Get16(gOut[0].data() + ETH + IP + 2), 0xFFFF);
}

TEST(OffloadTest, AFrameTheHostFinishedPassesUnchanged) {
  TFrame f = HostSegment(300, 0, ACK, 1);
  ASSERT_TRUE(Split(TVnetHeader{}, f));
  ASSERT_EQ(gOut.size(), 1u);
  EXPECT_EQ(gOut[0], f);
}

// Headers that do not fit their frame: dropped, nothing emitted, nothing read
// or written past the frame (the sanitizers watch the exact-length copies).
TEST(OffloadTest, AHeaderThatDoesNotFitItsFrameDropsIt) {
  TFrame seg = HostSegment(3000, 0, ACK, 1);
  struct TCase {
    const char* What;
    TVnetHeader Head;
    TFrame Frame;
  };
  auto large = [](uint16_t mss) { return Large(mss, 0); };
  auto withByte = [](TFrame f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
  };
  TVnetHeader csumBeyond{VNET_NEEDS_CHECKSUM, VNET_GSO_NONE, 0, 0, 60, 16};
  TVnetHeader csumAtEnd{VNET_NEEDS_CHECKSUM, VNET_GSO_NONE, 0, 0, 40, 19};
  TVnetHeader udpGso = large(1460);
  udpGso.GsoType = 3;
  TVnetHeader v6Gso = large(1460);
  v6Gso.GsoType = 4;
  const TCase cases[] = {
      {"checksum start beyond the frame", csumBeyond, TFrame(60, 0)},
      {"checksum field past the end", csumAtEnd, TFrame(60, 0)},
      {"segment size zero", large(0), seg},
      {"segments larger than the wire", large(1501), seg},
      {"UDP large segment (not offered)", udpGso, seg},
      {"IPv6 large segment (not offered)", v6Gso, seg},
      {"not IPv4", large(1460), withByte(seg, 12, 0x86)},
      {"IP header length under 20", large(1460), withByte(seg, ETH, 0x44)},
      {"not TCP", large(1460), withByte(seg, ETH + 9, 17)},
      {"TCP header beyond the frame", large(1460), withByte(HostSegment(0, 0, ACK, 1), ETH + IP + 12, 0xF0)},
      {"IP header beyond the frame", large(1460), withByte(HostSegment(0, 0, ACK, 1), ETH, 0x4F)},
      {"shorter than IP", large(1460), TFrame(seg.begin(), seg.begin() + ETH + 10)},
      {"no frame at all", TVnetHeader{}, TFrame()},
      {"no frame, a checksum left", csumBeyond, TFrame()},
  };
  for (const TCase& c : cases) {
    TFrame exact = c.Frame;  // its own block of exactly its length
    EXPECT_FALSE(Split(c.Head, exact)) << c.What;
    EXPECT_TRUE(gOut.empty()) << c.What;
  }
}
}  // namespace
