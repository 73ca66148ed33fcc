// Module tcpwsend: the windowed sender.
#include "netlib/tcpwsend.h"

#include <string>

#include "netlib/tcpsend.h"

namespace {

uint32_t Smaller(uint32_t A, uint32_t B) { return A < B ? A : B; }

uint32_t SendBase(const TTCPSocketRec& R) { return R.NextByteToSend - R.InFlight; }

// The bytes of the queue not yet acknowledged; the first of them has the
// number SendBase.
uint32_t Unacked(const TTCPSocketRec& R) {
  return R.SendQueue.size() > R.Win.Acked ? uint32_t(R.SendQueue.size() - R.Win.Acked) : 0;
}
const char* UnackedBytes(const TTCPSocketRec& R) { return R.SendQueue.data() + R.Win.Acked; }

uint32_t Unsent(const TTCPSocketRec& R) { return Unacked(R) > R.InFlight ? Unacked(R) - R.InFlight : 0; }

// Acknowledged bytes leave the front of the queue once they are half of it
// (or all of it): erasing on every ACK would move the whole queue each time.
void DropAcknowledged(TTCPSocketRec& R, uint32_t Bytes) {
  R.Win.Acked += Bytes;
  if (R.Win.Acked < R.SendQueue.size() && R.Win.Acked < R.SendQueue.size() / 2) return;
  R.SendQueue.erase(0, R.Win.Acked);
  R.Win.Acked = 0;
}

void Arm(int64_t& Deadline, int64_t At) {
  Deadline = At;
  TCP_ArmTimer(At);
}

void ArmRetransmission(TTCPSocketRec& R, int64_t Now) { Arm(R.RepeatAt, Now + TCPRto_Timeout(R.Win.Rto)); }

// The first unacknowledged segment, again (the sequence number it had).
void SendFirstAgain(TTCPSocketRec& R, int64_t Now) {
  uint32_t len = Smaller(Smaller(R.Win.SendMss, R.InFlight), Unacked(R));
  if (len == 0) return;
  R.Win.Timing = false;  // a sample from a segment sent twice could belong to either
  ArmRetransmission(R, Now);
  // The output copies the bytes before anything (a loopback answer) can change the queue.
  TCP_OutputAt(R, SendBase(R), CB_ACK, UnackedBytes(R), uint16_t(len));
}

// A new ACK: the queue loses what it covers; the numbers follow it.
void Advance(TTCPSocketRec& R, uint32_t Ack, int64_t Now) {
  uint32_t acked = Ack - SendBase(R);
  uint32_t dataAcked = Smaller(acked, Unacked(R));
  DropAcknowledged(R, dataAcked);
  // After a time-out the sender went back: an ACK of data sent before that
  // moves it forward again.
  if (TCPCC_SeqBefore(R.NextByteToSend, Ack)) R.NextByteToSend = Ack;
  R.InFlight = R.NextByteToSend - Ack;
  if (R.InFlight > Unacked(R)) R.InFlight = Unacked(R);
  TTCPWindowState& w = R.Win;
  if (w.Timing && !TCPCC_SeqBefore(Ack, w.TimedSeq)) {
    TCPRto_Sample(w.Rto, Now - w.TimedAt);
    w.Timing = false;
  }
  w.Timeouts = 0;
  if (TCPCC_OnNewAck(w.CC, Ack, dataAcked) == tcpccRetransmitFirst) w.RetransmitDue = true;
  if (R.InFlight > 0) ArmRetransmission(R, Now);
  else R.RepeatAt = 0;
}

// Duplicate ACK as loss recovery counts them: it acknowledges nothing new,
// carries no data, changes no window, and data is outstanding. A zero
// window is the peer answering a probe, not a duplicate.
bool IsDuplicate(const TTCPSocketRec& R, uint32_t Ack, uint16_t Window, uint16_t PayloadLen, uint8_t CodeBits) {
  return Ack == SendBase(R) && R.InFlight > 0 && PayloadLen == 0 && !(CodeBits & (CB_SYN | CB_END)) &&
         Window == R.RemoteWindow && Window != 0;
}

// Bytes the windows let us have in flight. During the first two duplicate
// ACKs a new segment may go for each (limited transmit), so that a small
// window still yields the third duplicate.
// What the connection may have in flight of the kit's budget: its even
// share, and no more than the budget leaves free; TCPWSEND_MIN_SHARE
// segments at least.
uint32_t FlightShare(const TTCPSocketRec& R) {
  uint32_t senders = 0, inFlight = 0;
  TCP_WindowedLoad(senders, inFlight);
  const uint32_t budget = TCPWSEND_FLIGHT_BUDGET * R.Win.SendMss;
  uint32_t share = senders > 1 ? budget / senders : budget;
  uint32_t others = inFlight > R.InFlight ? inFlight - R.InFlight : 0;
  uint32_t free = budget > others ? budget - others : 0;
  uint32_t allowed = Smaller(share, free);
  const uint32_t least = TCPWSEND_MIN_SHARE * R.Win.SendMss;
  return allowed > least ? allowed : least;
}

uint32_t SendWindow(const TTCPSocketRec& R) {
  const TTCPCongestion& cc = R.Win.CC;
  uint32_t cwnd = cc.Cwnd;
  if (!cc.InRecovery && cc.DupAcks < TCPCC_DUPACK_THRESHOLD) cwnd += cc.DupAcks * cc.Mss;
  return Smaller(Smaller(Smaller(R.Win.Asked, R.RemoteWindow), cwnd), FlightShare(R));
}

// The next new segment's size, 0 for none. A segment shorter than the MSS
// goes only when it is the end of what is queued, when nothing is in flight
// (else nothing would come to move us on), or when it fills half of the
// largest window the peer has offered: small segments are not made just
// because the window opened a little.
uint32_t NextSegment(const TTCPSocketRec& R) {
  uint32_t window = SendWindow(R);
  uint32_t usable = window > R.InFlight ? window - R.InFlight : 0;
  uint32_t unsent = Unsent(R);
  uint32_t len = Smaller(Smaller(R.Win.SendMss, unsent), usable);
  if (len == 0 || len == R.Win.SendMss || len == unsent || R.InFlight == 0) return len;
  return len >= R.Win.PeerWindowMax / 2 ? len : 0;
}

// One new segment from the queue at NextByteToSend.
bool SendNew(TTCPSocketRec& R, uint32_t Len, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (R.InFlight == 0 && w.LastSendAt != 0 && Now - w.LastSendAt > TCPRto_Timeout(w.Rto))
    TCPCC_RestartAfterIdle(w.CC);  // idle longer than a time-out: what the path takes is not known
  const char* bytes = UnackedBytes(R) + R.InFlight;
  const uint32_t seq = R.NextByteToSend;
  // Only data sent for the first time is timed: an ACK of a repeat cannot
  // tell which transmission it answers.
  if (!w.Timing && !TCPCC_SeqBefore(seq, w.HighestSent)) {
    w.Timing = true;
    w.TimedSeq = seq + Len;
    w.TimedAt = Now;
  }
  R.InFlight += Len;
  R.NextByteToSend += Len;
  if (TCPCC_SeqBefore(w.HighestSent, R.NextByteToSend)) w.HighestSent = R.NextByteToSend;
  if (R.RepeatAt == 0) ArmRetransmission(R, Now);
  w.LastSendAt = Now;
  return TCP_OutputAt(R, seq, CB_ACK, bytes, uint16_t(Len));
}

// The zero-window probe: a segment one below what the peer expects, which
// it answers with an ACK that tells its window, without taking data.
void Probe(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (w.ProbesUnanswered >= TCPWSEND_MAX_TIMEOUTS) {
    TCPSend_Abort(R);
    return;
  }
  ++w.ProbesUnanswered;
  TCPRto_Backoff(w.Rto);
  Arm(R.GiveUpAt, Now + TCPRto_Timeout(w.Rto));
  TCP_OutputAt(R, SendBase(R) - 1, CB_ACK, nullptr, 0);
}

// A peer whose window holds nothing and nothing in flight to bring news:
// the probe timer runs; any other state stops it.
void UpdateProbeTimer(TTCPSocketRec& R, int64_t Now) {
  bool blocked = Unsent(R) > 0 && R.InFlight == 0 && R.RemoteWindow == 0;
  if (!blocked) {
    R.GiveUpAt = 0;
    return;
  }
  if (R.GiveUpAt == 0) Arm(R.GiveUpAt, Now + TCPRto_Timeout(R.Win.Rto));
}

// The retransmission time-out: everything from the first unacknowledged
// byte goes again, starting from one segment.
void RetransmissionTimeout(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (++w.Timeouts > TCPWSEND_MAX_TIMEOUTS) {
    TCPSend_Abort(R);
    return;
  }
  TCPCC_OnTimeout(w.CC, R.InFlight, w.HighestSent);
  TCPRto_Backoff(w.Rto);
  w.Timing = false;
  w.RetransmitDue = false;
  R.NextByteToSend = SendBase(R);
  R.InFlight = 0;
  R.RepeatAt = 0;
  TCPWSend_Pump(R, Now);
}

}  // namespace

