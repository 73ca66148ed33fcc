// Module tcp: stream sockets. The connection records and their management,
// the segment engine (segment output and ProcessIP), and the data transfer
// calls (stop-and-wait sending, non-blocking receiving).
#include "netlib/tcp.h"

#include <cstring>

#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tcpopt.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"

namespace {

constexpr int32_t SOCKLIST_LIMIT = 10;
constexpr int32_t SOCKLIST_DELTA = 10;
constexpr uint16_t FIRST_FREE_PORT = 1024;
constexpr uint16_t LAST_FREE_PORT = 8192;
constexpr int64_t ACCEPT_TIMEOUT_MS = 5000;
constexpr int64_t CONNECT_ATTEMPT_MS = 500;
constexpr int64_t CLOSE_TIMEOUT_MS = 5000;
constexpr int64_t WINDOW_WAIT_MS = 20000;
constexpr int64_t ACK_WAIT_MS = 1000;
constexpr int SEND_ATTEMPTS = 3;
constexpr int32_t SOCKADDR_SIZE = 16;
constexpr int32_t OPTION_SIZE = 4;

TCollection<PTCPSocketRec>* SockList = nullptr;
int32_t LastError = 0;
TTCPOutputHook OutputHook = nullptr;

uint16_t Swap16(uint16_t W) { return uint16_t((W >> 8) | (W << 8)); }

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

// The windowed mode offers its asked size (never past the buffer's bound),
// less what the application has not read yet.
uint16_t ReceiveWindow(const TTCPSocketRec& R) {
  int64_t size = Windowed(R) ? int64_t(R.Win.Asked) : int64_t(MAX_WINDOW);
  if (size > TCP_MAX_BUFFER) size = TCP_MAX_BUFFER;
  int64_t w = size - int64_t(R.DataBuffer.size());
  return uint16_t(w < 0 ? 0 : w);
}

uint32_t RightEdge(const TTCPSocketRec& R) { return R.LastByteReceived + 1 + ReceiveWindow(R); }

// Builds one segment for the record and hands it to the IP layer. The
// sequence number advances by the data length whether or not it went out.
// A windowed connection's SYN (and SYN+ACK) announces the segment size an
// Ethernet frame carries.
bool Send(TTCPSocketRec& R, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort, uint16_t TargetPort,
          uint8_t CodeBits, const void* PData, uint16_t DataLen) {
  uint16_t options = (Windowed(R) && (CodeBits & CB_SYN)) ? TCPOPT_MSS_LENGTH : 0;
  uint16_t hlen = uint16_t(TCP_HEADER_SIZE + options);
  uint16_t len = uint16_t(DataLen + hlen);
  void* block = nullptr;
  if (!GetMemCheck(block, len)) return false;
  auto* buffer = static_cast<uint8_t*>(block);
  TTCPHeader h{};
  h.SourcePort = SourcePort;
  h.TargetPort = TargetPort;
  h.SequenceNumber = SwapDWord(R.NextByteToSend);
  h.AckNumber = SwapDWord(R.LastByteReceived + 1);
  h.HLen = uint8_t((hlen / 4) << 4);
  h.CodeBits = CodeBits;
  h.Window = Swap16(ReceiveWindow(R));
  std::memcpy(buffer, &h, sizeof h);
  if (options) TCPOpt_PutMSS(buffer + TCP_HEADER_SIZE, TCPOPT_ETHERNET_MSS);
  if (DataLen) std::memcpy(buffer + hlen, PData, DataLen);
  h.Checksum = TCP_Checksum(SourceIP, TargetIP, buffer, len);
  std::memcpy(buffer + offsetof(TTCPHeader, Checksum), &h.Checksum, sizeof h.Checksum);
  int32_t code = OutputHook ? OutputHook(TargetIP, buffer, len) : IP_Send(TargetIP, TCP_PROTOCOL, buffer, len);
  FreeMemCheck(block);
  R.NextByteToSend += DataLen;
  if (Windowed(R)) TCPWin_Acknowledged(R.Win, RightEdge(R));
  return code == 0;
}

// A segment without data on the record's own connection.
bool SendControl(TTCPSocketRec& R, uint8_t CodeBits) {
  return Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, nullptr, 0);
}

