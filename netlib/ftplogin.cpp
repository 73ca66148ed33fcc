// Login: USER, PASS and its check, QUIT, and the throttling of wrong
// passwords (a held reply).
#include "netlib/ftpsrv.h"

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/ip.h"
#include "netlib/util.h"

namespace {
const char* const TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.";
const char* const LOGIN_TIMEOUT = "421 No login within 30 seconds. Closing connection.";
const char* const LOGIN_INCORRECT = "530 Login incorrect.";

class TAnswerAtOnce : public TFTPLoginCheck {
 public:
  explicit TAnswerAtOnce(TFTPGrant Grant) : FGrant(std::move(Grant)) {}
  TFTPLoginAnswer Answer() override { return FGrant.Granted ? laAccepted : laRefused; }
  TFTPGrant Grant() const override { return FGrant; }

 private:
  TFTPGrant FGrant;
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
  if (!FChecker || !*FChecker) {
    LoginAnswer(TFTPGrant(false));
    return;
  }
  FWaitingPassword = Param;
  FLoginWaiting = true;
  PasswordChecked();  // a check that has decided already is answered in this pass
}

// The attempt's turn: no other attempt from the same address is being
// decided, and neither the address nor the account waits after its failures.
// Then the check starts; one that has decided already is answered in this
// pass.
bool TFTPConnection::StartPasswordCheck() {
  if (!FLoginWaiting) return true;
  if (FServer) {
    int64_t now = GetMSCounter();
    if (!FServer->FAddressFailures.Claim(AddressKey(), FSessionNumber, now)) return false;
    FAddressClaimed = true;
    if (FServer->FAddressFailures.ReadyAt(AddressKey(), now) > now ||
        FServer->FAccountFailures.ReadyAt(FUserName, now) > now)
      return false;
  }
  FLoginWaiting = false;
  FLoginCheck = (*FChecker)(FUserName, FWaitingPassword);
  FWaitingPassword.clear();
  // A check that could not start lets nobody in.
  if (!FLoginCheck) LoginAnswer(TFTPGrant(false));
  return true;
}

bool TFTPConnection::PasswordChecked() {
  if (!StartPasswordCheck()) return false;
  if (!PasswordPending()) return true;
  TFTPLoginAnswer answer = FLoginCheck->Answer();
  if (answer == laPending) return false;
  TFTPGrant grant = answer == laAccepted ? FLoginCheck->Grant() : TFTPGrant(false);
  grant.Granted = answer == laAccepted;
  FLoginCheck.reset();
  LoginAnswer(grant);
  return true;
}

void TFTPConnection::ReleaseAddress() {
  if (FAddressClaimed && FServer) FServer->FAddressFailures.Release(AddressKey(), FSessionNumber);
  FAddressClaimed = false;
}

// A session that ends while its PASS waits or is checked: a failure of its
// address, and of the account too once the password was being checked (the
// answer it did not wait for could have been right). Hanging up instead of
// waiting for the held reply of a wrong password gains nothing either: that
// failure is counted when the check ends, before the hold.
void TFTPConnection::CountAbortedLogin() {
  bool checking = PasswordPending();
  if (!checking && !FLoginWaiting) return;
  FLoginCheck.reset();  // waits for a check that runs on a thread of its own
  if (FServer) {
    int64_t now = GetMSCounter();
    FServer->FAddressFailures.Failure(AddressKey(), now);
    if (checking) FServer->FAccountFailures.Failure(FUserName, now);
  }
  Log(FTPLog_Login(FLoginName, false));
  FLoginWaiting = false;
  ReleaseAddress();
}

// A granted login enters its root: the account's directory below the
// server's root, which the session sees as "/" and never leaves.
bool TFTPConnection::EnterRoot(const TFTPGrant& Grant) {
  FReadOnly = Grant.ReadOnly;
  if (Grant.Root.empty() || Grant.Root == "/") return true;
  std::string root = GoodDir(FTP_AdjustPath(FRootPath, FRootPath, Grant.Root));
  if (!File_IsDirectory(root)) return false;
  FRootPath = root;
  FCurrentPath = root;
  return true;
}

void TFTPConnection::LoginAnswer(const TFTPGrant& Grant) {
  ReleaseAddress();
  bool in = Grant.Granted && EnterRoot(Grant);
  FWasLoggedIn = FWasLoggedIn || in;
  Log(FTPLog_Login(FLoginName, in));
  if (in) {
    SendResponse(Fmt("230 User %s logged in.", FUserName));
    FStatus = stWaitingCommand;
    return;
  }
  // A granted login whose root is missing is refused too, but it is no
  // guess: it counts for nobody.
  if (!Grant.Granted && FServer) {
    int64_t now = GetMSCounter();
    FServer->FAddressFailures.Failure(AddressKey(), now);
    FServer->FAccountFailures.Failure(FUserName, now);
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

// No login within its time after the greeting: 421 and the close. A check
// that runs, or the held reply of one, is let finish first.
void TFTPConnection::CheckLoginDeadline() {
  if (LoggedIn() || FStatus == stBanner || FStatus == stDone || PasswordPending() || FHoldUntil != 0) return;
  if (GetMSCounter() <= FLoginDeadline) return;
  CountAbortedLogin();
  SendResponse(LOGIN_TIMEOUT);
  EndSession(ecTimeout);
}

std::string TFTPConnection::AddressKey() const { return IP_AddrToString(FRemotePeer.Addr); }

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
