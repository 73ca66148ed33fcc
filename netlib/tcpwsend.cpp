// Module tcpwsend: the windowed sender.
#include "netlib/tcpwsend.h"

#include <string>

#include "netlib/tcpsack.h"

namespace {

void Pump(TTCPSocketRec& R, int64_t Now);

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

void Arm(int64_t& Deadline, int64_t At) { TCPSend_Arm(Deadline, At); }

void ClearLossTimers(TTCPSocketRec& R) {
  R.Timers.Retransmit = 0;
  R.Timers.LossProbe = 0;
}

void ArmRetransmission(TTCPSocketRec& R, int64_t Now) {
  R.Timers.LossProbe = 0;
  Arm(R.Timers.Retransmit, Now + TCPRto_Timeout(R.Win.Rto));
}

// ---- Timers with selective acknowledgements --------------------------------

int64_t ProbeTimeout(const TTCPWindowState& W) {
  int64_t pto = 2 * W.Rto.SmoothedRtt;
  return pto > TCPWSEND_PROBE_MIN_MS ? pto : TCPWSEND_PROBE_MIN_MS;
}

// A segment in flight was sent before one the peer has: unless it is only
// reordered, it is lost, which the probe timer settles.
bool ReorderPending(const TTCPScoreboard& S) {
  for (const TTCPSackSegment& g : S.Segments)
    if (!g.Sacked && !g.Lost && int32_t(S.DeliveredOrder - g.SentOrder) > 0) return true;
  return false;
}

// A tail-loss probe is worth its timer: no recovery or time-out under way,
// no probe unanswered, and more than one segment in flight. One segment
// alone may wait for the peer's delayed acknowledgement, which can take as
// long as a time-out.
bool ProbeWanted(const TTCPSocketRec& R) {
  const TTCPWindowState& w = R.Win;
  if (w.CC.InRecovery || w.Timeouts > 0 || w.ProbeSent || !w.Rto.HasSample) return false;
  return TCPSack_InFlightCount(w.Score) > 1 || TCPSack_AnySacked(w.Score);
}

// The time-out, and the probe's time when a probe (or a reordering) is due
// before it.
void ArmLossTimer(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (R.InFlight == 0) {
    ClearLossTimers(R);
    return;
  }
  const int64_t rto = TCPRto_Timeout(w.Rto);
  const int64_t pto = ProbeTimeout(w);
  Arm(R.Timers.Retransmit, Now + rto);
  if (pto < rto && (ProbeWanted(R) || ReorderPending(w.Score))) Arm(R.Timers.LossProbe, Now + pto);
  else R.Timers.LossProbe = 0;
}

// ---- Sending ----------------------------------------------------------------

// The first unacknowledged segment, again (the sequence number it had).
void SendFirstAgain(TTCPSocketRec& R, int64_t Now) {
  uint32_t len = Smaller(Smaller(R.Win.SendMss, R.InFlight), Unacked(R));
  if (len == 0) return;
  R.Win.Timing = false;  // a sample from a segment sent twice could belong to either
  ArmRetransmission(R, Now);
  TCP_OutputAt(R, SendBase(R), CB_ACK, UnackedBytes(R), uint16_t(len));
}

// Record I of the scoreboard, again. False when the output failed.
bool Resend(TTCPSocketRec& R, size_t I, int64_t Now) {
  TTCPWindowState& w = R.Win;
  const TTCPSackSegment g = w.Score.Segments[I];
  const uint32_t offset = g.Seq - SendBase(R);
  if (offset > Unacked(R) || g.Len > Unacked(R) - offset) {  // cannot happen: the records lie within the queue
    w.Score.Segments.erase(w.Score.Segments.begin() + long(I));
    return true;
  }
  w.Timing = false;  // a sample from a segment sent twice could belong to either
  TCPSack_Resent(w.Score, I);
  if (R.Timers.Retransmit == 0) ArmLossTimer(R, Now);
  return TCP_OutputAt(R, g.Seq, CB_ACK, UnackedBytes(R) + offset, uint16_t(g.Len));
}

// A new ACK: the queue loses what it covers; the numbers follow it.
void TakeRoundTrip(TTCPSocketRec& R, uint32_t Ack, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (w.Timing && !TCPCC_SeqBefore(Ack, w.TimedSeq)) {
    TCPRto_Sample(w.Rto, Now - w.TimedAt);
    w.Timing = false;
  }
  w.Timeouts = 0;
}

void Advance(TTCPSocketRec& R, uint32_t Ack, int64_t Now) {
  uint32_t acked = Ack - SendBase(R);
  uint32_t dataAcked = Smaller(acked, Unacked(R));
  DropAcknowledged(R, dataAcked);
  // After a time-out the sender went back: an ACK of data sent before that
  // moves it forward again.
  if (TCPCC_SeqBefore(R.NextByteToSend, Ack)) R.NextByteToSend = Ack;
  R.InFlight = R.NextByteToSend - Ack;
  if (R.InFlight > Unacked(R)) R.InFlight = Unacked(R);
  TakeRoundTrip(R, Ack, Now);
  if (TCPCC_OnNewAck(R.Win.CC, Ack, dataAcked) == tcpccRetransmitFirst) R.Win.RetransmitDue = true;
  if (R.InFlight > 0) ArmRetransmission(R, Now);
  else ClearLossTimers(R);
}

// Duplicate ACK as loss recovery counts them: it acknowledges nothing new,
// carries no data, changes no window, and data is outstanding. A zero
// window is the peer answering a probe, not a duplicate.
bool IsDuplicate(const TTCPSocketRec& R, const TTCPAckInfo& A) {
  return A.Ack == SendBase(R) && R.InFlight > 0 && A.PayloadLen == 0 && !(A.CodeBits & (CB_SYN | CB_END)) &&
         A.Window == R.RemoteWindow && A.Window != 0;
}

// The other windowed senders' load, taken once for a round of the pump and
// only when a segment's size needs it: the others' state does not change
// while one connection sends, and walking every record for each segment
// made a segment's cost grow with the number of connections.
struct TOthersLoad {
  bool Known = false;
  uint32_t Senders = 0;
  uint32_t InFlight = 0;
};

// What the connection may have in flight of the kit's budget: its even
// share, and no more than the budget leaves free; TCPWSEND_MIN_SHARE
// segments at least.
uint32_t FlightShare(const TTCPSocketRec& R, TOthersLoad& Others) {
  if (!Others.Known) {
    TCP_WindowedLoad(&R, Others.Senders, Others.InFlight);
    Others.Known = true;
  }
  const bool counted = TCP_WindowedSender(R);
  uint32_t senders = Others.Senders + (counted ? 1 : 0);
  uint32_t inFlight = Others.InFlight + (counted ? R.InFlight : 0);
  const uint32_t budget = TCPWSEND_FLIGHT_BUDGET * R.Win.SendMss;
  uint32_t share = senders > 1 ? budget / senders : budget;
  uint32_t others = inFlight > R.InFlight ? inFlight - R.InFlight : 0;
  uint32_t free = budget > others ? budget - others : 0;
  uint32_t allowed = Smaller(share, free);
  const uint32_t least = TCPWSEND_MIN_SHARE * R.Win.SendMss;
  return allowed > least ? allowed : least;
}

// Bytes beyond the first unacknowledged one that the receiver's window,
// ours and the kit's budget let us have outstanding.
uint32_t OfferedWindow(const TTCPSocketRec& R, TOthersLoad& Others) {
  return Smaller(Smaller(R.Win.Asked, R.RemoteWindow), FlightShare(R, Others));
}

// New bytes the windows let go now. Without selective acknowledgements the
// congestion window counts all that is outstanding, and during the first
// two duplicate ACKs a new segment may go for each (limited transmit), so
// that a small window still yields the third duplicate. With them it counts
// only what the scoreboard holds in flight.
uint32_t Usable(const TTCPSocketRec& R, TOthersLoad& Others) {
  const TTCPCongestion& cc = R.Win.CC;
  uint32_t offered = OfferedWindow(R, Others);
  uint32_t room = offered > R.InFlight ? offered - R.InFlight : 0;
  if (R.Win.Sack) {
    uint32_t pipe = TCPSack_Pipe(R.Win.Score);
    return Smaller(room, cc.Cwnd > pipe ? cc.Cwnd - pipe : 0);
  }
  uint32_t cwnd = cc.Cwnd;
  if (!cc.InRecovery && cc.DupAcks < TCPCC_DUPACK_THRESHOLD) cwnd += cc.DupAcks * cc.Mss;
  uint32_t window = Smaller(cwnd, offered);
  return window > R.InFlight ? window - R.InFlight : 0;
}

// The next new segment's size, 0 for none. A segment shorter than the MSS
// goes only when it is the end of what is queued, when nothing is in flight
// (else nothing would come to move us on), or when it fills half of the
// largest window the peer has offered: small segments are not made just
// because the window opened a little.
uint32_t NextSegment(const TTCPSocketRec& R, TOthersLoad& Others) {
  uint32_t unsent = Unsent(R);
  if (unsent == 0) return 0;
  uint32_t len = Smaller(Smaller(R.Win.SendMss, unsent), Usable(R, Others));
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
  if (w.Sack) TCPSack_Sent(w.Score, seq, Len);
  if (R.Timers.Retransmit == 0) {
    if (w.Sack) ArmLossTimer(R, Now);
    else ArmRetransmission(R, Now);
  }
  w.LastSendAt = Now;
  return TCP_OutputAt(R, seq, CB_ACK, bytes, uint16_t(Len));
}

// One step of the sender with selective acknowledgements: the first lost
// segment again when the congestion window has room for it (or at once
// when a recovery starts or a timer asks: RetransmitDue), else a new
// segment. False when nothing went (or the output failed: Ok false).
bool SackStep(TTCPSocketRec& R, int64_t Now, TOthersLoad& Others, bool& Ok, bool& SentNew) {
  TTCPWindowState& w = R.Win;
  int lost = TCPSack_NextLost(w.Score);
  if (lost >= 0) {
    uint32_t pipe = TCPSack_Pipe(w.Score);
    if (!w.RetransmitDue && pipe > 0 && pipe + w.Score.Segments[size_t(lost)].Len > w.CC.Cwnd) return false;
    w.RetransmitDue = false;
    Ok = Resend(R, size_t(lost), Now);
    return Ok;
  }
  uint32_t len = NextSegment(R, Others);
  if (len == 0) return false;
  Ok = SendNew(R, len, Now);
  SentNew = true;
  return Ok;
}

// A loss the scoreboard found: the congestion window is halved once for
// the episode, and the first lost segment goes at once (what is still in
// flight may hold the pipe above the halved window, and may itself be lost);
// the pump sends the other lost segments as the pipe drains.
void SackLoss(TTCPSocketRec& R) {
  if (TCPCC_SackLoss(R.Win.CC, SendBase(R), R.InFlight, R.Win.HighestSent)) R.Win.RetransmitDue = true;
}

// An ACK of a connection with selective acknowledgements.
void TakeSackAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now) {
  TTCPWindowState& w = R.Win;
  const bool advanced = A.Ack != SendBase(R);
  bool lost = false;
  if (advanced) {
    uint32_t dataAcked = Smaller(A.Ack - SendBase(R), Unacked(R));
    DropAcknowledged(R, dataAcked);
    TCPSack_Acknowledged(w.Score, A.Ack);
    R.InFlight = Smaller(R.NextByteToSend - A.Ack, Unacked(R));
    TakeRoundTrip(R, A.Ack, Now);
    w.ProbeSent = false;
    TCPCC_OnSackAck(w.CC, A.Ack, dataAcked);
  } else if (A.SackCount == 0 && IsDuplicate(R, A) && ++w.CC.DupAcks == TCPCC_DUPACK_THRESHOLD) {
    lost = TCPSack_FirstLost(w.Score);  // a peer that reports no blocks: three duplicates tell
  }
  TCPSack_TakeBlocks(w.Score, A.Sack, A.SackCount, A.Ack, w.HighestSent);
  if (TCPSack_FindLosses(w.Score)) lost = true;
  if (lost) SackLoss(R);
  // A new acknowledgement restarts the timer; SACK blocks that leave a
  // segment looking reordered only bring it forward.
  if (advanced ||
      (R.Timers.LossProbe == 0 && ReorderPending(w.Score) && Now + ProbeTimeout(w) < R.Timers.Retransmit))
    ArmLossTimer(R, Now);
}

