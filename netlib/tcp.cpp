// Module tcp: stream sockets. The connection records and their management,
// the segment engine (segment output and ProcessIP), the timer walk, and the
// data transfer calls (sending through the queue of module tcpsend,
// receiving from the buffer). No call waits.
#include "netlib/tcp.h"

#include <cstring>

#include "netlib/dossock.h"
#include "netlib/drops.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tcpisn.h"
#include "netlib/tcpopt.h"
#include "netlib/tcpsend.h"
#include "netlib/tcpwin.h"
#include "netlib/tcpwsend.h"
#include "netlib/util.h"

namespace {

constexpr int32_t SOCKLIST_LIMIT = 10;
constexpr int32_t SOCKLIST_DELTA = 10;
constexpr uint16_t FIRST_FREE_PORT = 1024;
constexpr uint16_t LAST_FREE_PORT = 8192;
constexpr int64_t HANDSHAKE_TIMEOUT_MS = 5000;
constexpr int64_t CONNECT_ATTEMPT_MS = 500;
constexpr int32_t SOCKADDR_SIZE = 16;
constexpr int32_t OPTION_SIZE = 4;

TCollection<PTCPSocketRec>* SockList = nullptr;
int32_t LastError = 0;
TTCPOutputHook OutputHook = nullptr;
// The earliest deadline of any record, so that a pass of the timer walk
// costs nothing while nothing is due.
bool TimerArmed = false;
int64_t NextDue = 0;
// Segments being handed to the IP layer. IP_Send may poll the loop while it
// resolves a neighbour's address; a timer walk run from there frees no
// record (the next walk does), so that none goes from under a caller that
// is still using it.
int OutputDepth = 0;


PTCPSocketRec Rec(void* Sock) { return static_cast<PTCPSocketRec>(Sock); }

bool Fail(int32_t Code) {
  LastError = Code;
  return false;
}

int32_t FailNumber(int32_t Code) {
  LastError = Code;
  return SOCKET_ERROR;
}

void* FailNull(int32_t Code) {
  LastError = Code;
  return nullptr;
}

bool Windowed(const TTCPSocketRec& R) { return R.Win.Asked != 0; }

// Windowed connections other than R that receive now.
uint32_t OtherReceivers(const TTCPSocketRec& R, int64_t Now) {
  uint32_t n = 0;
  for (int i = 0; SockList && i < SockList->Count(); ++i) {
    const TTCPSocketRec* other = SockList->At(i);
    if (other != &R && TCPWin_Receiving(other->Win, Now)) ++n;
  }
  return n;
}

// The windowed mode offers its asked size, or its share of the receive
// budget while other windowed connections receive too (never past the
// buffer's bound), less what the application has not read yet. An edge
// already offered is never taken back: the window closes as data arrives.
uint16_t ReceiveWindow(const TTCPSocketRec& R) {
  const int64_t room = int64_t(TCP_MAX_BUFFER) - int64_t(R.DataBuffer.size());
  if (!Windowed(R)) {
    int64_t w = int64_t(TCP_MAX_WINDOW) - int64_t(R.DataBuffer.size());
    return uint16_t(w < 0 ? 0 : w);
  }
  int64_t size = R.Win.Asked;
  int64_t share = TCPWin_ReceiveShare(OtherReceivers(R, GetMSCounter()) + 1);
  if (share < size) size = share;
  int64_t w = size - int64_t(R.DataBuffer.size());
  if (R.Win.EdgeAdvertised) {
    int64_t offered = int32_t(R.Win.AdvertisedEdge - (R.LastByteReceived + 1));
    if (offered > w) w = offered;
  }
  if (w > room) w = room;
  if (w > int64_t(TCPWIN_LARGEST)) w = TCPWIN_LARGEST;
  return uint16_t(w < 0 ? 0 : w);
}

uint32_t RightEdge(const TTCPSocketRec& R) { return R.LastByteReceived + 1 + ReceiveWindow(R); }

// Builds one segment for the record with sequence number Seq and hands it
// to the IP layer. A windowed connection's SYN (and SYN+ACK) announces the
// segment size an Ethernet frame carries.
// The options of a windowed connection's SYN: the segment size, and the
// permission for selective acknowledgements (in a SYN+ACK only when the
// peer's SYN gave it).
uint16_t SynOptionsSize(const TTCPSocketRec& R, uint8_t CodeBits) {
  if (!Windowed(R) || !(CodeBits & CB_SYN)) return 0;
  bool sack = !(CodeBits & CB_ACK) || R.Win.Sack;
  return uint16_t(TCPOPT_MSS_LENGTH + (sack ? TCPOPT_SACK_PERMITTED_SPACE : 0));
}

void PutSynOptions(uint8_t* Out, uint16_t Size) {
  size_t at = TCPOpt_PutMSS(Out, TCPOPT_ETHERNET_MSS);
  if (Size > at) TCPOpt_PutSackPermitted(Out + at);
}

// With selective acknowledgements, every segment after the handshake that
// acknowledges while data is kept ahead of a gap tells the peer what is
// kept: without it, a peer that was permitted SACK finds no loss from our
// duplicate ACKs and waits for its time-outs.
uint8_t SackBlocksToSend(const TTCPSocketRec& R, uint8_t CodeBits, TTCPSackBlock* Blocks) {
  if (!Windowed(R) || !R.Win.Sack || (CodeBits & (CB_SYN | CB_RST)) || !(CodeBits & CB_ACK) || R.Held.empty())
    return 0;
  return TCPReasm_SackBlocks(R.Held, R.LastByteReceived + 1, R.Win.LatestHeld, Blocks, TCPOPT_SACK_MOST_BLOCKS);
}

uint16_t SackOptionSize(uint8_t Blocks) { return Blocks ? uint16_t(4 + 8 * Blocks) : 0; }

bool SendAt(TTCPSocketRec& R, uint32_t Seq, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort,
            uint16_t TargetPort, uint8_t CodeBits, const void* PData, uint16_t DataLen) {
  TTCPSackBlock blocks[TCPOPT_SACK_MOST_BLOCKS];
  const uint8_t sackBlocks = SackBlocksToSend(R, CodeBits, blocks);
  uint16_t options = SynOptionsSize(R, CodeBits);
  uint16_t hlen = uint16_t(TCP_HEADER_SIZE + options + SackOptionSize(sackBlocks));
  uint16_t len = uint16_t(DataLen + hlen);
  void* block = nullptr;
  if (!GetMemCheck(block, len)) return false;
  auto* buffer = static_cast<uint8_t*>(block);
  TTCPHeader h{};
  h.SourcePort = SourcePort;
  h.TargetPort = TargetPort;
  h.SequenceNumber = SwapDWord(Seq);
  h.AckNumber = SwapDWord(R.LastByteReceived + 1);
  h.HLen = uint8_t((hlen / 4) << 4);
  h.CodeBits = CodeBits;
  h.Window = Swap16(ReceiveWindow(R));
  std::memcpy(buffer, &h, sizeof h);
  if (options) PutSynOptions(buffer + TCP_HEADER_SIZE, options);
  if (sackBlocks) TCPOpt_PutSackBlocks(buffer + TCP_HEADER_SIZE + options, blocks, sackBlocks);
  if (DataLen) std::memcpy(buffer + hlen, PData, DataLen);
  h.Checksum = TCP_Checksum(SourceIP, TargetIP, buffer, len);
  std::memcpy(buffer + offsetof(TTCPHeader, Checksum), &h.Checksum, sizeof h.Checksum);
  if (Windowed(R)) {
    TCPWin_Acknowledged(R.Win, RightEdge(R));  // before: loopback may answer inside the send
    if (CodeBits & CB_SYN) TCPWin_SynSent(R.Win, GetMSCounter());
  }
  ++OutputDepth;
  int32_t code = OutputHook ? OutputHook(TargetIP, buffer, len) : IP_Send(TargetIP, TCP_PROTOCOL, buffer, len);
  --OutputDepth;
  FreeMemCheck(block);
  return code == 0;
}

// Builds one segment for the record at NextByteToSend. The sequence number
// advances by the data length whether or not it went out.
bool Send(TTCPSocketRec& R, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort, uint16_t TargetPort,
          uint8_t CodeBits, const void* PData, uint16_t DataLen) {
  bool ok = SendAt(R, R.NextByteToSend, SourceIP, TargetIP, SourcePort, TargetPort, CodeBits, PData, DataLen);
  R.NextByteToSend += DataLen;
  return ok;
}

// A segment without data on the record's own connection.
bool SendControl(TTCPSocketRec& R, uint8_t CodeBits) {
  return Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, nullptr, 0);
}

