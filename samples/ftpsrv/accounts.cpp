/*
 * Reads and parses the accounts file, checks logins against it, and prints account lines for new
 * passwords. The file is loaded whole, then each line must pass the name, access, hash and
 * duplicate checks before it becomes an account. The login checker wraps the verifier, which owns
 * its accounts; a login starts a thread that runs the verifier while the caller polls for the
 * answer. Hashing and checking share one crypt_r wrapper whose result lives in a buffer the caller
 * owns, so that buffer must outlive every use of the result.
 */
#include "samples/ftpsrv/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "netlib/util.h"

namespace {
constexpr size_t MAX_ACCOUNTS_FILE = 1 << 20;
constexpr size_t MAX_PASSWORD = 1024;
constexpr unsigned char LAST_BLANK = 32;  // this and every code below it is blank
constexpr unsigned char DEL_CHAR = 127;

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as
// blank, while as unsigned it is 195 and does not.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= LAST_BLANK; }

// The hash crypt(3) makes of Password under Setting (a hash or a salt
// setting); null when the library refuses.
const char* Crypt(const std::string& Password, const char* Setting, crypt_data& Data) {
  // crypt_r keeps its working state and its result in Data, so Data starts zeroed and the returned
  // pointer is good only as long as the caller keeps Data.
  std::memset(&Data, 0, sizeof Data);
  const char* result = crypt_r(Password.c_str(), Setting, &Data);
  return result && result[0] != '*' ? result : nullptr;
}

// A hash the library understands: hashing anything with it as the setting
// gives a result of the same method rather than a failure token.
bool IsUsableHash(const std::string& Hash) {
  if (Hash.empty() || Hash[0] == '*' || Hash[0] == '!') return false;
  for (char c : Hash)
    if (IsBlank(c) || c == ':') return false;
  auto data = std::make_unique<crypt_data>();
  const char* result = Crypt("", Hash.c_str(), *data);
  // The length test turns away a bare setting or a cut hash: "$6$salt$" has 8 characters, but
  // hashing with it gives 94, so it is not a complete hash.
  return result && std::strlen(result) == Hash.size();
}


// One line from the descriptor, without its line end; false at the end of
// input before any byte.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  bool any = false;
  while (true) {
    // Reading one byte at a time takes nothing past the line end, so whatever follows stays in the
    // descriptor for the next reader.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') break;
    // Bytes beyond MAX_PASSWORD are still read but dropped, so an overlong line is consumed to its
    // end and its rest is not taken for the next line.
    if (line.size() < MAX_PASSWORD) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Reads a password from the terminal with echo off; the terminal is put back whatever happens.
bool ReadHidden(int fd, const char* prompt, std::string& password) {
  // The prompt goes to standard error, which leaves standard output to the account line alone.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  // When the settings cannot be fetched there is nothing to put back, so echo is left as it is and
  // the line is read anyway.
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= tcflag_t(~ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so stray keys do not become part of
    // the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(fd, password);
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  // The Enter key was not echoed either, so the cursor is moved to a new line here.
  std::fputs("\n", stderr);
  return ok;
}

void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
  // zeroing must come before clear(), which sets the size the loop runs on to 0.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
}  // namespace

bool Portico_UsableName(const std::string& Name, std::string& why) {
  if (Name.empty()) {
    why = "an account name is needed";
    return false;
  }
  for (char c : Name) {
    if (c == ':') {
      why = "an account name holds no ':'";
      return false;
    }
    // DEL (127) lies above the blank range and needs its own test. Bytes from 128 up pass, so
    // UTF-8 names are allowed.
    if (IsBlank(c) || c == char(DEL_CHAR)) {
      why = "an account name holds no blanks or control characters";
      return false;
    }
  }
  return true;
}

bool Portico_ReadAccountsFile(const std::string& Path, std::string& Text, std::string& warning, std::string& error) {
  warning.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one. Both are turned away by the file type test
  // below.
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read the accounts file " + Path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    error = "the accounts file " + Path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file");
    close(fd);
    return false;
  }
  // The mask is 0027: mode 0640 gives 0 and no warning, since group reading is accepted, while
  // 0644 leaves 0004 and warns.
  if (st.st_mode & (S_IRWXO | S_IWGRP)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    warning = "the accounts file " + Path + " (mode " + mode +
              ") can be read or changed by other users: chmod 600 " + Path;
  }
  Text.clear();
  char buf[4096];
  ssize_t n;
  // The loop stops once Text has passed the limit, so a huge file costs at most one buffer more
  // than 1 MiB. A file of exactly 1 MiB is still accepted.
  while ((n = read(fd, buf, sizeof buf)) != 0 && Text.size() <= MAX_ACCOUNTS_FILE) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the accounts file " + Path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    Text.append(buf, size_t(n));
  }
  close(fd);
  if (Text.size() > MAX_ACCOUNTS_FILE) {
    error = "the accounts file " + Path + " is larger than 1 MiB";
    return false;
  }
  return true;
}