// The tail-loss probe: a new segment if the peer's window takes one, else
// the last segment not SACKed again. Its ACK (with the SACK blocks for it)
// shows what before it is missing.
bool SendProbe(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  w.ProbeSent = true;
  uint32_t offered = Smaller(w.Asked, R.RemoteWindow);
  uint32_t room = offered > R.InFlight ? offered - R.InFlight : 0;
  uint32_t len = Smaller(Smaller(w.SendMss, Unsent(R)), room);
  if (len > 0) return SendNew(R, len, Now);
  int last = TCPSack_LastUnsacked(w.Score);
  return last < 0 || Resend(R, size_t(last), Now);
}

// The probe timer: segments sent before one the peer has are lost now
// (reordering had its time). The first lost segment goes, whatever the
// pipe (nothing came to drain it); with none lost, the probe goes.
void ProbeTimer(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  ClearLossTimers(R);
  TCPSack_Pause(w.Score);
  if (TCPSack_LostBeforeDelivered(w.Score)) SackLoss(R);
  if (TCPSack_NextLost(w.Score) >= 0) {
    w.RetransmitDue = true;
  } else if (!w.ProbeSent) {
    SendProbe(R, Now);  // one that could not be handed on is as lost: the time-out follows
  }
  Pump(R, Now);
  if (TCP_Sending(R.Status)) ArmLossTimer(R, Now);
}

