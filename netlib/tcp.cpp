// Module tcp: the connection table. The records alive, their creation and
// release, the lookups by connection and by port, the module's start and
// its registration with the IP layer and the dispatch table.
#include "netlib/tcp.h"

#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tcpisn.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpsaw.h"
#include "netlib/tcpwin.h"
#include "netlib/tcpwsend.h"

namespace {

constexpr int32_t SOCKLIST_LIMIT = 10;
constexpr int32_t SOCKLIST_DELTA = 10;
// Both bounds are in host order and inclusive, which gives 7169 candidate ports.
constexpr uint16_t FIRST_FREE_PORT = 1024;
constexpr uint16_t LAST_FREE_PORT = 8192;

// Null before TCP_Startup and again after TCP_Shutdown. The lookups and counters accept that, but
// TCPTable_New, TCPTable_Free and TCP_GetFreePort need the list to exist.
TCollection<PTCPSocketRec>* SockList = nullptr;
// One value shared by all sockets. A success does not clear it, so it means something only right
// after a call that failed.
int32_t LastError = 0;

}  // namespace

TCollection<PTCPSocketRec>* TCPTable_Records() { return SockList; }

// The value initialization zeroes addresses, ports and sequence numbers. Mode and sender are fixed
// here from the window size of the moment, so a later change of that setting reaches new records
// only.
PTCPSocketRec TCPTable_New() {
  auto* r = new TTCPSocketRec{};
  r->Status = tcpClosed;
  r->ConnTimeout = TCP_DEFAULT_CONN_TIMEOUT;
  r->Mode = TCPWin_Size() != 0 ? tcpModeWindowed : tcpModeStopAndWait;
  r->Sender = r->Mode == tcpModeWindowed ? &TCPWSend_Sender : &TCPSaw_Sender;
  TCPWin_Init(r->Win);
  SockList->Insert(r);
  return r;
}

void TCPTable_Free(PTCPSocketRec R) {
  SockList->Delete(R);
  delete R;
}

// Does not free the record: callers may still hold the reference. Closed plus Orphan marks it for
// the timer walk, and arming the timer at the current time makes that walk due at once.
void TCPTable_Discard(TTCPSocketRec& R) {
  R.Status = tcpClosed;
  R.Orphan = true;
  R.SendQueue.clear();
  R.Timers = {};
  TCP_ArmTimer(GetMSCounter());
}

bool TCP_Fail(int32_t Code) {
  LastError = Code;
  return false;
}

int32_t TCP_FailNumber(int32_t Code) {
  LastError = Code;
  return SOCKET_ERROR;
}

void* TCP_FailNull(int32_t Code) {
  LastError = Code;
  return nullptr;
}

int32_t TCP_GetLastError() { return LastError; }

// ---- Module start, registration ------------------------------------------

void TCP_Startup() {
  LastError = 0;
  TCPTimer_Reset();
  // With size 0, TCPTable_New makes stop-and-wait records until a window size is set.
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
  // Runs from the end because a close may take records out of the list, and checks i again in case
  // more than one went. Orphans are already closing, and a record with a Listener still belongs to
  // that listener's backlog.
  for (int i = SockList->Count() - 1; i >= 0; --i)
    if (i < SockList->Count() && !SockList->At(i)->Orphan && !SockList->At(i)->Listener) TCP_Close(SockList->At(i));
  while (SockList->Count() > 0) TCPTable_Free(SockList->At(0));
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
  // TCP_Shutdown is overloaded; the type of the pointer field picks the form that takes a socket.
  p.FnShutdown = TCP_Shutdown;
  p.FnGetSocketName = TCP_GetSocketName;
  p.FnGetPeerName = TCP_GetPeerName;
  p.FnSetSocketOptions = TCP_SetSocketOptions;
  p.FnGetSocketOptions = TCP_GetSocketOptions;
  p.FnIOCtlSocket = TCP_IOCtlSocket;
  if (ok) ok = DOSSock_AddProtocol(p);
  // The same entry is registered a second time, so a stream socket is found with protocol 0 as
  // well as with 6.
  p.Protocol = IPPROTO_TCP;
  if (ok) ok = DOSSock_AddProtocol(p);
  return ok;
}

bool TCP_Deinit() { return IP_RemoveProcessor(TCP_PROTOCOL); }

int32_t TCP_SocketCount() { return SockList ? SockList->Count() : 0; }

bool TCP_WindowedSender(const TTCPSocketRec& R) {
  // A queue of 3000 bytes with Acked at 3000 has nothing left to deliver and does not count; with
  // 3001 bytes it does.
  return TCP_Windowed(R) && TCP_Sending(R.Status) && R.SendQueue.size() > R.Win.Acked;
}

void TCP_WindowedLoad(const TTCPSocketRec* Besides, uint32_t& Senders, uint32_t& InFlight) {
  Senders = InFlight = 0;
  for (int i = 0; SockList && i < SockList->Count(); ++i) {
    const TTCPSocketRec& r = *SockList->At(i);
    if (&r == Besides || !TCP_WindowedSender(r)) continue;
    ++Senders;
    InFlight += r.InFlight;
  }
}

// ---- Lookups ------------------------------------------------------------

PTCPSocketRec TCP_GetConnectedSocket(uint32_t LocalIP, uint32_t RemoteIP, uint16_t LocalPort, uint16_t RemotePort) {
  if (!SockList) return nullptr;
  for (int i = 0; i < SockList->Count(); ++i) {
    PTCPSocketRec r = SockList->At(i);
    // Closed and listening records have no live peer, so whatever their remote fields hold must
    // not match.
    if (r->Status == tcpClosed || r->Status == tcpListen) continue;
    if (r->RemoteIP == RemoteIP && r->RemotePort == RemotePort && r->LocalPort == LocalPort &&
        (r->LocalIP == LocalIP || r->LocalIP == INADDR_ANY))
      return r;
  }
  return nullptr;
}

// Looks at no status: the first record on the port wins, even a closed one or one with another
// peer. TCP_ProcessIP therefore checks the peer afterwards.
PTCPSocketRec TCP_GetAnySocket(uint32_t LocalIP, uint16_t LocalPort) {
  if (!SockList) return nullptr;
  for (int i = 0; i < SockList->Count(); ++i) {
    PTCPSocketRec r = SockList->At(i);
    if (r->LocalPort == LocalPort && (r->LocalIP == LocalIP || r->LocalIP == INADDR_ANY)) return r;
  }
  return nullptr;
}

PTCPSocketRec TCPTable_Listener(uint32_t LocalIP, uint16_t LocalPort) {
  for (int i = 0; SockList && i < SockList->Count(); ++i) {
    PTCPSocketRec r = SockList->At(i);
    if (r->Status == tcpListen && r->LocalPort == LocalPort && (r->LocalIP == LocalIP || r->LocalIP == INADDR_ANY))
      return r;
  }
  return nullptr;
}

uint16_t TCP_GetFreePort() {
  for (uint32_t port = FIRST_FREE_PORT; port <= LAST_FREE_PORT; ++port) {
    // LocalPort is kept in network order, so the candidate is swapped before comparing: 1024
    // (0x0400) becomes 0x0004. A record in any state, TIME-WAIT included, keeps its port taken.
    uint16_t candidate = Swap16(uint16_t(port));
    bool used = false;
    for (int i = 0; i < SockList->Count() && !used; ++i) used = SockList->At(i)->LocalPort == candidate;
    if (!used) return candidate;
  }
  return 0;
}
