// Frames of any content and length (up to the largest frame) into the
// internet layer: ARP, IP input with its header, length and checksum checks,
// reassembly, ICMP, UDP and TCP input. The input is cut into frames at each
// 0xFF 0xFE marker pair; the frames arrive on an adapter bound to
// 10.0.0.1/24, on the virtual clock. ARP and IP frames are handed to their
// handler in a heap block of exactly the frame's length with that length,
// so a read past it is a read past the block; other frames go through the
// adapter's dispatch. Nothing may be read or written past a frame, a piece
// or a datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/bytes_adapter.h"
#include "netlib/arp.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "pc/clock.h"
#include "pc/machine.h"

namespace {
TBytesAdapter* Setup() {
  TMachineOptions options;
  options.VirtualClock = true;
  std::string error;
  PC_Start(options, error);
  CLOCK_SetTicks(1000);
  TKitOptions kit;
  kit.PacketDriver = false;
  Kit_Startup(kit);
  auto* a = new TBytesAdapter;
  a->Begin();
  TIPAdapterConfig c;
  c.IPAddress = IP_StringToAddr("10.0.0.1");
  c.NetMask = IP_StringToAddr("255.255.255.0");
  IP_Init(a, c);
  return a;
}

void Deliver(TBytesAdapter* a, const uint8_t* data, size_t size) {
  const size_t len = size < ETH_MAX_FRAME ? size : ETH_MAX_FRAME;
  TNetRoutine handler = nullptr;
  if (len >= ETH_HEADER_SIZE) {
    uint16_t typeLen;
    std::memcpy(&typeLen, data + 12, sizeof typeLen);
    if (typeLen == TYPELEN_IP) handler = IP_ProcessPacket;
    if (typeLen == TYPELEN_ARP) handler = ARP_ProcessPacket;
  }
  if (!handler) {
    a->Load(data, size);
    Net_Work_Low();
    return;
  }
  std::vector<uint8_t> exact(data, data + len);
  handler(a, reinterpret_cast<PEthernetPacket>(exact.data()), uint16_t(len));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TBytesAdapter* adapter = Setup();
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xFE) {
      Deliver(adapter, data + start, i - start);
      start = i + 2;
      ++i;
    }
  }
  if (start < size) Deliver(adapter, data + start, size - start);
  // Let pieces time out now and then, so the table does not stay full.
  CLOCK_AdvanceMs(size % 3000);
  return 0;
}
