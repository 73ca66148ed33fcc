// The command table: which verbs the server knows, which need a login, and
// the dispatch of a command line; the commands that only answer (SYST, NOOP,
// HELP, FEAT, OPTS, TYPE, SITE, STAT).
#include "netlib/ftpsrv.h"

#include <algorithm>
#include <vector>

#include "netlib/ftptext.h"
#include "netlib/ip.h"
#include "netlib/util.h"
#include "pc/console.h"

namespace {
const char* const NOT_IMPLEMENTED = "502 Command \"%s\" not implemented yet.";
constexpr size_t HELP_VERBS_PER_ROW = 8;
constexpr size_t HELP_COLUMN = 8;

struct TCommandEntry {
  const char* Verb;
  TFTPCommandProc Proc;
  bool NeedsLogin;
  bool PassiveOnly = false;  // without passive mode the verb is unknown
};

const TCommandEntry COMMANDS[] = {
    {"SYST", &TFTPConnection::Proc_SYST, false}, {"NOOP", &TFTPConnection::Proc_NOOP, false},
    {"HELP", &TFTPConnection::Proc_HELP, false}, {"USER", &TFTPConnection::Proc_USER, false},
    {"PASS", &TFTPConnection::Proc_PASS, false}, {"PORT", &TFTPConnection::Proc_PORT, false},
    {"EPRT", &TFTPConnection::Proc_EPRT, false}, {"TYPE", &TFTPConnection::Proc_TYPE, false},
    {"PWD", &TFTPConnection::Proc_PWD, true},    {"XPWD", &TFTPConnection::Proc_PWD, true},
    {"CDUP", &TFTPConnection::Proc_CDUP, true},  {"XCUP", &TFTPConnection::Proc_CDUP, true},
    {"CWD", &TFTPConnection::Proc_CWD, true},    {"XCWD", &TFTPConnection::Proc_CWD, true},
    {"MKD", &TFTPConnection::Proc_MKD, true},    {"XMKD", &TFTPConnection::Proc_MKD, true},
    {"RMD", &TFTPConnection::Proc_RMD, true},    {"XRMD", &TFTPConnection::Proc_RMD, true},
    {"RNFR", &TFTPConnection::Proc_RNFR, true},  {"RNTO", &TFTPConnection::Proc_RNTO, true},
    {"LIST", &TFTPConnection::Proc_LIST, true},  {"NLST", &TFTPConnection::Proc_NLST, true},
    {"MLSD", &TFTPConnection::Proc_MLSD, true},  {"MLST", &TFTPConnection::Proc_MLST, true},
    {"STOR", &TFTPConnection::Proc_STOR, true},  {"APPE", &TFTPConnection::Proc_APPE, true},
    {"REST", &TFTPConnection::Proc_REST, true},  {"DELE", &TFTPConnection::Proc_DELE, true},
    {"RETR", &TFTPConnection::Proc_RETR, true},  {"SITE", &TFTPConnection::Proc_SITE, true},
    {"SIZE", &TFTPConnection::Proc_SIZE, true},  {"MDTM", &TFTPConnection::Proc_MDTM, true},
    {"MFMT", &TFTPConnection::Proc_MFMT, true},  {"STAT", &TFTPConnection::Proc_STAT, true},
    {"QUIT", &TFTPConnection::Proc_QUIT, false}, {"ABOR", &TFTPConnection::Proc_ABOR, false},
    {"FEAT", &TFTPConnection::Proc_FEAT, false}, {"OPTS", &TFTPConnection::Proc_OPTS, false},
    {"PASV", &TFTPConnection::Proc_PASV, true, true},  {"EPSV", &TFTPConnection::Proc_EPSV, true, true},
};
}  // namespace

// The verb is the text before the first blank, trimmed and upper-cased; the
// argument is everything after that one blank, as it came: a name may begin
// or end with blanks, or hold tabs.
void TFTPConnection::ProcessControlLine(const std::string& Line) {
  CON_Write(FTP_ConsoleTagged(FTag, Line + CRLF));
  Log(FTPLog_Command(Line), llCommands);
  bool passive = FServer && FServer->FPassive;
  std::string verb, param;
  size_t space = Line.find(' ');
  if (space == std::string::npos) {
    verb = StrUpper(TrimControls(Line));
  } else {
    verb = StrUpper(TrimControls(Line.substr(0, space)));
    param = Line.substr(space + 1);
  }
  // A REST offset is for the command right after it.
  int64_t rest = FRestOffset;
  FRestOffset = 0;
  // A read-only login is refused every command that would change the disk,
  // those the server does not know included.
  if (RefuseWrite(verb, param)) return;
  for (const TCommandEntry& cmd : COMMANDS) {
    if (verb != cmd.Verb || (cmd.PassiveOnly && !passive)) continue;
    if (cmd.NeedsLogin && FStatus < stWaitingCommand) {
      SendResponse(NOT_LOGGED_IN);
      return;
    }
    if (verb == "RETR" || verb == "STOR" || verb == "APPE") FRestOffset = rest;
    (this->*cmd.Proc)(param);
    if (verb != "REST") FRestOffset = 0;
    return;
  }
  std::string reply = Fmt(NOT_IMPLEMENTED, verb);
  // A verb that runs into a password (PASS and a tab, say) is not shown.
  if (FTP_IsPassLine(verb)) SendResponseShown(reply, "502 Command \"PASS\" not implemented yet.");
  else SendResponse(reply);
}

