// Module tcpwsend: the sender of the windowed mode. Up to the smallest of
// our window, the peer's window and the congestion window is in flight, in
// segments of the peer's MSS, each sent once; cumulative ACKs free the
// queue. A segment is sent again when the retransmission time-out passes
// (then everything after it follows again in slow start) or at once after
// three duplicate ACKs (fast retransmit and recovery). With a peer that
// sends selective acknowledgements the scoreboard (tcpsack) tells what is
// lost and what is in flight, so several losses of one window, and a lost
// retransmission, go again within a round trip; a tail-loss probe (the
// last segment again, or a new one) goes when the ACKs stop before the
// time-out would, so that the SACK of the probe tells what is missing; in
// that mode RepeatAt is the probe's time while ProbeArmed. A zero window is
// probed at backed-off intervals for as long as the peer answers. Nothing
// here waits: ACKs (TCPWSend_TakeAck, TCPWSend_Pump) and the record's
// deadlines (TCPWSend_OnTimer) drive it. RepeatAt is the retransmission
// timer, GiveUpAt the zero-window probe. What all windowed connections keep
// in flight together is bounded (TCPWSEND_FLIGHT_BUDGET, shared evenly).
#pragma once
#include <cstdint>

#include "netlib/tcp.h"

// What the sender reads of an arriving ACK.
struct TTCPAckInfo {
  uint32_t Ack = 0;
  uint16_t Window = 0;
  uint16_t PayloadLen = 0;
  uint8_t CodeBits = 0;
  const TTCPSackBlock* Sack = nullptr;  // the blocks of its SACK option
  uint8_t SackCount = 0;
};

// Room in the send queue of the windowed mode, whose bound is the window in
// flight and as much again for the application to add while it is.
int32_t TCPWSend_Room(const TTCPSocketRec& R);
// An ACK arrived: frees what it acknowledges, feeds the round-trip estimate
// and the congestion window, counts duplicates or takes its SACK blocks.
// Sends nothing: TCPWSend_Pump does, after the whole segment has been taken.
void TCPWSend_TakeAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now);
// Sends what is due: a retransmission that an ACK asked for, then new
// segments while the windows allow; arms or clears the timers.
void TCPWSend_Pump(TTCPSocketRec& R, int64_t Now);
// The retransmission timer or the zero-window probe is due.
void TCPWSend_OnTimer(TTCPSocketRec& R, int64_t Now);
