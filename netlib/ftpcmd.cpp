// The command table: which verbs the server knows, which need a login, and
// the dispatch of a command line; the commands that only answer.
#include "netlib/ftpsrv.h"

#include "netlib/ftptext.h"
#include "netlib/util.h"
#include "pc/console.h"

namespace {
const char* const NOT_IMPLEMENTED = "502 Command \"%s\" not implemented yet.";

// Only what the server has: EPSV besides RFC 959's commands, and SIZE.
const char* const FEAT_TEXT =
    "211-Features:\r\n"
    " EPSV\r\n"
    " SIZE\r\n"
    "211 End";

const char* const HELP_TEXT =
    "214-Valid commands are:\r\n"
    "214-\r\n"
    "214-   USER    PASS    PORT    TYPE    PWD    XPWD    CDUP    CWD\r\n"
    "214-   XCWD    LIST    HELP    SYST    STOR   DELE    NLST    MKD\r\n"
    "214    XMKD    RMD     XRMD    RNFR    RNTO";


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
    {"TYPE", &TFTPConnection::Proc_TYPE, false}, {"PWD", &TFTPConnection::Proc_PWD, true},
    {"XPWD", &TFTPConnection::Proc_PWD, true},   {"CDUP", &TFTPConnection::Proc_CDUP, true},
    {"CWD", &TFTPConnection::Proc_CWD, true},    {"XCWD", &TFTPConnection::Proc_CWD, true},
    {"MKD", &TFTPConnection::Proc_MKD, true},    {"XMKD", &TFTPConnection::Proc_MKD, true},
    {"RMD", &TFTPConnection::Proc_RMD, true},    {"XRMD", &TFTPConnection::Proc_RMD, true},
    {"RNFR", &TFTPConnection::Proc_RNFR, true},  {"RNTO", &TFTPConnection::Proc_RNTO, true},
    {"LIST", &TFTPConnection::Proc_LIST, true},  {"NLST", &TFTPConnection::Proc_NLST, true},
    {"STOR", &TFTPConnection::Proc_STOR, true},  {"DELE", &TFTPConnection::Proc_DELE, true},
    {"RETR", &TFTPConnection::Proc_RETR, true},  {"SITE", &TFTPConnection::Proc_SITE, true},
    {"SIZE", &TFTPConnection::Proc_SIZE, true},  {"QUIT", &TFTPConnection::Proc_QUIT, false},
    {"ABOR", &TFTPConnection::Proc_ABOR, false},
    {"PASV", &TFTPConnection::Proc_PASV, true, true},  {"EPSV", &TFTPConnection::Proc_EPSV, true, true},
    {"FEAT", &TFTPConnection::Proc_FEAT, false, true},
};
}  // namespace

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
    param = TrimControls(Line.substr(space + 1));
  }
  for (const TCommandEntry& cmd : COMMANDS) {
    if (verb != cmd.Verb || (cmd.PassiveOnly && !passive)) continue;
    if (cmd.NeedsLogin && FStatus < stWaitingCommand) {
      SendResponse(NOT_LOGGED_IN);
      return;
    }
    (this->*cmd.Proc)(param);
    return;
  }
  std::string reply = Fmt(NOT_IMPLEMENTED, verb);
  // A verb that runs into a password (PASS and a tab, say) is not shown.
  if (FTP_IsPassLine(verb)) SendResponseShown(reply, "502 Command \"PASS\" not implemented yet.");
  else SendResponse(reply);
}

void TFTPConnection::Proc_SYST(const std::string&) { SendResponse("215 DOS GO32V2/Brisca."); }
void TFTPConnection::Proc_NOOP(const std::string&) { SendResponse("200 Ok."); }
void TFTPConnection::Proc_HELP(const std::string&) { SendResponse(HELP_TEXT); }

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

void TFTPConnection::Proc_FEAT(const std::string&) { SendResponse(FEAT_TEXT); }
