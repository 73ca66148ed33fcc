// Module tcp, listeners' backlogs: the connection requests a listener holds
// until the application accepts them, their handshakes (SYN+ACK again
// until answered, given up after HANDSHAKE_TIMEOUT_MS), and the requests
// dropped to make room or because the listener closes.
#include <vector>

#include "netlib/tcp.h"
#include "netlib/tcpisn.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpwin.h"

namespace {

constexpr int64_t HANDSHAKE_TIMEOUT_MS = 5000;

// A peer that took our SYN+ACK may believe it is connected: a reset tells it
// otherwise (the number after our SYN, as it expects). Not when an older
// record holds the same connection.
void ResetHandshake(TTCPSocketRec& C) {
  PTCPSocketRec holder = TCP_GetConnectedSocket(C.LocalIP, C.RemoteIP, C.LocalPort, C.RemotePort);
  if (holder != &C && holder != nullptr) return;
  C.NextByteToSend += 1;
  TCPOut_Control(C, CB_RST | CB_ACK);
}

// The oldest entry of the backlog whose handshake is still under way.
PTCPSocketRec OldestHalfOpen(const TTCPSocketRec& L) {
  for (PTCPSocketRec c : L.Backlog)
    if (c->Status == tcpSynRcvd) return c;
  return nullptr;
}

// A connection request that the full pending list cannot take is refused
// with a reset the requester accepts: RST with ACK of its SYN (sequence 0).
// A bare RST is ignored by a peer waiting for SYN+ACK, which then waits out
// all its SYN retries instead of failing at once.
void RefuseSyn(const TTCPSegment& S) {
  TTCPSegment refused = S;
  refused.AckNumber = 0;
  TCPIn_ResetFromSegment(refused);
}

}  // namespace

// Every SYN+ACK of a handshake carries the connection's initial number
// (NextByteToSend stays there until the handshake completes).
void TCPListen_SendSynAck(TTCPSocketRec& C) { TCPOut_Control(C, CB_SYN | CB_ACK); }

int64_t TCPListen_SynAckRepeatMs(const TTCPSocketRec& C) {
  return TCP_Windowed(C) ? TCPWin_SynRepeatMs(C.Win) : TCP_ACK_WAIT_MS;
}

void TCPListen_Leave(TTCPSocketRec& C) {
  if (!C.Listener) return;
  std::vector<PTCPSocketRec>& b = C.Listener->Backlog;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != &C) continue;
    b.erase(b.begin() + long(i));
    break;
  }
  C.Listener = nullptr;
}

// The request's handshake timed out, it gave way to a newer one, or the
// listener closes. An established one is reset on its own connection.
void TCPListen_Drop(TTCPSocketRec& C) {
  if (C.Status == tcpSynRcvd) ResetHandshake(C);
  else if (C.Status != tcpClosed) TCPOut_Control(C, CB_RST | CB_ACK);
  TCPListen_Leave(C);
  TCPTable_Discard(C);
}

// A new connection request: a record in tcpSynRcvd in the listener's
// backlog, answered with SYN+ACK at once; the handshake completes in the
// background. A full backlog makes room by dropping its oldest half-open
// entry, so requests from silent or forged addresses cannot keep real
// clients out; full of established connections, it refuses the request.
void TCPListen_Syn(TTCPSocketRec& L, const TTCPSegment& S) {
  if (L.Backlog.size() >= size_t(TCP_MAX_PENDING)) {
    PTCPSocketRec oldest = OldestHalfOpen(L);
    if (!oldest) {
      RefuseSyn(S);
      return;
    }
    TCPListen_Drop(*oldest);
  }
  PTCPSocketRec c = TCPTable_New();
  c->LocalIP = S.TargetIP;
  c->LocalPort = L.LocalPort;
  c->RemoteIP = S.SourceIP;
  c->RemotePort = S.SourcePort;
  c->LastByteReceived = S.SequenceNumber;
  c->NextByteToSend = TCPISN_Generate(c->LocalIP, c->LocalPort, c->RemoteIP, c->RemotePort);
  c->SendMax = c->LastByteConfirmed = c->NextByteToSend;
  TCPWin_PeerMss(c->Win, S.MssAnnounced, S.PeerMss);
  TCPWin_PeerSack(c->Win, S.SackPermitted);
  c->Status = tcpSynRcvd;
  c->Listener = &L;
  L.Backlog.push_back(c);
  int64_t now = GetMSCounter();
  c->Timers.HandshakeEnd = now + HANDSHAKE_TIMEOUT_MS;
  c->Timers.Handshake = now + TCPListen_SynAckRepeatMs(*c);
  TCP_ArmTimer(c->Timers.Handshake);
  TCPListen_SendSynAck(*c);
}

void TCPListen_HandshakeTimer(TTCPSocketRec& C, int64_t Now) {
  if (Now >= C.Timers.HandshakeEnd) {
    TCPListen_Drop(C);
  } else if (Now >= C.Timers.Handshake) {
    C.Timers.Handshake = Now + TCPListen_SynAckRepeatMs(C);
    TCPListen_SendSynAck(C);
  }
}
