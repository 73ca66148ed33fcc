/*
 * Builds the text of log events and of the tags that say whom they concern; nothing is written out
 * or remembered here. Commands, replies, user names and file paths go through FTPLog_Text, which
 * flattens them to one line, while verbs and refusal reasons are put in as given.
 */
#include "netlib/ftplog.h"

#include "netlib/ftpcons.h"
#include "netlib/ip.h"

namespace {
constexpr size_t REPLY_CODE_LEN = 3;
constexpr unsigned BYTE_BITS = 8;
constexpr int64_t MICROS_PER_MS = 1000;

// Swaps the two bytes: 0x1500 becomes 0x0015, port 21. The cast drops what the left shift pushes
// above 16 bits.
uint16_t HostPort(uint16_t NetPort) { return uint16_t((NetPort >> BYTE_BITS) | (NetPort << BYTE_BITS)); }
}  // namespace

const char* FTPLog_LevelName(TFTPLogLevel Level) {
  switch (Level) {
    case llTransfers: return "transfers";
    case llSessions: return "sessions";
    case llCommands: return "commands";
  }
  return "sessions";
}

// Matches exactly, case included, against the names FTPLog_LevelName gives; Level is left
// untouched when nothing matches.
bool FTPLog_ParseLevel(std::string_view Name, TFTPLogLevel& Level) {
  for (TFTPLogLevel l : {llTransfers, llSessions, llCommands}) {
    if (Name != FTPLog_LevelName(l)) continue;
    Level = l;
    return true;
  }
  return false;
}

std::string FTPLog_Tag(uint32_t Session, const TInetSockAddr& Peer) {
  return std::to_string(Session) + " " + IP_AddrToString(Peer.Addr) + ":" + std::to_string(HostPort(Peer.Port));
}

std::string FTPLog_PeerTag(const TInetSockAddr& Peer) {
  return "- " + IP_AddrToString(Peer.Addr) + ":" + std::to_string(HostPort(Peer.Port));
}

std::string FTPLog_Text(std::string_view Text) {
  std::string shown = FTP_ConsoleText(Text);
  std::string out;
  for (char c : shown) {
    // CR vanishes and LF becomes a blank, so a line end in the middle leaves one blank and one at
    // the end is trimmed below.
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string FTPLog_Command(std::string_view Line) { return "command " + FTPLog_Text(Line); }

// Keeps just the code in front; a shorter reply is taken whole, as substr stops at its end.
std::string FTPLog_Reply(std::string_view Reply) { return "reply " + FTPLog_Text(Reply.substr(0, REPLY_CODE_LEN)); }

std::string FTPLog_Login(std::string_view User, bool Success) {
  return "login " + FTPLog_Text(User) + (Success ? " ok" : " failed");
}

std::string FTPLog_Transfer(std::string_view Verb, std::string_view User, std::string_view File, bool Sent,
                            int64_t Bytes, int64_t Micros, bool Complete) {
  if (Micros < 0) Micros = 0;
  // Both figures are cut, not rounded: 50000 bytes in 12345 microseconds give 12.3 ms and 4050
  // kB/s.
  std::string ms = std::to_string(Micros / MICROS_PER_MS) + "." + std::to_string(Micros % MICROS_PER_MS / 100);
  // Bytes per millisecond are 1000 bytes a second.
  std::string rate = Micros > 0 ? std::to_string(Bytes * MICROS_PER_MS / Micros) : "-";
  return "transfer " + std::string(Verb) + " " + FTPLog_Text(User) + (Sent ? " sent " : " received ") +
         std::to_string(Bytes) + " bytes " + ms + " ms " + rate + " kB/s" + (Complete ? " complete " : " aborted ") +
         FTPLog_Text(File);
}

std::string FTPLog_Refused(std::string_view Reason) { return "refused " + std::string(Reason); }

std::string FTPLog_End(TFTPEndCause Cause) {
  switch (Cause) {
    case ecQuit: return "end QUIT";
    case ecTimeout: return "end time-out";
    case ecReset: return "end reset";
    case ecServerStop: return "end server stop";
    case ecLoginFailures: return "end login failures";
  }
  return "end";
}
