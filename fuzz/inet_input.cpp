// Frames of any content into the internet layer: ARP, IP input with its
// header and length checks, reassembly and the ICMP echo answer. The input
// is cut into frames at each 0xFF 0xFE marker pair; the frames arrive on an
// adapter bound to 10.0.0.1/24, on the virtual clock. Nothing may be read or
// written past a frame, a piece or a datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/bytes_adapter.h"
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
  std::memset(&a->Frame, 0, sizeof a->Frame);
  std::memcpy(&a->Frame, data, size < ETH_PACKET_SIZE ? size : ETH_PACKET_SIZE);
  a->Pending = true;
  Net_Work_Low();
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