// The zero-window probe: a segment one below what the peer expects, which
// it answers with an ACK that tells its window, without taking data.
void Probe(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (w.ProbesUnanswered >= TCPWSEND_MAX_TIMEOUTS) {
    TCPSend_GiveUp(R);
    return;
  }
  ++w.ProbesUnanswered;
  TCPRto_Backoff(w.Rto);
  Arm(R.Timers.WindowProbe, Now + TCPRto_Timeout(w.Rto));
  TCP_OutputAt(R, SendBase(R) - 1, CB_ACK, nullptr, 0);
}

// A peer whose window holds nothing and nothing in flight to bring news:
// the probe timer runs; any other state stops it.
void UpdateProbeTimer(TTCPSocketRec& R, int64_t Now) {
  bool blocked = Unsent(R) > 0 && R.InFlight == 0 && R.RemoteWindow == 0;
  if (!blocked) {
    R.Timers.WindowProbe = 0;
    return;
  }
  if (R.Timers.WindowProbe == 0) Arm(R.Timers.WindowProbe, Now + TCPRto_Timeout(R.Win.Rto));
}

// The retransmission time-out: everything from the first unacknowledged
// byte goes again, starting from one segment. With selective
// acknowledgements what the peer holds is left out, unless a second
// time-out in a row suggests it has dropped it.
void RetransmissionTimeout(TTCPSocketRec& R, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (++w.Timeouts > TCPWSEND_MAX_TIMEOUTS) {
    TCPSend_GiveUp(R);
    return;
  }
  TCPCC_OnTimeout(w.CC, R.InFlight, w.HighestSent);
  TCPRto_Backoff(w.Rto);
  w.Timing = false;
  w.RetransmitDue = false;
  ClearLossTimers(R);
  if (w.Sack) {
    TCPSack_AllLost(w.Score, w.Timeouts > 1);
    TCPSack_Pause(w.Score);
  } else {
    R.NextByteToSend = SendBase(R);
    R.InFlight = 0;
  }
  Pump(R, Now);
}

