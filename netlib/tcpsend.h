// Module tcpsend: the sender interface of a connection and what both modes
// share. A connection's send queue (SendQueue) holds what Send took and the
// peer has not acknowledged; its mode's sender (TTCPSender, chosen when the
// record is made: tcpsaw for stop-and-wait, tcpwsend for the windowed mode)
// moves it to the peer through the same few calls: how much room the queue
// has, an acknowledgement taken, the pump that sends what is due, and the
// timer. After the last byte, a FIN asked for by Shutdown or Close goes,
// again until acknowledged or TCP_FIN_WAIT_MS have passed; that part and the
// end of a connection given up are the same in both modes and live here.
// Nothing here waits: the ACKs that arrive (TCPSend_TakeAck,
// TCPSend_AfterSegment) and the record's deadlines (TCPSend_OnTimer, from
// the timer walk) drive it.
#pragma once
#include <cstdint>

#include "netlib/tcp.h"
#include "netlib/tunables.h"

// What a sender reads of an arriving ACK.
struct TTCPAckInfo {
  uint32_t Ack = 0;
  uint16_t Window = 0;
  uint16_t PayloadLen = 0;
  uint8_t CodeBits = 0;
  const TTCPSackBlock* Sack = nullptr;  // the blocks of its SACK option
  uint8_t SackCount = 0;
};

// The calls every sender answers; R is in a sending state (TCP_Sending).
struct TTCPSender {
  // The bytes the queue takes now.
  int32_t (*Room)(const TTCPSocketRec& R);
  // An acceptable ACK arrived: frees what it acknowledges and takes the
  // peer's window. Sends nothing: the pump does, after the whole segment.
  void (*TakeAck)(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now);
  // Sends what is due now: new data while the windows allow, data that an
  // ACK asked for again; arms or clears the sender's timers.
  void (*Pump)(TTCPSocketRec& R, int64_t Now);
  // The sender's deadlines may be due (Timers.Retransmit, LossProbe,
  // WindowProbe): sends again, probes, or gives the connection up.
  void (*OnTimer)(TTCPSocketRec& R, int64_t Now);
  // How long our FIN waits for its acknowledgement before it goes again
  // (Repeat: it has gone before).
  int64_t (*FinWaitMs)(TTCPSocketRec& R, bool Repeat);
};

// The bytes TCPSend_Queue would take now.
int32_t TCPSend_Room(const TTCPSocketRec& R);
// Appends up to Len bytes (as many as there is room for), lets the sender
// put what it may on the wire, and returns the count taken.
int32_t TCPSend_Queue(TTCPSocketRec& R, const uint8_t* Data, int32_t Len);
// Asks for our FIN after the queued bytes.
void TCPSend_QueueFin(TTCPSocketRec& R);
// An acceptable ACK of a synchronized connection: the sender takes it while
// the connection sends; otherwise only the peer's window and its
// acknowledgement are kept.
void TCPSend_TakeAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now);
// After ProcessIP handled a segment for the record: the sender sends what
// is due; a connection the peer ended or reset under the queue drops it.
void TCPSend_AfterSegment(TTCPSocketRec& R);
// The record's deadlines may be due: the sender's, and the FIN's.
void TCPSend_OnTimer(TTCPSocketRec& R, int64_t Now);
// Data or a FIN not yet acknowledged, and the sender still trying.
bool TCPSend_Busy(const TTCPSocketRec& R);
// The FIN wait has ended: acknowledged, answered or given up.
bool TCPSend_FinWaitOver(const TTCPSocketRec& R, int64_t Now);
// Gives the queue up: tcpClosed, nothing sent, WSAECONNABORTED for the next call.
void TCPSend_Abort(TTCPSocketRec& R);
// A sender's time-outs ended the connection: the peer is told with a
// reset, then as TCPSend_Abort.
void TCPSend_GiveUp(TTCPSocketRec& R);
// Sets a deadline and tells the timer walk.
void TCPSend_Arm(int64_t& Deadline, int64_t At);
