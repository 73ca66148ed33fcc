// portico's accounts, which live outside the emulated PC: the accounts file
// named on the command line is a host file, read once before the PC starts,
// and --passwd reads a password from the host's terminal or standard input.
// Passwords are checked and hashed with the host's crypt(3) (libcrypt); the
// FTP server only asks the verifier made here.
#pragma once
#include <string>
#include <vector>

#include "netlib/ftplogin.h"

// An account that may log in. Hash holds the crypt(3) hash of the password
// (for example "$6$salt$..."), never the password itself.
struct TPorticoAccount {
  std::string UserName;
  std::string Hash;
  std::string Root = "/";  // below the served drive, in client form; the account sees it as "/"
  bool ReadOnly = false;
};

// Something wrong with a line of the accounts text. A line that cannot be an
// account (no ":", a bad name or hash, a name given twice) is skipped; a bad
// access field (root or permission, or a field too many) is fatal: the
// operator meant something the line does not say, and portico does not start.
struct TAccountsProblem {
  int Line;
  std::string Text;  // "line N: ..."
  bool Fatal;
};

// The accounts of a text of lines "name:hash[:root[:permission]]" (the hash
// in crypt(3) form; root a directory below the drive such as /pub, empty for
// the whole drive; permission "read" or "write", empty for write), appended
// to Accounts. Empty lines and lines starting with "#" are skipped. A plain
// "name:hash" line is an account with every right on the whole drive, as it
// always was. Every problem is described in Problems with its line number.
// Returns the number added.
int Portico_ParseAccounts(const std::string& Text, std::vector<TPorticoAccount>& Accounts,
                          std::vector<TAccountsProblem>& Problems);
// The accounts line of an account: "name:hash", with ":root" when the root
// is not the whole drive and ":read" (after the root field, empty for the
// whole drive) for a read-only account.
std::string Portico_AccountLine(const TPorticoAccount& Account);
// True when the password matches the crypt(3) hash.
bool Portico_CheckPassword(const std::string& Password, const std::string& Hash);
// A crypt(3) hash of the password under a fresh random salt, in the
// library's preferred method; "" when no hash could be made.
std::string Portico_HashPassword(const std::string& Password);
// The names an anonymous login may use (with --anonymous).
bool Portico_IsAnonymousName(const std::string& UserName);
// The FTP server's verifier over the accounts: the name matched without
// regard to case, then the password against that account's hash, and the
// grant carries the account's root and permission; an unknown name is
// refused after the same hash work. With an AnonymousRoot ("" = off),
// anonymous and ftp log in with any password, read-only, rooted there.
TFTPGrantCheck Portico_Verifier(std::vector<TPorticoAccount> Accounts, std::string AnonymousRoot = "");
// The server's login checker over the accounts: each check runs the
// verifier on a helper thread of its own (a crypt hash takes tens of
// milliseconds; the loop serves the other sessions meanwhile and the kit's
// state is never touched from there).
TFTPLoginChecker Portico_LoginChecker(std::vector<TPorticoAccount> Accounts, std::string AnonymousRoot = "");

// True when Name can be an account's name: not empty, no ":", no blanks or
// control characters; otherwise false with the reason in `why`.
bool Portico_UsableName(const std::string& Name, std::string& why);
// The whole accounts file; false with a message when it cannot be read or is
// not a regular file. A file that other users may read or that users other
// than its owner may change gives a warning (and is read).
bool Portico_ReadAccountsFile(const std::string& Path, std::string& Text, std::string& warning, std::string& error);
// --passwd NAME: reads a password (twice, without echo, from a terminal; one
// line from standard input otherwise) and prints the accounts line of NAME
// with that password, Root ("/": the whole drive) and the permission.
// Returns the exit code.
int Portico_Passwd(const std::string& Name, const std::string& Root = "/", bool ReadOnly = false);
