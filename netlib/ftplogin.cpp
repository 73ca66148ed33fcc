// Login: USER, PASS and its check, QUIT, and the throttling of wrong
// passwords (a held reply).
#include "netlib/ftpsrv.h"

#include <chrono>

#include "netlib/ftptext.h"
#include "netlib/util.h"

namespace {
const char* const TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.";
}  // namespace

void TFTPConnection::Proc_USER(const std::string& Param) {
  if (FStatus != stWaitingUser) {
    SendResponse(ALREADY_LOGGED_IN);
    return;
  }
  FUserName = StrUpper(Param);
  SendResponse(Fmt("331 User %s accepted. Password needed.", FUserName));
  FStatus = stWaitingPassword;
}

void TFTPConnection::Proc_PASS(const std::string& Param) {
  if (FStatus < stWaitingPassword) {
    SendResponse("503 You are not logged in. Use USER command first.");
    return;
  }
  if (FStatus > stWaitingPassword) {
    SendResponse(ALREADY_LOGGED_IN);
    return;
  }
  if (!FVerifier || !*FVerifier) {
    LoginAnswer(false);
    return;
  }
  // On a helper thread, with copies of the verifier (which holds its own copy
  // of the accounts), the name and the password: a crypt hash takes tens of
  // milliseconds, the loop serves the other sessions meanwhile, and the
  // kit's state is not touched.
  FPasswordCheck = std::async(std::launch::async, *FVerifier, FUserName, Param);
}

bool TFTPConnection::PasswordChecked() {
  if (!PasswordPending()) return true;
  if (FPasswordCheck.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  LoginAnswer(FPasswordCheck.get());
  return true;
}

void TFTPConnection::LoginAnswer(bool Match) {
  Log(FTPLog_Login(FUserName, Match));
  if (Match) {
    SendResponse(Fmt("230 User %s logged in.", FUserName));
    FStatus = stWaitingCommand;
    return;
  }
  FUserName.clear();
  FStatus = stWaitingUser;
  // Guessing at line speed is slowed down to one try a second, and a
  // session gets only a few tries.
  ++FLoginFailures;
  if (FLoginFailures >= FTP_MAX_LOGIN_FAILURES) HoldReply(TOO_MANY_FAILURES, true);
  else HoldReply(NOT_LOGGED_IN, false);
}

void TFTPConnection::Proc_QUIT(const std::string&) {
  SendResponse("221 Goodbye.");
  EndSession(ecQuit);
}

// Login throttling: the reply waits, and the session with it, while every
// other session is served.
void TFTPConnection::HoldReply(const std::string& Reply, bool CloseAfter) {
  FHeldReply = Reply;
  FCloseAfterHeld = CloseAfter;
  FHoldUntil = GetMSCounter() + FTP_LOGIN_FAILURE_DELAY;
}

bool TFTPConnection::ReleaseHeldReply() {
  if (FHoldUntil == 0) return true;
  if (GetMSCounter() < FHoldUntil) return false;
  FHoldUntil = 0;
  SendResponse(FHeldReply);
  FHeldReply.clear();
  if (!FCloseAfterHeld) return true;
  EndSession(ecLoginFailures);
  return false;
}
