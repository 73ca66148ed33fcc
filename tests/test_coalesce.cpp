// The send side of the tap link's offloads: runs of the card's TCP frames
// that continue one another go to the host as one large segment with a
// TCPv4 segmentation request, every kind of break sends what is held, and
// the host's cutting (the link's own, which cuts as the host does) gives the
// very frames back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/link/coalesce.h"
#include "pc/link/link.h"
#include "pc/link/offload.h"

namespace {
using TFrame = std::vector<uint8_t>;

constexpr size_t ETH = 14, IP = 20, TCP = 20, HEADERS = ETH + IP + TCP, MSS = 1460;
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

// The one's-complement sum of big-endian words, folded, not inverted.
uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

uint32_t PseudoHeader(const uint8_t* ip, size_t tcpLen) { return uint32_t(Sum(ip + 12, 8)) + 6 + uint32_t(tcpLen); }

// What the kit sends: a TCP segment from 128.128.1.217:20 to 128.128.1.100,
// complete checksums, the IP identification given.
struct TSegment {
  uint32_t Seq = 1000;
  size_t Data = MSS;
  uint8_t Flags = ACK;
  uint16_t Id = 0x4000;
  uint16_t DstPort = 40000;
  uint32_t Ack = 77;
  uint16_t Window = 4096;
};

void FinishChecksums(TFrame& f) {
  uint8_t* ip = f.data() + ETH;
  uint8_t* t = ip + IP;
  Put16(ip + 10, 0);
  Put16(ip + 10, uint16_t(~Sum(ip, IP)));
  Put16(t + 16, 0);
  Put16(t + 16, uint16_t(~Sum(t, f.size() - ETH - IP, PseudoHeader(ip, f.size() - ETH - IP))));
}

TFrame Segment(const TSegment& s) {
  TFrame f(HEADERS + s.Data);
  const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x64, 0x02, 0, 0, 0, 0, 0xD9};
  std::memcpy(f.data(), macs, 12);
  f[12] = 0x08;
  uint8_t* ip = f.data() + ETH;
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(IP + TCP + s.Data));
  Put16(ip + 4, s.Id);
  ip[8] = 64;
  ip[9] = 6;
  const uint8_t addrs[8] = {128, 128, 1, 217, 128, 128, 1, 100};
  std::memcpy(ip + 12, addrs, 8);
  uint8_t* t = ip + IP;
  Put16(t, 20);
  Put16(t + 2, s.DstPort);
  Put32(t + 4, s.Seq);
  Put32(t + 8, s.Ack);
  t[12] = uint8_t(TCP / 4 << 4);
  t[13] = s.Flags;
  Put16(t + 14, s.Window);
  for (size_t i = 0; i < s.Data; ++i) t[TCP + i] = uint8_t((s.Seq + i) * 13 + (s.Seq + i) / 251);
  FinishChecksums(f);
  return f;
}

// `count` full frames that continue one another from `first`, their
// identifications counting on as the host numbers the pieces.
std::vector<TFrame> FramesInARun(size_t count, TSegment first = {}) {
  std::vector<TFrame> out;
  for (size_t i = 0; i < count; ++i) {
    TSegment s = first;
    s.Seq = first.Seq + uint32_t(i * MSS);
    s.Id = uint16_t(first.Id + i);
    out.push_back(Segment(s));
  }
  return out;
}

struct TWrite {
  TVnetHeader Head;
  TFrame Bytes;
};

struct THost {
  std::vector<TWrite> Writes;
  bool Refuse = false;

  static bool Take(const TVnetHeader& head, const uint8_t* data, size_t len, void* self) {
    auto* host = static_cast<THost*>(self);
    host->Writes.push_back({head, TFrame(data, data + len)});
    return !host->Refuse;
  }
};

struct TLinkUnderTest {
  TTcpCoalescer Run;
  THost Host;
  bool Offer(const TFrame& f) { return Run.Offer(f.data(), f.size(), THost::Take, &Host); }
  bool Flush() { return Run.Flush(THost::Take, &Host); }
};

