// Frames of any content through the adapter's dispatch: one frame per pass,
// a private copy per matching handler, nothing read past the frame buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/bytes_adapter.h"
#include "netlib/network.h"
#include "pc/machine.h"

namespace {

unsigned gSum = 0;
void Sum(TNetworkAdapter*, PEthernetPacket p) {
  for (size_t i = 0; i < ETH_DATA_SIZE; ++i) gSum += p->Data[i];
  p->Data[0] ^= 0xFF;
}

TBytesAdapter* Setup() {
  TMachineOptions options;
  options.VirtualClock = true;
  std::string error;
  PC_Start(options, error);
  Network_Startup();
  auto* a = new TBytesAdapter;
  a->Begin();
  a->AddProtocol(8, Sum);
  a->AddProtocol(1544, Sum);
  a->AddProtocol(8, Sum);
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TBytesAdapter* adapter = Setup();
  std::memset(&adapter->Frame, 0, sizeof adapter->Frame);
  std::memcpy(&adapter->Frame, data, size < ETH_PACKET_SIZE ? size : ETH_PACKET_SIZE);
  adapter->Pending = true;
  Net_Work_Low();
  return 0;
}
