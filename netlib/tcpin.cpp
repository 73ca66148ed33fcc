// Module tcp, segment input: ProcessIP parses a segment against the length
// that arrived, checks its checksum, finds its record, and takes it in
// order: the sequence check, then SYN, FIN, RST, ACK and the data, then
// what the change of state starts or ends, then the sender.
#include <cstring>

#include "netlib/drops.h"
#include "netlib/tcp.h"
#include "netlib/tcpopt.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpsend.h"
#include "netlib/tcpwin.h"

namespace {

using TSegment = TTCPSegment;

// Reads the header within DataLen bytes; false when the segment is too short
// or its header length does not fit.
bool ParseSegment(uint32_t SourceIP, uint32_t TargetIP, const uint8_t* Data, uint16_t DataLen, TSegment& S) {
  if (!Data || DataLen < TCP_HEADER_SIZE) return false;
  TTCPHeader h;
  std::memcpy(&h, Data, sizeof h);
  uint16_t hlen = uint16_t((h.HLen >> 4) * 4);
  if (hlen < TCP_HEADER_SIZE || hlen > DataLen) return false;
  S.SourceIP = SourceIP;
  S.TargetIP = TargetIP;
  S.SourcePort = h.SourcePort;
  S.TargetPort = h.TargetPort;
  S.SequenceNumber = SwapDWord(h.SequenceNumber);
  S.AckNumber = SwapDWord(h.AckNumber);
  S.Window = Swap16(h.Window);
  S.CodeBits = uint8_t(h.CodeBits & CB_MASK);
  S.Payload = Data + hlen;
  S.PayloadLen = uint16_t(DataLen - hlen);
  const uint8_t* options = Data + TCP_HEADER_SIZE;
  const size_t optionsLen = size_t(hlen - TCP_HEADER_SIZE);
  const bool syn = (S.CodeBits & CB_SYN) != 0;
  S.PeerMss = 0;
  S.MssAnnounced = syn && TCPOpt_FindMSS(options, optionsLen, S.PeerMss);
  S.SackPermitted = syn && TCPOpt_FindSackPermitted(options, optionsLen);
  S.SackCount = (!syn && (S.CodeBits & CB_ACK) && optionsLen > 0)
                    ? TCPOpt_FindSackBlocks(options, optionsLen, S.Sack, TCPOPT_SACK_MOST_BLOCKS)
                    : 0;
  return true;
}

// An answer from ProcessIP: to the segment's sender, from the address and
// port it was sent to.
void Answer(TTCPSocketRec& R, const TSegment& S, uint8_t CodeBits) {
  TCPOut_Send(R, S.TargetIP, S.SourceIP, S.TargetPort, S.SourcePort, CodeBits, nullptr, 0);
}

bool FitsBuffer(const TTCPSocketRec& R, uint16_t PayloadLen) {
  return R.DataBuffer.size() + TCPReasm_Bytes(R.Held) + PayloadLen <= size_t(TCP_MAX_BUFFER);
}

// Segments can arrive out of the order they were sent in (a path that
// reorders, a lost segment whose successors got through), and a peer's loss
// recovery may send new data before a retransmission. Dropping such a
// segment costs the peer a retransmission time-out, which backs off with
// every repeat until the stream stalls. So a plain data segment that lies
// ahead of the expected number within the window is kept aside (it is still
// answered with the bare ACK of the expected number), and is taken once the
// bytes before it have arrived.
bool HoldAhead(TTCPSocketRec& R, const TSegment& S, uint32_t Expected) {
  if (S.PayloadLen == 0 || (S.CodeBits & (CB_SYN | CB_END | CB_RST)) || !TCP_DataFlows(R.Status)) return false;
  if (!FitsBuffer(R, S.PayloadLen)) return false;
  uint32_t limit = TCP_Windowed(R) ? uint32_t(TCPOut_ReceiveWindow(R)) : uint32_t(TCP_MAX_WINDOW);
  if (!TCPReasm_Hold(R.Held, Expected, S.SequenceNumber, S.Payload, S.PayloadLen, limit)) return false;
  R.Win.LatestHeld = S.SequenceNumber;
  return true;
}

// Takes the held data that now follows the stream, trimming what it already has.
void TakeHeld(TTCPSocketRec& R) {
  if (!TCP_DataFlows(R.Status)) {
    R.Held.clear();
    return;
  }
  R.LastByteReceived += TCPReasm_Take(R.Held, R.LastByteReceived + 1, R.DataBuffer);
}

}  // namespace

