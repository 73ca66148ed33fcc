// Module tcpwsend: the sender of the windowed mode (tcpsend's interface).
// Up to the smallest of our window, the peer's window and the congestion
// window is in flight, in segments of the peer's MSS, each sent once;
// cumulative ACKs free the queue. A segment is sent again when the
// retransmission time-out passes (Timers.Retransmit; then everything after
// it follows again in slow start) or at once after three duplicate ACKs
// (fast retransmit and recovery). With a peer that sends selective
// acknowledgements the scoreboard (tcpsack) tells what is lost and what is
// in flight, so several losses of one window, and a lost retransmission, go
// again within a round trip; a tail-loss probe (Timers.LossProbe: the last
// segment again, or a new one) goes when the ACKs stop before the time-out
// would, so that the SACK of the probe tells what is missing. A zero window
// is probed (Timers.WindowProbe) at backed-off intervals for as long as the
// peer answers. What all windowed connections keep in flight together is
// bounded (TCPWSEND_FLIGHT_BUDGET, shared evenly).
#pragma once
#include "netlib/tcpsend.h"

extern const TTCPSender TCPWSend_Sender;
