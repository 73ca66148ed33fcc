// Unit tests of the internet layer and the transports above it: a fresh PC on
// the virtual clock, the kit's modules started by the kit, and fake
// Ethernet adapters whose sent frames are recorded and whose receive queue
// the test fills.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "netlib/arp.h"
#include "netlib/dossock.h"
#include "netlib/drops.h"
#include "netlib/icmp.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/tcp.h"
#include "netlib/util.h"
#include "netlib/udp.h"
#include "pc/clock.h"
#include "pc_fixture.h"

using TBytes = std::vector<uint8_t>;

// An adapter on a wire that the test plays: SendPkt records every frame (and
// may call OnSend, which can queue an answer), GetPacket takes queued frames.
class TFakeLinkAdapter : public TNetworkAdapter {
 public:
  static TFakeLinkAdapter* New(const TEthernetAddress& mac, TAdapterStatus status = asOK) {
    auto* a = new TFakeLinkAdapter;
    a->Mac = mac;
    a->StatusToReport = status;
    a->Create();
    return a;
  }
  void CheckStatus() override { FStatus = StatusToReport; }
  bool IntAddProtocol(uint16_t) override { return AcceptAdd; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    if (Inbox.empty()) return false;
    const TBytes& f = Inbox.front();
    length = uint16_t(f.size());
    std::memcpy(&p, f.data(), f.size());
    Inbox.pop_front();
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = Mac;
    return true;
  }
  bool SendPkt(const void* Buffer, uint16_t BufLen) override {
    const auto* b = static_cast<const uint8_t*>(Buffer);
    Sent.emplace_back(b, b + BufLen);
    if (OnSend) OnSend(Sent.back());
    return AcceptSend;
  }

  // Queues a frame; it arrives at its length (cut to a whole packet).
  void Inject(const TBytes& frame) {
    Inbox.emplace_back(frame.begin(), frame.begin() + long(std::min(frame.size(), sizeof(TEthernetPacket))));
  }
  // Frames sent with the given EtherType (stored form).
  std::vector<TBytes> SentOfType(uint16_t typeLen) const {
    std::vector<TBytes> out;
    for (const TBytes& f : Sent) {
      uint16_t t;
      std::memcpy(&t, f.data() + 12, 2);
      if (f.size() >= 14 && t == typeLen) out.push_back(f);
    }
    return out;
  }
  // Registered handlers for an EtherType.
  int HandlerCount(uint16_t typeLen) const {
    int n = 0;
    for (int i = 0; i < FProtocols->Count(); ++i)
      if (FProtocols->At(i)->TypeLen == typeLen) ++n;
    return n;
  }

  TEthernetAddress Mac{};
  TAdapterStatus StatusToReport = asOK;
  bool AcceptAdd = true;
  bool AcceptSend = true;
  std::deque<TBytes> Inbox;
  std::vector<TBytes> Sent;
  std::function<void(const TBytes&)> OnSend;
};

inline TIPAddress IPA(const char* text) { return IP_StringToAddr(text); }

// Frame builders: Ethernet II with the given EtherType bytes.
inline TBytes EthFrame(const TEthernetAddress& dst, const TEthernetAddress& src, uint16_t typeLen,
                       const TBytes& payload) {
  TBytes f(14 + payload.size());
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  std::memcpy(f.data() + 12, &typeLen, 2);
  std::copy(payload.begin(), payload.end(), f.begin() + 14);
  return f;
}

inline TBytes ArpFrame(const TEthernetAddress& ethDst, const TEthernetAddress& ethSrc, uint16_t op,
                       const TEthernetAddress& senderHA, TIPAddress senderIP, const TEthernetAddress& targetHA,
                       TIPAddress targetIP) {
  TBytes a(28);
  a[0] = 0, a[1] = 1, a[2] = 8, a[3] = 0, a[4] = 6, a[5] = 4;
  std::memcpy(a.data() + 6, &op, 2);
  std::memcpy(a.data() + 8, senderHA.data(), 6);
  std::memcpy(a.data() + 14, &senderIP, 4);
  std::memcpy(a.data() + 18, targetHA.data(), 6);
  std::memcpy(a.data() + 24, &targetIP, 4);
  return EthFrame(ethDst, ethSrc, TYPELEN_ARP, a);
}

