/*
 * Plays the remote end of a TCP connection so that tests can watch the kit's TCP segment by
 * segment. What TCP sends reaches Capture through the output hook, is decoded to host order and
 * lands in Sent by way of gCapture. In the other direction a TWSeg is encoded with options and
 * checksum and handed to TCP_ProcessIP. Transfer joins the two: it feeds TCP_Send, lets a
 * TPeerReceiver answer the captured data, and moves the clock only when neither side has anything
 * left to do. Record supplies the port for the peer's segments, so it must be set before they are
 * built.
 */
#include "tests/support/window_peer.h"

#include <algorithm>
#include <cstring>

#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tcpopt.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "tests/support/fake_stream.h"

namespace {
constexpr uint32_t IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
// A byte swap undoes itself, so this converts both ways: 40000 is 0x9C40 and becomes 0x409C.
constexpr uint16_t Net16(uint16_t p) { return uint16_t((p >> 8) | (p << 8)); }

constexpr uint32_t LOCAL_IP = IPv4(10, 0, 0, 1);
constexpr uint32_t PEER_IP = IPv4(10, 0, 0, 2);
constexpr uint16_t FIRST_LOCAL_PORT = 2000;
constexpr uint16_t PEER_PORT = Net16(40000);
constexpr uint8_t DATA_OFFSET_UNIT = 4;

std::vector<TWSeg>* gCapture = nullptr;

int32_t Capture(uint32_t TargetIP, const uint8_t* Segment, uint16_t Len) {
  EXPECT_GE(Len, TCP_HEADER_SIZE);
  TTCPHeader h;
  std::memcpy(&h, Segment, sizeof h);
  // The high four bits count 4-byte words: 0x60 gives 6 * 4 = 24 bytes, 4 of them options.
  uint16_t hlen = uint16_t((h.HLen >> 4) * DATA_OFFSET_UNIT);
  EXPECT_GE(hlen, TCP_HEADER_SIZE);
  EXPECT_LE(hlen, Len);
  TWSeg s;
  s.Seq = SwapDWord(h.SequenceNumber);
  s.Ack = SwapDWord(h.AckNumber);
  s.Flags = h.CodeBits;
  s.Window = Net16(h.Window);
  s.HasMss = TCPOpt_FindMSS(Segment + TCP_HEADER_SIZE, size_t(hlen - TCP_HEADER_SIZE), s.Mss);
  s.SackPermitted = TCPOpt_FindSackPermitted(Segment + TCP_HEADER_SIZE, size_t(hlen - TCP_HEADER_SIZE));
  TTCPSackBlock blocks[TCPOPT_SACK_MOST_BLOCKS];
  uint8_t n = TCPOpt_FindSackBlocks(Segment + TCP_HEADER_SIZE, size_t(hlen - TCP_HEADER_SIZE), blocks,
                                    TCPOPT_SACK_MOST_BLOCKS);
  s.Sack.assign(blocks, blocks + n);
  s.HeaderLen = hlen;
  s.Data.assign(reinterpret_cast<const char*>(Segment) + hlen, size_t(Len - hlen));
  TPseudoHeader ph{LOCAL_IP, TargetIP, 0, TCP_PROTOCOL, Net16(Len)};
  // The sum runs over the segment with its checksum field filled in, so a correct segment gives 0.
  s.ChecksumOk = IP_Checksum(Segment, Len, &ph, sizeof ph) == 0;
  s.At = GetMSCounter();
  if (gCapture) gCapture->push_back(s);
  return 0;
}

// The option bytes of a segment from the peer, padded to whole words.
std::vector<uint8_t> Options(const TWSeg& s) {
  // Raw bytes go first and unchecked, so a test can put malformed options ahead of the well-formed
  // ones.
  std::vector<uint8_t> o(s.RawOptions);
  uint8_t buf[TCPOPT_MSS_LENGTH + TCPOPT_SACK_PERMITTED_SPACE + 4 + 8 * TCPOPT_SACK_MOST_BLOCKS];
  size_t n = 0;
  if (s.HasMss) n += TCPOpt_PutMSS(buf + n, s.Mss);
  if (s.SackPermitted) n += TCPOpt_PutSackPermitted(buf + n);
  if (!s.Sack.empty()) n += TCPOpt_PutSackBlocks(buf + n, s.Sack.data(), uint8_t(s.Sack.size()));
  o.insert(o.end(), buf, buf + n);
  while (o.size() % DATA_OFFSET_UNIT) o.push_back(TCPOPT_NOP);
  return o;
}

std::vector<uint8_t> Encode(const TWSeg& s) {
  const std::vector<uint8_t> options = Options(s);
  size_t hlen = TCP_HEADER_SIZE + options.size();
  std::vector<uint8_t> b(hlen + s.Data.size());
  TTCPHeader h{};
  h.SourcePort = PEER_PORT;
  h.TargetPort = s.TargetPort;
  h.SequenceNumber = SwapDWord(s.Seq);
  h.AckNumber = SwapDWord(s.Ack);
  // Only 15 words fit in the four bits, so header and options together may not pass 60 bytes.
  h.HLen = uint8_t((hlen / DATA_OFFSET_UNIT) << 4);
  h.CodeBits = s.Flags;
  h.Window = Net16(s.Window);
  std::memcpy(b.data(), &h, sizeof h);
  std::copy(options.begin(), options.end(), b.begin() + TCP_HEADER_SIZE);
  std::memcpy(b.data() + hlen, s.Data.data(), s.Data.size());
  // The sum must be taken while the checksum field is still zero; the result is then patched into
  // the bytes already copied.
  h.Checksum = TCP_Checksum(PEER_IP, LOCAL_IP, b.data(), uint16_t(b.size()));
  std::memcpy(b.data() + offsetof(TTCPHeader, Checksum), &h.Checksum, sizeof h.Checksum);
  return b;
}

TInetSockAddr Addr(uint32_t ip, uint16_t port) { return FAKE_SockAddr(ip, port); }
}  // namespace