int Portico_Passwd(const std::string& Name, const std::string& Root, bool ReadOnly) {
  std::string password, again;
  bool terminal = isatty(STDIN_FILENO);
  if (terminal) {
    if (!ReadHidden(STDIN_FILENO, "Password: ", password) || !ReadHidden(STDIN_FILENO, "Again: ", again)) {
      std::fprintf(stderr, "portico: no password read\n");
      return 1;
    }
    if (password != again) {
      std::fprintf(stderr, "portico: the two passwords differ; nothing printed\n");
      Wipe(password);
      Wipe(again);
      return 1;
    }
    Wipe(again);
  } else if (!ReadLine(STDIN_FILENO, password)) {
    std::fprintf(stderr, "portico: no password on standard input\n");
    return 1;
  }
  if (password.empty()) {
    std::fprintf(stderr, "portico: an empty password is not accepted\n");
    return 1;
  }
  std::string hash = Portico_HashPassword(password);
  // The plain text is cleared as soon as the hash exists, before the hashing result is even looked
  // at.
  Wipe(password);
  if (hash.empty()) {
    std::fprintf(stderr, "portico: the password could not be hashed\n");
    return 1;
  }
  TPorticoAccount account{Name, hash, Root, ReadOnly};
  std::printf("%s\n", Portico_AccountLine(account).c_str());
  return 0;
}

namespace {
constexpr size_t FIELD_NAME = 0, FIELD_HASH = 1, FIELD_ROOT = 2, FIELD_PERMISSION = 3, MOST_FIELDS = 4;

// Empty fields are kept, so positions hold: "bob:H::read" gives "bob", "H", "" and "read". A line
// without a colon gives one field, which the parser takes as a missing hash.
std::vector<std::string> SplitFields(const std::string& Line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t colon = Line.find(':', start);
    fields.push_back(Line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

// The root and permission fields of a line; false with the reason.
bool AccessFields(const std::vector<std::string>& Fields, TPorticoAccount& Account, std::string& Why) {
  if (Fields.size() > MOST_FIELDS) {
    Why = "more than four fields (name:hash:root:permission)";
    return false;
  }
  // A missing or empty root leaves Account.Root at its default "/"; otherwise FTPAccess_NormalRoot
  // fills it in.
  if (Fields.size() > FIELD_ROOT && !Fields[FIELD_ROOT].empty() &&
      !FTPAccess_NormalRoot(Fields[FIELD_ROOT], Account.Root)) {
    Why = "the root '" + Fields[FIELD_ROOT] +
          "' is not a directory below the drive such as /pub (no \".\", \"..\", \"\\\", wildcards or control characters)";
    return false;
  }
  if (Fields.size() > FIELD_PERMISSION) {
    const std::string& p = Fields[FIELD_PERMISSION];
    if (p == "read") Account.ReadOnly = true;
    else if (p != "write" && !p.empty()) {
      Why = "the permission '" + p + "' is neither read nor write";
      return false;
    }
  }
  return true;
}
}  // namespace

int Portico_ParseAccounts(const std::string& Text, std::vector<TPorticoAccount>& Accounts,
                          std::vector<TAccountsProblem>& Problems) {
  int added = 0, number = 0;
  std::vector<std::string> names;
  size_t start = 0;
  while (start < Text.size()) {
    size_t lf = Text.find('\n', start);
    size_t end = lf == std::string::npos ? Text.size() : lf;
    std::string line = Text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trimming serves only this test. The fields come from the untrimmed line, so " bob:H" is
    // skipped for the blank in its name, and a permission of "read " with a trailing blank is
    // fatal.
    if (TrimControls(line).empty() || TrimControls(line)[0] == '#') continue;
    std::string where = "line " + std::to_string(number) + ": ";
    auto skip = [&](const std::string& why) { Problems.push_back({number, where + why + "; skipped", false}); };
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 2) {
      skip("no \":\" between name and hash");
      continue;
    }
    TPorticoAccount account;
    account.UserName = fields[FIELD_NAME];
    account.Hash = fields[FIELD_HASH];
    const std::string& name = account.UserName;
    std::string why;
    if (!Portico_UsableName(name, why)) {
      skip(why);
      continue;
    }
    // Access is checked before the hash, so a line with both a bad root and a bad hash is reported
    // as fatal rather than skipped.
    if (!AccessFields(fields, account, why)) {
      Problems.push_back({number, where + "account " + name + ": " + why, true});
      continue;
    }
    if (!IsUsableHash(account.Hash)) {
      skip("the hash of " + name + " is not in a crypt(3) form this system knows");
      continue;
    }
    bool seen = false;
    // Only names of accepted lines are compared, so a line skipped for its hash does not block a
    // later good line for the same name. Names already in Accounts before the call are not looked
    // at.
    for (const std::string& n : names) seen = seen || SameText(n, name);
    if (seen) {
      skip("a second line for " + name);
      continue;
    }
    names.push_back(name);
    Accounts.push_back(account);
    ++added;
  }
  return added;
}

std::string Portico_AccountLine(const TPorticoAccount& Account) {
  std::string line = Account.UserName + ":" + Account.Hash;
  // The root field must be present, even if empty, to keep "read" in fourth place: a read-only
  // account on the whole drive becomes "bob:H::read", which parses back to root "/".
  if (Account.ReadOnly) return line + ":" + (Account.Root == "/" ? "" : Account.Root) + ":read";
  if (Account.Root != "/") line += ":" + Account.Root;
  return line;
}

bool Portico_CheckPassword(const std::string& Password, const std::string& Hash) {
  if (Hash.empty() || Hash[0] == '*' || Hash[0] == '!') return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, since it carries the method and salt, so the right
  // password reproduces it exactly.
  const char* result = Crypt(Password, Hash.c_str(), *data);
  if (!result) return false;
  size_t n = std::strlen(result);
  if (n != Hash.size()) return false;
  unsigned char diff = 0;  // compare every byte, whatever differs first
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(result[i] ^ Hash[i]);
  return diff == 0;
}

// The result is copied into the returned string before the crypt buffer is freed.
std::string Portico_HashPassword(const std::string& Password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null prefix picks the library's preferred method; null random bytes
  // make it draw the salt from the operating system.
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, int(sizeof setting))) return "";
  auto data = std::make_unique<crypt_data>();
  const char* result = Crypt(Password, setting, *data);
  return result ? result : "";
}

