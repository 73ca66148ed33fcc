// Module tcpreasm: out-of-order data kept for later.
#include "netlib/tcpreasm.h"

namespace {
// How many bytes of the segment lie at or before Expected; negative when it
// starts after Expected.
int64_t BytesBehind(const TTCPHeldSegment& H, uint32_t Expected) { return int32_t(Expected - H.SequenceNumber); }
}  // namespace

size_t TCPReasm_Bytes(const TTCPHeldList& Held) {
  size_t n = 0;
  for (const TTCPHeldSegment& h : Held) n += h.Data.size();
  return n;
}

bool TCPReasm_Hold(TTCPHeldList& Held, uint32_t Expected, uint32_t Seq, const uint8_t* Data, uint16_t Len,
                   uint32_t Limit) {
  if (!Data || Len == 0) return false;
  uint32_t offset = Seq - Expected;
  if (offset == 0 || offset >= Limit || Len > Limit - offset) return false;
  for (const TTCPHeldSegment& h : Held)
    if (h.SequenceNumber == Seq) return true;
  if (TCPReasm_Bytes(Held) + Len > Limit) return false;
  Held.push_back(TTCPHeldSegment{Seq, std::string(reinterpret_cast<const char*>(Data), Len)});
  return true;
}

uint32_t TCPReasm_Take(TTCPHeldList& Held, uint32_t Expected, std::string& Stream) {
  uint32_t taken = 0;
  bool progress = true;
  while (progress && !Held.empty()) {
    progress = false;
    for (size_t i = 0; i < Held.size(); ++i) {
      int64_t behind = BytesBehind(Held[i], Expected + taken);
      if (behind < 0) continue;  // still ahead
      const std::string& d = Held[i].Data;
      if (behind < int64_t(d.size())) {
        Stream.append(d, size_t(behind), std::string::npos);
        taken += uint32_t(d.size() - size_t(behind));
      }
      Held.erase(Held.begin() + long(i));
      progress = true;
      break;
    }
  }
  return taken;
}
