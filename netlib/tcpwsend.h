// Module tcpwsend: the sender of the windowed mode. Up to the smallest of
// our window, the peer's window and the congestion window is in flight, in
// segments of the peer's MSS, each sent once; cumulative ACKs free the
// queue. A segment is sent again when the retransmission time-out passes
// (then everything after it follows again in slow start) or at once after
// three duplicate ACKs (fast retransmit and recovery). A zero window is
// probed at backed-off intervals for as long as the peer answers. Nothing
// here waits: ACKs (TCPWSend_TakeAck, TCPWSend_Pump) and the record's
// deadlines (TCPWSend_OnTimer) drive it. RepeatAt is the retransmission
// timer, GiveUpAt the zero-window probe. What all windowed connections keep
// in flight together is bounded (TCPWSEND_FLIGHT_BUDGET, shared evenly).
#pragma once
#include <cstdint>

#include "netlib/tcp.h"

// Room in the send queue of the windowed mode, whose bound is the window in
// flight and as much again for the application to add while it is.
int32_t TCPWSend_Room(const TTCPSocketRec& R);
// An ACK arrived (Ack, Window, with PayloadLen bytes and CodeBits): frees
// what it acknowledges, feeds the round-trip estimate and the congestion
// window, counts duplicates. Sends nothing: TCPWSend_Pump does, after the
// whole segment has been taken.
void TCPWSend_TakeAck(TTCPSocketRec& R, uint32_t Ack, uint16_t Window, uint16_t PayloadLen, uint8_t CodeBits,
                      int64_t Now);
// Sends what is due: a retransmission that an ACK asked for, then new
// segments while the windows allow; arms or clears the timers.
void TCPWSend_Pump(TTCPSocketRec& R, int64_t Now);
// The retransmission timer or the zero-window probe is due.
void TCPWSend_OnTimer(TTCPSocketRec& R, int64_t Now);