PTCPSocketRec NewRecord() {
  auto* r = new TTCPSocketRec{};
  r->Status = tcpClosed;
  r->ConnTimeout = TCP_DEFAULT_CONN_TIMEOUT;
  TCPWin_Init(r->Win);
  SockList->Insert(r);
  return r;
}

void FreeRecord(PTCPSocketRec R) {
  SockList->Delete(R);
  delete R;
}

// A record the application no longer holds, left for the timer walk to free
// (freeing it here could pull it from under a caller further up the stack).
void Discard(TTCPSocketRec& R) {
  R.Status = tcpClosed;
  R.Orphan = true;
  R.SendQueue.clear();
  R.RepeatAt = 0;
  R.GiveUpAt = 0;
  TCP_ArmTimer(GetMSCounter());
}

void FillAddress(TInetSockAddr& Addr, int32_t& AddrLen, uint32_t IP, uint16_t Port) {
  Addr.Family = uint16_t(AF_INET);
  Addr.Port = Port;
  Addr.Addr = IP;
  AddrLen = SOCKADDR_SIZE;
}

// ---- Handshakes of a listener's connection requests ------------------------

// Every SYN+ACK of a handshake carries the connection's initial number
// (NextByteToSend stays there until the handshake completes).
void SendSynAck(TTCPSocketRec& C) { SendControl(C, CB_SYN | CB_ACK); }

// When the SYN+ACK about to go goes again without an answer.
int64_t SynAckRepeatMs(const TTCPSocketRec& C) {
  return Windowed(C) ? TCPWin_SynRepeatMs(C.Win) : TCP_ACK_WAIT_MS;
}

// When the connect's SYN about to go goes again (or the connect fails).
int64_t NextConnectAttempt(const TTCPSocketRec& R, int64_t Now) {
  if (!Windowed(R)) return Now + CONNECT_ATTEMPT_MS;
  int64_t at = Now + TCPWin_SynRepeatMs(R.Win);
  return at < R.GiveUpAt ? at : R.GiveUpAt;
}

// A peer that took our SYN+ACK may believe it is connected: a reset tells it
// otherwise (the number after our SYN, as it expects). Not when an older
// record holds the same connection.
void ResetHandshake(TTCPSocketRec& C) {
  PTCPSocketRec holder = TCP_GetConnectedSocket(C.LocalIP, C.RemoteIP, C.LocalPort, C.RemotePort);
  if (holder != &C && holder != nullptr) return;
  C.NextByteToSend += 1;
  SendControl(C, CB_RST | CB_ACK);
}

