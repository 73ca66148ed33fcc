// Module tcpcc: congestion window arithmetic, without timers or segments.
#include "netlib/tcpcc.h"

namespace {
// Segment sizes above which the initial window holds fewer segments.
constexpr uint32_t TWO_SEGMENT_MSS = 2190;
constexpr uint32_t THREE_SEGMENT_MSS = 1095;
constexpr uint32_t UNBOUNDED_THRESHOLD = 0xFFFFFFFFu;

uint32_t InitialWindow(uint32_t Mss) {
  if (Mss > TWO_SEGMENT_MSS) return 2 * Mss;
  if (Mss > THREE_SEGMENT_MSS) return 3 * Mss;
  return 4 * Mss;
}

// Half of what is in flight, but never below two segments.
uint32_t HalvedThreshold(const TTCPCongestion& C, uint32_t Flight) {
  uint32_t half = Flight / 2;
  return half > 2 * C.Mss ? half : 2 * C.Mss;
}

uint32_t Smaller(uint32_t A, uint32_t B) { return A < B ? A : B; }

void Grow(TTCPCongestion& C, uint32_t Acked) {
  if (C.Cwnd < C.Ssthresh) {
    C.Cwnd += Smaller(Acked, C.Mss);  // slow start
    return;
  }
  // Avoidance: one segment per window's worth of acknowledged bytes.
  C.AvoidanceCredit += Acked;
  if (C.AvoidanceCredit >= C.Cwnd) {
    C.AvoidanceCredit -= C.Cwnd;
    C.Cwnd += C.Mss;
  }
}
}  // namespace

bool TCPCC_SeqBefore(uint32_t A, uint32_t B) { return int32_t(A - B) < 0; }

void TCPCC_Init(TTCPCongestion& C, uint32_t Mss) {
  C = TTCPCongestion{};
  C.Mss = Mss;
  C.Cwnd = InitialWindow(Mss);
  C.Ssthresh = UNBOUNDED_THRESHOLD;
}

TTCPCCAction TCPCC_OnNewAck(TTCPCongestion& C, uint32_t Ack, uint32_t Acked) {
  C.DupAcks = 0;
  if (!C.InRecovery) {
    Grow(C, Acked);
    return tcpccNone;
  }
  if (!TCPCC_SeqBefore(Ack, C.Recover)) {
    // Everything outstanding at the loss is acknowledged: leave recovery
    // with the halved window.
    C.InRecovery = false;
    C.Cwnd = C.Ssthresh;
    C.AvoidanceCredit = 0;
    return tcpccNone;
  }
  // A partial ACK: the next hole is lost too. Deflate by what was
  // acknowledged, keep one segment's room for the retransmission.
  C.Cwnd = Acked < C.Cwnd ? C.Cwnd - Acked : 0;
  if (Acked >= C.Mss) C.Cwnd += C.Mss;
  if (C.Cwnd < C.Mss) C.Cwnd = C.Mss;
  return tcpccRetransmitFirst;
}

TTCPCCAction TCPCC_OnDupAck(TTCPCongestion& C, uint32_t Ack, uint32_t Flight, uint32_t HighestSent) {
  ++C.DupAcks;
  if (C.InRecovery) {
    C.Cwnd += C.Mss;  // a segment has left the network
    return tcpccNone;
  }
  if (C.DupAcks != TCPCC_DUPACK_THRESHOLD) return tcpccNone;
  // Duplicates that stay below the data sent when the last loss was found
  // belong to that loss (its segments are being sent again already): the
  // window is not halved twice for it.
  if (C.LossSeen && TCPCC_SeqBefore(Ack, C.Recover)) return tcpccNone;
  C.Ssthresh = HalvedThreshold(C, Flight);
  C.Cwnd = C.Ssthresh + TCPCC_DUPACK_THRESHOLD * C.Mss;
  C.InRecovery = true;
  C.LossSeen = true;
  C.Recover = HighestSent;
  return tcpccRetransmitFirst;
}

void TCPCC_OnTimeout(TTCPCongestion& C, uint32_t Flight, uint32_t HighestSent) {
  C.Ssthresh = HalvedThreshold(C, Flight);
  C.Cwnd = C.Mss;
  C.DupAcks = 0;
  C.AvoidanceCredit = 0;
  C.InRecovery = false;
  C.LossSeen = true;
  C.Recover = HighestSent;
}

bool TCPCC_SackLoss(TTCPCongestion& C, uint32_t Ack, uint32_t Flight, uint32_t HighestSent) {
  if (C.InRecovery || (C.LossSeen && TCPCC_SeqBefore(Ack, C.Recover))) return false;
  C.Ssthresh = HalvedThreshold(C, Flight);
  C.Cwnd = C.Ssthresh;
  C.AvoidanceCredit = 0;
  C.InRecovery = true;
  C.LossSeen = true;
  C.Recover = HighestSent;
  return true;
}

void TCPCC_OnSackAck(TTCPCongestion& C, uint32_t Ack, uint32_t Acked) {
  C.DupAcks = 0;
  if (!C.InRecovery) {
    Grow(C, Acked);
    return;
  }
  if (TCPCC_SeqBefore(Ack, C.Recover)) return;
  C.InRecovery = false;
  C.Cwnd = C.Ssthresh;
  C.AvoidanceCredit = 0;
}

void TCPCC_RestartAfterIdle(TTCPCongestion& C) {
  uint32_t restart = InitialWindow(C.Mss);
  if (C.Cwnd > restart) C.Cwnd = restart;
}
