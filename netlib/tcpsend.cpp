// Module tcpsend: the send queue and the stop-and-wait sender.
#include "netlib/tcpsend.h"

#include <string>

#include "netlib/tcpwsend.h"
#include "netlib/util.h"

namespace {

uint16_t NextPieceSize(const TTCPSocketRec& R) {
  return uint16_t(R.SendQueue.size() < size_t(TCP_MSS) ? R.SendQueue.size() : size_t(TCP_MSS));
}

// The piece in flight was acknowledged in full: off the queue.
bool TakeDelivered(TTCPSocketRec& R) {
  if (R.InFlight == 0 || R.LastByteConfirmed != R.NextByteToSend) return false;
  R.SendQueue.erase(0, R.InFlight);
  R.InFlight = 0;
  R.Attempts = 0;
  R.RepeatAt = 0;
  R.ProgressAt = GetMSCounter();
  return true;
}

// The acknowledgement wait of the attempt about to go: TCP_ACK_WAIT_MS for
// the first, doubled for each further one up to TCP_ACK_WAIT_MAX_MS.
int64_t AckWaitMs(uint8_t AttemptsMade) {
  int64_t wait = TCP_ACK_WAIT_MS;
  for (uint8_t i = 0; i < AttemptsMade && wait < TCP_ACK_WAIT_MAX_MS; ++i) wait *= 2;
  return wait < TCP_ACK_WAIT_MAX_MS ? wait : TCP_ACK_WAIT_MAX_MS;
}

void Arm(int64_t& Deadline, int64_t At) {
  Deadline = At;
  TCP_ArmTimer(At);
}

// Our FIN is not yet acknowledged (FIN-WAIT-1, CLOSING, LAST-ACK); an
// orphan in FIN-WAIT-2 keeps the FIN wait as its bound for the peer's FIN.
bool FinUnacknowledged(TTCPStatus Status) {
  return Status == tcpLocalEndWait1 || Status == tcpClosing || Status == tcpRemoteEndWait1;
}

bool FinRepeats(const TTCPSocketRec& R) {
  return R.FinSent && (FinUnacknowledged(R.Status) || (R.Status == tcpLocalEndWait2 && R.Orphan));
}

// How long the FIN waits for its acknowledgement before it goes again: in
// the windowed mode the connection's retransmission time-out (backed off
// with each repeat, Repeat true), else the fixed wait.
int64_t FinRepeatMs(TTCPSocketRec& R, bool Repeat) {
  if (R.Win.Asked == 0) return TCP_ACK_WAIT_MS;
  if (Repeat) TCPRto_Backoff(R.Win.Rto);
  return TCPRto_Timeout(R.Win.Rto);
}

// Our FIN after the last byte: FIN-WAIT-1, or LAST-ACK when the peer has
// ended its side. It takes a sequence number of its own.
void SendFin(TTCPSocketRec& R, int64_t Now) {
  R.Status = R.Status == tcpCloseWait ? tcpRemoteEndWait1 : tcpLocalEndWait1;
  R.FinSent = true;
  Arm(R.GiveUpAt, Now + TCP_FIN_WAIT_MS);
  Arm(R.RepeatAt, Now + FinRepeatMs(R, false));
  TCP_Output(R, CB_ACK | CB_END, nullptr, 0);
  R.NextByteToSend += 1;
}

// One step: sends the next piece (or the FIN) when nothing is in flight.
// True when the piece is already acknowledged (an output hook of a test may
// answer inside the call), so that the caller goes on with the next.
bool SendNext(TTCPSocketRec& R, int64_t Now) {
  if (!TCP_Sending(R.Status) || R.InFlight != 0) return false;
  if (R.SendQueue.empty()) {
    if (R.FinQueued && !R.FinSent) SendFin(R, Now);
    return false;
  }
  uint16_t piece = NextPieceSize(R);
  if (R.RemoteWindow < piece) {
    if (R.GiveUpAt == 0) Arm(R.GiveUpAt, Now + TCP_WINDOW_WAIT_MS);
    return false;
  }
  R.GiveUpAt = 0;
  // A copy: the piece goes twice, and an output hook may answer in between.
  const std::string bytes = R.SendQueue.substr(0, piece);
  const uint32_t base = R.NextByteToSend;
  if (R.Attempts == 0) R.ProgressAt = Now;
  Arm(R.RepeatAt, Now + AckWaitMs(R.Attempts));
  if (R.Attempts < UINT8_MAX) ++R.Attempts;
  R.InFlight = piece;
  bool ok = TCP_Output(R, CB_ACK, bytes.data(), piece);
  if (ok) {
    R.NextByteToSend = base;  // every piece goes twice, with the same number
    ok = TCP_Output(R, CB_ACK, bytes.data(), piece);
  }
  if (!ok) {
    TCPSend_Abort(R);
    return false;
  }
  return TakeDelivered(R) || R.InFlight == 0;
}

// Puts the next piece on the wire when nothing is in flight. The output
// never re-enters TCP (IP delivers loopback datagrams from the next pass).
void Pump(TTCPSocketRec& R) {
  if (R.Win.Asked != 0) {
    TCPWSend_Pump(R, GetMSCounter());
    return;
  }
  int64_t now = GetMSCounter();
  while (SendNext(R, now)) {
  }
}

}  // namespace

