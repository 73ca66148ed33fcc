// The check of a login as the FTP server sees it. How accounts are kept and
// passwords checked is the program's business: it gives the server a
// checker, and each PASS starts one check with it. A check may take long (a
// crypt hash takes tens of milliseconds): the session asks it once a pass
// whether it has decided, reads no further command until it has, and the
// other sessions are served meanwhile. The server runs no thread of its own;
// a checker that wants one starts it, and its check's destructor waits for it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netlib/ftpaccess.h"

enum TFTPLoginAnswer : uint8_t {
  laPending = 0,   // still being checked
  laAccepted = 1,  // the name may log in with that password
  laRefused = 2,
};

class TFTPLoginCheck {
 public:
  virtual ~TFTPLoginCheck() = default;
  // Asked once a pass until it is no longer laPending; never blocks.
  virtual TFTPLoginAnswer Answer() = 0;
  // What an accepted login grants (netlib/ftpaccess.h): unless the check
  // says otherwise, the whole drive with every right.
  virtual TFTPGrant Grant() const { return TFTPGrant(true); }
};

// Starts the check of UserName (upper case, as the session keeps it) with
// Password. A server without a checker lets nobody in.
using TFTPLoginChecker =
    std::function<std::unique_ptr<TFTPLoginCheck>(const std::string& UserName, const std::string& Password)>;

// A check decided at once: what UserName may do with Password (a plain true
// or false is the whole drive with every right, or nothing).
using TFTPVerifier = TFTPGrantCheck;
// The checker of a verifier that answers at once, run in the loop itself
// (for a quick check; an empty verifier lets nobody in).
TFTPLoginChecker FTP_CheckAtOnce(TFTPVerifier Verifier);
