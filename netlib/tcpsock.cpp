// Module tcp, the socket operations: the calls of the dispatch table on a
// connection record. Each changes state, queues output and sets deadlines;
// none waits (the blocking forms are loops in the sockets module).
#include <cstring>

#include "netlib/ip.h"
#include "netlib/tcp.h"
#include "netlib/tcpisn.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpsend.h"
#include "netlib/tcpwin.h"

namespace {

constexpr int64_t CONNECT_ATTEMPT_MS = 500;
constexpr int32_t OPTION_SIZE = 4;
constexpr int32_t SOCKADDR_SIZE = 16;

void FillAddress(TInetSockAddr& Addr, int32_t& AddrLen, uint32_t IP, uint16_t Port) {
  Addr.Family = uint16_t(AF_INET);
  Addr.Port = Port;
  Addr.Addr = IP;
  AddrLen = SOCKADDR_SIZE;
}

}  // namespace

// Every CONNECT_ATTEMPT_MS; in the windowed mode backed off from
// TCPWIN_FIRST_SYN_REPEAT_MS, within the connect time-out.
int64_t TCPSock_NextConnectAttempt(const TTCPSocketRec& R, int64_t Now) {
  if (!TCP_Windowed(R)) return Now + CONNECT_ATTEMPT_MS;
  int64_t at = Now + TCPWin_SynRepeatMs(R.Win);
  return at < R.Timers.HandshakeEnd ? at : R.Timers.HandshakeEnd;
}

// ---- Connection management -------------------------------------------------

void* TCP_Socket(int32_t, int32_t, int32_t) { return TCPTable_New(); }

bool TCP_Bind(void* Sock, const TInetSockAddr& Addr, int32_t) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (Addr.Family != AF_INET) return TCP_Fail(WSAEFAULT);
  uint16_t port = Addr.Port == 0 ? TCP_GetFreePort() : Addr.Port;
  r.LocalIP = Addr.Addr;
  r.LocalPort = port;
  return true;
}

bool TCP_Listen(void* Sock, int32_t) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (r.Status != tcpClosed) return TCP_Fail(WSAEISCONN);
  if (r.LocalIP == INADDR_NONE || r.LocalPort == 0) return TCP_Fail(WSAEINVAL);
  r.Status = tcpListen;
  return true;
}

// Hands out the oldest connection request whose handshake has completed;
// the handshakes themselves run in the background (tcplisten, the
// timer walk).
void* TCP_Accept(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  TTCPSocketRec& l = *TCP_Rec(Sock);
  if (l.Status != tcpListen) return TCP_FailNull(WSAEINVAL);
  if (AddrLen < SOCKADDR_SIZE) return TCP_FailNull(WSAEMSGSIZE);
  for (PTCPSocketRec c : l.Backlog) {
    if (c->Status == tcpSynRcvd) continue;
    TCPListen_Leave(*c);
    FillAddress(Addr, AddrLen, c->RemoteIP, c->RemotePort);
    return c;
  }
  return TCP_FailNull(WSAEWOULDBLOCK);
}

// Sends the first SYN and returns WSAEWOULDBLOCK; the timer walk sends the
// others, ConnTimeout div 500 in all, 500 ms apart (in the windowed mode
// backed off from 250 ms, within ConnTimeout). A later call tells how
// it stands: WSAEALREADY while trying, WSAEISCONN once connected, and after
// a failure its code once (the record is closed again).
bool TCP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (Addr.Family != AF_INET) return TCP_Fail(WSAEFAULT);
  if (r.Status == tcpConnecting1) return TCP_Fail(WSAEALREADY);
  if (r.Status != tcpClosed) return TCP_Fail(WSAEISCONN);
  if (r.PendingError != 0) {
    int32_t code = r.PendingError;
    r.PendingError = 0;
    return TCP_Fail(code);
  }
  if (r.LocalIP == INADDR_ANY || r.LocalIP == INADDR_BROADCAST) {
    TIPAddress local = 0, gateway = 0;
    if (!IP_GetRouteForTarget(Addr.Addr, local, gateway)) return TCP_Fail(WSAENETUNREACH);
    r.LocalIP = local;
  }
  if (r.LocalPort == 0) r.LocalPort = TCP_GetFreePort();
  r.RemoteIP = Addr.Addr;
  r.RemotePort = Addr.Port;
  r.NextByteToSend = TCPISN_Generate(r.LocalIP, r.LocalPort, r.RemoteIP, r.RemotePort);
  r.SendMax = r.LastByteConfirmed = r.NextByteToSend;
  r.Status = tcpConnecting1;
  uint32_t attempts = r.ConnTimeout / uint32_t(CONNECT_ATTEMPT_MS);
  r.SynsLeft = attempts < 1 ? 0 : attempts - 1;
  if (TCP_Windowed(r)) r.Timers.HandshakeEnd = GetMSCounter() + r.ConnTimeout;
  r.Timers.Handshake = TCPSock_NextConnectAttempt(r, GetMSCounter());
  TCP_ArmTimer(r.Timers.Handshake);
  TCPOut_Control(r, CB_SYN);
  return TCP_Fail(WSAEWOULDBLOCK);
}

