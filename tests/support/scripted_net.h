// A network adapter driven by the test: frames the kit sends are recorded and
// shown to a responder, which may queue frames that the kit then receives.
// ARP requests are answered by the adapter itself (every neighbour has
// PeerMac), so IP can reach any address on the wire without a real peer.
// ScriptedStackTest brings up the whole stack (util to ip, and dns) on the
// virtual clock, started and stopped by the kit.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "netlib/ip.h"
#include "netlib/network.h"
#include "tests/support/pc_fixture.h"

struct TSentUDP {
  TIPAddress SourceIP = 0;
  TIPAddress TargetIP = 0;
  uint16_t SourcePort = 0;  // host order
  uint16_t TargetPort = 0;  // host order
  uint16_t MessageLength = 0;  // host order, as in the header
  uint16_t Checksum = 0;
  TEthernetAddress TargetMac{};
  std::string Data;
};

class TScriptedAdapter : public TNetworkAdapter {
 public:
  using TResponder = std::function<void(TScriptedAdapter& adapter, const std::vector<uint8_t>& frame)>;

  static TScriptedAdapter* New(const TEthernetAddress& mac = TEthernetAddress{2, 0, 0, 0, 2, 0x17});

  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& Packet, uint16_t& Length) override;
  bool GetAddress(TEthernetAddress& Addr) override;
  bool SendPkt(const void* Buffer, uint16_t BufLen) override;

  // Queues a UDP datagram from (srcIP, srcPort) to (dstIP, dstPort); ports in host order.
  void QueueUDP(TIPAddress srcIP, uint16_t srcPort, TIPAddress dstIP, uint16_t dstPort, const std::string& data);
  // The UDP datagrams the kit has sent (ARP and other frames left out).
  std::vector<TSentUDP> SentUDP() const;
  static bool ParseUDP(const std::vector<uint8_t>& frame, TSentUDP& out);

  TEthernetAddress Mac{};
  TEthernetAddress PeerMac{2, 0, 0, 0, 0, 0x64};
  bool GetAddressFails = false;
  bool AnswerARP = true;
  std::vector<std::vector<uint8_t>> Sent;
  std::deque<std::vector<uint8_t>> Queue;  // frames at their length
  TResponder Responder;
};

class ScriptedStackTest : public PCTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A static address 128.128.1.217/24 with gateway 128.128.1.100 on the adapter.
  uint32_t BindStatic();

  TScriptedAdapter* Adapter = nullptr;
};

TIPAddress Addr(const char* dotted);
// Moves the virtual clock so that GetMSCounter advances by at least ms (it
// counts 55 ms per tick, a little faster than the tick really is).
void AdvanceCounterMs(int64_t ms);