// SACK blocks for the data kept ahead: the range that holds Latest first,
// then the others from the lowest, at most three in all.
std::vector<TTCPSackBlock> SackBlocks(const std::map<uint32_t, std::string>& Ahead, uint32_t Latest) {
  std::vector<TTCPSackBlock> ranges;
  for (const auto& [seq, data] : Ahead) {
    uint32_t end = seq + uint32_t(data.size());
    // The map yields ascending sequence numbers, so ranges that touch are neighbours: 100-200 and
    // 200-300 become 100-300.
    if (!ranges.empty() && ranges.back().Right == seq) ranges.back().Right = end;
    else ranges.push_back(TTCPSackBlock{seq, end});
  }
  std::vector<TTCPSackBlock> out;
  // Signed differences keep the comparison right when sequence numbers wrap past zero.
  for (const TTCPSackBlock& r : ranges)
    if (int32_t(Latest - r.Left) >= 0 && int32_t(r.Right - Latest) > 0) out.push_back(r);
  for (const TTCPSackBlock& r : ranges)
    if (out.size() < 3 && (out.empty() || r.Left != out.front().Left)) out.push_back(r);
  return out;
}

// Losses are decided before anything is stored, so a lost segment leaves Next, Got and Ahead
// untouched. A number in both Lose and LoseOnce is lost twice.
bool TPeerReceiver::Take(const TWSeg& s, TWSeg& ack) {
  auto lose = Lose.find(s.Seq);
  if (lose != Lose.end()) {
    // Erasing by iterator removes one entry; erasing by value would use up all the losses planned
    // for this number.
    Lose.erase(lose);
    ++Lost;
    return false;
  }
  if (LoseOnce.erase(s.Seq)) {
    ++Lost;
    return false;
  }
  // With Next at 1000, a segment at 1500 is 500 ahead and kept, while one at 500 comes out
  // negative and only draws another ACK.
  uint32_t offset = s.Seq - Next;
  if (!s.Data.empty() && offset != 0 && int32_t(offset) > 0) Ahead.emplace(s.Seq, s.Data);
  if (offset == 0) {
    Got += s.Data;
    Next += uint32_t(s.Data.size());
    for (auto it = Ahead.begin(); it != Ahead.end();) {
      // With Next at 1000, a stored piece of 150 bytes at 900 is 100 behind: its last 50 bytes are
      // appended and Next becomes 1050.
      int32_t behind = int32_t(Next - it->first);
      if (behind < 0) {
        ++it;
        continue;
      }
      if (size_t(behind) < it->second.size()) {
        Got += it->second.substr(size_t(behind));
        Next += uint32_t(it->second.size() - size_t(behind));
      }
      it = Ahead.erase(it);
      // Next may have moved, so the search starts over from the lowest piece.
      it = Ahead.begin();
    }
  }
  ack = TWSeg{};
  ack.Flags = CB_ACK;
  ack.Ack = Next;
  ack.Window = Window;
  if (Sack) ack.Sack = SackBlocks(Ahead, s.Seq);
  return true;
}

void WindowedTCPTest::SetUp() {
  PCTest::SetUp();
  CLOCK_SetTicks(1000);
  Util_ResetClockForTests();
  Network_Startup();
  DOSSock_Startup();
  TCP_Startup();
  ASSERT_TRUE(TCPWin_SetSize(WINDOW));
  gCapture = &Sent;
  TCP_SetOutputHook(Capture);
}

void WindowedTCPTest::TearDown() {
  // The hook goes before TCP_Shutdown, so nothing sent while closing down reaches Capture.
  TCP_SetOutputHook(nullptr);
  gCapture = nullptr;
  TCP_Shutdown();
  DOSSock_Shutdown();
  Network_Shutdown();
  PCTest::TearDown();
}