int32_t TCPWSend_Room(const TTCPSocketRec& R) {
  int32_t bound = 2 * int32_t(R.Win.Asked);
  if (bound < TCP_SEND_QUEUE) bound = TCP_SEND_QUEUE;
  return bound - int32_t(Unacked(R));
}

void TCPWSend_TakeAck(TTCPSocketRec& R, uint32_t Ack, uint16_t Window, uint16_t PayloadLen, uint8_t CodeBits,
                      int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (R.SendQueue.empty() && R.InFlight == 0) {
    R.RemoteWindow = Window;  // nothing of ours outstanding: as in the other mode
    R.LastByteConfirmed = Ack;
    if (Window > w.PeerWindowMax) w.PeerWindowMax = Window;
    return;
  }
  // An ACK below the queue is older than one already taken (reordered), and
  // one above what was ever sent acknowledges nothing real: neither counts.
  if (TCPCC_SeqBefore(Ack, SendBase(R)) || TCPCC_SeqBefore(w.HighestSent, Ack)) return;
  w.ProbesUnanswered = 0;
  if (Ack != SendBase(R)) {
    Advance(R, Ack, Now);
  } else if (IsDuplicate(R, Ack, Window, PayloadLen, CodeBits) &&
             TCPCC_OnDupAck(w.CC, Ack, R.InFlight, w.HighestSent) == tcpccRetransmitFirst) {
    w.RetransmitDue = true;
  }
  if (Window > R.RemoteWindow && R.RemoteWindow == 0) R.Win.Rto.Backoffs = 0;  // the window opened: probing ends
  R.RemoteWindow = Window;
  R.LastByteConfirmed = Ack;
  if (Window > w.PeerWindowMax) w.PeerWindowMax = Window;
}

void TCPWSend_Pump(TTCPSocketRec& R, int64_t Now) {
  if (R.Pumping || R.Status != tcpConnected) return;
  R.Pumping = true;
  bool ok = true;
  if (R.Win.RetransmitDue) {
    R.Win.RetransmitDue = false;
    SendFirstAgain(R, Now);
  }
  for (uint32_t len = NextSegment(R); ok && len > 0 && R.Status == tcpConnected; len = NextSegment(R))
    ok = SendNew(R, len, Now);
  R.Pumping = false;
  if (!ok) {
    TCPSend_Abort(R);
    return;
  }
  UpdateProbeTimer(R, Now);
  TCPSend_FinIfDue(R, Now);
}

void TCPWSend_OnTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Status != tcpConnected) return;
  if (R.RepeatAt != 0 && Now >= R.RepeatAt && R.InFlight > 0) {
    RetransmissionTimeout(R, Now);
    return;
  }
  if (R.GiveUpAt != 0 && Now >= R.GiveUpAt) {
    if (R.InFlight == 0 && R.RemoteWindow == 0 && Unsent(R) > 0) Probe(R, Now);
    else TCPWSend_Pump(R, Now);
  }
}
