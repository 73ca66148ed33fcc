// Received frames of any content into a running stack, through the real
// dispatch (adapter, EtherType handlers, ARP, IP with reassembly, ICMP, UDP,
// TCP), with an application on top that listens on TCP port 21, accepts,
// reads, writes and closes, and reads a UDP socket on port 7.
//
// An input is a list of steps: an op byte, a 2-byte big-endian length and
// that many bytes. Ops (low 3 bits):
//   0  a raw frame as it arrives from the wire
//   1  an IP datagram: the target adds the Ethernet header; the op's high
//      bits ask it to make the datagram look right where a peer would:
//      0x08 addresses (peer to kit), 0x10 IP total length and header
//      checksum, 0x20 the transport checksum (TCP, UDP, ICMP), 0x40 TCP
//      acknowledgement = the kit's next sequence number, 0x80 TCP sequence =
//      what the kit expects next (both taken from the last segment it sent)
//   2  the clock moves on by 2^(first byte % 20) ms
//   3  the application accepts a connection on port 21
//   4  it reads from the accepted connection (what FIONREAD reports)
//   5  it sends the step's bytes on it
//   6  it closes it
//   7  it reads a datagram on port 7 and sends it back to the peer's port 7
// Blocking calls (accept, send, close) poll the network; while they wait,
// the wire hands them the following frame and clock steps of the input.
// The stack is started afresh for every input and shut down after it; an
// input of odd length runs it with TCP's windowed mode (window 65535).
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_net.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"

using namespace fuzznet;