int32_t Room(const TTCPSocketRec& R) {
  int32_t bound = 2 * int32_t(R.Win.Asked);
  if (bound < TCP_SEND_QUEUE) bound = TCP_SEND_QUEUE;
  return bound - int32_t(Unacked(R));
}

// An ACK below the queue is older than one already taken (reordered), and
// one above what was ever sent acknowledges nothing real: neither counts.
void TakeAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now) {
  TTCPWindowState& w = R.Win;
  if (R.SendQueue.empty() && R.InFlight == 0) {
    R.RemoteWindow = A.Window;  // nothing of ours outstanding: as in the other mode
    R.LastByteConfirmed = A.Ack;
    if (A.Window > w.PeerWindowMax) w.PeerWindowMax = A.Window;
    return;
  }
  if (TCPCC_SeqBefore(A.Ack, SendBase(R)) || TCPCC_SeqBefore(w.HighestSent, A.Ack)) return;
  w.ProbesUnanswered = 0;
  if (w.Sack) {
    TakeSackAck(R, A, Now);
  } else if (A.Ack != SendBase(R)) {
    Advance(R, A.Ack, Now);
  } else if (IsDuplicate(R, A) &&
             TCPCC_OnDupAck(w.CC, A.Ack, R.InFlight, w.HighestSent) == tcpccRetransmitFirst) {
    w.RetransmitDue = true;
  }
  if (A.Window > R.RemoteWindow && R.RemoteWindow == 0) R.Win.Rto.Backoffs = 0;  // the window opened: probing ends
  R.RemoteWindow = A.Window;
  R.LastByteConfirmed = A.Ack;
  if (A.Window > w.PeerWindowMax) w.PeerWindowMax = A.Window;
}

