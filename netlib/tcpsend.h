// Module tcpsend: a connection's send queue and the sender that moves it to
// the peer (in the windowed mode, the sender of module tcpwsend).
// Stop-and-wait: one piece of up to TCP_MSS bytes is on the wire at a
// time, sent twice back to back; the next goes when the peer acknowledged it
// in full. A piece not acknowledged within ACK_WAIT_MS is sent again, three
// attempts at most; a window too small for the piece is waited out for up to
// WINDOW_WAIT_MS per attempt. After the last byte, a FIN asked for by
// Shutdown or Close goes, again every ACK_WAIT_MS until acknowledged or
// FIN_WAIT_MS have passed. Nothing here waits: the ACKs that arrive
// (TCPSend_AfterSegment) and the deadlines in the record (TCPSend_OnTimer,
// from the timer walk) drive it.
#pragma once
#include <cstdint>

#include "netlib/tcp.h"
#include "netlib/tunables.h"

// The bytes TCPSend_Queue would take now.
int32_t TCPSend_Room(const TTCPSocketRec& R);
// Appends up to Len bytes (as many as there is room for), puts the next
// piece on the wire if none is, and returns the count taken.
int32_t TCPSend_Queue(TTCPSocketRec& R, const uint8_t* Data, int32_t Len);
// Asks for our FIN after the queued bytes.
void TCPSend_QueueFin(TTCPSocketRec& R);
// After ProcessIP handled a segment for the record: a piece acknowledged in
// full is taken off the queue and the next one sent; a window that opened
// ends the window wait; a connection the peer ended drops what is queued.
void TCPSend_AfterSegment(TTCPSocketRec& R);
// The record's deadlines may be due: sends again, counts attempts, ends the
// window and FIN waits.
void TCPSend_OnTimer(TTCPSocketRec& R, int64_t Now);
// Sends our FIN when it was asked for and the queue is empty.
void TCPSend_FinIfDue(TTCPSocketRec& R, int64_t Now);
// Data or a FIN not yet acknowledged, and the sender still trying.
bool TCPSend_Busy(const TTCPSocketRec& R);
// The FIN wait has ended: acknowledged, answered or given up.
bool TCPSend_FinWaitOver(const TTCPSocketRec& R, int64_t Now);
// Gives the queue up: tcpClosed, nothing sent, WSAECONNABORTED for the next call.
void TCPSend_Abort(TTCPSocketRec& R);