bool TFTPConnection::RefuseWrite(const std::string& Verb, const std::string& Param) {
  if (!FReadOnly || !FTPAccess_Writes(Verb, Param)) return false;
  SendResponse(Fmt("550 %s refused: this account may only read.", Verb));
  return true;
}

// The listing format of Unix servers, which the LIST lines follow: clients
// that see it use binary transfers by default.
void TFTPConnection::Proc_SYST(const std::string&) { SendResponse("215 UNIX Type: L8"); }
void TFTPConnection::Proc_NOOP(const std::string&) { SendResponse("200 Ok."); }

// Every verb the session knows (PASV and EPSV only in passive mode), in
// alphabetical order, eight to a row.
void TFTPConnection::Proc_HELP(const std::string&) {
  bool passive = FServer && FServer->FPassive;
  std::vector<std::string> verbs;
  for (const TCommandEntry& cmd : COMMANDS)
    if (!cmd.PassiveOnly || passive) verbs.push_back(cmd.Verb);
  std::sort(verbs.begin(), verbs.end());
  std::string text = "214-Valid commands are:\r\n214-";
  for (size_t i = 0; i < verbs.size(); ++i) {
    bool last = i + HELP_VERBS_PER_ROW >= verbs.size();
    if (i % HELP_VERBS_PER_ROW == 0) text += std::string(CRLF) + (last ? "214    " : "214-   ");
    text += i % HELP_VERBS_PER_ROW == HELP_VERBS_PER_ROW - 1 || i + 1 == verbs.size()
                ? verbs[i]
                : PadR(verbs[i], HELP_COLUMN, ' ');
  }
  SendResponse(text);
}

void TFTPConnection::Proc_SITE(const std::string& Param) {
  std::string sub = StrUpper(ParseParamByNumber(Param, 1, " "));
  if (sub == "HELP") Proc_HELP(Param);
  else SendResponse(Fmt("502 Command \"%s\" not implemented yet.", "SITE " + Param));
}

void TFTPConnection::Proc_TYPE(const std::string& Param) {
  std::string t = StrUpper(Param);
  if (t == "BINARY" || t == "IMAGE" || t == "I") {
    FFlags |= uint8_t(1u << ftpBinary);
  } else if (t == "ASCII" || t == "A" || t == "TEXT") {
    FFlags &= uint8_t(~(1u << ftpBinary));
  } else {
    SendResponse(Fmt("501 Unknown data type \"%s\".", t));
    return;
  }
  SendResponse(Fmt("200 Type set to %s.", t));
}

// What the server has beyond RFC 959's commands, passive mode or not.
void TFTPConnection::Proc_FEAT(const std::string&) {
  bool passive = FServer && FServer->FPassive;
  std::string text = "211-Features:\r\n EPRT\r\n";
  if (passive) text += " EPSV\r\n";
  text += " MDTM\r\n MFMT\r\n MLST " + FTP_FactList(FFacts, true) + "\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n211 End";
  SendResponse(text);
}

void TFTPConnection::Proc_OPTS(const std::string& Param) {
  size_t space = Param.find(' ');
  std::string option = StrUpper(Param.substr(0, space));
  std::string value = space == std::string::npos ? std::string() : Param.substr(space + 1);
  if (option == "UTF8" && (StrUpper(value) == "ON" || value.empty())) {
    // Names go out as they are stored, byte for byte.
    SendResponse("200 UTF8 set to on.");
  } else if (option == "MLST") {
    FFacts = FTP_ParseFactList(value);
    SendResponse("200 MLST OPTS " + FTP_FactList(FFacts, false));
  } else {
    SendResponse(Fmt("501 Option \"%s\" not understood.", TrimControls(Param)));
  }
}

// Without an argument, a short status of the session; with one, the LIST
// lines of that path over the control connection.
void TFTPConnection::Proc_STAT(const std::string& Param) {
  if (TrimControls(Param).empty()) ReplyStatus();
  else ReplyPathStatus(Param);
}

void TFTPConnection::ReplyStatus() {
  std::string text = "211-Status of the FTP server:\r\n";
  text += " Connected from " + IP_AddrToString(FRemotePeer.Addr) + "\r\n";
  text += " Logged in as " + FUserName + "\r\n";
  text += std::string(" TYPE: ") + ((FFlags & (1u << ftpBinary)) ? "BINARY" : "ASCII") +
          ", STRUcture: File, transfer MODE: Stream\r\n";
  if (TransferRunning())
    text += " Transfer running: " + FTransferVerb + " " + FTransferFile + ", " + std::to_string(FTransferBytes) +
            " bytes so far\r\n";
  else
    text += " No transfer running\r\n";
  SendResponse(text + "211 End of status");
}
