/*
 * Keeps one atomic counter per drop reason; an out-of-range reason is ignored when counted, reads
 * as 0 and is named "?".
 */
#include "netlib/drops.h"

#include <atomic>

namespace {
std::atomic<uint32_t> gDrops[DROP_REASONS];

// Indexed by TDropReason, so the order must follow the enum; a missing name would be a null
// pointer, which NET_DropReport cannot make a string from.
constexpr const char* DROP_NAMES[DROP_REASONS] = {
    "queue full",   "frame length", "ARP length",    "IP header",    "IP length",
    "IP checksum",  "ICMP length",  "ICMP checksum", "UDP length",   "UDP checksum",
    "TCP header",   "TCP checksum", "TCP sequence", "ARP queue",    "ARP unresolved",
    "loopback queue",
};

bool Valid(TDropReason Reason) { return Reason >= 0 && Reason < DROP_REASONS; }
}  // namespace

void NET_CountDrop(TDropReason Reason, uint32_t Count) {
  // Relaxed order loses no increment but orders no other memory; the counter wraps to 0 after 2^32
  // - 1.
  if (Valid(Reason)) gDrops[Reason].fetch_add(Count, std::memory_order_relaxed);
}

uint32_t NET_DropCount(TDropReason Reason) {
  return Valid(Reason) ? gDrops[Reason].load(std::memory_order_relaxed) : 0;
}

const char* NET_DropName(TDropReason Reason) { return Valid(Reason) ? DROP_NAMES[Reason] : "?"; }

void NET_ResetDrops() {
  for (auto& d : gDrops) d.store(0, std::memory_order_relaxed);
}

std::string NET_DropReport() {
  std::string out;
  for (int i = 0; i < DROP_REASONS; ++i) {
    // Each counter is read separately, so the report is no single snapshot while drops are still
    // being counted.
    uint32_t n = NET_DropCount(TDropReason(i));
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(DROP_NAMES[i]) + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}