// A reset that tells the sender of an unacceptable segment there is no such
// connection here: RST+ACK, sequence number from the segment's
// acknowledgement, acknowledging its own number. The record is not touched.
void TCPIn_ResetFromSegment(const TSegment& S) {
  TTCPSocketRec answer{};
  answer.NextByteToSend = S.AckNumber;
  answer.LastByteReceived = S.SequenceNumber;
  Answer(answer, S, CB_RST | CB_ACK);
}

namespace {

bool Dropped() {
  NET_CountDrop(dropTCPSequence);
  return false;
}

// Both initial numbers are known: the states after a SYN was received.
bool Synchronized(TTCPStatus Status) {
  return Status != tcpClosed && Status != tcpListen && Status != tcpConnecting1;
}

// The peer's FIN has been taken: no more of its data is.
bool PeerEnded(TTCPStatus Status) {
  return Status == tcpCloseWait || Status == tcpRemoteEndWait1 || Status == tcpClosing || Status == tcpTimeWait;
}

// Past the expected number but inside what the receive window offers.
bool InReceiveWindow(const TTCPSocketRec& R, uint32_t Seq) {
  uint32_t offset = Seq - (R.LastByteReceived + 1);
  return offset > 0 && offset < TCPOut_ReceiveWindow(R);
}

bool SeqBefore(uint32_t A, uint32_t B) { return int32_t(A - B) < 0; }

// A reset is taken only at exactly the expected number, so a host that does
// not see the connection would have to hit that one number. One elsewhere in
// the window gets a challenge ACK (a peer that really lost its connection
// answers it with a reset at the right number); one outside is dropped.
bool ResetAccepted(TTCPSocketRec& R, const TSegment& S) {
  if (S.SequenceNumber == R.LastByteReceived + 1) return true;
  if (InReceiveWindow(R, S.SequenceNumber)) Answer(R, S, CB_ACK);
  return Dropped();
}

// Waiting for SYN+ACK, only a segment that acknowledges our SYN belongs to
// the connection: a RST then refuses it, a SYN+ACK completes it. A RST
// without that acknowledgement is dropped; any other ACK is answered with
// a reset and changes nothing.
bool SynSentAccepts(const TTCPSocketRec& R, const TSegment& S) {
  const bool ackOfSyn = (S.CodeBits & CB_ACK) && S.AckNumber == R.NextByteToSend + 1;
  if (S.CodeBits & CB_RST) return ackOfSyn || Dropped();
  if (!(S.CodeBits & CB_ACK)) return Dropped();
  if (ackOfSyn && (S.CodeBits & CB_SYN)) return true;
  TCPIn_ResetFromSegment(S);
  return ackOfSyn ? false : Dropped();
}

// The sequence check. A SYN on a synchronized connection gets a
// challenge ACK and changes nothing; so does, while the handshake of an
// accepted connection runs, an ACK of anything but our SYN (answered with a
// reset). Every other segment that is not the expected one is answered with
// a bare ACK and dropped. Payload that would take the buffer past its bound
// is refused the same way, so the peer sends it again once the application
// has read.
bool SequenceAccepted(TTCPSocketRec& R, const TSegment& S) {
  if (R.Status == tcpListen) return true;
  if (R.Status == tcpConnecting1) return SynSentAccepts(R, S);
  if ((S.CodeBits & CB_RST) && !ResetAccepted(R, S)) return false;
  if (Synchronized(R.Status) && (S.CodeBits & CB_SYN)) {
    Answer(R, S, CB_ACK);
    return Dropped();
  }
  if (R.Status == tcpSynRcvd && (S.CodeBits & (CB_ACK | CB_RST)) == CB_ACK && S.AckNumber != R.NextByteToSend + 1) {
    TCPIn_ResetFromSegment(S);
    return Dropped();
  }
  uint32_t expected = R.LastByteReceived + 1;
  bool inOrder = S.SequenceNumber == expected;
  if (!inOrder || !FitsBuffer(R, S.PayloadLen)) {
    if (!(inOrder || HoldAhead(R, S, expected))) NET_CountDrop(dropTCPSequence);
    Answer(R, S, CB_ACK);
    return false;
  }
  R.LastByteReceived += S.PayloadLen;
  return true;
}

// The acknowledgement check of a synchronized connection (RFC 5961 section
// 5): a segment without the ACK bit is dropped; one whose acknowledgement
// lies outside [SND.UNA - MAX.SND.WND, SND.MAX] gets an ACK back and is
// dropped whole, data and all, so that a blind attacker needs the
// acknowledgement number as well as a sequence number in the window. The
// handshake of an accepted connection has its own check (SequenceAccepted).
bool AckInRange(const TTCPSocketRec& R, uint32_t Ack) {
  const uint32_t lowest = R.LastByteConfirmed - R.MaxSendWindow;
  return !SeqBefore(Ack, lowest) && !SeqBefore(R.SendMax, Ack);
}

bool AckAccepted(TTCPSocketRec& R, const TSegment& S) {
  if (!(S.CodeBits & CB_ACK)) return Dropped();
  if (R.Status == tcpSynRcvd || AckInRange(R, S.AckNumber)) return true;
  Answer(R, S, CB_ACK);
  return Dropped();
}

void OnSyn(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpListen:
      TCPListen_Syn(R, S);
      break;
    case tcpConnecting1:
      R.LastByteReceived = S.SequenceNumber;
      TCPWin_PeerMss(R.Win, S.MssAnnounced, S.PeerMss);
      TCPWin_PeerSack(R.Win, S.SackPermitted);
      R.NextByteToSend += 1;  // our SYN used its sequence number
      Answer(R, S, CB_ACK);
      R.Status = tcpConnected;
      break;
    default:
      Answer(R, S, CB_RST);
      break;
  }
}

