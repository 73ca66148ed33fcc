// Module tcpcc: the congestion window of a windowed connection. Slow start,
// congestion avoidance, fast retransmit after three duplicate ACKs and fast
// recovery (with partial ACKs answered by the next retransmission), and the
// fall back to one segment after a retransmission time-out.
#pragma once
#include <cstdint>

// Duplicate ACKs that mark a segment as lost.
constexpr uint32_t TCPCC_DUPACK_THRESHOLD = 3;

struct TTCPCongestion {
  uint32_t Mss = 0;
  uint32_t Cwnd = 0;
  uint32_t Ssthresh = 0;
  uint32_t DupAcks = 0;
  uint32_t AvoidanceCredit = 0;  // bytes acknowledged toward the next step in avoidance
  bool InRecovery = false;
  bool LossSeen = false;
  uint32_t Recover = 0;  // next sequence number to send when loss was last found
};

// What the sender does after an acknowledgement.
enum TTCPCCAction : uint8_t {
  tcpccNone = 0,
  tcpccRetransmitFirst = 1,  // send the first unacknowledged segment again now
};

// Wrap-around order of sequence numbers.
bool TCPCC_SeqBefore(uint32_t A, uint32_t B);

// A connection's start with the peer's segment size: an initial window of
// two to four segments, the threshold as high as a window can be.
void TCPCC_Init(TTCPCongestion& C, uint32_t Mss);
// An ACK that acknowledges Acked new bytes, up to Ack. Ends or continues a
// recovery, or opens the window.
TTCPCCAction TCPCC_OnNewAck(TTCPCongestion& C, uint32_t Ack, uint32_t Acked);
// A duplicate ACK of Ack with Flight bytes outstanding and HighestSent the
// next sequence number to send: the third starts fast retransmit.
TTCPCCAction TCPCC_OnDupAck(TTCPCongestion& C, uint32_t Ack, uint32_t Flight, uint32_t HighestSent);
// The retransmission timer fired with Flight bytes outstanding.
void TCPCC_OnTimeout(TTCPCongestion& C, uint32_t Flight, uint32_t HighestSent);
// With selective acknowledgements the scoreboard finds the losses and what
// is in flight; the window is only halved once per episode and then held.
// A loss found with Flight bytes outstanding: true when it starts a
// recovery (the window halved); false when one runs, or when the loss
// belongs to data sent before the last reduction (Ack below Recover).
bool TCPCC_SackLoss(TTCPCongestion& C, uint32_t Ack, uint32_t Flight, uint32_t HighestSent);
// A new acknowledgement of Acked bytes up to Ack: ends the recovery once
// Ack reaches Recover; outside recovery the window grows.
void TCPCC_OnSackAck(TTCPCongestion& C, uint32_t Ack, uint32_t Acked);
// Nothing was sent for longer than a time-out: the window that grew on an
// earlier burst no longer tells what the path takes.
void TCPCC_RestartAfterIdle(TTCPCongestion& C);
