// Module tcpsend: the queue, the FIN and the end of a connection given up,
// for both senders.
#include "netlib/tcpsend.h"

#include "netlib/util.h"

namespace {

// Our FIN is not yet acknowledged (FIN-WAIT-1, CLOSING, LAST-ACK); an
// orphan in FIN-WAIT-2 keeps the FIN wait as its bound for the peer's FIN.
bool FinUnacknowledged(TTCPStatus Status) {
  return Status == tcpLocalEndWait1 || Status == tcpClosing || Status == tcpRemoteEndWait1;
}

bool FinRepeats(const TTCPSocketRec& R) {
  return R.FinSent && (FinUnacknowledged(R.Status) || (R.Status == tcpLocalEndWait2 && R.Orphan));
}

// Our FIN after the last byte: FIN-WAIT-1, or LAST-ACK when the peer has
// ended its side. It takes a sequence number of its own.
void SendFin(TTCPSocketRec& R, int64_t Now) {
  R.Status = R.Status == tcpCloseWait ? tcpRemoteEndWait1 : tcpLocalEndWait1;
  R.FinSent = true;
  TCPSend_Arm(R.Timers.FinEnd, Now + TCP_FIN_WAIT_MS);
  TCPSend_Arm(R.Timers.Fin, Now + R.Sender->FinWaitMs(R, false));
  TCP_Output(R, CB_ACK | CB_END, nullptr, 0);
  R.NextByteToSend += 1;
}

void FinIfDue(TTCPSocketRec& R, int64_t Now) {
  if (TCP_Sending(R.Status) && R.SendQueue.empty() && R.InFlight == 0 && R.FinQueued && !R.FinSent)
    SendFin(R, Now);
}

// The sender sends what is due; our FIN follows the last byte.
void Pump(TTCPSocketRec& R, int64_t Now) {
  if (!TCP_Sending(R.Status)) return;
  R.Sender->Pump(R, Now);
  FinIfDue(R, Now);
}

// Our FIN again, with its number, until acknowledged or the wait is over.
void FinTimer(TTCPSocketRec& R, int64_t Now) {
  if (!FinRepeats(R) || Now >= R.Timers.FinEnd || R.Timers.Fin == 0 || Now < R.Timers.Fin) return;
  TCPSend_Arm(R.Timers.Fin, Now + R.Sender->FinWaitMs(R, true));
  TCP_OutputAt(R, R.NextByteToSend - 1, CB_ACK | CB_END, nullptr, 0);
}

}  // namespace

void TCPSend_Arm(int64_t& Deadline, int64_t At) {
  Deadline = At;
  TCP_ArmTimer(At);
}

int32_t TCPSend_Room(const TTCPSocketRec& R) {
  if (!TCP_Sending(R.Status) || R.FinQueued) return 0;
  return R.Sender->Room(R);
}

int32_t TCPSend_Queue(TTCPSocketRec& R, const uint8_t* Data, int32_t Len) {
  int32_t room = TCPSend_Room(R);
  int32_t n = Len < room ? Len : room;
  if (n <= 0) return 0;
  R.SendQueue.append(reinterpret_cast<const char*>(Data), size_t(n));
  Pump(R, GetMSCounter());
  return n;
}

void TCPSend_QueueFin(TTCPSocketRec& R) {
  R.FinQueued = true;
  Pump(R, GetMSCounter());
}

void TCPSend_TakeAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now) {
  if (TCP_Sending(R.Status)) {
    R.Sender->TakeAck(R, A, Now);
    return;
  }
  R.RemoteWindow = A.Window;
  if (int32_t(A.Ack - R.LastByteConfirmed) >= 0) R.LastByteConfirmed = A.Ack;
}

void TCPSend_AfterSegment(TTCPSocketRec& R) {
  if (!TCP_Sending(R.Status) && !R.SendQueue.empty()) {
    TCPSend_Abort(R);  // the peer ended or reset the connection under the queue
    return;
  }
  Pump(R, GetMSCounter());
}

void TCPSend_OnTimer(TTCPSocketRec& R, int64_t Now) {
  if (TCP_Sending(R.Status) && (!R.SendQueue.empty() || R.InFlight != 0)) R.Sender->OnTimer(R, Now);
  FinIfDue(R, Now);
  FinTimer(R, Now);
}

bool TCPSend_Busy(const TTCPSocketRec& R) {
  if (!R.SendQueue.empty()) return true;
  if (!R.FinQueued || R.PendingError != 0) return false;
  return TCP_Sending(R.Status) || FinUnacknowledged(R.Status);
}

bool TCPSend_FinWaitOver(const TTCPSocketRec& R, int64_t Now) {
  if (R.Status == tcpClosed || R.Status == tcpTimeWait) return true;
  if (!R.FinSent) return false;
  return Now >= R.Timers.FinEnd;
}

void TCPSend_Abort(TTCPSocketRec& R) {
  R.Status = tcpClosed;
  R.SendQueue.clear();
  R.Win.Acked = 0;
  R.InFlight = 0;
  R.Attempts = 0;
  R.Timers = {};
  R.PendingError = WSAECONNABORTED;
}

void TCPSend_GiveUp(TTCPSocketRec& R) {
  TCP_Output(R, CB_RST | CB_ACK, nullptr, 0);
  TCPSend_Abort(R);
}
