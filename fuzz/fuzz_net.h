// Shared pieces of the network fuzz targets: one emulated PC on the virtual
// clock for the whole run, the kit's modules started and shut down around
// each input (so no state is carried from one input to the next), and an
// Ethernet adapter whose wire the target plays. The adapter answers ARP
// requests itself, records what the kit sends, shows each sent frame to a
// responder, and hands the kit the frames queued for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "pc/machine.h"

namespace fuzznet {

using TBytes = std::vector<uint8_t>;

constexpr size_t ETH_HDR = 14;
constexpr size_t IP_HDR = 20;
constexpr size_t UDP_HDR = 8;
constexpr size_t TCP_HDR = 20;
constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t WIRE_IP[2] = {0x08, 0x00};
constexpr uint8_t WIRE_ARP[2] = {0x08, 0x06};
constexpr uint16_t ARP_OP_REQUEST = 1;
constexpr uint16_t ARP_OP_REPLY = 2;
constexpr size_t ARP_FRAME = 42;
constexpr int64_t MS_PER_TICK = 55;

inline const TEthernetAddress KIT_MAC{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
inline const TEthernetAddress PEER_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x64};
inline const char* const KIT_IP = "128.128.1.217";
inline const char* const PEER_IP = "128.128.1.100";

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The internet checksum over a pseudo-header and a segment, as peers send it.
inline uint16_t Checksum(const uint8_t* data, size_t len, uint32_t start = 0) {
  uint32_t sum = start;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += uint32_t(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
inline uint32_t PseudoSum(const uint8_t* ip, uint8_t proto, size_t len) {
  uint32_t sum = 0;
  for (int i = 12; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  return sum + proto + uint32_t(len);
}

class TFuzzAdapter : public TNetworkAdapter {
 public:
  static TFuzzAdapter* New() {
    auto* a = new TFuzzAdapter;
    a->Create();
    return a;
  }
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    if (Inbox.empty() && Feed) Feed(*this);
    if (Inbox.empty()) return false;
    const TBytes& f = Inbox.front();
    length = uint16_t(f.size());
    if (!f.empty()) std::memcpy(&p, f.data(), f.size());  // an empty frame has no data pointer
    Inbox.pop_front();
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = KIT_MAC;
    return true;
  }
  bool SendPkt(const void* Buffer, uint16_t BufLen) override {
    const auto* b = static_cast<const uint8_t*>(Buffer);
    // The kit never hands the card more than a frame.
    if (BufLen > sizeof(TEthernetPacket)) std::abort();
    TBytes frame(b, b + BufLen);
    ++SentCount;
    if (AnswerARP && BufLen >= ARP_FRAME && std::memcmp(b + 12, WIRE_ARP, 2) == 0 && Get16(b + 20) == ARP_OP_REQUEST)
      QueueARPReply(b);
    if (Responder) Responder(*this, frame);
    Last = std::move(frame);
    return true;
  }

  // Queues a frame; it arrives at its length, cut to the largest frame.
  void Queue(const uint8_t* frame, size_t len) { Inbox.emplace_back(frame, frame + (len < ETH_MAX_FRAME ? len : ETH_MAX_FRAME)); }
  // A UDP datagram from the peer; ports in host order; checksum filled in.
  void QueueUDP(uint16_t srcPort, TIPAddress dstIP, uint16_t dstPort, const uint8_t* data, size_t len) {
    size_t room = ETH_MAX_FRAME - ETH_HDR - IP_HDR - UDP_HDR;
    if (len > room) len = room;
    TBytes f(ETH_HDR + IP_HDR + UDP_HDR + len, 0);
    std::memcpy(f.data(), KIT_MAC.data(), 6);
    std::memcpy(f.data() + 6, PEER_MAC.data(), 6);
    std::memcpy(f.data() + 12, WIRE_IP, 2);
    uint8_t* ip = f.data() + ETH_HDR;
    ip[0] = 0x45;
    Put16(ip + 2, uint16_t(IP_HDR + UDP_HDR + len));
    ip[8] = 64;
    ip[9] = PROTO_UDP;
    TIPAddress src = IP_StringToAddr(PEER_IP);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dstIP, 4);
    Put16(ip + 10, Checksum(ip, IP_HDR));
    uint8_t* udp = ip + IP_HDR;
    Put16(udp, srcPort);
    Put16(udp + 2, dstPort);
    Put16(udp + 4, uint16_t(UDP_HDR + len));
    if (len) std::memcpy(udp + UDP_HDR, data, len);
    uint16_t sum = Checksum(udp, UDP_HDR + len, PseudoSum(ip, PROTO_UDP, UDP_HDR + len));
    Put16(udp + 6, sum == 0 ? 0xFFFF : sum);
    Queue(f.data(), f.size());
  }

  // A UDP datagram the kit sent: ports in host order and the payload.
  static bool ParseUDP(const TBytes& f, uint16_t& srcPort, uint16_t& dstPort, TBytes& payload) {
    if (f.size() < ETH_HDR + IP_HDR + UDP_HDR || std::memcmp(f.data() + 12, WIRE_IP, 2) != 0) return false;
    const uint8_t* ip = f.data() + ETH_HDR;
    size_t hl = size_t(ip[0] & 0x0F) * 4;
    size_t total = Get16(ip + 2);
    if (ip[9] != PROTO_UDP || hl < IP_HDR || total < hl + UDP_HDR || ETH_HDR + total > f.size()) return false;
    const uint8_t* udp = ip + hl;
    srcPort = Get16(udp);
    dstPort = Get16(udp + 2);
    payload.assign(udp + UDP_HDR, ip + total);
    return true;
  }

  std::deque<TBytes> Inbox;  // frames at their length
  TBytes Last;  // the last frame the kit sent
  size_t SentCount = 0;
  bool AnswerARP = true;
  std::function<void(TFuzzAdapter&, const TBytes&)> Responder;
  std::function<void(TFuzzAdapter&)> Feed;  // asked for more when the inbox is empty

 private:
  void QueueARPReply(const uint8_t* b) {
    uint8_t r[ARP_FRAME] = {};
    std::memcpy(r, b + 6, 6);
    std::memcpy(r + 6, PEER_MAC.data(), 6);
    std::memcpy(r + 12, WIRE_ARP, 2);
    std::memcpy(r + 14, b + 14, 6);
    Put16(r + 20, ARP_OP_REPLY);
    std::memcpy(r + 22, PEER_MAC.data(), 6);
    std::memcpy(r + 28, b + 38, 4);
    std::memcpy(r + 32, b + 22, 6);
    std::memcpy(r + 38, b + 28, 4);
    Queue(r, sizeof r);
  }
};

// The PC, once per process: virtual clock, no card, no keyboard, console
// output thrown away; drive C: as given (empty: the current directory).
inline void StartPC(const std::string& driveC = "") {
  TMachineOptions options;
  options.VirtualClock = true;
  options.ConsoleIn = -1;
  options.ConsoleOut = -1;
  if (!driveC.empty()) options.Drives.push_back(TDriveMapping{'C', driveC});
  std::string error;
  if (!PC_Start(options, error)) {
    std::fprintf(stderr, "fuzz: the PC does not start: %s\n", error.c_str());
    std::abort();
  }
  // Tick 0 reads as "no reading yet": time starts one tick in.
  CLOCK_AdvanceTicks(1);
}

inline void AdvanceMs(int64_t ms) {
  if (ms > 0) CLOCK_AdvanceTicks(uint64_t((ms + MS_PER_TICK - 1) / MS_PER_TICK));
}

// The kit's modules (no packet driver: the target plays the wire), and back
// down; the kit destroys the adapter.
inline void StackUp(uint16_t TCPWindow = 0) {
  TKitOptions kit;
  kit.PacketDriver = false;
  kit.TCPWindow = TCPWindow;
  Kit_Startup(kit);
}

inline void StackDown(TFuzzAdapter*& adapter) {
  Kit_Shutdown();
  adapter = nullptr;
}

// A static address for the kit: 128.128.1.217/24, gateway 128.128.1.100.
inline uint32_t BindStatic(TFuzzAdapter* a) {
  TIPAdapterConfig c;
  c.IPAddress = IP_StringToAddr(KIT_IP);
  c.NetMask = IP_StringToAddr("255.255.255.0");
  c.Gateway = IP_StringToAddr(PEER_IP);
  return IP_Init(a, c);
}

// Reads an input as records: a 2-byte big-endian length, then that many bytes
// (cut at the end of the input).
struct TRecords {
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
  bool Next(const uint8_t*& rec, size_t& len) {
    if (Pos + 2 > Size) return false;
    size_t want = Get16(Data + Pos);
    Pos += 2;
    len = want < Size - Pos ? want : Size - Pos;
    rec = Data + Pos;
    Pos += len;
    return true;
  }
  bool Byte(uint8_t& b) {
    if (Pos >= Size) return false;
    b = Data[Pos++];
    return true;
  }
};

}  // namespace fuzznet