void LeaveBacklog(TTCPSocketRec& C) {
  if (!C.Listener) return;
  std::vector<PTCPSocketRec>& b = C.Listener->Backlog;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != &C) continue;
    b.erase(b.begin() + long(i));
    break;
  }
  C.Listener = nullptr;
}

// A request that will not be accepted (its handshake timed out, it gave way
// to a newer one, or the listener closes): reset, out of the backlog, left to
// the walk. An established one is reset on its own connection.
void DropRequest(TTCPSocketRec& C) {
  if (C.Status == tcpSynRcvd) ResetHandshake(C);
  else if (C.Status != tcpClosed) SendControl(C, CB_RST | CB_ACK);
  LeaveBacklog(C);
  Discard(C);
}

// The oldest entry of the backlog whose handshake is still under way.
PTCPSocketRec OldestHalfOpen(const TTCPSocketRec& L) {
  for (PTCPSocketRec c : L.Backlog)
    if (c->Status == tcpSynRcvd) return c;
  return nullptr;
}

// ---- Segment input ------------------------------------------------------

// What ProcessIP reads of an arriving segment, in host order where the
// record keeps host order.
struct TSegment {
  uint32_t SourceIP;
  uint32_t TargetIP;
  uint16_t SourcePort;  // network order
  uint16_t TargetPort;  // network order
  uint32_t SequenceNumber;
  uint32_t AckNumber;
  uint16_t Window;
  uint8_t CodeBits;
  const uint8_t* Payload;
  uint16_t PayloadLen;
  bool MssAnnounced;  // a SYN's segment size option
  uint16_t PeerMss;
  bool SackPermitted;  // a SYN's SACK-permitted option
  uint8_t SackCount;   // the blocks of an ACK's SACK option
  TTCPSackBlock Sack[TCPOPT_SACK_MOST_BLOCKS];
};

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
  Send(R, S.TargetIP, S.SourceIP, S.TargetPort, S.SourcePort, CodeBits, nullptr, 0);
}

bool FitsBuffer(const TTCPSocketRec& R, uint16_t PayloadLen) {
  return R.DataBuffer.size() + TCPReasm_Bytes(R.Held) + PayloadLen <= size_t(TCP_MAX_BUFFER);
}

bool DataFlows(TTCPStatus Status) {
  return Status == tcpConnected || Status == tcpLocalEndWait1 || Status == tcpLocalEndWait2;
}

// Frames can reach this layer out of the order they were sent in (the
// receive queue hands out its lowest full slot first), and a peer's loss
// recovery may send new data before a retransmission. Dropping such a
// segment costs the peer a retransmission time-out, which backs off with
// every repeat until the stream stalls. So a plain data segment that lies
// ahead of the expected number within the window is kept aside (it is still
// answered with the bare ACK of the expected number), and is taken once the
// bytes before it have arrived.
bool HoldAhead(TTCPSocketRec& R, const TSegment& S, uint32_t Expected) {
  if (S.PayloadLen == 0 || (S.CodeBits & (CB_SYN | CB_END | CB_RST)) || !DataFlows(R.Status)) return false;
  if (!FitsBuffer(R, S.PayloadLen)) return false;
  uint32_t limit = Windowed(R) ? uint32_t(ReceiveWindow(R)) : uint32_t(TCP_MAX_WINDOW);
  if (!TCPReasm_Hold(R.Held, Expected, S.SequenceNumber, S.Payload, S.PayloadLen, limit)) return false;
  R.Win.LatestHeld = S.SequenceNumber;
  return true;
}

// Takes the held data that now follows the stream, trimming what it already has.
void TakeHeld(TTCPSocketRec& R) {
  if (!DataFlows(R.Status)) {
    R.Held.clear();
    return;
  }
  R.LastByteReceived += TCPReasm_Take(R.Held, R.LastByteReceived + 1, R.DataBuffer);
}

// A reset that tells the sender of an unacceptable segment there is no such
// connection here: RST+ACK, sequence number from the segment's
// acknowledgement, acknowledging its own number. The record is not touched.
void ResetFromSegment(const TSegment& S) {
  TTCPSocketRec answer{};
  answer.NextByteToSend = S.AckNumber;
  answer.LastByteReceived = S.SequenceNumber;
  Answer(answer, S, CB_RST | CB_ACK);
}

// A connection request that the full pending list cannot take is refused
// with a reset the requester accepts: RST with ACK of its SYN (sequence 0).
// A bare RST is ignored by a peer waiting for SYN+ACK, which then waits out
// all its SYN retries instead of failing at once.
void RefuseSyn(const TSegment& S) {
  TSegment refused = S;
  refused.AckNumber = 0;
  ResetFromSegment(refused);
}

bool Dropped() {
  NET_CountDrop(dropTCPSequence);
  return false;
}

// Both initial numbers are known: the states after a SYN was received.
bool Synchronized(TTCPStatus Status) {
  return Status == tcpSynRcvd || Status == tcpConnected || Status == tcpLocalEndWait1 ||
         Status == tcpLocalEndWait2 || Status == tcpRemoteEndWait1;
}

// Past the expected number but inside what the receive window offers.
bool InReceiveWindow(const TTCPSocketRec& R, uint32_t Seq) {
  uint32_t offset = Seq - (R.LastByteReceived + 1);
  return offset > 0 && offset < ReceiveWindow(R);
}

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
  ResetFromSegment(S);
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
    ResetFromSegment(S);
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

