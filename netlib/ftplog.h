// Module ftplog: the FTP server's record of events. Each event becomes one
// line, "SESSION ADDRESS:PORT EVENT", handed to a sink the program gives the
// server; the program stamps it with the time and keeps it where it likes.
// Text from clients in a line is shown as the console shows it (control
// bytes escaped, PASS without its password), so a line is always one line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "netlib/socketsh.h"

using TFTPLogSink = void (*)(const std::string& Line);

enum TFTPEndCause : uint8_t {
  ecQuit,           // the client sent QUIT
  ecTimeout,        // silent for too long
  ecReset,          // the client closed or broke off the control connection
  ecServerStop,     // the server was stopped
  ecLoginFailures,  // too many wrong passwords
};

// "N A.B.C.D:PORT": who a session is, in front of its log and console lines.
std::string FTPLog_Tag(uint32_t Session, const TInetSockAddr& Peer);
// A text from a client on one log line: control bytes escaped, no line end.
std::string FTPLog_Text(std::string_view Text);
std::string FTPLog_Command(std::string_view Line);
std::string FTPLog_Reply(std::string_view Reply);
std::string FTPLog_Login(std::string_view User, bool Success);
// "transfer VERB FILE sent|received BYTES bytes MS ms complete|aborted"
std::string FTPLog_Transfer(std::string_view Verb, std::string_view File, bool Sent, int64_t Bytes, int64_t Ms,
                            bool Complete);
std::string FTPLog_End(TFTPEndCause Cause);
