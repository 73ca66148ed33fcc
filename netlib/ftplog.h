// Module ftplog: the FTP server's record of events. Each event becomes one
// line, "SESSION ADDRESS:PORT EVENT", handed to a sink the program gives the
// server; the program stamps it with the time and keeps it where it likes.
// A client turned away before it has a session stands as "- ADDRESS:PORT";
// the program's own lines (start, stop) as "- -". Text from clients in a
// line is shown as the console shows it (control bytes escaped, PASS without
// its password), so a line is always one line.
//
// Each event has a level, and the server passes on the events up to the
// level it is given:
//   transfers  transfers, clients turned away, the server's start and stop
//   sessions   and connections, logins and the sessions' ends (the default)
//   commands   and every command and reply
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "netlib/socketsh.h"

using TFTPLogSink = void (*)(const std::string& Line);

enum TFTPLogLevel : uint8_t {
  llTransfers = 0,
  llSessions = 1,
  llCommands = 2,
};
constexpr TFTPLogLevel FTP_DEFAULT_LOG_LEVEL = llSessions;
// "transfers", "sessions", "commands".
const char* FTPLog_LevelName(TFTPLogLevel Level);
bool FTPLog_ParseLevel(std::string_view Name, TFTPLogLevel& Level);

enum TFTPEndCause : uint8_t {
  ecQuit,           // the client sent QUIT
  ecTimeout,        // silent for too long
  ecReset,          // the client closed or broke off the control connection
  ecServerStop,     // the server was stopped
  ecLoginFailures,  // too many wrong passwords
};

// "N A.B.C.D:PORT": who a session is, in front of its log and console lines.
std::string FTPLog_Tag(uint32_t Session, const TInetSockAddr& Peer);
// "- A.B.C.D:PORT": a client without a session (turned away at once).
std::string FTPLog_PeerTag(const TInetSockAddr& Peer);
// A text from a client on one log line: control bytes escaped, no line end.
std::string FTPLog_Text(std::string_view Text);
std::string FTPLog_Command(std::string_view Line);
std::string FTPLog_Reply(std::string_view Reply);
// "login NAME ok|failed", the name as the client typed it.
std::string FTPLog_Login(std::string_view User, bool Success);
// "transfer VERB USER sent|received BYTES bytes MS ms RATE kB/s complete|aborted PATH":
// MS with a tenth of a millisecond, RATE in 1000 bytes a second ("-" for no
// time at all), the path last, as it may hold blanks.
std::string FTPLog_Transfer(std::string_view Verb, std::string_view User, std::string_view File, bool Sent,
                            int64_t Bytes, int64_t Micros, bool Complete);
// "refused REASON": a client turned away (the session limit, failed logins).
std::string FTPLog_Refused(std::string_view Reason);
std::string FTPLog_End(TFTPEndCause Cause);
