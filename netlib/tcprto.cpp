// Module tcprto: round-trip estimate and retransmission time-out.
#include "netlib/tcprto.h"

namespace {
// Gains of the running estimates: the mean moves by an eighth of the
// error, the variation by a quarter; the time-out is the mean plus four
// variations.
constexpr int64_t MEAN_GAIN_DIVISOR = 8;
constexpr int64_t VARIATION_GAIN_DIVISOR = 4;
constexpr int64_t VARIATION_FACTOR = 4;

int64_t Bounded(int64_t Ms) {
  if (Ms < TCPRTO_MIN_MS) return TCPRTO_MIN_MS;
  if (Ms > TCPRTO_MAX_MS) return TCPRTO_MAX_MS;
  return Ms;
}

int64_t Magnitude(int64_t V) { return V < 0 ? -V : V; }
}  // namespace

void TCPRto_Init(TTCPRto& R) { R = TTCPRto{}; }

void TCPRto_Sample(TTCPRto& R, int64_t RttMs) {
  if (RttMs < 0) RttMs = 0;
  if (!R.HasSample) {
    R.SmoothedRtt = RttMs;
    R.RttVariation = RttMs / 2;
    R.HasSample = true;
  } else {
    int64_t error = Magnitude(R.SmoothedRtt - RttMs);
    R.RttVariation += (error - R.RttVariation) / VARIATION_GAIN_DIVISOR;
    R.SmoothedRtt += (RttMs - R.SmoothedRtt) / MEAN_GAIN_DIVISOR;
  }
  int64_t spread = VARIATION_FACTOR * R.RttVariation;
  if (spread < TCPRTO_CLOCK_GRANULARITY_MS) spread = TCPRTO_CLOCK_GRANULARITY_MS;
  R.Base = Bounded(R.SmoothedRtt + spread);
  R.Backoffs = 0;  // a fresh sample ends the back-off
}

void TCPRto_Backoff(TTCPRto& R) {
  if (TCPRto_Timeout(R) < TCPRTO_MAX_MS) ++R.Backoffs;
}

int64_t TCPRto_Timeout(const TTCPRto& R) {
  int64_t t = R.Base;
  for (uint32_t i = 0; i < R.Backoffs && t < TCPRTO_MAX_MS; ++i) t *= 2;
  return Bounded(t);
}