PTCPSocketRec WindowedTCPTest::StartConnect() {
  auto r = PTCPSocketRec(TCP_Socket(AF_INET, SOCK_STREAM, 0));
  // Each connection gets its own port: 2000, then 2001 and so on.
  TInetSockAddr local = Addr(LOCAL_IP, Net16(uint16_t(FIRST_LOCAL_PORT + Connections++)));
  EXPECT_TRUE(TCP_Bind(r, local, sizeof local));
  EXPECT_FALSE(TCP_Connect(r, Addr(PEER_IP, PEER_PORT), sizeof(TInetSockAddr)));  // under way
  Record = r;
  return r;
}

void WindowedTCPTest::FinishConnect(PTCPSocketRec R, uint16_t PeerMss, uint16_t PeerWindow, bool PeerSack) {
  uint32_t synSeq = 0;
  bool synSeen = false;
  for (const TWSeg& s : Sent)
    if (s.Flags == CB_SYN) synSeq = s.Seq, synSeen = true;
  EXPECT_TRUE(synSeen);
  Record = R;
  // The SYN itself takes up one sequence number, hence synSeq + 1.
  TWSeg synAck = FromPeer(CB_SYN | CB_ACK, PEER_ISN, synSeq + 1, PeerWindow);
  synAck.HasMss = PeerMss != 0;
  synAck.Mss = PeerMss;
  synAck.SackPermitted = PeerSack;
  Inject(synAck);
  EXPECT_EQ(R->Status, tcpConnected);
  Sent.clear();
}

PTCPSocketRec WindowedTCPTest::Connect(uint16_t PeerMss, uint16_t PeerWindow, bool PeerSack) {
  PTCPSocketRec r = StartConnect();
  FinishConnect(r, PeerMss, PeerWindow, PeerSack);
  return r;
}

TWSeg WindowedTCPTest::FromPeer(uint8_t Flags, uint32_t Seq, uint32_t Ack, uint16_t Window, const std::string& Data) {
  TWSeg s;
  s.Flags = Flags;
  s.Seq = Seq;
  s.Ack = Ack;
  s.Window = Window;
  s.Data = Data;
  s.TargetPort = Record ? Record->LocalPort : 0;
  return s;
}

void WindowedTCPTest::Inject(const TWSeg& s) {
  std::vector<uint8_t> b = Encode(s);
  TCP_ProcessIP(PEER_IP, LOCAL_IP, b.data(), uint16_t(b.size()));
}

void WindowedTCPTest::Tick(int Ticks) {
  for (int i = 0; i < Ticks; ++i) {
    CLOCK_AdvanceTicks(1);
    TCP_Timers();
  }
}

std::vector<TWSeg> WindowedTCPTest::DataSince(size_t From) const {
  std::vector<TWSeg> out;
  for (size_t i = From; i < Sent.size(); ++i)
    if (!Sent[i].Data.empty()) out.push_back(Sent[i]);
  return out;
}

std::string WindowedTCPTest::Pattern(size_t Len) {
  std::string s(Len, '\0');
  // The letters step by 7 and shift by one more every 251 bytes, so misplaced blocks show up: byte
  // 251 is 'q', where steps alone would give 'p'.
  for (size_t i = 0; i < Len; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

bool WindowedTCPTest::Exchange(TPeerReceiver& Peer, size_t& Seen) {
  std::vector<TWSeg> acks;
  for (; Seen < Sent.size(); ++Seen) {
    TWSeg ack;
    if (!Sent[Seen].Data.empty() && Peer.Take(Sent[Seen], ack)) acks.push_back(ack);
  }
  // ACKs go back only after the scan, because Inject can make TCP append to Sent; new segments
  // wait for the next call.
  for (TWSeg& a : acks) {
    // The peer sends no data, so its sequence number stays just past its SYN.
    a.Seq = PEER_ISN + 1;
    a.TargetPort = Record ? Record->LocalPort : 0;
    Inject(a);
  }
  return !acks.empty();
}

// Peer.Next must already be the sequence number of the first byte R will send, or nothing counts
// as in order.
bool WindowedTCPTest::Transfer(PTCPSocketRec R, TPeerReceiver& Peer, size_t Total, int MaxTicks) {
  Record = R;
  const std::string data = Pattern(Total);
  // Got may hold earlier transfers, so only what follows this point is compared.
  const size_t start = Peer.Got.size();
  size_t queued = 0, seen = Sent.size();
  for (int ticks = 0; ticks <= MaxTicks;) {
    if (queued < Total) {
      int32_t n = TCP_Send(R, data.data() + queued, int32_t(Total - queued), 0);
      if (n > 0) queued += size_t(n);
    }
    bool answered = Exchange(Peer, seen);
    if (R->Status != tcpConnected) return false;
    if (queued == Total && R->SendQueue.empty()) return Peer.Got.compare(start, std::string::npos, data) == 0;
    if (!answered && seen == Sent.size()) {
      Tick();
      ++ticks;
    }
  }
  return false;
}