int32_t TCPSend_Room(const TTCPSocketRec& R) {
  if (!TCP_Sending(R.Status) || R.FinQueued) return 0;
  if (R.Win.Asked != 0) return TCPWSend_Room(R);
  return TCP_SEND_QUEUE - int32_t(R.SendQueue.size());
}

int32_t TCPSend_Queue(TTCPSocketRec& R, const uint8_t* Data, int32_t Len) {
  int32_t room = TCPSend_Room(R);
  int32_t n = Len < room ? Len : room;
  if (n <= 0) return 0;
  R.SendQueue.append(reinterpret_cast<const char*>(Data), size_t(n));
  Pump(R);
  return n;
}

void TCPSend_QueueFin(TTCPSocketRec& R) {
  R.FinQueued = true;
  Pump(R);
}

void TCPSend_AfterSegment(TTCPSocketRec& R) {
  if (!TCP_Sending(R.Status) && !R.SendQueue.empty()) {
    TCPSend_Abort(R);  // the peer ended or reset the connection under the queue
    return;
  }
  if (R.Win.Asked != 0) {
    Pump(R);
    return;
  }
  if (TCP_Sending(R.Status) && (TakeDelivered(R) || R.InFlight == 0)) Pump(R);
}

void TCPSend_OnTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Win.Asked != 0 && !R.SendQueue.empty()) {
    TCPWSend_OnTimer(R, Now);
    return;
  }
  if (R.InFlight != 0) {
    if (TakeDelivered(R)) {
      Pump(R);
    } else if (R.RepeatAt != 0 && Now >= R.RepeatAt) {
      // The acknowledgement wait ended: the same bytes go again, until
      // TCP_SEND_GIVE_UP_MS have passed without progress.
      R.NextByteToSend -= R.InFlight;
      R.InFlight = 0;
      R.RepeatAt = 0;
      if (Now - R.ProgressAt >= TCP_SEND_GIVE_UP_MS) TCPSend_Abort(R);
      else Pump(R);
    }
    return;
  }
  if (!R.SendQueue.empty()) {
    if (R.GiveUpAt != 0 && Now >= R.GiveUpAt) {
      if (R.RemoteWindow < NextPieceSize(R)) TCPSend_Abort(R);
      else Pump(R);
    }
    return;
  }
  if (FinRepeats(R) && Now < R.GiveUpAt && R.RepeatAt != 0 && Now >= R.RepeatAt) {
    Arm(R.RepeatAt, Now + FinRepeatMs(R, true));
    TCP_OutputAt(R, R.NextByteToSend - 1, CB_ACK | CB_END, nullptr, 0);  // the same number each time
  }
}

void TCPSend_FinIfDue(TTCPSocketRec& R, int64_t Now) {
  if (TCP_Sending(R.Status) && R.SendQueue.empty() && R.FinQueued && !R.FinSent) SendFin(R, Now);
}

bool TCPSend_Busy(const TTCPSocketRec& R) {
  if (!R.SendQueue.empty()) return true;
  if (!R.FinQueued || R.PendingError != 0) return false;
  return TCP_Sending(R.Status) || FinUnacknowledged(R.Status);
}

bool TCPSend_FinWaitOver(const TTCPSocketRec& R, int64_t Now) {
  if (R.Status == tcpClosed || R.Status == tcpTimeWait) return true;
  if (!R.FinSent) return false;
  return Now >= R.GiveUpAt;
}

void TCPSend_Abort(TTCPSocketRec& R) {
  R.Status = tcpClosed;
  R.SendQueue.clear();
  R.Win.Acked = 0;
  R.InFlight = 0;
  R.Attempts = 0;
  R.RepeatAt = 0;
  R.GiveUpAt = 0;
  R.PendingError = WSAECONNABORTED;
}
