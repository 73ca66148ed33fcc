// Module ftpaccess: what a login grants. The program decides logins (how
// accounts are kept and passwords checked is its business) and answers with
// a grant: whether the session may log in, the directory below the served
// drive it is confined to, and whether it may change anything there.
#pragma once
#include <functional>
#include <string>

struct TFTPGrant {
  bool Granted = false;
  // The session's root as the client path below the server's root ("/" or
  // "/pub"); the session sees it as "/" and never reaches above it.
  std::string Root = "/";
  bool ReadOnly = false;  // STOR, APPE, DELE, MKD, RMD, RNFR/RNTO, MFMT, SITE changes: 550

  TFTPGrant() = default;
  // A plain yes or no: the whole drive, with every right, or nothing.
  TFTPGrant(bool Yes) : Granted(Yes) {}  // NOLINT(google-explicit-constructor): a verifier may answer a bool
  TFTPGrant(const std::string& RootPath, bool OnlyRead) : Granted(true), Root(RootPath), ReadOnly(OnlyRead) {}
};

// Decides a login: UserName as the session keeps it (upper case), Password
// as the client sent it. A server without a verifier lets nobody in.
using TFTPGrantCheck = std::function<TFTPGrant(const std::string& UserName, const std::string& Password)>;

// The client path of an account's root in its normal form: "/" and then
// names separated by single "/", no trailing "/"; a leading "/" may be
// missing in Text. False for "." or ".." components, backslashes, wildcards,
// drive letters or control characters (Root is then left alone).
bool FTPAccess_NormalRoot(const std::string& Text, std::string& Root);

// True when the command changes something on the disk: what a read-only
// login is refused. SITE counts unless it only asks for HELP.
bool FTPAccess_Writes(const std::string& Verb, const std::string& Param);
