/*
 * Plays the far end of an Ethernet wire: frames the stack sends are kept in Sent and may be
 * answered, and frames in Queue go to the stack in order through GetPacket. Answers made during
 * SendPkt are only queued, so the stack meets them at a later GetPacket and not inside its own
 * send. Ports and lengths are in host order for the test and converted by Get16 and Put16, while
 * IP addresses are copied as stored. ScriptedStackTest starts the PC, then the kit, then the
 * adapter.
 */
#include "tests/support/scripted_net.h"

#include <cstring>

#include "netlib/kit.h"
#include "netlib/util.h"
#include "pc/clock.h"

namespace {
constexpr size_t ETH_HDR = 14;
constexpr size_t IP_HDR = 20;
constexpr size_t UDP_HDR = 8;
constexpr uint8_t ARP_WIRE_TYPE[2] = {0x08, 0x06};
constexpr uint8_t IP_WIRE_TYPE[2] = {0x08, 0x00};

// Network order, high byte first: 08 06 reads as 0x0806.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
}  // namespace

TIPAddress Addr(const char* dotted) { return IP_StringToAddr(dotted); }

// Rounds up to whole ticks so that at least the asked time passes: 1 ms gives 1 tick, 110 give 2,
// 111 give 3. Zero or less leaves the clock alone.
void AdvanceCounterMs(int64_t ms) {
  constexpr int64_t MS_PER_TICK = 55;
  if (ms > 0) CLOCK_AdvanceTicks(uint64_t((ms + MS_PER_TICK - 1) / MS_PER_TICK));
}

TScriptedAdapter* TScriptedAdapter::New(const TEthernetAddress& mac) {
  auto* a = new TScriptedAdapter;
  a->Create();
  a->Mac = mac;
  return a;
}

// The copy takes the queued frame's full size, so a test that fills Queue itself must keep frames
// within a TEthernetPacket. The frame is removed after the copy because f refers to it.
bool TScriptedAdapter::GetPacket(TEthernetPacket& Packet, uint16_t& Length) {
  if (Queue.empty()) return false;
  const std::vector<uint8_t>& f = Queue.front();
  Length = uint16_t(f.size());
  std::memcpy(&Packet, f.data(), f.size());
  Queue.pop_front();
  return true;
}

bool TScriptedAdapter::GetAddress(TEthernetAddress& Addr) {
  if (GetAddressFails) return false;
  Addr = Mac;
  return true;
}

bool TScriptedAdapter::SendPkt(const void* Buffer, uint16_t BufLen) {
  const uint8_t* b = static_cast<const uint8_t*>(Buffer);
  // A copy of its own for Responder: a reference into Sent would dangle if the responder caused
  // another send and the vector grew.
  std::vector<uint8_t> frame(b, b + BufLen);
  Sent.push_back(frame);
  // An ARP request: answer it as the neighbour that has PeerMac.
  if (AnswerARP && BufLen >= 42 && std::memcmp(b + 12, ARP_WIRE_TYPE, 2) == 0 && Get16(b + 20) == 1) {
    // 42 bytes are the 14 of the Ethernet header and the 28 of an ARP message for IPv4. The
    // address asked for is not checked, so each one resolves to PeerMac.
    std::vector<uint8_t> reply(42, 0);
    uint8_t* r = reply.data();
    std::memcpy(r, b + 6, 6);
    std::memcpy(r + 6, PeerMac.data(), 6);
    std::memcpy(r + 12, ARP_WIRE_TYPE, 2);
    std::memcpy(r + 14, b + 14, 6);   // hardware type, protocol type, lengths
    Put16(r + 20, 2);                 // reply
    std::memcpy(r + 22, PeerMac.data(), 6);
    std::memcpy(r + 28, b + 38, 4);   // sender: the address asked for
    std::memcpy(r + 32, b + 22, 6);   // target: the asker
    std::memcpy(r + 38, b + 28, 4);
    Queue.push_back(reply);
  }
  // Runs after the ARP answer is queued, so frames it appends to Queue arrive behind that answer.
  if (Responder) Responder(*this, frame);
  return true;
}

