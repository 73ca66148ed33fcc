// Login: USER, PASS and its check, QUIT, and the throttling of wrong
// passwords (a held reply).
#include "netlib/ftpsrv.h"

#include "netlib/ftptext.h"
#include "netlib/util.h"

namespace {
const char* const TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.";
const char* const LOGIN_INCORRECT = "530 Login incorrect.";

class TAnswerAtOnce : public TFTPLoginCheck {
 public:
  explicit TAnswerAtOnce(bool Match) : FMatch(Match) {}
  TFTPLoginAnswer Answer() override { return FMatch ? laAccepted : laRefused; }

 private:
  bool FMatch;
};
}  // namespace

TFTPLoginChecker FTP_CheckAtOnce(TFTPVerifier Verifier) {
  if (!Verifier) return {};
  return [verifier = std::move(Verifier)](const std::string& UserName, const std::string& Password) {
    return std::unique_ptr<TFTPLoginCheck>(new TAnswerAtOnce(verifier(UserName, Password)));
  };
}

void TFTPConnection::Proc_USER(const std::string& Param) {
  if (FStatus != stWaitingUser) {
    SendResponse(ALREADY_LOGGED_IN);
    return;
  }
  FUserName = StrUpper(Param);
  FLoginName = Param;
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
  if (FChecker && *FChecker) FLoginCheck = (*FChecker)(FUserName, Param);
  // Without a check (no checker, or one that could not start) nobody logs in;
  // a check that has decided already is answered in this pass.
  if (!FLoginCheck) LoginAnswer(false);
  else PasswordChecked();
}

bool TFTPConnection::PasswordChecked() {
  if (!PasswordPending()) return true;
  TFTPLoginAnswer answer = FLoginCheck->Answer();
  if (answer == laPending) return false;
  FLoginCheck.reset();
  LoginAnswer(answer == laAccepted);
  return true;
}

void TFTPConnection::LoginAnswer(bool Match) {
  Log(FTPLog_Login(FLoginName, Match));
  if (Match) {
    SendResponse(Fmt("230 User %s logged in.", FUserName));
    FStatus = stWaitingCommand;
    return;
  }
  FUserName.clear();
  FLoginName.clear();
  FStatus = stWaitingUser;
  // Guessing at line speed is slowed down to one try a second, and a
  // session gets only a few tries.
  ++FLoginFailures;
  if (FLoginFailures >= FTP_MAX_LOGIN_FAILURES) HoldReply(TOO_MANY_FAILURES, true);
  else HoldReply(LOGIN_INCORRECT, false);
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
  Log(FTPLog_Refused(std::to_string(FLoginFailures) + " failed logins"), llTransfers);
  EndSession(ecLoginFailures);
  return false;
}