std::vector<TFrame> gCut;
void Keep(const uint8_t* frame, size_t len, void*) { gCut.emplace_back(frame, frame + len); }

// The wire frames the host makes of everything written, in order.
std::vector<TFrame> CutBack(const std::vector<TWrite>& writes) {
  gCut.clear();
  for (const TWrite& w : writes) EXPECT_TRUE(OFFLOAD_Split(w.Head, w.Bytes.data(), w.Bytes.size(), Keep, nullptr));
  return gCut;
}

bool IsLarge(const TWrite& w) { return w.Head.GsoType == VNET_GSO_TCPV4; }

std::vector<TFrame> operator+(std::vector<TFrame> a, const std::vector<TFrame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A run of full frames goes as one large segment whose header asks the host
// to cut it in pieces of the frames' size and to finish each TCP checksum;
// the segment is a datagram the host's own TCP accepts as it stands (IP
// checksum right, the TCP checksum right once finished); cut back, it is the
// run again, byte for byte.
TEST(CoalesceTest, ARunOfFullFramesGoesAsOneLargeSegmentThatCutsBackIntoTheSameFrames) {
  for (size_t count : {2u, 3u, 20u, 44u}) {
    TLinkUnderTest link;
    std::vector<TFrame> sent = FramesInARun(count, TSegment{.Seq = 0xFFFFF000});  // the sequence number wraps
    for (const TFrame& f : sent) ASSERT_TRUE(link.Offer(f));
    EXPECT_EQ(link.Host.Writes.size(), count == 44 ? 1u : 0u) << "a run with no room for another goes at once";
    ASSERT_TRUE(link.Flush());
    ASSERT_EQ(link.Host.Writes.size(), 1u) << count;
    const TWrite& w = link.Host.Writes[0];
    EXPECT_EQ(w.Head.GsoType, VNET_GSO_TCPV4);
    EXPECT_EQ(w.Head.Flags, VNET_NEEDS_CHECKSUM);
    EXPECT_EQ(w.Head.GsoSize, MSS);
    EXPECT_EQ(w.Head.HeaderLength, HEADERS);
    EXPECT_EQ(w.Head.ChecksumStart, ETH + IP);
    EXPECT_EQ(w.Head.ChecksumOffset, 16);
    ASSERT_EQ(w.Bytes.size(), HEADERS + count * MSS);
    const uint8_t* ip = w.Bytes.data() + ETH;
    EXPECT_EQ(Get16(ip + 2), w.Bytes.size() - ETH);
    EXPECT_EQ(Get16(ip + 4), 0x4000) << "the first frame's identification";
    EXPECT_EQ(Sum(ip, IP), 0xFFFF) << "IP checksum";
    size_t tcpLen = w.Bytes.size() - ETH - IP;
    EXPECT_EQ(Get16(ip + IP + 16), Sum(nullptr, 0, PseudoHeader(ip, tcpLen))) << "the pseudo-header's sum only";
    TFrame finished = w.Bytes;
    Put16(finished.data() + ETH + IP + 16, uint16_t(~Sum(ip + IP, tcpLen)));
    EXPECT_EQ(Sum(finished.data() + ETH + IP, tcpLen, PseudoHeader(ip, tcpLen)), 0xFFFF) << "TCP checksum";
    EXPECT_EQ(CutBack(link.Host.Writes), sent) << count;
  }
}

// A frame that does not continue the run sends the run first, whatever the
// reason; it then goes on its own when it cannot begin a run, or is held as
// the start of the next one. Either way the host gets every frame, in order.
TEST(CoalesceTest, EveryKindOfBreakSendsTheRunFirstAndLosesNothing) {
  const uint32_t next = 1000 + 3 * MSS;
  const uint16_t id = 0x4003;
  struct TCase {
    std::string What;
    TSegment Next;
    size_t LargeWrites;  // large segments among the writes
    size_t Writes;       // after the breaking frame was offered, before a flush
  };
  const TCase cases[] = {
      {"another flow", {.Seq = next, .Id = id, .DstPort = 40001}, 1, 1},
      {"a gap in the sequence", {.Seq = next + 1, .Id = id}, 1, 1},
      {"data sent again", {.Seq = next - MSS, .Id = id}, 1, 1},
      {"a larger frame", {.Seq = next, .Data = MSS + 1, .Id = id}, 1, 1},
      {"another acknowledgement", {.Seq = next, .Id = id, .Ack = 78}, 1, 1},
      {"another window", {.Seq = next, .Id = id, .Window = 8192}, 1, 1},
      {"a bare ACK", {.Seq = next, .Data = 0, .Id = id}, 1, 2},
      {"FIN", {.Seq = next, .Flags = ACK | FIN, .Id = id}, 1, 2},
      {"SYN", {.Seq = next, .Flags = SYN, .Id = id}, 1, 2},
      {"PSH (joins, ends the run)", {.Seq = next, .Flags = ACK | PSH, .Id = id}, 1, 1},
      {"a short frame (joins, ends the run)", {.Seq = next, .Data = 100, .Id = id}, 1, 1},
  };
  for (const TCase& c : cases) {
    TLinkUnderTest link;
    std::vector<TFrame> sent = FramesInARun(3) + std::vector<TFrame>{Segment(c.Next)};
    for (const TFrame& f : sent) ASSERT_TRUE(link.Offer(f)) << c.What;
    EXPECT_EQ(link.Host.Writes.size(), c.Writes) << c.What;
    ASSERT_TRUE(link.Flush());
    size_t large = 0;
    for (const TWrite& w : link.Host.Writes) large += IsLarge(w) ? 1 : 0;
    EXPECT_EQ(large, c.LargeWrites) << c.What;
    EXPECT_EQ(CutBack(link.Host.Writes), sent) << c.What;
  }
}

// Frames that are not the kit's TCP data, or that must not be joined (a
// fragment, a wrong checksum, which the host is to see as it was), go at
// once and unchanged, with a header that asks for nothing.
TEST(CoalesceTest, FramesThatCannotJoinGoAtOnceUnchanged) {
  TFrame arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  TFrame fragment = Segment({});
  fragment[ETH + 6] = 0x20;  // more fragments
  FinishChecksums(fragment);
  TFrame badTcp = Segment({});
  badTcp[ETH + IP + 16] ^= 1;
  TFrame badIp = Segment({});
  badIp[ETH + 10] ^= 1;
  TFrame padded = Segment({.Data = 4});
  padded.resize(60, 0);  // Ethernet padding after the datagram
  TFrame truncated = Segment({});
  truncated.resize(truncated.size() - 1);
  const std::pair<const char*, TFrame> cases[] = {
      {"ARP", arp},
      {"a bare ACK", Segment({.Data = 0})},
      {"SYN", Segment({.Data = 0, .Flags = SYN})},
      {"a lone reply with PSH", Segment({.Data = 30, .Flags = ACK | PSH})},
      {"a fragment", fragment},
      {"a wrong TCP checksum", badTcp},
      {"a wrong IP checksum", badIp},
      {"padding after the datagram", padded},
      {"shorter than its IP length", truncated},
  };
  for (const auto& [what, frame] : cases) {
    TLinkUnderTest link;
    ASSERT_TRUE(link.Offer(frame)) << what;
    ASSERT_EQ(link.Host.Writes.size(), 1u) << what;
    EXPECT_EQ(link.Host.Writes[0].Head.GsoType, VNET_GSO_NONE) << what;
    EXPECT_EQ(link.Host.Writes[0].Head.Flags, 0) << what;
    EXPECT_EQ(link.Host.Writes[0].Bytes, frame) << what;
    EXPECT_FALSE(link.Run.Holding()) << what;
  }
}

// A frame held alone goes as itself at the flush (the idle call), and a
// flush with nothing held writes nothing.
TEST(CoalesceTest, AFlushSendsALoneHeldFrameAsItWas) {
  TLinkUnderTest link;
  ASSERT_TRUE(link.Flush());
  EXPECT_TRUE(link.Host.Writes.empty());
  TFrame f = Segment({});
  ASSERT_TRUE(link.Offer(f));
  EXPECT_TRUE(link.Host.Writes.empty());
  EXPECT_TRUE(link.Run.Holding());
  ASSERT_TRUE(link.Flush());
  ASSERT_EQ(link.Host.Writes.size(), 1u);
  EXPECT_EQ(link.Host.Writes[0].Head.GsoType, VNET_GSO_NONE);
  EXPECT_EQ(link.Host.Writes[0].Bytes, f);
  ASSERT_TRUE(link.Flush());
  EXPECT_EQ(link.Host.Writes.size(), 1u);
}

// A long stream goes in large segments of as many full frames as one IP
// datagram holds (44 of 1460 bytes), the rest at the flush.
TEST(CoalesceTest, ALongStreamGoesInSegmentsOfTheHostsLimit) {
  TLinkUnderTest link;
  std::vector<TFrame> sent = FramesInARun(100);
  for (const TFrame& f : sent) ASSERT_TRUE(link.Offer(f));
  ASSERT_TRUE(link.Flush());
  ASSERT_EQ(link.Host.Writes.size(), 3u);
  EXPECT_EQ(link.Host.Writes[0].Bytes.size(), HEADERS + 44 * MSS);
  EXPECT_EQ(link.Host.Writes[1].Bytes.size(), HEADERS + 44 * MSS);
  EXPECT_EQ(link.Host.Writes[2].Bytes.size(), HEADERS + 12 * MSS);
  for (const TWrite& w : link.Host.Writes) EXPECT_LE(w.Bytes.size() - ETH, 65535u);
  EXPECT_EQ(CutBack(link.Host.Writes), sent);
}

// The kit numbers its datagrams at random; the host numbers the pieces of a
// segment on from the first. Within a run that is the one difference: each
// frame's identification (and the IP checksum with it) is the first one's
// plus its place, everything else is as sent.
TEST(CoalesceTest, WithinARunOnlyTheIdentificationFollowsTheFirstFrame) {
  std::vector<TFrame> sent = FramesInARun(4);
  const uint16_t kitIds[4] = {0x4000, 0x9A31, 0x0007, 0xFFFF};
  for (size_t i = 0; i < sent.size(); ++i) {
    Put16(sent[i].data() + ETH + 4, kitIds[i]);
    FinishChecksums(sent[i]);
  }
  TLinkUnderTest link;
  for (const TFrame& f : sent) ASSERT_TRUE(link.Offer(f));
  ASSERT_TRUE(link.Flush());
  ASSERT_EQ(link.Host.Writes.size(), 1u);
  std::vector<TFrame> cut = CutBack(link.Host.Writes);
  ASSERT_EQ(cut.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(Get16(cut[i].data() + ETH + 4), uint16_t(0x4000 + i)) << i;
    TFrame expected = sent[i];
    Put16(expected.data() + ETH + 4, uint16_t(0x4000 + i));
    FinishChecksums(expected);
    EXPECT_EQ(cut[i], expected) << i;
  }
}

// A write the host refuses is reported by the offer that caused it.
TEST(CoalesceTest, ARefusedWriteIsReported) {
  TLinkUnderTest link;
  link.Host.Refuse = true;
  std::vector<TFrame> sent = FramesInARun(2);
  EXPECT_TRUE(link.Offer(sent[0]));
  EXPECT_TRUE(link.Offer(sent[1]));
  EXPECT_FALSE(link.Offer(Segment({.Data = 0})));
  EXPECT_FALSE(link.Run.Holding());
}
}  // namespace