// A new connection request: a record in tcpSynRcvd in the listener's
// backlog, answered with SYN+ACK at once; the handshake completes in the
// background. A full backlog makes room by dropping its oldest half-open
// entry, so requests from silent or forged addresses cannot keep real
// clients out; full of established connections, it refuses the request.
void OnListenerSyn(TTCPSocketRec& L, const TSegment& S) {
  if (L.Backlog.size() >= size_t(TCP_MAX_PENDING)) {
    PTCPSocketRec oldest = OldestHalfOpen(L);
    if (!oldest) {
      RefuseSyn(S);
      return;
    }
    DropRequest(*oldest);
  }
  PTCPSocketRec c = NewRecord();
  c->LocalIP = S.TargetIP;
  c->LocalPort = L.LocalPort;
  c->RemoteIP = S.SourceIP;
  c->RemotePort = S.SourcePort;
  c->LastByteReceived = S.SequenceNumber;
  c->NextByteToSend = TCPISN_Generate(c->LocalIP, c->LocalPort, c->RemoteIP, c->RemotePort);
  TCPWin_PeerMss(c->Win, S.MssAnnounced, S.PeerMss);
  TCPWin_PeerSack(c->Win, S.SackPermitted);
  c->Status = tcpSynRcvd;
  c->Listener = &L;
  L.Backlog.push_back(c);
  int64_t now = GetMSCounter();
  c->GiveUpAt = now + HANDSHAKE_TIMEOUT_MS;
  c->RepeatAt = now + SynAckRepeatMs(*c);
  TCP_ArmTimer(c->RepeatAt);
  SendSynAck(*c);
}

void OnSyn(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpListen:
      OnListenerSyn(R, S);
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

void OnFin(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpConnected:
      R.LastByteReceived += 1;
      Answer(R, S, CB_ACK);
      Answer(R, S, CB_ACK | CB_END);
      R.Status = tcpRemoteEndWait1;
      break;
    case tcpLocalEndWait1:
    case tcpLocalEndWait2:
      R.NextByteToSend += 1;  // our FIN
      R.LastByteReceived += 1;
      Answer(R, S, CB_ACK);
      R.Status = tcpClosed;
      break;
    default:
      break;
  }
}

void OnAck(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpSynRcvd:
      R.Status = tcpConnected;
      break;
    case tcpLocalEndWait1:
      R.Status = tcpLocalEndWait2;
      break;
    case tcpRemoteEndWait1:
      R.Status = tcpClosed;
      break;
    default:
      break;
  }
  // The windowed sender reads every ACK for what it frees, its round trip
  // and its duplicates, and leaves out the ones reordered behind newer.
  if (Windowed(R) && R.Status == tcpConnected) {
    TTCPAckInfo ack{S.AckNumber, S.Window, S.PayloadLen, S.CodeBits, S.Sack, S.SackCount};
    TCPWSend_TakeAck(R, ack, GetMSCounter());
    return;
  }
  R.RemoteWindow = S.Window;
  R.LastByteConfirmed = S.AckNumber;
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
  if (!Windowed(R) || !DataFlows(R.Status)) return;
  if (TCPWin_DataArrived(R.Win, S.PayloadLen, R.LastByteReceived != before, !R.Held.empty(), GetMSCounter()))
    SendControl(R, CB_ACK);
  else
    TCP_ArmTimer(R.Win.AckAt);
}

}  // namespace

// ---- Module start, registration ------------------------------------------

void TCP_Startup() {
  LastError = 0;
  TimerArmed = false;
  TCPWin_SetSize(0);
  TCPISN_NewKey();
  delete SockList;
  SockList = new TCollection<PTCPSocketRec>(SOCKLIST_LIMIT, SOCKLIST_DELTA);
  Net_AddTimerProc(TCP_Timers);
}

// Closes every record still held; what remains after that (closes under
// way) is freed as it stands.
void TCP_Shutdown() {
  if (!SockList) return;
  Net_RemoveTimerProc(TCP_Timers);
  for (int i = SockList->Count() - 1; i >= 0; --i)
    if (i < SockList->Count() && !SockList->At(i)->Orphan && !SockList->At(i)->Listener) TCP_Close(SockList->At(i));
  while (SockList->Count() > 0) FreeRecord(SockList->At(0));
  delete SockList;
  SockList = nullptr;
}

bool TCP_Init() {
  bool ok = IP_AddProcessor(TCP_PROTOCOL, TCP_ProcessIP);
  TProtocolStruct p{};
  p.Domain = AF_INET;
  p.SocketType = SOCK_STREAM;
  p.Protocol = IPPROTO_IP;
  p.FnSocket = TCP_Socket;
  p.FnClose = TCP_Close;
  p.FnGetLastError = TCP_GetLastError;
  p.FnSend = TCP_Send;
  p.FnRecv = TCP_Recv;
  p.FnBind = TCP_Bind;
  p.FnListen = TCP_Listen;
  p.FnAccept = TCP_Accept;
  p.FnConnect = TCP_Connect;
  p.FnShutdown = TCP_Shutdown;
  p.FnGetSocketName = TCP_GetSocketName;
  p.FnGetPeerName = TCP_GetPeerName;
  p.FnSetSocketOptions = TCP_SetSocketOptions;
  p.FnGetSocketOptions = TCP_GetSocketOptions;
  p.FnIOCtlSocket = TCP_IOCtlSocket;
  if (ok) ok = DOSSock_AddProtocol(p);
  p.Protocol = IPPROTO_TCP;
  if (ok) ok = DOSSock_AddProtocol(p);
  return ok;
}