// An IPv4 datagram (header of headerWords words) carrying payload; fragField
// is the 16-bit flags-and-offset field in host order (0x2000 = more fragments).
inline TBytes IPDatagram(TIPAddress src, TIPAddress dst, uint8_t proto, const TBytes& payload, uint16_t id = 0x1234,
                         uint16_t fragField = 0, uint8_t headerWords = 5) {
  const size_t hl = size_t(headerWords) * 4;
  TBytes d(hl, 0);
  d[0] = uint8_t(0x40 | headerWords);
  const size_t total = hl + payload.size();
  d[2] = uint8_t(total >> 8), d[3] = uint8_t(total);
  std::memcpy(d.data() + 4, &id, 2);
  d[6] = uint8_t(fragField >> 8), d[7] = uint8_t(fragField);
  d[8] = 64;
  d[9] = proto;
  std::memcpy(d.data() + 12, &src, 4);
  std::memcpy(d.data() + 16, &dst, 4);
  uint16_t sum = IP_Checksum(d.data(), uint16_t(hl), nullptr, 0);
  std::memcpy(d.data() + 10, &sum, 2);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

inline TBytes IPFrame(const TEthernetAddress& ethDst, const TEthernetAddress& ethSrc, const TBytes& datagram) {
  return EthFrame(ethDst, ethSrc, TYPELEN_IP, datagram);
}

// Fields of a sent IP frame.
struct TSentIP {
  TIPHeader H;
  TBytes Data;  // TotalLength - header bytes
  uint16_t FragOffset() const { return uint16_t(((H.FlagsFrag1 & 0x1F) << 8) | H.Frag2); }
  bool More() const { return (H.FlagsFrag1 & 0x20) != 0; }
  uint16_t TotalLength() const { return uint16_t((H.TotalLength >> 8) | (H.TotalLength << 8)); }
};

inline TSentIP ParseIP(const TBytes& frame) {
  TSentIP s;
  std::memcpy(&s.H, frame.data() + 14, sizeof s.H);
  const size_t hl = size_t(s.H.VersHLen & 0x0F) * 4;
  const size_t total = s.TotalLength();
  if (total >= hl && 14 + total <= frame.size()) s.Data.assign(frame.begin() + 14 + long(hl), frame.begin() + 14 + long(total));
  return s;
}

// The kit's modules on a PC with the virtual clock (no packet driver: the
// test's adapters are the wire); the kit stops them and destroys the adapters.
class InetTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    // Start the clock off tick 0: the millisecond counter takes a first reading of 0 as "none yet".
    CLOCK_SetTicks(1000);
    TKitOptions kit;
    kit.PacketDriver = false;
    Kit_Startup(kit);
    Util_ResetClockForTests();
  }
  void TearDown() override {
    Kit_Shutdown();
    Adapters.clear();
    PCTest::TearDown();
  }

  TFakeLinkAdapter* NewAdapter(const TEthernetAddress& mac = {0x02, 0, 0, 0, 0x02, 0x17}) {
    TFakeLinkAdapter* a = TFakeLinkAdapter::New(mac);
    Adapters.push_back(a);
    return a;
  }
  // A static address on an adapter; gateway "" for none.
  uint32_t Bind(TNetworkAdapter* a, const char* ip, const char* mask, const char* gw = "") {
    TIPAdapterConfig c;
    c.IPAddress = IPA(ip);
    c.NetMask = IPA(mask);
    c.Gateway = *gw ? IPA(gw) : 0;
    return IP_Init(a, c);
  }
  // Runs the polling loop until the adapters' queues are empty (bounded).
  void Drain(int maxPasses = 100) {
    for (int i = 0; i < maxPasses; ++i) {
      bool pending = false;
      for (TFakeLinkAdapter* a : Adapters) pending = pending || !a->Inbox.empty();
      if (!pending) return;
      Net_Work_Low();
    }
  }

  std::vector<TFakeLinkAdapter*> Adapters;
};