// Asks for our FIN after what is queued and returns 0; the FIN goes, and
// goes again, from the loop (FIN-WAIT-1, or LAST-ACK after the peer's FIN).
// A FIN never acknowledged shows later as WSAETIMEDOUT (SO_ERROR).
int32_t TCP_Shutdown(void* Sock, int32_t) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (!TCP_Sending(r.Status) || r.FinQueued) return TCP_FailNumber(WSAENOTCONN);
  TCPSend_QueueFin(r);
  return 0;
}

// A connected record (or one whose close is under way) ends in the
// background: what is queued goes, then our FIN, and the timer walk frees
// the record once both sides have ended (after TIME-WAIT when we ended
// first) or the FIN wait is over. A listener resets the requests in its
// backlog (their peers had our SYN+ACK). Other records are freed at once.
int32_t TCP_Close(void* Sock) {
  PTCPSocketRec r = TCP_Rec(Sock);
  // SO_LINGER 0: the peer is told at once with a reset, nothing more is sent.
  if (r->ResetOnClose && r->Status != tcpClosed && r->Status != tcpListen) {
    TCPOut_Control(*r, CB_RST | CB_ACK);
    r->Status = tcpClosed;
  }
  r->DataBuffer.clear();
  r->Held.clear();
  const bool closing = TCP_Sending(r->Status) || r->Status == tcpTimeWait ||
                       (r->FinSent && r->Status != tcpClosed && !TCPSend_FinWaitOver(*r, GetMSCounter()));
  if (closing) {
    r->Orphan = true;
    if (!r->FinQueued) TCPSend_QueueFin(*r);
    TCP_ArmTimer(GetMSCounter());
    return 0;
  }
  r->Status = tcpClosed;  // no request joins while the others are reset
  while (!r->Backlog.empty()) TCPListen_Drop(*r->Backlog.front());
  TCPListen_Leave(*r);
  TCPTable_Free(r);
  return 0;
}

int32_t TCP_GetSocketName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  const TTCPSocketRec& r = *TCP_Rec(Sock);
  if (AddrLen < SOCKADDR_SIZE) return TCP_FailNumber(WSAEMSGSIZE);
  FillAddress(Addr, AddrLen, r.LocalIP, r.LocalPort);
  return 0;
}

int32_t TCP_GetPeerName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen) {
  const TTCPSocketRec& r = *TCP_Rec(Sock);
  if (AddrLen < SOCKADDR_SIZE) return TCP_FailNumber(WSAEMSGSIZE);
  if (!TCP_Sending(r.Status)) return TCP_FailNumber(WSAENOTCONN);
  FillAddress(Addr, AddrLen, r.RemoteIP, r.RemotePort);
  return 0;
}

// Only the abortive close is offered: a linger time other than 0 would
// promise a wait this close does not make.
static int32_t SetLinger(TTCPSocketRec& R, const void* OptVal, int32_t OptLen) {
  if (OptLen != int32_t(sizeof(TLinger))) return TCP_FailNumber(WSAEINVAL);
  if (!OptVal) return TCP_FailNumber(WSAEFAULT);
  TLinger linger;
  std::memcpy(&linger, OptVal, sizeof linger);
  if (linger.l_onoff && linger.l_linger != 0) return TCP_FailNumber(WSAEINVAL);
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
  if (Level == SOL_SOCKET && OptName == SO_LINGER) return SetLinger(*TCP_Rec(Sock), OptVal, OptLen);
  if (!IsConnTimeoutOption(Level, OptName) || OptLen != OPTION_SIZE) return TCP_FailNumber(WSAEINVAL);
  if (!OptVal) return TCP_FailNumber(WSAEFAULT);
  int32_t value;
  std::memcpy(&value, OptVal, sizeof value);
  if (value < 0) return TCP_FailNumber(WSAEINVAL);
  TCP_Rec(Sock)->ConnTimeout = uint32_t(value);
  return 0;
}