PTCPSocketRec NewRecord() {
  auto* r = new TTCPSocketRec{};
  r->Status = tcpClosed;
  r->NextByteToSend = TCP_INITIAL_SEQUENCE;
  r->ConnTimeout = TCP_DEFAULT_CONN_TIMEOUT;
  TCPWin_Init(r->Win);
  SockList->Insert(r);
  return r;
}

void FreeRecord(PTCPSocketRec R) {
  SockList->Delete(R);
  delete R;
}

// Polls at least once, then while the condition holds and the deadline is ahead.
template <typename Cond>
void PollWhile(int64_t Deadline, Cond KeepWaiting) {
  do {
    Net_Work_Low();
  } while (KeepWaiting() && GetMSCounter() < Deadline);
}

void FillAddress(TInetSockAddr& Addr, int32_t& AddrLen, uint32_t IP, uint16_t Port) {
  Addr.Family = uint16_t(AF_INET);
  Addr.Port = Port;
  Addr.Addr = IP;
  AddrLen = SOCKADDR_SIZE;
}

void RemoveFirstPending(TTCPSocketRec& L) {
  if (L.PendingCount == 0) return;
  for (int i = 1; i < L.PendingCount; ++i) L.Pendings[i - 1] = L.Pendings[i];
  --L.PendingCount;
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
  S.PeerMss = 0;
  S.MssAnnounced = (S.CodeBits & CB_SYN) &&
                   TCPOpt_FindMSS(Data + TCP_HEADER_SIZE, size_t(hlen - TCP_HEADER_SIZE), S.PeerMss);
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
void HoldAhead(TTCPSocketRec& R, const TSegment& S, uint32_t Expected) {
  if (S.PayloadLen == 0 || (S.CodeBits & (CB_SYN | CB_END | CB_RST)) || !DataFlows(R.Status)) return;
  if (!FitsBuffer(R, S.PayloadLen)) return;
  uint32_t limit = Windowed(R) ? uint32_t(ReceiveWindow(R)) : uint32_t(MAX_WINDOW);
  TCPReasm_Hold(R.Held, Expected, S.SequenceNumber, S.Payload, S.PayloadLen, limit);
}

// Takes the held data that now follows the stream, trimming what it already has.
void TakeHeld(TTCPSocketRec& R) {
  if (!DataFlows(R.Status)) {
    R.Held.clear();
    return;
  }
  R.LastByteReceived += TCPReasm_Take(R.Held, R.LastByteReceived + 1, R.DataBuffer);
}

// Step 4: the sequence check. A segment that is not the expected one is
// answered with a bare ACK and dropped. Sequence number 0 is taken only on a
// segment without payload (a peer's RST or ACK may carry 0); with payload it
// would splice stray bytes into the stream. Payload that would take the
// buffer past its bound is refused the same way, so the peer sends it again
// once the application has read.
bool SequenceAccepted(TTCPSocketRec& R, const TSegment& S) {
  if (R.Status == tcpListen || R.Status == tcpConnecting1) return true;
  uint32_t expected = R.LastByteReceived + 1;
  bool inOrder = S.SequenceNumber == expected || (S.SequenceNumber == 0 && S.PayloadLen == 0);
  if (!inOrder || !FitsBuffer(R, S.PayloadLen)) {
    if (!inOrder) HoldAhead(R, S, expected);
    Answer(R, S, CB_ACK);
    return false;
  }
  R.LastByteReceived += S.PayloadLen;
  return true;
}

// A connection request that the full pending list cannot take is refused
// with a reset the requester accepts: RST with ACK of its SYN (sequence 0).
// A bare RST is ignored by a peer waiting for SYN+ACK, which then waits out
// all its SYN retries instead of failing at once.
void RefuseSyn(const TSegment& S) {
  TTCPSocketRec answer{};
  answer.NextByteToSend = 0;
  answer.LastByteReceived = S.SequenceNumber;  // the ACK covers the SYN
  Answer(answer, S, CB_RST | CB_ACK);
}

void OnSyn(TTCPSocketRec& R, const TSegment& S) {
  switch (R.Status) {
    case tcpListen:
      if (R.PendingCount < MAX_PENDING) {
        R.Pendings[R.PendingCount++] =
            TPendingEntry{S.TargetIP, S.SourceIP, S.SourcePort, S.SequenceNumber, S.MssAnnounced, S.PeerMss};
      } else {
        RefuseSyn(S);
      }
      break;
    case tcpConnecting1:
      R.LastByteReceived = S.SequenceNumber;
      TCPWin_PeerMss(R.Win, S.MssAnnounced, S.PeerMss);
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
    case tcpConnecting1:
      R.LastByteReceived = S.SequenceNumber;
      R.NextByteToSend = S.AckNumber;
      Answer(R, S, CB_RST | CB_ACK);
      break;
    default:
      break;
  }
  R.RemoteWindow = S.Window;
  R.LastByteConfirmed = S.AckNumber;
}

// Step 9: payload is kept for the application, except on a listening record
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
}

}  // namespace

