// Replies of any content to the DHCP client while it acquires, renews and
// asks for the router option. The input is cut into datagrams at each 0xFF
// 0xFE marker pair; every datagram the client sends to port 67 is answered
// with the next one, from 128.128.1.100:67 to 255.255.255.255:68, carrying the
// client's transaction number when it is long enough to hold one, so that it
// reaches the option parsing. Nothing may be read past a datagram or the
// record, and the address taken must be one a reply offered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netlib/arp.h"
#include "netlib/dhcp.h"
#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tcp.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "pc/machine.h"

namespace {
constexpr size_t ETH = 14, IPH = 20, UDPH = 8;
constexpr size_t XID_AT = ETH + IPH + UDPH + 4;

class TReplyAdapter : public TNetworkAdapter {
 public:
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p) override {
    if (!Pending) return false;
    p = Frame;
    Pending = false;
    return true;
  }
  bool GetAddress(TEthernetAddress& a) override {
    a = TEthernetAddress{2, 0, 0, 0, 2, 0x17};
    return true;
  }
  bool SendPkt(const void* b, uint16_t n) override {
    const auto* f = static_cast<const uint8_t*>(b);
    // An ARP request: answer as the server.
    if (n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) {
      std::memset(&Frame, 0, sizeof Frame);
      auto* r = reinterpret_cast<uint8_t*>(&Frame);
      std::memcpy(r, f + 6, 6);
      std::memset(r + 6, 0x64, 6);
      r[12] = 0x08, r[13] = 0x06;
      std::memcpy(r + 14, f + 14, 6);
      r[21] = 2;
      std::memset(r + 22, 0x64, 6);
      std::memcpy(r + 28, f + 38, 4);
      std::memcpy(r + 32, f + 22, 10);
      Pending = true;
      return true;
    }
    if (n < XID_AT + 4 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[36] != 0 || f[37] != 67) return true;
    if (Next >= Replies.size()) return true;
    const std::vector<uint8_t>& d = Replies[Next++];
    std::memset(&Frame, 0, sizeof Frame);
    auto* r = reinterpret_cast<uint8_t*>(&Frame);
    std::memcpy(r, f + 6, 6);
    std::memset(r + 6, 0x64, 6);
    r[12] = 0x08;
    size_t len = d.size() < sizeof Frame - ETH - IPH - UDPH ? d.size() : sizeof Frame - ETH - IPH - UDPH;
    uint8_t* ip = r + ETH;
    ip[0] = 0x45;
    ip[2] = uint8_t((IPH + UDPH + len) >> 8), ip[3] = uint8_t(IPH + UDPH + len);
    ip[9] = 17;
    const uint8_t server[4] = {128, 128, 1, 100};
    std::memcpy(ip + 12, server, 4);
    std::memset(ip + 16, 0xFF, 4);
    uint8_t* udp = ip + IPH;
    udp[1] = 67, udp[3] = 68;
    udp[4] = uint8_t((UDPH + len) >> 8), udp[5] = uint8_t(UDPH + len);
    std::memcpy(udp + UDPH, d.data(), len);
    if (len >= 8) std::memcpy(udp + UDPH + 4, f + XID_AT, 4);
    for (size_t i = 16; i + 4 <= len && i < 20; i += 4) {
      TIPAddress offered;
      std::memcpy(&offered, udp + UDPH + i, 4);
      Offered.push_back(offered);
    }
    Pending = true;
    return true;
  }
  void Begin() { Create(); }
  TEthernetPacket Frame{};
  bool Pending = false;
  std::vector<std::vector<uint8_t>> Replies;
  size_t Next = 0;
  std::vector<TIPAddress> Offered;
};

TReplyAdapter* Setup() {
  TMachineOptions options;
  options.VirtualClock = true;
  options.ConsoleIn = -1;
  std::string error;
  PC_Start(options, error);
  CLOCK_SetTicks(1000);
  Util_Startup();
  Network_Startup();
  ARP_Startup();
  DOSSock_Startup();
  UDP_Startup();
  TCP_Startup();
  IP_Startup();
  auto* a = new TReplyAdapter;
  a->Begin();
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TReplyAdapter* adapter = Setup();
  adapter->Replies.clear();
  adapter->Next = 0;
  adapter->Offered.clear();
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xFE) {
      adapter->Replies.emplace_back(data + start, data + i);
      start = i + 2;
      ++i;
    }
  }
  adapter->Replies.emplace_back(data + start, data + size);

  TIPAdapterConfig config;
  config.DHCP = true;
  uint32_t handle = IP_Init(adapter, config);
  TIPAddress leased = IP_GetIPByHandle(handle);
  if (leased != 0) {
    bool offered = false;
    for (TIPAddress a : adapter->Offered) offered = offered || a == leased;
    if (!offered) __builtin_trap();
    // Renewal at T1, and the release.
    CLOCK_AdvanceMs(4000000000ull);
    IP_CheckDHCP();
  }
  IP_Deinit(handle);
  // Routes of an ended lease stay in the table: start the next input afresh.
  while (RouteList->Count() > 1) {
    delete RouteList->At(RouteList->Count() - 1);
    RouteList->AtDelete(RouteList->Count() - 1);
  }
  return 0;
}