// The segment acknowledges our FIN (which went with the number before
// NextByteToSend).
bool AcknowledgesOurFin(const TTCPSocketRec& R, const TSegment& S) {
  return R.FinSent && S.AckNumber == R.NextByteToSend;
}

void OnAck(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpSynRcvd:
      R.Status = tcpConnected;
      break;
    case tcpLocalEndWait1:
      if (AcknowledgesOurFin(R, S)) R.Status = tcpLocalEndWait2;
      break;
    case tcpClosing:
      if (AcknowledgesOurFin(R, S)) R.Status = tcpTimeWait;
      break;
    case tcpRemoteEndWait1:
      if (AcknowledgesOurFin(R, S)) R.Status = tcpClosed;
      break;
    default:
      break;
  }
  if (S.Window > R.MaxSendWindow) R.MaxSendWindow = S.Window;
  // The sender reads every ACK for what it frees (the windowed one also for
  // its round trip and its duplicates).
  TTCPAckInfo ack{S.AckNumber, S.Window, S.PayloadLen, S.CodeBits, S.Sack, S.SackCount};
  TCPSend_TakeAck(R, ack, GetMSCounter());
}

// Payload is kept for the application, except on a listening record
// (nobody reads it) and beyond the buffer's bound.
// The windowed mode acknowledges as data arrives (at once or after a
// short delay); the other mode leaves it to the next segment sent.
void OnData(TTCPSocketRec& R, const TSegment& S) {
  if (S.PayloadLen == 0 || R.Status == tcpListen || !FitsBuffer(R, S.PayloadLen)) return;
  R.DataBuffer.append(reinterpret_cast<const char*>(S.Payload), S.PayloadLen);
  uint32_t before = R.LastByteReceived;
  if (!R.Held.empty()) TakeHeld(R);
  if (!TCP_Windowed(R) || !TCP_DataFlows(R.Status) || (S.CodeBits & CB_END)) return;
  if (TCPWin_DataArrived(R.Win, S.PayloadLen, R.LastByteReceived != before, !R.Held.empty(), GetMSCounter()))
    TCPOut_Control(R, CB_ACK);
  else
    TCP_ArmTimer(R.Win.AckAt);
}