namespace {
bool gStarted = false;

constexpr uint8_t OP_MASK = 0x07;
constexpr uint8_t FIX_ADDRESSES = 0x08;
constexpr uint8_t FIX_IP_HEADER = 0x10;
constexpr uint8_t FIX_CHECKSUM = 0x20;
constexpr uint8_t FIX_ACK = 0x40;
constexpr uint8_t FIX_SEQ = 0x80;
constexpr uint16_t FTP_PORT = 21;
constexpr uint16_t ECHO_PORT = 7;
constexpr int32_t READ_ROOM = 4096;
constexpr int MAX_STEPS = 64;

enum TOp : uint8_t { opRaw, opIP, opClock, opAccept, opRead, opSend, opClose, opEcho };

struct TState {
  TRecords In{nullptr, 0};
  TFuzzAdapter* Adapter = nullptr;
  int32_t Listener = INVALID_SOCKET;
  int32_t Conn = INVALID_SOCKET;
  int32_t Echo = INVALID_SOCKET;
  uint32_t KitNext = 0;  // the kit's next sequence number, from its last segment
  uint32_t KitAck = 0;   // what it acknowledged last
  int Steps = 0;
  int Depth = 0;
};
TState S;

TInetSockAddr Local(uint16_t port) {
  TInetSockAddr a{};
  a.Family = AF_INET;
  a.Port = uint16_t((port >> 8) | (port << 8));
  a.Addr = INADDR_ANY;
  return a;
}

// FUZZ_TRACE=1 shows the steps and the kit's segments (to check a seed).
const bool gTrace = std::getenv("FUZZ_TRACE") != nullptr;

// Remembers the sequence numbers of each TCP segment the kit sends.
void Watch(TFuzzAdapter&, const TBytes& f) {
  if (f.size() < ETH_HDR + IP_HDR + TCP_HDR || std::memcmp(f.data() + 12, WIRE_IP, 2) != 0) return;
  const uint8_t* ip = f.data() + ETH_HDR;
  size_t hl = size_t(ip[0] & 0x0F) * 4;
  size_t total = Get16(ip + 2);
  if (ip[9] != PROTO_TCP || hl < IP_HDR || total < hl + TCP_HDR || ETH_HDR + total > f.size()) return;
  const uint8_t* tcp = ip + hl;
  size_t thl = size_t(tcp[12] >> 4) * 4;
  if (thl < TCP_HDR || hl + thl > total) return;
  uint32_t len = uint32_t(total - hl - thl);
  uint8_t bits = tcp[13];
  S.KitNext = Get32(tcp + 4) + len + ((bits & CB_SYN) ? 1 : 0) + ((bits & CB_END) ? 1 : 0);
  S.KitAck = Get32(tcp + 8);
  if (gTrace)
    std::fprintf(stderr, "  kit sends seq %u ack %u bits %02x len %u\n", Get32(tcp + 4), S.KitAck, bits, len);
}

void QueueDatagram(uint8_t op, const uint8_t* rec, size_t len) {
  TBytes f(ETH_HDR + len);
  std::memcpy(f.data(), KIT_MAC.data(), 6);
  std::memcpy(f.data() + 6, PEER_MAC.data(), 6);
  std::memcpy(f.data() + 12, WIRE_IP, 2);
  if (len) std::memcpy(f.data() + ETH_HDR, rec, len);
  if (len >= IP_HDR) {
    uint8_t* ip = f.data() + ETH_HDR;
    if (op & FIX_ADDRESSES) {
      TIPAddress src = IP_StringToAddr(PEER_IP), dst = IP_StringToAddr(KIT_IP);
      std::memcpy(ip + 12, &src, 4);
      std::memcpy(ip + 16, &dst, 4);
    }
    size_t hl = size_t(ip[0] & 0x0F) * 4;
    if (op & FIX_IP_HEADER) {
      ip[0] = uint8_t(0x40 | (ip[0] & 0x0F));
      if (hl < IP_HDR) hl = IP_HDR, ip[0] = 0x45;
      if (hl > len) hl = IP_HDR, ip[0] = 0x45;
      Put16(ip + 2, uint16_t(len));
      Put16(ip + 10, 0);
      Put16(ip + 10, Checksum(ip, hl));
    }
    size_t total = Get16(ip + 2);
    if (hl >= IP_HDR && total <= len && total > hl) {
      uint8_t* t = ip + hl;
      size_t tlen = total - hl;
      bool whole = (ip[6] & 0x3F) == 0 && ip[7] == 0;  // not a fragment
      if (ip[9] == PROTO_TCP && tlen >= TCP_HDR) {
        if (op & FIX_ACK) Put32(t + 8, S.KitNext);
        if (op & FIX_SEQ) Put32(t + 4, S.KitAck);
      }
      if ((op & FIX_CHECKSUM) && whole) {
        if (ip[9] == PROTO_TCP && tlen >= TCP_HDR) {
          Put16(t + 16, 0);
          Put16(t + 16, Checksum(t, tlen, PseudoSum(ip, PROTO_TCP, tlen)));
        } else if (ip[9] == PROTO_UDP && tlen >= UDP_HDR) {
          Put16(t + 4, uint16_t(tlen));
          Put16(t + 6, 0);
          uint16_t sum = Checksum(t, tlen, PseudoSum(ip, PROTO_UDP, tlen));
          Put16(t + 6, sum == 0 ? 0xFFFF : sum);
        } else if (ip[9] == PROTO_ICMP && tlen >= 4) {
          Put16(t + 2, 0);
          Put16(t + 2, Checksum(t, tlen));
        }
      }
    }
  }
  S.Adapter->Queue(f.data(), f.size());
}

void AppAccept() {
  if (S.Conn != INVALID_SOCKET) return;
  TInetSockAddr peer{};
  int32_t len = sizeof peer;
  S.Conn = Accept(S.Listener, peer, len);
  if (S.Conn <= 0) S.Conn = INVALID_SOCKET;
}

void AppRead() {
  if (S.Conn == INVALID_SOCKET) return;
  uint32_t waiting = 0;
  if (IOCtlSocket(S.Conn, FIONREAD, &waiting) != 0 || waiting == 0) return;
  static uint8_t buffer[READ_ROOM];
  Recv(S.Conn, buffer, int32_t(waiting < READ_ROOM ? waiting : READ_ROOM), 0);
}

void AppClose() {
  if (S.Conn == INVALID_SOCKET) return;
  CloseSocket(S.Conn);
  S.Conn = INVALID_SOCKET;
}

void AppEcho() {
  uint32_t waiting = 0;
  if (S.Echo == INVALID_SOCKET || IOCtlSocket(S.Echo, FIONREAD, &waiting) != 0 || waiting == 0) return;
  static uint8_t buffer[READ_ROOM];
  int32_t n = Recv(S.Echo, buffer, int32_t(sizeof buffer), 0);
  if (n <= 0) return;
  // The answer goes out on a socket of its own, connected to the peer.
  int32_t out = Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr peer = Local(ECHO_PORT);
  peer.Addr = IP_StringToAddr(PEER_IP);
  if (out > 0 && Connect(out, peer, sizeof peer)) Send(out, buffer, n, 0);
  if (out > 0) CloseSocket(out);
}

// Runs the next step. Inside a blocking call (Depth > 0) only frames and
// clock steps run: the wait ends before the application's next step.
bool Step() {
  if (S.Steps >= MAX_STEPS || S.In.Pos >= S.In.Size) return false;
  uint8_t kind = S.In.Data[S.In.Pos] & OP_MASK;
  if (S.Depth > 0 && kind > opClock) return false;
  uint8_t op;
  const uint8_t* rec;
  size_t len;
  if (!S.In.Byte(op) || !S.In.Next(rec, len)) return false;
  ++S.Steps;
  if (gTrace) std::fprintf(stderr, "step %d: op %02x, %zu bytes%s\n", S.Steps, op, len, S.Depth ? " (in a wait)" : "");
  ++S.Depth;
  switch (kind) {
    case opRaw: S.Adapter->Queue(rec, len); break;
    case opIP: QueueDatagram(op, rec, len); break;
    case opClock: AdvanceMs(int64_t(1) << ((len ? rec[0] : 0) % 20)); break;
    case opAccept: AppAccept(); break;
    case opRead: AppRead(); break;
    case opSend:
      if (S.Conn != INVALID_SOCKET && Send(S.Conn, rec, int32_t(len), 0) < 0) AppClose();
      break;
    case opClose: AppClose(); break;
    case opEcho: AppEcho(); break;
  }
  --S.Depth;
  return true;
}

// The wire asks for more when the kit polls and nothing is queued.
// Only a blocking call of the application is fed this way: a pass of the
// main loop takes only what is already queued.
void Feed(TFuzzAdapter& a) {
  if (S.Depth == 0) return;
  while (a.Inbox.empty() && Step()) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gStarted) {
    StartPC();
    gStarted = true;
  }
  StackUp(size % 2 ? TCPWIN_LARGEST : 0);
  S = TState{};
  S.In = TRecords{data, size};
  S.Adapter = TFuzzAdapter::New();
  S.Adapter->Responder = Watch;
  BindStatic(S.Adapter);
  S.Listener = Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr ftp = Local(FTP_PORT);
  if (!Bind(S.Listener, ftp, sizeof ftp) || !Listen(S.Listener, TCP_MAX_PENDING)) std::abort();
  S.Echo = Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr echo = Local(ECHO_PORT);
  if (!Bind(S.Echo, echo, sizeof echo)) std::abort();

  S.Adapter->Feed = Feed;
  // After each step the main loop takes what is queued, one frame per pass.
  constexpr int MAX_PASSES = 8;
  while (Step())
    for (int i = 0; i < MAX_PASSES && !S.Adapter->Inbox.empty(); ++i) Net_Work_Low();
  if (TCP_SocketCount() > 2 + MAX_STEPS) std::abort();
  AppClose();
  CloseSocket(S.Echo);
  CloseSocket(S.Listener);
  StackDown(S.Adapter);
  return 0;
}