// ---- Module start, registration ------------------------------------------

void TCP_Startup() {
  LastError = 0;
  TCPWin_SetSize(0);
  delete SockList;
  SockList = new TCollection<PTCPSocketRec>(SOCKLIST_LIMIT, SOCKLIST_DELTA);
}

void TCP_Shutdown() {
  if (!SockList) return;
  while (SockList->Count() > 0) TCP_Close(SockList->At(0));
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

void* TCP_Accept(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  TTCPSocketRec& l = *Rec(Sock);
  if (l.Status != tcpListen) return FailNull(WSAEINVAL);
  if (AddrLen < SOCKADDR_SIZE) return FailNull(WSAEMSGSIZE);
  if (l.PendingCount == 0) return FailNull(WSAEWOULDBLOCK);
  PTCPSocketRec n = Rec(TCP_Socket(AF_INET, SOCK_STREAM, IPPROTO_IP));
  if (!n) return nullptr;
  const TPendingEntry e = l.Pendings[0];
  n->LocalIP = e.LocalIP;
  n->RemoteIP = e.RemoteIP;
  n->RemotePort = e.RemotePort;
  n->LastByteReceived = e.SequenceNumber;
  TCPWin_PeerMss(n->Win, e.MssAnnounced, e.PeerMss);
  n->LocalPort = l.LocalPort;
  n->Status = tcpSynRcvd;
  // A SYN+ACK or an ACK that the wire loses would leave the peer connected
  // and this record waiting in vain: the SYN+ACK goes again every
  // ACK_WAIT_MS (a peer that had it acknowledges it again).
  auto waiting = [&] { return n->Status != tcpConnected && n->Status != tcpClosed; };
  const int64_t deadline = GetMSCounter() + ACCEPT_TIMEOUT_MS;
  do {
    Send(*n, e.LocalIP, e.RemoteIP, l.LocalPort, e.RemotePort, CB_SYN | CB_ACK, nullptr, 0);
    int64_t again = GetMSCounter() + ACK_WAIT_MS;
    PollWhile(again < deadline ? again : deadline, waiting);
  } while (waiting() && GetMSCounter() < deadline);
  void* result = nullptr;
  if (n->Status == tcpConnected) {
    n->NextByteToSend = n->LastByteConfirmed;
    FillAddress(Addr, AddrLen, n->RemoteIP, n->RemotePort);
    result = n;
  } else {
    // A peer that took the SYN+ACK believes it is connected: the reset tells
    // it otherwise (the number after our SYN, as it expects). Not when an
    // older record holds the same connection (a repeated SYN made this one).
    PTCPSocketRec holder = TCP_GetConnectedSocket(n->LocalIP, n->RemoteIP, n->LocalPort, n->RemotePort);
    if (n->Status == tcpSynRcvd && (holder == n || holder == nullptr)) {
      n->NextByteToSend += 1;
      SendControl(*n, CB_RST | CB_ACK);
    }
    LastError = WSAETIMEDOUT;
    TCP_Close(n);
  }
  RemoveFirstPending(l);
  return result;
}

bool TCP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (Addr.Family != AF_INET) return Fail(WSAEFAULT);
  if (r.Status != tcpClosed) return Fail(WSAEISCONN);
  if (r.LocalIP == INADDR_ANY || r.LocalIP == INADDR_BROADCAST) {
    TIPAddress local = 0, gateway = 0;
    if (!IP_GetRouteForTarget(Addr.Addr, local, gateway)) return Fail(WSAENETUNREACH);
    r.LocalIP = local;
  }
  if (r.LocalPort == 0) r.LocalPort = TCP_GetFreePort();
  r.RemoteIP = Addr.Addr;
  r.RemotePort = Addr.Port;
  r.NextByteToSend = TCP_INITIAL_SEQUENCE;
  r.Status = tcpConnecting1;
  uint32_t attempts = r.ConnTimeout / uint32_t(CONNECT_ATTEMPT_MS);
  if (attempts < 1) attempts = 1;
  for (uint32_t i = 0; i < attempts && r.Status == tcpConnecting1; ++i) {
    SendControl(r, CB_SYN);
    PollWhile(GetMSCounter() + CONNECT_ATTEMPT_MS, [&] { return r.Status == tcpConnecting1; });
  }
  if (r.Status == tcpClosed) return Fail(WSAECONNREFUSED);
  if (r.Status == tcpConnected) {
    r.NextByteToSend = r.LastByteConfirmed;
    return true;
  }
  r.Status = tcpClosed;
  return Fail(WSAETIMEDOUT);
}

