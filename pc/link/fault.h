// Faults on the wire, for tests and measurements: a link that wraps another
// and, frame by frame, drops, duplicates or reorders what passes through it,
// in both directions, each with its own probability. The choices come from a
// generator seeded with Seed, so one seed gives one pattern of faults for
// the same sequence of frames.
//
// Reorder holds a frame back and lets it follow the next frame that goes the
// same way; a frame still held when the link stops is lost.
//
// Machine option: --link-faults drop=P,dup=P,reorder=P,seed=N (each part
// optional, P from 0 to 1). LINK_Open wraps the link it opens while faults
// are set (LINK_SetFaults; PC_Start sets them from the machine options).
#pragma once
#include <cstdint>
#include <string>

#include "pc/link/link.h"

struct TLinkFaults {
  double Drop = 0;
  double Duplicate = 0;
  double Reorder = 0;
  uint64_t Seed = 1;
  bool Any() const { return Drop > 0 || Duplicate > 0 || Reorder > 0; }
};

// What the fault link did since it was opened (both directions together).
struct TLinkFaultCounts {
  uint64_t Frames = 0;      // frames offered to the link
  uint64_t Dropped = 0;
  uint64_t Duplicated = 0;
  uint64_t Reordered = 0;   // frames held back behind the next one
};

// "drop=0.01,dup=0.01,reorder=0.01,seed=7"; the empty text means no faults.
bool LINK_ParseFaults(const std::string& text, TLinkFaults& faults, std::string& error);
// Faults for the links opened from now on; TLinkFaults{} for none.
void LINK_SetFaults(const TLinkFaults& faults);
// The link `inner` with faults; takes ownership of it. `inner` itself when
// there are no faults to make.
TLink* LINK_WrapFaults(TLink* inner, const TLinkFaults& faults);
// Called by LINK_Open on each link it opens.
TLink* LINK_ApplyFaults(TLink* link);
// Counts of the fault link opened last (zero when none was).
TLinkFaultCounts LINK_FaultCounts();
