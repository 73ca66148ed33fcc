// The server object: the listening socket, the sessions it accepts and
// drives, the passive ports it hands out; the module's idle procedure.
#include "netlib/ftpsrv.h"

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "pc/console.h"

TCollection<TFTPServer*>* ServerList = nullptr;

namespace {
constexpr int SERVER_LIST_ROOM = 10;
constexpr int CONNECTION_LIST_ROOM = 10;
constexpr int LIST_GROWTH = 1;
const char* const TOO_MANY_SESSIONS = "421 Too many connections.";
const char* const TOO_MANY_FROM_ADDRESS = "421 Too many connections from your address.";
constexpr int64_t SUMMARY_LOOK_EVERY = 1000;
}  // namespace

// ---------------------------------------------------------------------------
// The server.

TFTPServer::TFTPServer() {
  FConnections = new TCollection<TFTPConnection*>(CONNECTION_LIST_ROOM, LIST_GROWTH);
  FSocket = 0;
  FRootPath = File_CurrentDir();
  if (ServerList) ServerList->Insert(this);
}

void TFTPServer::Destroy() {
  if (ServerList) ServerList->Delete(this);
  if (FSocket > 0) CloseSocket(FSocket);
  FSocket = 0;
  while (FConnections->Count() > 0) {
    TFTPConnection* c = FConnections->At(0);
    FConnections->AtDelete(0);
    c->Destroy();
  }
  // The goodbyes and the closes go on from the loop's next passes (the
  // kit's stop runs them out before it takes the stack down).
  delete FConnections;
  delete this;
}

void TFTPServer::SetLoginChecker(TFTPLoginChecker Checker) { FChecker = std::move(Checker); }
void TFTPServer::SetVerifier(TFTPVerifier Verifier) { FChecker = FTP_CheckAtOnce(std::move(Verifier)); }

bool TFTPServer::Start(uint32_t Address, uint16_t Port, const std::string& RootPath) {
  if (FSocket > 0) return false;
  TInetSockAddr addr{};
  addr.Family = uint16_t(AF_INET);
  addr.Port = Port;
  addr.Addr = Address;
  FSocket = Socket(AF_INET, SOCK_STREAM, 0);
  if (FSocket > 0 && Bind(FSocket, addr, SOCKADDR_LEN) && Listen(FSocket, FTP_SERVER_LISTEN_BACKLOG)) {
    FTP_NonBlocking(FSocket);  // the sessions' sockets are accepted non-blocking too
    FRootPath = RootPath;
    return true;
  }
  if (FSocket > 0) CloseSocket(FSocket);
  FSocket = 0;
  return false;
}

void TFTPServer::AddConnection(int32_t Socket, const TInetSockAddr& Addr) {
  TFTPConnection* c = new TFTPConnection(Socket, Addr, FRootPath, &FChecker);
  c->FServer = this;
  c->FSessionNumber = ++FSessionCount;
  c->FTag = FTPLog_Tag(c->FSessionNumber, Addr);
  c->Log("connection");
  FConnections->Insert(c);
}

void TFTPServer::Log(const std::string& Line, TFTPLogLevel Level) const {
  if (FLog && Level <= FLogLevel) FLog(Line);
}

int64_t TFTPServer::NowMicros() const {
  constexpr int64_t MICROS_PER_MS = 1000;
  return FClockMicros ? FClockMicros() : GetMSCounter() * MICROS_PER_MS;
}

void TFTPServer::SetPassive(uint16_t First, uint16_t Last) {
  FPassive = true;
  FPassiveFirst = First;
  FPassiveLast = Last;
  FPassiveNext = First;
}

// Ports are handed out in turn, so a port just given up is the last to be
// taken again (a late segment of its old connection finds no listener).
uint16_t TFTPServer::TakePassivePort() {
  uint32_t count = uint32_t(FPassiveLast) - FPassiveFirst + 1;
  for (uint32_t tried = 0; tried < count; ++tried) {
    uint16_t port = FPassiveNext;
    FPassiveNext = port >= FPassiveLast || port < FPassiveFirst ? FPassiveFirst : uint16_t(port + 1);
    bool held = false;
    for (int i = 0; i < FConnections->Count() && !held; ++i) {
      const TFTPConnection* c = FConnections->At(i);
      held = c->FPassive.Port == port || c->FPassiveDataPort == port;
    }
    if (!held) return port;
  }
  return 0;
}