// The peer's FIN, at the expected number (after any data of its segment):
// acknowledged at once. An established connection goes on sending
// (CLOSE-WAIT); after our own FIN it is CLOSING (ours not yet acknowledged)
// or TIME-WAIT.
void OnFin(TTCPSocketRec& R, const TSegment& S) {
  TTCPStatus next;
  switch (R.Status) {
    case tcpConnected: next = tcpCloseWait; break;
    case tcpLocalEndWait1: next = tcpClosing; break;
    case tcpLocalEndWait2: next = tcpTimeWait; break;
    default: return;
  }
  R.LastByteReceived += 1;
  R.FinReceived = true;
  R.Held.clear();
  R.Win.AckAt = 0;
  R.Status = next;
  Answer(R, S, CB_ACK);
}

// A reset at the expected number ends the connection. Its acknowledgement,
// when it has one in range, still tells what the peer had received: data
// delivered before the peer reset (a client that closes once it has read
// everything) is not counted as lost.
void OnReset(TTCPSocketRec& R, const TSegment& S) {
  if (R.Status == tcpListen) return;
  if ((S.CodeBits & CB_ACK) && Synchronized(R.Status) && R.Status != tcpSynRcvd && AckInRange(R, S.AckNumber)) {
    TTCPAckInfo ack{S.AckNumber, S.Window, 0, S.CodeBits, nullptr, 0};
    TCPSend_TakeAck(R, ack, GetMSCounter());
  }
  Answer(R, S, CB_RST | CB_ACK);
  if (!R.FinReceived && R.Status != tcpClosed) R.ResetByPeer = true;
  R.Status = tcpClosed;
}

bool IsRepeatedSyn(const TTCPSocketRec& R, const TSegment& S) {
  return R.Status == tcpSynRcvd && (S.CodeBits & (CB_SYN | CB_ACK | CB_RST)) == CB_SYN &&
         S.SequenceNumber == R.LastByteReceived;
}

void EnterTimeWait(TTCPSocketRec& R, int64_t Now) {
  R.Timers = {};
  R.Timers.TimeWaitEnd = Now + TCP_TIME_WAIT_MS;
  TCP_ArmTimer(R.Timers.TimeWaitEnd);
}

// What a change of state made by a segment starts or ends: an established
// handshake sends from the number the peer acknowledged; a refused connect
// is reported by the next call; TIME-WAIT starts its time; a close that
// ended is freed by the walk.
void AfterTransition(TTCPSocketRec& R, TTCPStatus Before) {
  if (R.Status == Before) return;
  if ((Before == tcpSynRcvd || Before == tcpConnecting1) && R.Status != tcpSynRcvd) {
    R.Timers.Handshake = 0;
    R.Timers.HandshakeEnd = 0;
  }
  if ((Before == tcpSynRcvd || Before == tcpConnecting1) && TCP_Sending(R.Status)) {
    R.NextByteToSend = R.LastByteConfirmed;
    R.Win.HighestSent = R.NextByteToSend;
    if (TCP_Windowed(R)) TCPWin_Established(R.Win, GetMSCounter());
  }
  if (R.Status == tcpTimeWait) EnterTimeWait(R, GetMSCounter());
  if (Before == tcpConnecting1 && R.Status == tcpClosed) R.PendingError = WSAECONNREFUSED;
  if (R.Status == tcpClosed && (R.Orphan || R.Listener)) TCP_ArmTimer(GetMSCounter());
}

