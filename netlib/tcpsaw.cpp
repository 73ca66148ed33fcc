// Module tcpsaw: the stop-and-wait sender.
#include "netlib/tcpsaw.h"

#include <string>

#include "netlib/util.h"

namespace {

uint16_t NextPieceSize(const TTCPSocketRec& R) {
  return uint16_t(R.SendQueue.size() < size_t(TCP_MSS) ? R.SendQueue.size() : size_t(TCP_MSS));
}

// The piece in flight was acknowledged in full: off the queue.
bool TakeDelivered(TTCPSocketRec& R, int64_t Now) {
  if (R.InFlight == 0 || R.LastByteConfirmed != R.NextByteToSend) return false;
  R.SendQueue.erase(0, R.InFlight);
  R.InFlight = 0;
  R.Attempts = 0;
  R.Timers.Retransmit = 0;
  R.ProgressAt = Now;
  return true;
}

// The acknowledgement wait of the attempt about to go: TCP_ACK_WAIT_MS for
// the first, doubled for each further one up to TCP_ACK_WAIT_MAX_MS.
int64_t AckWaitMs(uint8_t AttemptsMade) {
  int64_t wait = TCP_ACK_WAIT_MS;
  for (uint8_t i = 0; i < AttemptsMade && wait < TCP_ACK_WAIT_MAX_MS; ++i) wait *= 2;
  return wait < TCP_ACK_WAIT_MAX_MS ? wait : TCP_ACK_WAIT_MAX_MS;
}

// One step: sends the next piece when nothing is in flight. True when the
// piece is already acknowledged (an output hook of a test may answer inside
// the call), so that the caller goes on with the next.
bool SendNext(TTCPSocketRec& R, int64_t Now) {
  if (!TCP_Sending(R.Status) || R.InFlight != 0 || R.SendQueue.empty()) return false;
  uint16_t piece = NextPieceSize(R);
  if (R.RemoteWindow < piece) {
    if (R.Timers.WindowProbe == 0) TCPSend_Arm(R.Timers.WindowProbe, Now + TCP_WINDOW_WAIT_MS);
    return false;
  }
  R.Timers.WindowProbe = 0;
  // A copy: the piece goes twice, and an output hook may answer in between.
  const std::string bytes = R.SendQueue.substr(0, piece);
  const uint32_t base = R.NextByteToSend;
  if (R.Attempts == 0) R.ProgressAt = Now;
  TCPSend_Arm(R.Timers.Retransmit, Now + AckWaitMs(R.Attempts));
  if (R.Attempts < UINT8_MAX) ++R.Attempts;
  R.InFlight = piece;
  // A piece the IP layer could not hand on (its neighbour not resolved yet)
  // counts as lost: the retransmission timer sends it again, and only the
  // connection's own time-outs end it.
  if (TCP_Output(R, CB_ACK, bytes.data(), piece)) {
    R.NextByteToSend = base;  // every piece goes twice, with the same number
    TCP_Output(R, CB_ACK, bytes.data(), piece);
  }
  return TakeDelivered(R, Now) || R.InFlight == 0;
}

int32_t Room(const TTCPSocketRec& R) { return TCP_SEND_QUEUE - int32_t(R.SendQueue.size()); }

// Acknowledgements only move forward: one reordered behind a newer one
// changes nothing but the window.
void TakeAck(TTCPSocketRec& R, const TTCPAckInfo& A, int64_t Now) {
  R.RemoteWindow = A.Window;
  if (int32_t(A.Ack - R.LastByteConfirmed) >= 0) R.LastByteConfirmed = A.Ack;
  TakeDelivered(R, Now);
}

// Puts the next piece on the wire when nothing is in flight. The output
// never re-enters TCP (IP delivers loopback datagrams from the next pass).
void Pump(TTCPSocketRec& R, int64_t Now) {
  while (SendNext(R, Now)) {
  }
}

// The acknowledgement wait ended: the same bytes go again, until
// TCP_SEND_GIVE_UP_MS have passed without progress. A window wait that
// ended with the window still too small gives the connection up.
void OnTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.InFlight != 0) {
    if (R.Timers.Retransmit == 0 || Now < R.Timers.Retransmit) return;
    R.NextByteToSend -= R.InFlight;
    R.InFlight = 0;
    R.Timers.Retransmit = 0;
    if (Now - R.ProgressAt >= TCP_SEND_GIVE_UP_MS) TCPSend_GiveUp(R);
    else Pump(R, Now);
    return;
  }
  if (R.Timers.WindowProbe == 0 || Now < R.Timers.WindowProbe) return;
  R.Timers.WindowProbe = 0;
  if (R.RemoteWindow < NextPieceSize(R)) TCPSend_GiveUp(R);
  else Pump(R, Now);
}

int64_t FinWaitMs(TTCPSocketRec&, bool) { return TCP_ACK_WAIT_MS; }

}  // namespace

const TTCPSender TCPSaw_Sender = {Room, TakeAck, Pump, OnTimer, FinWaitMs};