// Every connection whose handshake has completed, up to a bound per pass;
// beyond the session limit, or beyond its address's share of it, a client is
// told so and closed.
void TFTPServer::AcceptNewSessions() {
  for (int n = 0; n < FTP_ACCEPTS_PER_PASS; ++n) {
    TInetSockAddr peer{};
    int32_t len = SOCKADDR_LEN;
    int32_t s = Accept(FSocket, peer, len);
    if (s <= 0) return;
    if (SessionsFrom(peer.Addr) >= FMaxSessionsPerAddress)
      Refuse(s, peer, TOO_MANY_FROM_ADDRESS,
             "too many sessions from one address (limit " + std::to_string(FMaxSessionsPerAddress) + ")");
    else if (FConnections->Count() >= FMaxSessions)
      Refuse(s, peer, TOO_MANY_SESSIONS, "too many sessions (limit " + std::to_string(FMaxSessions) + ")");
    else
      AddConnection(s, peer);
  }
}

void TFTPServer::Refuse(int32_t Socket, const TInetSockAddr& Peer, const char* Reply, const std::string& Reason) {
  std::string text = std::string(Reply) + CRLF;
  CON_Write(text + CRLF);
  Log(FTPLog_PeerTag(Peer) + " " + FTPLog_Refused(Reason), llTransfers);
  Send(Socket, text.data(), int32_t(text.size()), 0);
  CloseSocket(Socket);
}

int TFTPServer::SessionsFrom(uint32_t Addr) const {
  int n = 0;
  for (int i = 0; i < FConnections->Count(); ++i) n += FConnections->At(i)->FRemotePeer.Addr == Addr;
  return n;
}

// Once a second: the summaries of the minutes whose lines an address's
// failed logins kept out of the log.
void TFTPServer::LogSummaries() {
  int64_t now = GetMSCounter();
  if (now < FNextSummaries) return;
  FNextSummaries = now + SUMMARY_LOOK_EVERY;
  for (const TFTPLogSummary& s : FAddressFailures.TakeSummaries(now))
    Log("- " + s.Key + " " + std::to_string(s.Failures) + " failed logins in a minute; " +
            std::to_string(s.HeldLines) + " lines of its sessions not written",
        llSessions);
}

bool TFTPServer::Busy() const {
  for (int k = 0; k < FConnections->Count(); ++k) {
    const TFTPConnection* c = FConnections->At(k);
    // A password being checked: its answer should be picked up at once.
    if (c->FStatus == stBanner || c->PasswordPending() || (c->TransferRunning() && !c->WaitingForPeer())) return true;
  }
  return false;
}

void TFTPServer::Work() {
  AcceptNewSessions();
  LogSummaries();
  int i = 0;
  while (i < FConnections->Count()) {
    TFTPConnection* c = FConnections->At(i);
    c->Work();
    if (c->FStatus == stDone) {
      FConnections->AtDelete(i);
      c->Destroy();
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// The module.

void FTP_Work() {
  // The pass has taken what arrived (a burst included); now every session.
  if (!ServerList) return;
  int n = ServerList->Count();
  bool busy = false;
  for (int i = 0; i < n && i < ServerList->Count(); ++i) {
    TFTPServer* server = ServerList->At(i);
    server->Work();
    busy = busy || server->Busy();
  }
  // A running transfer moves one step per pass: the next pass should come at
  // once. A transfer waiting for its peer's window does not keep the loop awake.
  if (busy) Net_Busy();
}

int32_t FTP_StepBlocks() {
  int32_t window = TCPWin_Size();
  return window == 0 ? 1 : (window + FTP_BLOCK_SIZE - 1) / FTP_BLOCK_SIZE;
}

void FTP_Startup() {
  ServerList = new TCollection<TFTPServer*>(SERVER_LIST_ROOM, LIST_GROWTH);
  Net_AddIdleProc(FTP_Work);
}

void FTP_Shutdown() {
  Net_RemoveIdleProc(FTP_Work);
  if (!ServerList) return;
  while (ServerList->Count() > 0) ServerList->At(0)->Destroy();
  delete ServerList;
  ServerList = nullptr;
}