namespace {
// Sends our FIN and polls until `done` or the deadline. A FIN the wire loses
// would leave the peer waiting for the end of the stream for good, so it
// goes again every ACK_WAIT_MS until the wait ends (the same sequence
// number each time: a peer that had it only acknowledges it again).
template <typename Cond>
void SendFinUntil(TTCPSocketRec& r, int64_t deadline, Cond done) {
  do {
    SendControl(r, CB_ACK | CB_END);
    int64_t again = GetMSCounter() + ACK_WAIT_MS;
    PollWhile(again < deadline ? again : deadline, [&] { return !done(); });
  } while (!done() && GetMSCounter() < deadline);
}
}  // namespace

int32_t TCP_Shutdown(void* Sock, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.Status != tcpConnected) return FailNumber(WSAENOTCONN);
  int64_t deadline = GetMSCounter() + CLOSE_TIMEOUT_MS;
  r.Status = tcpLocalEndWait1;
  SendFinUntil(r, deadline, [&] { return r.Status == tcpClosed || r.Status == tcpLocalEndWait2; });
  if (r.Status == tcpClosed || r.Status == tcpLocalEndWait2) return 0;
  return FailNumber(WSAETIMEDOUT);
}

int32_t TCP_Close(void* Sock) {
  PTCPSocketRec r = Rec(Sock);
  if (r->Status == tcpConnected) {
    r->Status = tcpLocalEndWait1;
    SendFinUntil(*r, GetMSCounter() + CLOSE_TIMEOUT_MS, [&] { return r->Status == tcpClosed; });
  }
  r->DataBuffer.clear();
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

static bool IsConnTimeoutOption(int32_t Level, int32_t OptName) {
  return Level == SOL_SOCKET && OptName == SOCKOPT_CONNTIMEOUT;
}

// A time-out that is negative as a signed number is refused rather than read
// as some 49 days; an unknown option sets its own code, so that no stale code
// from an earlier call is passed on.
int32_t TCP_SetSocketOptions(void* Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  if (!IsConnTimeoutOption(Level, OptName) || OptLen != OPTION_SIZE) return FailNumber(WSAEINVAL);
  if (!OptVal) return FailNumber(WSAEFAULT);
  int32_t value;
  std::memcpy(&value, OptVal, sizeof value);
  if (value < 0) return FailNumber(WSAEINVAL);
  Rec(Sock)->ConnTimeout = uint32_t(value);
  return 0;
}

int32_t TCP_GetSocketOptions(void* Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen) {
  if (!IsConnTimeoutOption(Level, OptName) || OptLen != OPTION_SIZE) return FailNumber(WSAEINVAL);
  if (!OptVal) return FailNumber(WSAEFAULT);
  uint32_t value = Rec(Sock)->ConnTimeout;
  std::memcpy(OptVal, &value, sizeof value);
  return 0;
}

// ---- Segment output and input ---------------------------------------------

uint16_t TCP_Checksum(uint32_t SourceIP, uint32_t TargetIP, const void* PData, uint16_t Len) {
  TPseudoHeader ph{SourceIP, TargetIP, 0, TCP_PROTOCOL, Swap16(Len)};
  return IP_Checksum(PData, Len, &ph, sizeof ph);
}

namespace {
bool HasOtherPeer(const TTCPSocketRec& R, uint32_t SourceIP, uint16_t SourcePort) {
  if (R.Status == tcpListen || R.RemotePort == 0) return false;
  return R.RemoteIP != SourceIP || R.RemotePort != SourcePort;
}
}  // namespace

void TCP_ProcessIP(uint32_t SourceIP, uint32_t TargetIP, uint8_t* Data, uint16_t DataLen) {
  TSegment s;
  if (!ParseSegment(SourceIP, TargetIP, Data, DataLen, s)) return;
  if (s.TargetPort == 0) return;
  PTCPSocketRec r = TCP_GetConnectedSocket(TargetIP, SourceIP, s.TargetPort, s.SourcePort);
  if (!r) r = TCP_GetAnySocket(TargetIP, s.TargetPort);
  // The search by local port alone must not hand a segment of one peer to a
  // connection with another: a late ACK or RST of an earlier connection that
  // used the same local port would reset the new one (a data connection
  // reusing port 1024 right after the previous one closed).
  if (r && HasOtherPeer(*r, SourceIP, s.SourcePort)) r = nullptr;
  if (!r) return;  // no record: nothing is answered
  if (!SequenceAccepted(*r, s)) return;
  if (s.CodeBits & CB_SYN) OnSyn(*r, s);
  if (s.CodeBits & CB_END) OnFin(*r, s);
  if ((s.CodeBits & CB_RST) && r->Status != tcpListen) {
    Answer(*r, s, CB_RST | CB_ACK);
    if (r->Status != tcpRemoteEndWait1 && r->Status != tcpClosed) r->ResetByPeer = true;
    r->Status = tcpClosed;
  }
  if (s.CodeBits & CB_ACK) OnAck(*r, s);
  OnData(*r, s);
}

// ---- Data transfer ----------------------------------------------------------

namespace {

// One piece of up to MTU bytes: up to three attempts, each sending it twice
// and waiting for its acknowledgement. True when the peer acknowledged it.
bool SendPiece(TTCPSocketRec& R, const uint8_t* Data, uint16_t Piece) {
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    int64_t deadline = GetMSCounter() + WINDOW_WAIT_MS;
    while (GetMSCounter() < deadline && R.RemoteWindow < Piece && R.Status == tcpConnected) Net_Work_Low();
    if (R.RemoteWindow < Piece) return false;
    if (!Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CB_ACK, Data, Piece)) return false;
    R.NextByteToSend -= Piece;
    if (!Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CB_ACK, Data, Piece)) return false;
    deadline = GetMSCounter() + ACK_WAIT_MS;
    while (GetMSCounter() < deadline && R.Status == tcpConnected && R.NextByteToSend != R.LastByteConfirmed)
      Net_Work_Low();
    if (R.LastByteConfirmed == R.NextByteToSend) return true;
    R.NextByteToSend -= Piece;
  }
  return false;
}

}  // namespace

int32_t TCP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t) {
  TTCPSocketRec& r = *Rec(Sock);
  if (r.Status != tcpConnected) return FailNumber(WSAENOTCONN);
  if (!Addr && AddrLen > 0) return FailNumber(WSAEFAULT);
  int32_t remaining = AddrLen;
  const auto* position = static_cast<const uint8_t*>(Addr);
  while (remaining > 0) {
    uint16_t piece = uint16_t(remaining < MTU ? remaining : MTU);
    if (!SendPiece(r, position, piece)) break;
    remaining -= piece;
    position += piece;
  }
  if (remaining != 0) {
    r.Status = tcpClosed;
    return FailNumber(WSAECONNABORTED);
  }
  return AddrLen;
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

int32_t TCP_IOCtlSocket(void* Sock, int32_t Option, void* D) {
  Net_Work_Low();
  if (Option != FIONREAD) return FailNumber(WSAEINVAL);
  if (!D) return FailNumber(WSAEFAULT);
  uint32_t count = uint32_t(Rec(Sock)->DataBuffer.size());
  std::memcpy(D, &count, sizeof count);
  return 0;
}
