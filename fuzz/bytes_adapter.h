// An adapter that hands the stack one frame of fuzzer bytes per pass and
// reads every byte the stack gives it to send (so a send past a buffer shows).
#pragma once
#include <cstdint>

#include "netlib/network.h"

class TBytesAdapter : public TNetworkAdapter {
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
    const auto* p = static_cast<const uint8_t*>(b);
    for (uint16_t i = 0; i < n; ++i) Sum += p[i];
    return true;
  }
  void Begin() { Create(); }
  TEthernetPacket Frame{};
  bool Pending = false;
  unsigned Sum = 0;
};
