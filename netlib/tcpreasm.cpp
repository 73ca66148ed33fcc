// Module tcpreasm: out-of-order data kept for later.
#include "netlib/tcpreasm.h"

#include <algorithm>

namespace {
// How many bytes of the segment lie at or before Expected; negative when it
// starts after Expected.
int64_t BytesBehind(const TTCPHeldSegment& H, uint32_t Expected) { return int32_t(Expected - H.SequenceNumber); }
}  // namespace

// Overlapping segments count in full each, so the sum can exceed the number of distinct bytes
// kept.
size_t TCPReasm_Bytes(const TTCPHeldList& Held) {
  size_t n = 0;
  for (const TTCPHeldSegment& h : Held) n += h.Data.size();
  return n;
}

bool TCPReasm_Hold(TTCPHeldList& Held, uint32_t Expected, uint32_t Seq, const uint8_t* Data, uint16_t Len,
                   uint32_t Limit) {
  if (!Data || Len == 0) return false;
  // The subtraction wraps, so data behind Expected turns into a huge offset and fails the Limit
  // test below: Expected 1000 and Seq 990 give 4294967286.
  uint32_t offset = Seq - Expected;
  // Offset 0 is refused because data at Expected continues the stream and needs no keeping.
  // Testing offset against Limit first keeps Limit - offset from going below zero, and comparing
  // Len with that difference avoids a sum that could overflow.
  if (offset == 0 || offset >= Limit || Len > Limit - offset) return false;
  // The first copy stays as it is, even when the new one has another length; this answer comes
  // before the total is checked, so a repeat succeeds with a full list.
  for (const TTCPHeldSegment& h : Held)
    if (h.SequenceNumber == Seq) return true;
  if (TCPReasm_Bytes(Held) + Len > Limit) return false;
  Held.push_back(TTCPHeldSegment{Seq, std::string(reinterpret_cast<const char*>(Data), Len)});
  return true;
}

uint32_t TCPReasm_Take(TTCPHeldList& Held, uint32_t Expected, std::string& Stream) {
  uint32_t taken = 0;
  bool progress = true;
  // The list is in order of arrival, so each removal starts a new scan: an entry skipped before
  // may fit now. With Expected 100 and entries 110 (5 bytes) and 100 (10 bytes), the first scan
  // takes the second entry, the next scan takes the first, and 15 is returned.
  while (progress && !Held.empty()) {
    progress = false;
    for (size_t i = 0; i < Held.size(); ++i) {
      int64_t behind = BytesBehind(Held[i], Expected + taken);
      if (behind < 0) continue;  // still ahead
      const std::string& d = Held[i].Data;
      // An entry 4 bytes behind with 10 bytes of data adds its last 6; one that lies wholly behind
      // adds nothing and is only erased.
      if (behind < int64_t(d.size())) {
        Stream.append(d, size_t(behind), std::string::npos);
        taken += uint32_t(d.size() - size_t(behind));
      }
      Held.erase(Held.begin() + long(i));
      progress = true;
      // The erase invalidates d and shifts the indexes, so the scan must not go on from here.
      break;
    }
  }
  return taken;
}

namespace {
struct TRange {
  uint32_t From, To;  // offsets from the expected number
};

// The kept data as ranges of offsets from Expected, sorted and joined
// where they touch or overlap.
std::vector<TRange> KeptRanges(const TTCPHeldList& Held, uint32_t Expected) {
  std::vector<TRange> r;
  for (const TTCPHeldSegment& h : Held) {
    uint32_t from = h.SequenceNumber - Expected;
    if (h.Data.empty() || int32_t(from) <= 0) continue;  // passed by the stream: not kept ahead
    r.push_back(TRange{from, from + uint32_t(h.Data.size())});
  }
  std::sort(r.begin(), r.end(), [](const TRange& A, const TRange& B) { return A.From < B.From; });
  std::vector<TRange> joined;
  for (const TRange& x : r) {
    // Joining relies on the sort by From. The maximum keeps the longer end when x lies inside the
    // previous range: 10..40 and 20..30 stay 10..40.
    if (!joined.empty() && x.From <= joined.back().To) joined.back().To = std::max(joined.back().To, x.To);
    else joined.push_back(x);
  }
  return joined;
}
}  // namespace

uint8_t TCPReasm_SackBlocks(const TTCPHeldList& Held, uint32_t Expected, uint32_t Latest, TTCPSackBlock* Blocks,
                            uint8_t Most) {
  if (!Blocks || Most == 0) return 0;
  const std::vector<TRange> ranges = KeptRanges(Held, Expected);
  // A Latest below Expected wraps to a large offset that normally falls in no range; first then
  // keeps its end value and the blocks simply run from the lowest.
  const uint32_t latest = Latest - Expected;
  uint8_t n = 0;
  auto add = [&](const TRange& x) { Blocks[n++] = TTCPSackBlock{Expected + x.From, Expected + x.To}; };
  size_t first = ranges.size();
  for (size_t i = 0; i < ranges.size(); ++i)
    if (latest >= ranges[i].From && latest < ranges[i].To) first = i;
  // This add needs no test against Most, which is at least 1 here.
  if (first < ranges.size()) add(ranges[first]);
  for (size_t i = 0; i < ranges.size() && n < Most; ++i)
    if (i != first) add(ranges[i]);
  return n;
}
