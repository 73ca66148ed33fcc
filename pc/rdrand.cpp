/*
 * Fetches random numbers from the kernel's getrandom, after first using up any failures ordered
 * through CPU_FailRdRand; Value changes only on success.
 */
#include "pc/rdrand.h"

#include <sys/random.h>

#include <atomic>

namespace {
std::atomic<int> gFailures{0};
}

bool CPU_RdRand(uint32_t& Value) {
  if (gFailures.load() > 0) {
    gFailures.fetch_sub(1);
    return false;
  }
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) return false;
  Value = v;
  return true;
}

void CPU_FailRdRand(int count) { gFailures.store(count > 0 ? count : 0); }