bool TCP_Deinit() { return IP_RemoveProcessor(TCP_PROTOCOL); }

int32_t TCP_GetLastError() { return LastError; }

int32_t TCP_SocketCount() { return SockList ? SockList->Count() : 0; }

void TCP_WindowedLoad(uint32_t& Senders, uint32_t& InFlight) {
  Senders = InFlight = 0;
  for (int i = 0; SockList && i < SockList->Count(); ++i) {
    const TTCPSocketRec& r = *SockList->At(i);
    if (!Windowed(r) || r.Status != tcpConnected || r.SendQueue.size() <= r.Win.Acked) continue;
    ++Senders;
    InFlight += r.InFlight;
  }
}

void TCP_SetOutputHook(TTCPOutputHook Hook) { OutputHook = Hook; }

// ---- Lookups ------------------------------------------------------------

PTCPSocketRec TCP_GetConnectedSocket(uint32_t LocalIP, uint32_t RemoteIP, uint16_t LocalPort, uint16_t RemotePort) {
  if (!SockList) return nullptr;
  for (int i = 0; i < SockList->Count(); ++i) {
    PTCPSocketRec r = SockList->At(i);
    if (r->Status == tcpClosed || r->Status == tcpListen) continue;
    if (r->RemoteIP == RemoteIP && r->RemotePort == RemotePort && r->LocalPort == LocalPort &&
        (r->LocalIP == LocalIP || r->LocalIP == INADDR_ANY))
      return r;
  }
  return nullptr;
}

PTCPSocketRec TCP_GetAnySocket(uint32_t LocalIP, uint16_t LocalPort) {
  if (!SockList) return nullptr;
  for (int i = 0; i < SockList->Count(); ++i) {
    PTCPSocketRec r = SockList->At(i);
    if (r->LocalPort == LocalPort && (r->LocalIP == LocalIP || r->LocalIP == INADDR_ANY)) return r;
  }
  return nullptr;
}

uint16_t TCP_GetFreePort() {
  for (uint32_t port = FIRST_FREE_PORT; port <= LAST_FREE_PORT; ++port) {
    uint16_t candidate = Swap16(uint16_t(port));
    bool used = false;
    for (int i = 0; i < SockList->Count() && !used; ++i) used = SockList->At(i)->LocalPort == candidate;
    if (!used) return candidate;
  }
  return 0;
}

// ---- Connection management ------------------------------------------------

void* TCP_Socket(int32_t, int32_t, int32_t) { return NewRecord(); }

bool TCP_Bind(void* Sock, const TInetSockAddr& Addr, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (Addr.Family != AF_INET) return Fail(WSAEFAULT);
  uint16_t port = Addr.Port == 0 ? TCP_GetFreePort() : Addr.Port;
  r.LocalIP = Addr.Addr;
  r.LocalPort = port;
  return true;
}

bool TCP_Listen(void* Sock, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.Status != tcpClosed) return Fail(WSAEISCONN);
  if (r.LocalIP == INADDR_NONE || r.LocalPort == 0) return Fail(WSAEINVAL);
  r.Status = tcpListen;
  return true;
}

// Hands out the oldest connection request whose handshake has completed;
// the handshakes themselves run in the background (OnListenerSyn, the
// timer walk).
void* TCP_Accept(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  TTCPSocketRec& l = *Rec(Sock);
  if (l.Status != tcpListen) return FailNull(WSAEINVAL);
  if (AddrLen < SOCKADDR_SIZE) return FailNull(WSAEMSGSIZE);
  for (PTCPSocketRec c : l.Backlog) {
    if (c->Status == tcpSynRcvd) continue;
    LeaveBacklog(*c);
    FillAddress(Addr, AddrLen, c->RemoteIP, c->RemotePort);
    return c;
  }
  return FailNull(WSAEWOULDBLOCK);
}

// Sends the first SYN and returns WSAEWOULDBLOCK; the timer walk sends the
// others, ConnTimeout div 500 in all, 500 ms apart (in the windowed mode
// backed off from 250 ms, within ConnTimeout). A later call tells how
// it stands: WSAEALREADY while trying, WSAEISCONN once connected, and after
// a failure its code once (the record is closed again).
bool TCP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (Addr.Family != AF_INET) return Fail(WSAEFAULT);
  if (r.Status == tcpConnecting1) return Fail(WSAEALREADY);
  if (r.Status != tcpClosed) return Fail(WSAEISCONN);
  if (r.PendingError != 0) {
    int32_t code = r.PendingError;
    r.PendingError = 0;
    return Fail(code);
  }
  if (r.LocalIP == INADDR_ANY || r.LocalIP == INADDR_BROADCAST) {
    TIPAddress local = 0, gateway = 0;
    if (!IP_GetRouteForTarget(Addr.Addr, local, gateway)) return Fail(WSAENETUNREACH);
    r.LocalIP = local;
  }
  if (r.LocalPort == 0) r.LocalPort = TCP_GetFreePort();
  r.RemoteIP = Addr.Addr;
  r.RemotePort = Addr.Port;
  r.NextByteToSend = TCPISN_Generate(r.LocalIP, r.LocalPort, r.RemoteIP, r.RemotePort);
  r.Status = tcpConnecting1;
  uint32_t attempts = r.ConnTimeout / uint32_t(CONNECT_ATTEMPT_MS);
  r.SynsLeft = attempts < 1 ? 0 : attempts - 1;
  if (Windowed(r)) r.GiveUpAt = GetMSCounter() + r.ConnTimeout;
  r.RepeatAt = NextConnectAttempt(r, GetMSCounter());
  TCP_ArmTimer(r.RepeatAt);
  SendControl(r, CB_SYN);
  return Fail(WSAEWOULDBLOCK);
}

