/*
 * Builds the text of each log event, without the session tag, which FTPLog_Tag makes separately.
 */
#include "netlib/ftplog.h"

#include "netlib/ftpcons.h"
#include "netlib/ip.h"

namespace {
constexpr size_t REPLY_CODE_LEN = 3;
constexpr unsigned BYTE_BITS = 8;

// Swaps the two bytes of a port: 0x1500 becomes 0x0015, which prints as 21.
uint16_t HostPort(uint16_t NetPort) { return uint16_t((NetPort >> BYTE_BITS) | (NetPort << BYTE_BITS)); }
}  // namespace

std::string FTPLog_Tag(uint32_t Session, const TInetSockAddr& Peer) {
  return std::to_string(Session) + " " + IP_AddrToString(Peer.Addr) + ":" + std::to_string(HostPort(Peer.Port));
}

// CR is dropped and LF becomes a blank, so several lines join into one; trailing blanks then go,
// and "NOOP\r\n" ends as "NOOP".
std::string FTPLog_Text(std::string_view Text) {
  std::string shown = FTP_ConsoleText(Text);
  std::string out;
  for (char c : shown) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string FTPLog_Command(std::string_view Line) { return "command " + FTPLog_Text(Line); }

// Keeps the reply code only, so the rest of the reply stays out of the log; a shorter reply is
// taken whole.
std::string FTPLog_Reply(std::string_view Reply) { return "reply " + FTPLog_Text(Reply.substr(0, REPLY_CODE_LEN)); }

std::string FTPLog_Login(std::string_view User, bool Success) {
  return "login " + FTPLog_Text(User) + (Success ? " ok" : " failed");
}

std::string FTPLog_Transfer(std::string_view Verb, std::string_view File, bool Sent, int64_t Bytes, int64_t Ms,
                            bool Complete) {
  return "transfer " + std::string(Verb) + " " + FTPLog_Text(File) + (Sent ? " sent " : " received ") +
         std::to_string(Bytes) + " bytes " + std::to_string(Ms) + " ms" + (Complete ? " complete" : " aborted");
}

std::string FTPLog_End(TFTPEndCause Cause) {
  switch (Cause) {
    case ecQuit: return "end QUIT";
    case ecTimeout: return "end time-out";
    case ecReset: return "end reset";
    case ecServerStop: return "end server stop";
    case ecLoginFailures: return "end login failures";
  }
  // Reached only by a value that matches none of the cases.
  return "end";
}