bool HasOtherPeer(const TTCPSocketRec& R, uint32_t SourceIP, uint16_t SourcePort) {
  if (R.Status == tcpListen || R.RemotePort == 0) return false;
  return R.RemoteIP != SourceIP || R.RemotePort != SourcePort;
}

// A connection in TIME-WAIT and a segment for it. A repeat of the peer's
// FIN (our last ACK was lost) restarts the wait; the sequence check answers
// it. A SYN with a number beyond everything the old connection received
// (RFC 9293 3.10.7.4, RFC 6191) opens a new connection: the old one ends
// and the SYN goes to the listener (true, R is then that listener or null).
bool TimeWaitReopens(PTCPSocketRec& R, const TSegment& S) {
  if (R->Status != tcpTimeWait) return false;
  if (S.CodeBits & CB_END) EnterTimeWait(*R, GetMSCounter());
  if ((S.CodeBits & (CB_SYN | CB_ACK | CB_RST)) != CB_SYN || !SeqBefore(R->LastByteReceived, S.SequenceNumber))
    return false;
  R->Status = tcpClosed;
  R->Timers.TimeWaitEnd = 0;
  if (R->Orphan) TCP_ArmTimer(GetMSCounter());
  R = TCPTable_Listener(S.TargetIP, S.TargetPort);
  return true;
}

}  // namespace

void TCP_ProcessIP(uint32_t SourceIP, uint32_t TargetIP, uint8_t* Data, uint16_t DataLen) {
  TSegment s;
  if (!ParseSegment(SourceIP, TargetIP, Data, DataLen, s)) {
    NET_CountDrop(dropTCPHeader);
    return;
  }
  // A corrupted segment is dropped without any answer: neither ACK nor RST.
  if (TCP_Checksum(SourceIP, TargetIP, Data, DataLen) != 0) {
    NET_CountDrop(dropTCPChecksum);
    return;
  }
  if (s.TargetPort == 0) return;
  PTCPSocketRec r = TCP_GetConnectedSocket(TargetIP, SourceIP, s.TargetPort, s.SourcePort);
  if (!r) r = TCP_GetAnySocket(TargetIP, s.TargetPort);
  // The search by local port alone must not hand a segment of one peer to a
  // connection with another: a late ACK or RST of an earlier connection that
  // used the same local port would reset the new one (a data connection
  // reusing port 1024 right after the previous one closed).
  if (r && HasOtherPeer(*r, SourceIP, s.SourcePort)) r = nullptr;
  if (r && TimeWaitReopens(r, s) && !r) return;
  if (!r) return;  // no record: nothing is answered
  if (IsRepeatedSyn(*r, s)) {
    TCPListen_SendSynAck(*r);  // the peer missed our SYN+ACK: answered again, not queued twice
    return;
  }
  // Data after the peer's FIN is not part of the stream: its text is left
  // out, the rest of the segment (its ACK) is still taken.
  if (PeerEnded(r->Status) && s.PayloadLen > 0 && s.SequenceNumber == r->LastByteReceived + 1) {
    NET_CountDrop(dropTCPSequence);
    s.PayloadLen = 0;
    s.CodeBits = uint8_t(s.CodeBits & ~CB_END);
  }
  if (!SequenceAccepted(*r, s)) return;
  const TTCPStatus before = r->Status;
  if (s.CodeBits & CB_RST) {
    OnReset(*r, s);
  } else {
    if (s.CodeBits & CB_SYN) OnSyn(*r, s);
    if (Synchronized(before) && !AckAccepted(*r, s)) return;
    if (s.CodeBits & CB_ACK) OnAck(*r, s);
    OnData(*r, s);
    if (s.CodeBits & CB_END) OnFin(*r, s);
  }
  AfterTransition(*r, before);
  TCPSend_AfterSegment(*r);
}