// Asks for our FIN after what is queued and returns 0; the FIN goes, and
// goes again, from the loop. A FIN never acknowledged shows later as
// WSAETIMEDOUT (SO_ERROR), the state staying tcpLocalEndWait1.
int32_t TCP_Shutdown(void* Sock, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.Status != tcpConnected || r.FinQueued) return FailNumber(WSAENOTCONN);
  TCPSend_QueueFin(r);
  return 0;
}

// A connected record (or one whose FIN is still being sent) ends in the
// background: what is queued goes, then our FIN, and the timer walk frees
// the record once the peer has ended its side or the FIN wait is over. A listener resets the requests in its backlog
// (their peers had our SYN+ACK). Other records are freed at once.
int32_t TCP_Close(void* Sock) {
  PTCPSocketRec r = Rec(Sock);
  // SO_LINGER 0: the peer is told at once with a reset, nothing more is sent.
  if (r->ResetOnClose && r->Status != tcpClosed && r->Status != tcpListen) {
    SendControl(*r, CB_RST | CB_ACK);
    r->Status = tcpClosed;
  }
  r->DataBuffer.clear();
  r->Held.clear();
  bool closing =
      r->Status == tcpConnected || (r->Status == tcpLocalEndWait1 && !TCPSend_FinWaitOver(*r, GetMSCounter()));
  if (closing) {
    r->Orphan = true;
    if (!r->FinQueued) TCPSend_QueueFin(*r);
    TCP_ArmTimer(GetMSCounter());
    return 0;
  }
  r->Status = tcpClosed;  // no request joins while the others are reset
  while (!r->Backlog.empty()) DropRequest(*r->Backlog.front());
  LeaveBacklog(*r);
  FreeRecord(r);
  return 0;
}

int32_t TCP_GetSocketName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  const TTCPSocketRec& r = *Rec(Sock);
  if (AddrLen < SOCKADDR_SIZE) return FailNumber(WSAEMSGSIZE);
  FillAddress(Addr, AddrLen, r.LocalIP, r.LocalPort);
  return 0;
}

int32_t TCP_GetPeerName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  const TTCPSocketRec& r = *Rec(Sock);
  if (AddrLen < SOCKADDR_SIZE) return FailNumber(WSAEMSGSIZE);
  if (r.Status != tcpConnected) return FailNumber(WSAENOTCONN);
  FillAddress(Addr, AddrLen, r.RemoteIP, r.RemotePort);
  return 0;
}

// Only the abortive close is offered: a linger time other than 0 would
// promise a wait this close does not make.
static int32_t SetLinger(TTCPSocketRec& R, const void* OptVal, int32_t OptLen) {
  if (OptLen != int32_t(sizeof(TLinger))) return FailNumber(WSAEINVAL);
  if (!OptVal) return FailNumber(WSAEFAULT);
  TLinger linger;
  std::memcpy(&linger, OptVal, sizeof linger);
  if (linger.l_onoff && linger.l_linger != 0) return FailNumber(WSAEINVAL);
  R.ResetOnClose = linger.l_onoff != 0;
  return 0;
}

static bool IsConnTimeoutOption(int32_t Level, int32_t OptName) {
  return Level == SOL_SOCKET && OptName == SOCKOPT_CONNTIMEOUT;
}

// A time-out that is negative as a signed number is refused rather than read
// as some 49 days; an unknown option sets its own code, so that no stale code
// from an earlier call is passed on.
int32_t TCP_SetSocketOptions(void* Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  if (Level == SOL_SOCKET && OptName == SO_LINGER) return SetLinger(*Rec(Sock), OptVal, OptLen);
  if (!IsConnTimeoutOption(Level, OptName) || OptLen != OPTION_SIZE) return FailNumber(WSAEINVAL);
  if (!OptVal) return FailNumber(WSAEFAULT);
  int32_t value;
  std::memcpy(&value, OptVal, sizeof value);
  if (value < 0) return FailNumber(WSAEINVAL);
  Rec(Sock)->ConnTimeout = uint32_t(value);
  return 0;
}

// SO_ERROR reads the outcome of background work once (0 when none).
int32_t TCP_GetSocketOptions(void* Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen) {
  bool pendingError = Level == SOL_SOCKET && OptName == SO_ERROR;
  if ((!IsConnTimeoutOption(Level, OptName) && !pendingError) || OptLen != OPTION_SIZE) return FailNumber(WSAEINVAL);
  if (!OptVal) return FailNumber(WSAEFAULT);
  uint32_t value = Rec(Sock)->ConnTimeout;
  if (pendingError) {
    value = uint32_t(Rec(Sock)->PendingError);
    Rec(Sock)->PendingError = 0;
  }
  std::memcpy(OptVal, &value, sizeof value);
  return 0;
}

// ---- Segment output and input ---------------------------------------------

uint16_t TCP_Checksum(uint32_t SourceIP, uint32_t TargetIP, const void* PData, uint16_t Len) {
  return IP_TransportChecksum(SourceIP, TargetIP, TCP_PROTOCOL, PData, Len);
}