void Pump(TTCPSocketRec& R, int64_t Now) {
  if (!TCP_Sending(R.Status)) return;
  bool ok = true;
  TOthersLoad others;
  if (R.Win.Sack) {
    bool sentNew = false;
    while (TCP_Sending(R.Status) && SackStep(R, Now, others, ok, sentNew)) {
    }
    // New data re-arms the timer when a probe may now go before the time-out.
    if (ok && sentNew && TCP_Sending(R.Status) && (R.Timers.LossProbe != 0 || ProbeWanted(R))) ArmLossTimer(R, Now);
  } else {
    if (R.Win.RetransmitDue) {
      R.Win.RetransmitDue = false;
      SendFirstAgain(R, Now);
    }
    for (uint32_t len = NextSegment(R, others); ok && len > 0 && TCP_Sending(R.Status); len = NextSegment(R, others))
      ok = SendNew(R, len, Now);
  }
  // A segment the IP layer could not hand on (its neighbour not resolved
  // yet) stopped the round; it counts as in flight and lost, and the timers
  // send it again: only the connection's own time-outs end it.
  UpdateProbeTimer(R, Now);
}

bool DueAt(int64_t At, int64_t Now) { return At != 0 && Now >= At; }

void OnTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.InFlight > 0 && DueAt(R.Timers.LossProbe, Now)) {
    ProbeTimer(R, Now);
    return;
  }
  if (R.InFlight > 0 && DueAt(R.Timers.Retransmit, Now)) {
    RetransmissionTimeout(R, Now);
    return;
  }
  if (DueAt(R.Timers.WindowProbe, Now)) {
    if (R.InFlight == 0 && R.RemoteWindow == 0 && Unsent(R) > 0) Probe(R, Now);
    else Pump(R, Now);
  }
}

// The connection's retransmission time-out, backed off with each repeat.
int64_t FinWaitMs(TTCPSocketRec& R, bool Repeat) {
  if (Repeat) TCPRto_Backoff(R.Win.Rto);
  return TCPRto_Timeout(R.Win.Rto);
}

}  // namespace

const TTCPSender TCPWSend_Sender = {Room, TakeAck, Pump, OnTimer, FinWaitMs};
