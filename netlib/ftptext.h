// The texts and small helpers the FTP server's files share: the replies
// more than one command gives, and the formatting of reply text.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "netlib/socketsh.h"

namespace {
constexpr const char* CRLF = "\r\n";
constexpr unsigned char LAST_BLANK = 32;  // trimming removes this and every code below it
constexpr int32_t SOCKADDR_LEN = int32_t(sizeof(TInetSockAddr));

constexpr const char* NOT_LOGGED_IN = "530 You are not logged in. Use USER and PASS commands first.";
constexpr const char* ALREADY_LOGGED_IN = "550 Already Logged-in. Disconnect first.";
constexpr const char* TRANSFER_COMPLETED = "226 Transfer completed.";
constexpr const char* ALREADY_CONNECTED = "125 Already connected. Starting Transfer.";
constexpr const char* CONNECTION_CLOSED_ABORTED = "426 Connection closed. Transfer aborted.";
constexpr const char* TRANSFER_IN_PROGRESS = "450 Transfer in progress. Wait for it to end or send ABOR.";
constexpr const char* CANNOT_OPEN_DATA = "425 Cannot open data connection.";
constexpr const char* TRANSFER_CUT_BY_STOP = "426 Server stopping. Transfer aborted.";

inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= LAST_BLANK; }

// Replaces each %s of Format in turn with the next of Args.
inline std::string Fmt(const char* Format, std::initializer_list<std::string> Args) {
  std::string out;
  auto arg = Args.begin();
  for (const char* p = Format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && arg != Args.end()) {
      out += *arg++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}
inline std::string Fmt(const char* Format, const std::string& A) { return Fmt(Format, {A}); }
}  // namespace