namespace {
bool IsRepeatedSyn(const TTCPSocketRec& R, const TSegment& S) {
  return R.Status == tcpSynRcvd && (S.CodeBits & (CB_SYN | CB_ACK | CB_RST)) == CB_SYN &&
         S.SequenceNumber == R.LastByteReceived;
}

// What a change of state made by a segment starts or ends: an established
// handshake sends from the number the peer acknowledged; a refused connect
// is reported by the next call; a close that ended is freed by the walk.
void AfterTransition(TTCPSocketRec& R, TTCPStatus Before) {
  if (R.Status == Before) return;
  if ((Before == tcpSynRcvd || Before == tcpConnecting1) && R.Status != tcpSynRcvd) {
    R.RepeatAt = 0;
    R.GiveUpAt = 0;
  }
  if ((Before == tcpSynRcvd || Before == tcpConnecting1) && R.Status == tcpConnected) {
    R.NextByteToSend = R.LastByteConfirmed;
    R.Win.HighestSent = R.NextByteToSend;
    if (Windowed(R)) TCPWin_Established(R.Win, GetMSCounter());
  }
  if (Before == tcpConnecting1 && R.Status == tcpClosed) R.PendingError = WSAECONNREFUSED;
  if (R.Status == tcpClosed && (R.Orphan || R.Listener)) TCP_ArmTimer(GetMSCounter());
}

bool HasOtherPeer(const TTCPSocketRec& R, uint32_t SourceIP, uint16_t SourcePort) {
  if (R.Status == tcpListen || R.RemotePort == 0) return false;
  return R.RemoteIP != SourceIP || R.RemotePort != SourcePort;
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
  if (!r) return;  // no record: nothing is answered
  if (IsRepeatedSyn(*r, s)) {
    SendSynAck(*r);  // the peer missed our SYN+ACK: answered again, not queued twice
    return;
  }
  if (!SequenceAccepted(*r, s)) return;
  const TTCPStatus before = r->Status;
  if (s.CodeBits & CB_SYN) OnSyn(*r, s);
  if (s.CodeBits & CB_END) OnFin(*r, s);
  if ((s.CodeBits & CB_RST) && r->Status != tcpListen) {
    Answer(*r, s, CB_RST | CB_ACK);
    if (r->Status != tcpRemoteEndWait1 && r->Status != tcpClosed) r->ResetByPeer = true;
    r->Status = tcpClosed;
  }
  if (s.CodeBits & CB_ACK) OnAck(*r, s);
  OnData(*r, s);
  AfterTransition(*r, before);
  TCPSend_AfterSegment(*r);
}

// ---- Data transfer ----------------------------------------------------------

// Takes what fits in the send queue; the sender moves it on from the loop.
// Nothing fits: WSAEWOULDBLOCK. A connection the sender gave up reports
// WSAECONNABORTED.
int32_t TCP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.Status != tcpConnected || r.FinQueued)
    return FailNumber(r.PendingError == WSAECONNABORTED ? WSAECONNABORTED : WSAENOTCONN);
  if (!Addr && AddrLen > 0) return FailNumber(WSAEFAULT);
  if (AddrLen < 0) {
    TCPSend_Abort(r);
    return FailNumber(WSAECONNABORTED);
  }
  if (AddrLen == 0) return 0;
  int32_t taken = TCPSend_Queue(r, static_cast<const uint8_t*>(Addr), AddrLen);
  if (taken == 0) return FailNumber(r.Status == tcpConnected ? WSAEWOULDBLOCK : WSAECONNABORTED);
  return taken;
}

int32_t TCP_Recv(void* Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.DataBuffer.empty()) {
    if (r.Status != tcpConnected && r.Status != tcpLocalEndWait1 && r.Status != tcpLocalEndWait2)
      return FailNumber(r.ResetByPeer ? WSAECONNRESET : WSAENOTCONN);
    if (AddrLen > 0) return FailNumber(WSAEWOULDBLOCK);
    return 0;
  }
  if (AddrLen <= 0) return 0;
  if (!Addr) return FailNumber(WSAEFAULT);
  size_t n = r.DataBuffer.size() < size_t(AddrLen) ? r.DataBuffer.size() : size_t(AddrLen);
  std::memcpy(Addr, r.DataBuffer.data(), n);
  if (!(Flags & MSG_PEEK)) {
    r.DataBuffer.erase(0, n);
    // Acknowledges what was received, with the new window (the windowed
    // mode only when the window has grown by enough to be worth a segment).
    if (!Windowed(r) || TCPWin_WindowUpdateDue(r.Win, RightEdge(r))) SendControl(r, CB_ACK);
  }
  return int32_t(n);
}

namespace {

// The Select-like state of FIOSTATE.
uint32_t SocketState(const TTCPSocketRec& R) {
  uint32_t state = 0;
  if (R.Status == tcpListen) {
    for (PTCPSocketRec c : R.Backlog) state |= c->Status == tcpSynRcvd ? SOCKSTATE_BUSY : SOCKSTATE_READ;
    return state;
  }
  bool open = R.Status == tcpConnected || R.Status == tcpLocalEndWait1 || R.Status == tcpLocalEndWait2;
  if (!R.DataBuffer.empty() || (!open && R.Status != tcpConnecting1)) state |= SOCKSTATE_READ;
  if (TCPSend_Room(R) > 0) state |= SOCKSTATE_WRITE;
  if (R.PendingError != 0) state |= SOCKSTATE_FAILED;
  if (open || R.Status == tcpRemoteEndWait1) state |= SOCKSTATE_CONNECTED;
  if (R.Status == tcpConnecting1 || TCPSend_Busy(R)) state |= SOCKSTATE_BUSY;
  return state;
}

int32_t WriteCount(void* D, uint32_t Count) {
  if (!D) return FailNumber(WSAEFAULT);
  std::memcpy(D, &Count, sizeof Count);
  return 0;
}

}  // namespace

