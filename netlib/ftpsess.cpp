// The session: its life, its control connection, its replies and its log.
#include "netlib/ftpsrv.h"

#include "netlib/ftptext.h"
#include "netlib/sockets.h"
#include "netlib/util.h"
#include "netlib/ftpdisk.h"
#include "pc/console.h"

namespace {
const char* const BANNER =
    "220-Brisca/DOS FTP Server ready.\r\n"
    "220-Written by the netkit developers.\r\n"
    "220 Version 2.0, September 2001 Thanks to everyone who tried it on real networks.";
}  // namespace

// ---------------------------------------------------------------------------
// The session: life, control channel, replies.

TFTPConnection::TFTPConnection(int32_t Socket, const TInetSockAddr& RemotePeer, const std::string& RootPath,
                               const TFTPLoginChecker* Checker) {
  FFlags = 0;
  FLastComm.clear();
  FCtrlSocket = Socket;
  FDataSocket = 0;
  FRemotePeer = RemotePeer;
  FCloseTimeout = GetMSCounter() + FTP_CLOSE_TIMEOUT;
  FCurrentFileHandle = 0;
  FUserName.clear();
  FDataPort = TInetSockAddr{};
  FRootPath = GoodDir(RootPath);
  FCurrentPath = GoodDir(FRootPath);
  FCurrentFileName.clear();
  FStatus = stBanner;
  FChecker = Checker;
}

void TFTPConnection::Destroy() {
  CountAbortedLogin();
  ReleaseAddress();
  if (FStatus != stDone) {
    // The server stops: a transfer under way is cut short, and said so first.
    if (TransferRunning()) SendResponse(TRANSFER_CUT_BY_STOP);
    SendResponse("221 Goodbye.");
    FEndCause = ecServerStop;
  }
  EndTransferLog(false);
  ClosePassive();
  CloseDataConnection();
  if (FCtrlSocket > 0) CloseSocket(FCtrlSocket);
  FCtrlSocket = 0;
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  CloseSearch();
  Log(FTPLog_End(FEndCause));
  delete this;
}

void TFTPConnection::Work() {
  if (FStatus == stDone) return;
  FReplies.Flush(FCtrlSocket);
  // A held reply keeps the session from reading until it has gone out.
  if (!ReleaseHeldReply()) return;
  TakePassiveConnection();
  if (FStatus == stBanner) SendBanner();
  else if (FTransfer == tsAwaitingPassive) WaitForPassiveData();
  else if (TransferRunning() && DataOpen()) TransferStep();
  CheckLoginDeadline();
  if (FStatus == stDone) return;
  if (GetMSCounter() > FCloseTimeout) {
    EndSession(ecTimeout);
    return;
  }
  CheckControlSocket();
}

void TFTPConnection::SendBanner() {
  SendResponse(BANNER);
  FStatus = stWaitingUser;
  FLoginDeadline = GetMSCounter() + FTP_LOGIN_DEADLINE;
}

void TFTPConnection::CheckControlSocket() {
  char none = 0;
  if (Recv(FCtrlSocket, &none, 0, 0) < 0) {
    EndSession(ecReset);
    return;
  }
  // A PASS being checked holds the lines after it back; once it is answered,
  // the lines already read go first (after a held reply, too).
  if (!PasswordChecked()) return;
  HandleControlLines();
  // What is waiting is taken a bounded piece at a time, and the lines of each
  // piece are handled before the next is read: the session never holds more
  // than one piece of unhandled text, however much a client sends.
  while (FStatus != stDone && !LoginInProgress() && FHoldUntil == 0 && ReadControlBytes()) HandleControlLines();
}

bool TFTPConnection::ReadControlBytes() {
  uint32_t waiting = 0;
  if (IOCtlSocket(FCtrlSocket, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting == 0) return false;
  char bytes[FTP_MAX_LINE];
  int32_t want = waiting > uint32_t(sizeof bytes) ? int32_t(sizeof bytes) : int32_t(waiting);
  int32_t got = Recv(FCtrlSocket, bytes, want, 0);
  if (got <= 0) return false;
  FLines.Feed(std::string_view(bytes, size_t(got)));
  return true;
}

// Every complete line in the order it came, each with its reply; nothing
// after QUIT, and nothing while a reply is held back. Only a whole command
// line restarts the idle time: bytes trickled in without a line end keep
// no session open.
void TFTPConnection::HandleControlLines() {
  std::string line;
  while (FStatus != stDone && !LoginInProgress() && FHoldUntil == 0) {
    TFTPLineKind kind = FLines.Next(line);
    if (kind == lkNone) return;
    if (kind == lkTooLong) {
      SendResponse("500 Command line too long.");
      continue;
    }
    Activity();
    ProcessControlLine(line);
  }
}


void TFTPConnection::SendResponse(const std::string& Response) { SendResponseShown(Response, Response); }

void TFTPConnection::SendResponseShown(const std::string& Response, const std::string& Shown) {
  if (FCtrlSocket == 0) return;
  std::string text = Response + CRLF;
  CON_Write(FTP_ConsoleTagged(FTag, Shown + CRLF) + CRLF);
  Log(FTPLog_Reply(Response), llCommands);
  // A client that sends commands but never reads the replies is let go.
  if (!FReplies.Put(FCtrlSocket, text)) FStatus = stDone;
}

void TFTPConnection::Activity() { FCloseTimeout = GetMSCounter() + FTP_CLOSE_TIMEOUT; }

// ---------------------------------------------------------------------------
// The log and the session's end.

// An address with more than a few failed logins this minute: what its
// sessions that have not logged in do is counted, not written line by line
// (the server writes one summary for the minute).
void TFTPConnection::Log(const std::string& Event, TFTPLogLevel Level) {
  if (!FServer || !FServer->FLog || Level > FServer->FLogLevel) return;
  if (!FWasLoggedIn && FServer->FAddressFailures.LogQuiet(AddressKey(), GetMSCounter())) {
    FServer->FAddressFailures.LogHeld(AddressKey(), GetMSCounter());
    return;
  }
  FServer->Log(FTag + " " + Event, Level);
}

void TFTPConnection::EndSession(TFTPEndCause Cause) {
  FStatus = stDone;
  FEndCause = Cause;
}
