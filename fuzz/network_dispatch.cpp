// Frames of any content and length (up to the largest frame) through the
// adapter's dispatch: one frame per pass, a private copy per matching
// handler with the frame's length, which no handler reads past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/bytes_adapter.h"
#include "netlib/network.h"
#include "pc/machine.h"

namespace {

unsigned gSum = 0;
void Sum(TNetworkAdapter*, PEthernetPacket p, uint16_t length) {
  if (length < ETH_HEADER_SIZE || length > ETH_PACKET_SIZE) std::abort();  // the dispatch lets none through
  for (size_t i = 0; i < ETH_DATA_SIZE; ++i) gSum += p->Data[i];
  // What lies after the frame in the handler's copy is zeros, never bytes of
  // another frame or of another handler's copy.
  for (size_t i = length; i < sizeof(TEthernetPacket); ++i)
    if (reinterpret_cast<const uint8_t*>(p)[i] != 0) std::abort();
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
  adapter->Load(data, size);
  Net_Work_Low();
  return 0;
}