// SO_ERROR reads the outcome of background work once (0 when none).
int32_t TCP_GetSocketOptions(void* Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen) {
  bool pendingError = Level == SOL_SOCKET && OptName == SO_ERROR;
  if ((!IsConnTimeoutOption(Level, OptName) && !pendingError) || OptLen != OPTION_SIZE) return TCP_FailNumber(WSAEINVAL);
  if (!OptVal) return TCP_FailNumber(WSAEFAULT);
  uint32_t value = TCP_Rec(Sock)->ConnTimeout;
  if (pendingError) {
    value = uint32_t(TCP_Rec(Sock)->PendingError);
    TCP_Rec(Sock)->PendingError = 0;
  }
  std::memcpy(OptVal, &value, sizeof value);
  return 0;
}
// ---- Data transfer ----------------------------------------------------------

// Takes what fits in the send queue; the sender moves it on from the loop.
// Nothing fits: WSAEWOULDBLOCK. A connection the sender gave up reports
// WSAECONNABORTED.
int32_t TCP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (!TCP_Sending(r.Status) || r.FinQueued)
    return TCP_FailNumber(r.PendingError == WSAECONNABORTED ? WSAECONNABORTED : WSAENOTCONN);
  if (!Addr && AddrLen > 0) return TCP_FailNumber(WSAEFAULT);
  if (AddrLen < 0) {
    TCPSend_Abort(r);
    return TCP_FailNumber(WSAECONNABORTED);
  }
  if (AddrLen == 0) return 0;
  int32_t taken = TCPSend_Queue(r, static_cast<const uint8_t*>(Addr), AddrLen);
  if (taken == 0) return TCP_FailNumber(TCP_Sending(r.Status) ? WSAEWOULDBLOCK : WSAECONNABORTED);
  return taken;
}

// With the buffer empty: WSAEWOULDBLOCK while the peer may still send; at
// the end of its stream (its FIN) 0 for a read, while the zero-length
// probe fails with WSAENOTCONN (no longer open for data); after a reset,
// WSAECONNRESET.
int32_t TCP_Recv(void* Sock, void* Addr, int32_t AddrLen, int32_t Flags) {
  TTCPSocketRec& r = *TCP_Rec(Sock);
  if (r.DataBuffer.empty()) {
    if (r.ResetByPeer) return TCP_FailNumber(WSAECONNRESET);
    if (r.FinReceived && AddrLen > 0) return 0;
    if (!TCP_DataFlows(r.Status)) return TCP_FailNumber(WSAENOTCONN);
    if (AddrLen > 0) return TCP_FailNumber(WSAEWOULDBLOCK);
    return 0;
  }
  if (AddrLen <= 0) return 0;
  if (!Addr) return TCP_FailNumber(WSAEFAULT);
  size_t n = r.DataBuffer.size() < size_t(AddrLen) ? r.DataBuffer.size() : size_t(AddrLen);
  std::memcpy(Addr, r.DataBuffer.data(), n);
  if (!(Flags & MSG_PEEK)) {
    r.DataBuffer.erase(0, n);
    // Acknowledges what was received, with the new window (the windowed
    // mode only when the window has grown by enough to be worth a segment).
    if (!TCP_Windowed(r) || TCPWin_WindowUpdateDue(r.Win, TCPOut_RightEdge(r))) TCPOut_Control(r, CB_ACK);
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
  const bool open = TCP_DataFlows(R.Status);
  if (!R.DataBuffer.empty() || (!open && R.Status != tcpConnecting1)) state |= SOCKSTATE_READ;
  if (TCPSend_Room(R) > 0) state |= SOCKSTATE_WRITE;
  if (R.PendingError != 0) state |= SOCKSTATE_FAILED;
  if (open || R.Status == tcpCloseWait || R.Status == tcpRemoteEndWait1) state |= SOCKSTATE_CONNECTED;
  if (R.Status == tcpConnecting1 || TCPSend_Busy(R)) state |= SOCKSTATE_BUSY;
  return state;
}

int32_t WriteCount(void* D, uint32_t Count) {
  if (!D) return TCP_FailNumber(WSAEFAULT);
  std::memcpy(D, &Count, sizeof Count);
  return 0;
}

}  // namespace

// Never polls: the blocking form in sockets polls before it asks.
int32_t TCP_IOCtlSocket(void* Sock, int32_t Option, void* D) {
  const TTCPSocketRec& r = *TCP_Rec(Sock);
  switch (Option) {
    case FIONREAD: return WriteCount(D, uint32_t(r.DataBuffer.size()));
    case FIONWRITE: return WriteCount(D, uint32_t(TCPSend_Room(r)));
    case FIOSTATE: return WriteCount(D, SocketState(r));
    default: return TCP_FailNumber(WSAEINVAL);
  }
}