// Never polls: the blocking form in sockets polls before it asks.
int32_t TCP_IOCtlSocket(void* Sock, int32_t Option, void* D) {
  const TTCPSocketRec& r = *Rec(Sock);
  switch (Option) {
    case FIONREAD: return WriteCount(D, uint32_t(r.DataBuffer.size()));
    case FIONWRITE: return WriteCount(D, uint32_t(TCPSend_Room(r)));
    case FIOSTATE: return WriteCount(D, SocketState(r));
    default: return FailNumber(WSAEINVAL);
  }
}

// ---- Timers -----------------------------------------------------------------

void TCP_FinishCloses(int64_t MaxMs) {
  int64_t deadline = GetMSCounter() + MaxMs;
  auto closing = [] {
    for (int i = 0; SockList && i < SockList->Count(); ++i)
      if (SockList->At(i)->Orphan) return true;
    return false;
  };
  while (closing() && GetMSCounter() < deadline) Net_Work_Low();
}

void TCP_ArmTimer(int64_t At) {
  if (TimerArmed && At >= NextDue) return;
  TimerArmed = true;
  NextDue = At;
}

bool TCP_Output(TTCPSocketRec& R, uint8_t CodeBits, const void* Data, uint16_t Len) {
  return Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, Data, Len);
}

bool TCP_OutputAt(TTCPSocketRec& R, uint32_t Seq, uint8_t CodeBits, const void* Data, uint16_t Len) {
  return SendAt(R, Seq, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, Data, Len);
}

namespace {

// A handshake of the backlog: SYN+ACK again every second, given up after
// HANDSHAKE_TIMEOUT_MS.
void HandshakeTimer(TTCPSocketRec& C, int64_t Now) {
  if (Now >= C.GiveUpAt) {
    DropRequest(C);
  } else if (Now >= C.RepeatAt) {
    C.RepeatAt = Now + SynAckRepeatMs(C);
    SendSynAck(C);
  }
}

// A connect: the next SYN every CONNECT_ATTEMPT_MS while attempts are left;
// in the windowed mode backed off from TCPWIN_FIRST_SYN_REPEAT_MS until the
// connect time-out (GiveUpAt).
void ConnectTimer(TTCPSocketRec& R, int64_t Now) {
  if (Now < R.RepeatAt) return;
  if (Windowed(R) ? Now >= R.GiveUpAt : R.SynsLeft == 0) {
    R.Status = tcpClosed;
    R.RepeatAt = 0;
    R.GiveUpAt = 0;
    R.PendingError = WSAETIMEDOUT;
    return;
  }
  if (R.SynsLeft > 0) --R.SynsLeft;
  R.RepeatAt = NextConnectAttempt(R, Now);
  SendControl(R, CB_SYN);
}

// After the sender's step: a FIN wait that ended without the acknowledgement
// fails the shutdown; a record closed by the application is done when its
// close is (false: free it).
bool CloseTimer(TTCPSocketRec& R, int64_t Now) {
  if (!R.FinSent) return true;
  bool over = TCPSend_FinWaitOver(R, Now);
  if (R.Orphan) return !over;
  if (R.Status == tcpLocalEndWait1 && !over) return true;
  if (R.Status == tcpLocalEndWait1 && R.PendingError == 0) R.PendingError = WSAETIMEDOUT;
  R.RepeatAt = 0;  // the shutdown's wait is over: acknowledged, answered or timed out
  R.GiveUpAt = 0;
  return true;
}

// The windowed mode's delayed acknowledgement.
void AckTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Win.AckAt != 0 && Now >= R.Win.AckAt && DataFlows(R.Status)) SendControl(R, CB_ACK);
  if (!DataFlows(R.Status)) R.Win.AckAt = 0;
}

// One record's due work; false when the record is to be freed.
bool RecordTimer(TTCPSocketRec& R, int64_t Now) {
  if (R.Orphan && R.Status == tcpClosed) return false;
  if (R.Status == tcpSynRcvd) {
    HandshakeTimer(R, Now);
    return !(R.Orphan && R.Status == tcpClosed);
  }
  if (R.Listener && R.Status == tcpClosed && R.DataBuffer.empty()) {
    DropRequest(R);  // ended by its peer before it was accepted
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

bool Due(const TTCPSocketRec& R, int64_t Now) {
  return (R.RepeatAt != 0 && Now >= R.RepeatAt) || (R.GiveUpAt != 0 && Now >= R.GiveUpAt) ||
         (R.Win.AckAt != 0 && Now >= R.Win.AckAt) ||
         (R.Status == tcpClosed && (R.Orphan || R.Listener));
}

}  // namespace

void TCP_Timers() {
  if (!SockList || !TimerArmed) return;
  int64_t now = GetMSCounter();
  if (now < NextDue) return;
  TimerArmed = false;
  for (int i = 0; i < SockList->Count();) {
    PTCPSocketRec r = SockList->At(i);
    if (Due(*r, now) && !RecordTimer(*r, now)) {
      if (OutputDepth == 0) {
        FreeRecord(r);
        continue;
      }
      r->Orphan = true;  // done: freed by the next walk outside the output
      TCP_ArmTimer(now);
    }
    if (r->RepeatAt != 0) TCP_ArmTimer(r->RepeatAt);
    if (r->GiveUpAt != 0) TCP_ArmTimer(r->GiveUpAt);
    if (r->Win.AckAt != 0) TCP_ArmTimer(r->Win.AckAt);
    ++i;
  }
}
