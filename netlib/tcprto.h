// Module tcprto: the retransmission time-out of a windowed connection,
// estimated from round-trip samples (smoothed round trip and its variation),
// with a floor, a ceiling and an exponential back-off after each time-out.
#pragma once
#include <cstdint>

#include "netlib/tunables.h"

// The clock advances in steps of one BIOS tick: a variation smaller than
// that cannot be told apart from none.
constexpr int64_t TCPRTO_CLOCK_GRANULARITY_MS = 55;

struct TTCPRto {
  int64_t SmoothedRtt = 0;  // ms
  int64_t RttVariation = 0; // ms
  int64_t Base = TCPRTO_INITIAL_MS;  // time-out from the samples
  uint32_t Backoffs = 0;    // time-outs since the last sample
  bool HasSample = false;
};

void TCPRto_Init(TTCPRto& R);
// One round-trip measurement (of a segment sent only once).
void TCPRto_Sample(TTCPRto& R, int64_t RttMs);
// A time-out fired: the next one waits twice as long (up to the ceiling).
void TCPRto_Backoff(TTCPRto& R);
// The time-out to arm now, back-off included.
int64_t TCPRto_Timeout(const TTCPRto& R);
