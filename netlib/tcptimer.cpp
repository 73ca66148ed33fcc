// Module tcp, the timer walk: run from the polling loop, it does each
// record's due work (a handshake's SYN+ACK again, a connect's next SYN, the
// sender's retransmissions, the FIN wait, the delayed acknowledgement) and
// frees the records whose close has finished.
#include "netlib/network.h"
#include "netlib/tcp.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpsend.h"

namespace {

// The earliest deadline of any record, so that a pass of the timer walk
// costs nothing while nothing is due.
bool TimerArmed = false;
int64_t NextDue = 0;

// A connect: the next SYN every CONNECT_ATTEMPT_MS while attempts are left;
// in the windowed mode backed off from TCPWIN_FIRST_SYN_REPEAT_MS until the
// connect time-out (HandshakeEnd).
void ConnectTimer(TTCPSocketRec& R, int64_t Now) {
  if (Now < R.Timers.Handshake) return;
  if (TCP_Windowed(R) ? Now >= R.Timers.HandshakeEnd : R.SynsLeft == 0) {
    R.Status = tcpClosed;
    R.Timers.Handshake = 0;
    R.Timers.HandshakeEnd = 0;
    R.PendingError = WSAETIMEDOUT;
    return;
  }
  if (R.SynsLeft > 0) --R.SynsLeft;
  R.Timers.Handshake = TCPSock_NextConnectAttempt(R, Now);
  TCPOut_Control(R, CB_SYN);
}

// TIME-WAIT ends by itself: the record is closed, and freed when the
// application no longer holds it (false).
bool TimeWaitTimer(TTCPSocketRec& R, int64_t Now) {
  if (Now < R.Timers.TimeWaitEnd) return true;
  R.Status = tcpClosed;
  R.Timers.TimeWaitEnd = 0;
  return !R.Orphan;
}

bool FinUnacknowledged(TTCPStatus Status) {
  return Status == tcpLocalEndWait1 || Status == tcpClosing || Status == tcpRemoteEndWait1;
}

// After the sender's step: a FIN wait that ended without the acknowledgement
// fails the shutdown; a record closed by the application is done when its
// close is (false: free it).
bool CloseTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Status == tcpTimeWait) return TimeWaitTimer(R, Now);
  if (!R.FinSent) return true;
  bool over = TCPSend_FinWaitOver(R, Now);
  if (R.Orphan) return !over;
  if (FinUnacknowledged(R.Status) && !over) return true;
  if (FinUnacknowledged(R.Status) && R.PendingError == 0) R.PendingError = WSAETIMEDOUT;
  R.Timers.Fin = 0;  // the shutdown's wait is over: acknowledged, answered or timed out
  R.Timers.FinEnd = 0;
  return true;
}

// The windowed mode's delayed acknowledgement.
void AckTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Win.AckAt != 0 && Now >= R.Win.AckAt && TCP_DataFlows(R.Status)) TCPOut_Control(R, CB_ACK);
  if (!TCP_DataFlows(R.Status)) R.Win.AckAt = 0;
}

// One record's due work; false when the record is to be freed.
bool RecordTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Orphan && R.Status == tcpClosed) return false;
  if (R.Status == tcpSynRcvd) {
    TCPListen_HandshakeTimer(R, Now);
    return !(R.Orphan && R.Status == tcpClosed);
  }
  if (R.Listener && R.Status == tcpClosed && R.DataBuffer.empty()) {
    TCPListen_Drop(R);  // ended by its peer before it was accepted
    return false;
  }
  if (R.Status == tcpConnecting1) {
    ConnectTimer(R, Now);
    return true;
  }
  AckTimer(R, Now);
  TCPSend_OnTimer(R, Now);
  return CloseTimer(R, Now);
}

// The record's earliest deadline, 0 for none.
int64_t Earliest(const TTCPSocketRec& R) {
  const TTCPTimers& t = R.Timers;
  int64_t earliest = 0;
  for (int64_t at : {t.Handshake, t.HandshakeEnd, t.Retransmit, t.LossProbe, t.WindowProbe, t.Fin, t.FinEnd,
                     t.TimeWaitEnd, R.Win.AckAt})
    if (at != 0 && (earliest == 0 || at < earliest)) earliest = at;
  return earliest;
}

bool Due(const TTCPSocketRec& R, int64_t Now) {
  const int64_t at = Earliest(R);
  return (at != 0 && Now >= at) || (R.Status == tcpClosed && (R.Orphan || R.Listener));
}

}  // namespace

void TCP_FinishCloses(int64_t MaxMs) {
  int64_t deadline = GetMSCounter() + MaxMs;
  auto closing = [] {
    TCollection<PTCPSocketRec>* list = TCPTable_Records();
    for (int i = 0; list && i < list->Count(); ++i)
      if (list->At(i)->Orphan && list->At(i)->Status != tcpTimeWait) return true;
    return false;
  };
  while (closing() && GetMSCounter() < deadline) Net_Work_Low();
}

void TCP_ArmTimer(int64_t At) {
  if (TimerArmed && At >= NextDue) return;
  TimerArmed = true;
  NextDue = At;
}

void TCPTimer_Reset() { TimerArmed = false; }

void TCP_Timers() {
  TCollection<PTCPSocketRec>* list = TCPTable_Records();
  if (!list || !TimerArmed) return;
  int64_t now = GetMSCounter();
  if (now < NextDue) return;
  TimerArmed = false;
  for (int i = 0; i < list->Count();) {
    PTCPSocketRec r = list->At(i);
    if (Due(*r, now) && !RecordTimer(*r, now)) {
      TCPTable_Free(r);
      continue;
    }
    if (const int64_t at = Earliest(*r); at != 0) TCP_ArmTimer(at);
    ++i;
  }
}