bool Portico_IsAnonymousName(const std::string& UserName) {
  return SameText(UserName, "anonymous") || SameText(UserName, "ftp");
}

// The anonymous names are tried first, so with an anonymous root set, an account called "ftp" is
// never reached. The closure owns its data, and later changes to the caller's list do not affect
// logins.
TFTPGrantCheck Portico_Verifier(std::vector<TPorticoAccount> Accounts, std::string AnonymousRoot) {
  return [accounts = std::move(Accounts), anonymous = std::move(AnonymousRoot)](const std::string& UserName,
                                                                               const std::string& Password) {
    // Anonymous logins give any password (by custom an e-mail address).
    if (!anonymous.empty() && Portico_IsAnonymousName(UserName)) return TFTPGrant(anonymous, true);
    for (const TPorticoAccount& a : accounts)
      if (SameText(a.UserName, UserName)) {
        if (!Portico_CheckPassword(Password, a.Hash)) return TFTPGrant(false);
        return TFTPGrant(a.Root, a.ReadOnly);
      }
    // An unknown name costs the same hash work as a known one (the first
    // account's hash stands in, its answer unused), so the time of the
    // refusal does not tell which names exist.
    if (!accounts.empty()) Portico_CheckPassword(Password, accounts.front().Hash);
    return TFTPGrant(false);
  };
}

namespace {
// One check on its helper thread, with copies of the verifier (which holds
// its own copy of the accounts), the name and the password. Destroying it
// waits for the thread.
class TThreadCheck : public TFTPLoginCheck {
 public:
  // launch::async is required: a deferred task would never report ready to the zero-second wait in
  // Answer, and the login would stay pending.
  TThreadCheck(const TFTPGrantCheck& Verifier, const std::string& UserName, const std::string& Password)
      : FResult(std::async(std::launch::async, Verifier, UserName, Password)) {}
  TFTPLoginAnswer Answer() override {
    if (!FDecided) {
      if (FResult.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return laPending;
      // A future gives its result only once, so the grant is stored and FDecided makes later calls
      // answer from it. Until then Grant returns a default-constructed TFTPGrant.
      FGrant = FResult.get();
      FDecided = true;
    }
    return FGrant.Granted ? laAccepted : laRefused;
  }
  TFTPGrant Grant() const override { return FGrant; }

 private:
  std::future<TFTPGrant> FResult;
  bool FDecided = false;
  TFTPGrant FGrant;
};
}  // namespace

// The verifier is built once and kept in the closure; each login hands it to a new check, which
// the caller owns.
TFTPLoginChecker Portico_LoginChecker(std::vector<TPorticoAccount> Accounts, std::string AnonymousRoot) {
  return [verifier = Portico_Verifier(std::move(Accounts), std::move(AnonymousRoot))](const std::string& UserName, const std::string& Password) {
    return std::unique_ptr<TFTPLoginCheck>(new TThreadCheck(verifier, UserName, Password));
  };
}
