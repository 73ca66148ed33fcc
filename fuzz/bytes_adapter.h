// An adapter that hands the stack one frame of fuzzer bytes per pass, at the
// length the fuzzer gave (up to the largest frame), and reads every byte the
// stack gives it to send (so a send past a buffer shows).
#pragma once
#include <cstdint>
#include <cstring>

#include "netlib/network.h"

class TBytesAdapter : public TNetworkAdapter {
 public:
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket& p, uint16_t& length) override {
    if (!Pending) return false;
    std::memcpy(&p, &Frame, Length);
    length = Length;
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
  // The next frame: the first `size` bytes of data, at most a whole frame.
  void Load(const uint8_t* data, size_t size) {
    Length = uint16_t(size < ETH_MAX_FRAME ? size : ETH_MAX_FRAME);
    std::memcpy(&Frame, data, Length);
    Pending = true;
  }
  TEthernetPacket Frame{};
  uint16_t Length = 0;
  bool Pending = false;
  unsigned Sum = 0;
};