void TScriptedAdapter::QueueUDP(TIPAddress srcIP, uint16_t srcPort, TIPAddress dstIP, uint16_t dstPort,
                                const std::string& data) {
  // Data beyond what one frame holds is cut off without notice; nothing is fragmented.
  size_t room = ETH_MAX_FRAME - ETH_HDR - IP_HDR - UDP_HDR;
  size_t len = data.size() < room ? data.size() : room;
  size_t total = IP_HDR + UDP_HDR + len;
  std::vector<uint8_t> f(ETH_HDR + total, 0);
  uint8_t* r = f.data();
  std::memcpy(r, Mac.data(), 6);
  std::memcpy(r + 6, PeerMac.data(), 6);
  std::memcpy(r + 12, IP_WIRE_TYPE, 2);
  uint8_t* ip = r + ETH_HDR;
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(total));
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, &srcIP, 4);
  std::memcpy(ip + 16, &dstIP, 4);
  // Summed while the checksum field is still zero from the vector's fill, then stored as returned,
  // without a byte swap.
  uint16_t sum = IP_Checksum(ip, IP_HDR, nullptr, 0);
  std::memcpy(ip + 10, &sum, 2);
  uint8_t* udp = ip + IP_HDR;
  Put16(udp, srcPort);
  Put16(udp + 2, dstPort);
  Put16(udp + 4, uint16_t(UDP_HDR + len));  // checksum 0: none, as a sender may choose
  std::memcpy(udp + UDP_HDR, data.data(), len);
  Queue.push_back(std::move(f));
}

// Returns false and leaves out untouched for anything but a whole UDP datagram over IP.
bool TScriptedAdapter::ParseUDP(const std::vector<uint8_t>& frame, TSentUDP& out) {
  if (frame.size() < ETH_HDR + IP_HDR + UDP_HDR || std::memcmp(frame.data() + 12, IP_WIRE_TYPE, 2) != 0) return false;
  const uint8_t* ip = frame.data() + ETH_HDR;
  if (ip[9] != 17) return false;
  // The header length counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with options, and
  // the UDP header is found from it.
  size_t hlen = size_t(ip[0] & 0x0F) * 4;
  size_t total = Get16(ip + 2);
  if (total < hlen + UDP_HDR || ETH_HDR + total > frame.size()) return false;
  std::memcpy(out.TargetMac.data(), frame.data(), 6);
  std::memcpy(&out.SourceIP, ip + 12, 4);
  std::memcpy(&out.TargetIP, ip + 16, 4);
  const uint8_t* udp = ip + hlen;
  out.SourcePort = Get16(udp);
  out.TargetPort = Get16(udp + 2);
  out.MessageLength = Get16(udp + 4);
  out.Checksum = Get16(udp + 6);
  // Cut by the IP length, so Ethernet padding stays out: 2 data bytes make a total of 30, and 30 -
  // 20 - 8 leaves 2 even in a 60-byte frame. MessageLength is reported as sent and not used here,
  // so a test can compare the two.
  out.Data.assign(reinterpret_cast<const char*>(udp + UDP_HDR), total - hlen - UDP_HDR);
  return true;
}

// Parses Sent afresh at each call, in sending order; ARP and other frames are skipped, so
// positions here differ from those in Sent.
std::vector<TSentUDP> TScriptedAdapter::SentUDP() const {
  std::vector<TSentUDP> result;
  for (const auto& f : Sent) {
    TSentUDP u;
    if (ParseUDP(f, u)) result.push_back(u);
  }
  return result;
}

void ScriptedStackTest::SetUp() {
  PCTest::SetUp();
  // The virtual clock starts at tick 0, which the millisecond counter reads as
  // "no reading yet": move it off 0 so that the first advance counts.
  CLOCK_AdvanceTicks(1);
  TKitOptions kit;
  kit.PacketDriver = false;
  Kit_Startup(kit);
  Adapter = TScriptedAdapter::New();
}

void ScriptedStackTest::TearDown() {
  Kit_Shutdown();  // destroys the adapter too
  Adapter = nullptr;
  PCTest::TearDown();
}

uint32_t ScriptedStackTest::BindStatic() {
  TIPAdapterConfig config;
  config.IPAddress = Addr("128.128.1.217");
  config.NetMask = Addr("255.255.255.0");
  config.Gateway = Addr("128.128.1.100");
  return IP_Init(Adapter, config);
}
