#include "netlib/ftpsrv.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "netlib/ip.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "pc/console.h"

TCollection<TFTPServer*>* ServerList = nullptr;

namespace {
constexpr const char* CRLF = "\r\n";
constexpr int SERVER_LIST_ROOM = 10;
constexpr int CONNECTION_LIST_ROOM = 10;
constexpr int LIST_GROWTH = 1;
constexpr int64_t BYTES_PER_MB = 1048576;
constexpr unsigned char LAST_BLANK = 32;  // trimming removes this and every code below it
constexpr int32_t SOCKADDR_LEN = int32_t(sizeof(TInetSockAddr));
constexpr int LIST_SIZE_WIDTH = 12;
constexpr int LIST_TWO_DIGITS = 2;
constexpr int MONTHS_IN_YEAR = 12;
constexpr int DRIVE_LETTER_BASE = 64;  // 'A' - 1: A: is drive 1
constexpr int PORT_HIGH_FACTOR = 256;
constexpr int PORT_FIELDS = 6;         // h1,h2,h3,h4,p1,p2
constexpr int PORT_ADDRESS_FIELDS = 4;
constexpr size_t PORT_FIELD_DIGITS = 3;
constexpr int PORT_FIELD_MAX = 255;
constexpr uint16_t FTP_LOWEST_DATA_PORT = 1024;

const char* const NOT_LOGGED_IN = "530 You are not logged in. Use USER and PASS commands first.";
const char* const ALREADY_LOGGED_IN = "550 Already Logged-in. Disconnect first.";
const char* const TRANSFER_COMPLETED = "226 Transfer completed.";
const char* const ALREADY_CONNECTED = "125 Already connected. Starting Transfer.";
const char* const CONNECTION_CLOSED_ABORTED = "446 Connection closed. Transfer aborted.";
const char* const TOO_MANY_SESSIONS = "421 Too many connections.";
const char* const TRANSFER_IN_PROGRESS = "450 Transfer in progress. Wait for it to end or send ABOR.";
const char* const CANNOT_OPEN_DATA = "425 Cannot open data connection.";
const char* const TOO_MANY_FAILURES = "421 Too many failed logins. Closing connection.";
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

const char* const BANNER =
    "220-Brisca/DOS FTP Server ready.\r\n"
    "220-Written by the netkit developers.\r\n"
    "220 Version 2.0, September 2001 Thanks to everyone who tried it on real networks.";

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= LAST_BLANK; }

// Replaces each %s of Format in turn with the next of Args.
std::string Fmt(const char* Format, std::initializer_list<std::string> Args) {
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
std::string Fmt(const char* Format, const std::string& A) { return Fmt(Format, {A}); }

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

// Packed DOS date (day, month, years since 1980) and time (seconds / 2,
// minutes, hours).
struct TDateFields {
  int Day, Month, Hour, Minute;
};
constexpr unsigned PACKED_MINUTE_SHIFT = 5, PACKED_MINUTE_MASK = 0x3F;
constexpr unsigned PACKED_HOUR_SHIFT = 11, PACKED_HOUR_MASK = 0x1F;
constexpr unsigned PACKED_DAY_MASK = 0x1F;
constexpr unsigned PACKED_MONTH_SHIFT = 5, PACKED_MONTH_MASK = 0x0F;

TDateFields UnpackDosTime(uint16_t date, uint16_t time) {
  return {int(date & PACKED_DAY_MASK), int((date >> PACKED_MONTH_SHIFT) & PACKED_MONTH_MASK),
          int((time >> PACKED_HOUR_SHIFT) & PACKED_HOUR_MASK), int((time >> PACKED_MINUTE_SHIFT) & PACKED_MINUTE_MASK)};
}

const char* const MONTHS[MONTHS_IN_YEAR] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// ---------------------------------------------------------------------------
// File services of the platform as the commands use them: a handle of 0 is
// no file, and every failure is just a failure.

int32_t File_OpenRead(const std::string& Path) {
  TDosHandle h = 0;
  return DOS_Open(Path, DOS_OPEN_READ, h) == DOS_OK ? h : 0;
}
int32_t File_Create(const std::string& Path) {
  TDosHandle h = 0;
  return DOS_Create(Path, 0, h) == DOS_OK ? h : 0;
}
int32_t File_Read(int32_t Handle, void* Buffer, int32_t Count) {
  uint32_t done = 0;
  return DOS_Read(TDosHandle(Handle), Buffer, uint32_t(Count), done) == DOS_OK ? int32_t(done) : -1;
}
// Bytes the file took; fewer than Count when the disk is full or the write failed.
int32_t File_Write(int32_t Handle, const void* Buffer, int32_t Count) {
  uint32_t done = 0;
  return DOS_Write(TDosHandle(Handle), Buffer, uint32_t(Count), done) == DOS_OK ? int32_t(done) : 0;
}
int64_t File_SeekEnd(int32_t Handle) {
  int64_t pos = -1;
  return DOS_Seek(TDosHandle(Handle), 0, DOS_SEEK_END, pos) == DOS_OK ? pos : -1;
}
void File_Close(int32_t Handle) { DOS_Close(TDosHandle(Handle)); }
bool File_Delete(const std::string& Path) { return DOS_Delete(Path) == DOS_OK; }
bool File_Rename(const std::string& From, const std::string& To) { return DOS_Rename(From, To) == DOS_OK; }
bool File_Exists(const std::string& Path) { return DOS_Exists(Path); }
bool File_MkDir(const std::string& Path) { return DOS_MkDir(Path) == DOS_OK; }
bool File_RmDir(const std::string& Path) { return DOS_RmDir(Path) == DOS_OK; }
// A directory by its attributes: nothing is written, so a directory the
// server may not write to counts too.
bool File_IsDirectory(const std::string& Path) {
  uint8_t attr = 0;
  return DOS_GetAttributes(Path, attr) == DOS_OK && (attr & DOS_ATTR_DIRECTORY) != 0;
}
int64_t File_DiskFree(int Drive) { return DOS_DiskFree(uint8_t(Drive)); }
std::string File_CurrentDir() { return CurDir(); }
bool File_FindFirst(const std::string& Pattern, uint8_t Attr, TDosSearchRec& Rec) {
  return DOS_FindFirst(Pattern, Attr, Rec) == DOS_OK;
}
bool File_FindNext(TDosSearchRec& Rec) { return DOS_FindNext(Rec) == DOS_OK; }
void File_FindClose(TDosSearchRec& Rec) { DOS_FindClose(Rec); }
}  // namespace

// ---------------------------------------------------------------------------
// Parameters of their own form.

std::string FTP_QuotedPath(const std::string& Path) {
  std::string out = "\"";
  for (char c : Path) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string FTP_ListingPath(const std::string& Param) {
  size_t i = 0;
  for (;;) {
    while (i < Param.size() && IsBlank(Param[i])) ++i;
    if (i >= Param.size() || Param[i] != '-') break;
    while (i < Param.size() && !IsBlank(Param[i])) ++i;
  }
  return TrimControls(Param.substr(i));
}

namespace {
// One PORT field: one to three decimal digits, blanks around them, at most 255.
bool ParsePortField(const std::string& Field, int& Value) {
  std::string digits = TrimControls(Field);
  if (digits.empty() || digits.size() > PORT_FIELD_DIGITS) return false;
  Value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + (c - '0');
  }
  return Value <= PORT_FIELD_MAX;
}
}  // namespace

bool FTP_ParsePort(const std::string& Param, uint32_t& Address, uint16_t& Port) {
  int fields[PORT_FIELDS] = {};
  size_t start = 0;
  for (int i = 0; i < PORT_FIELDS; ++i) {
    size_t comma = Param.find(',', start);
    bool last = i == PORT_FIELDS - 1;
    // Exactly six fields: a comma after each but the last, none after that.
    if (last != (comma == std::string::npos)) return false;
    if (!ParsePortField(Param.substr(start, last ? std::string::npos : comma - start), fields[i])) return false;
    start = comma + 1;
  }
  std::string dotted;
  for (int i = 0; i < PORT_ADDRESS_FIELDS; ++i) {
    if (i > 0) dotted += '.';
    dotted += std::to_string(fields[i]);
  }
  Address = IP_StringToAddr(dotted);
  Port = uint16_t(fields[4] * PORT_HIGH_FACTOR + fields[5]);
  return true;
}

// ---------------------------------------------------------------------------
// The listing line.

const char* FTP_MonthName(int Month) {
  // DOS packs a date of 0 (month 0) for entries without one; such a month is
  // shown as January so that clients still parse the line.
  if (Month < 1 || Month > MONTHS_IN_YEAR) return MONTHS[0];
  return MONTHS[Month - 1];
}

std::string FTP_ListLine(const TDosSearchRec& Entry) {
  TDateFields dt = UnpackDosTime(Entry.Date, Entry.Time);
  std::string line;
  line += (Entry.Attr & DOS_ATTR_DIRECTORY) ? 'd' : '-';
  line += (Entry.Attr & DOS_ATTR_READONLY) ? "r--r--r--" : "rw-rw-rw-";
  line += "   1 owner    group    ";
  line += PadL(std::to_string(Entry.Size), LIST_SIZE_WIDTH, ' ');
  line += ' ';
  line += FTP_MonthName(dt.Month);
  line += ' ';
  line += PadL(std::to_string(dt.Day), LIST_TWO_DIGITS, ' ');
  line += ' ';
  line += PadL(std::to_string(dt.Hour), LIST_TWO_DIGITS, ' ');
  line += ':';
  line += PadL(std::to_string(dt.Minute), LIST_TWO_DIGITS, '0');
  line += ' ';
  line += StrLower(Entry.Name);
  line += CRLF;
  return line;
}

void TFTPConnection::AdjustPath(std::string& Path) const { Path = FTP_AdjustPath(FRootPath, FCurrentPath, Path); }

// ---------------------------------------------------------------------------
// The session: life, control channel, replies.

TFTPConnection::TFTPConnection(int32_t Socket, const TInetSockAddr& RemotePeer, const std::string& RootPath,
                               const TFTPVerifier* Verifier) {
  FFlags = 0;
  FLastComm.clear();
  FCtrlSocket = Socket;
  FDataSocket = 0;
  FRemotePeer = RemotePeer;
  FCloseTimeout = GetMSCounter() + FTP_CLOSE_TIMEOUT;
  FCurrentFileHandle = 0;
  FUserName.clear();
  FDataPort = TInetSockAddr{};
  FRootPath = GoodDir(RootPath);
  FCurrentPath = GoodDir(FRootPath);
  FCurrentFileName.clear();
  FStatus = stBanner;
  FVerifier = Verifier;
}

void TFTPConnection::Destroy() {
  if (FStatus != stDone) {
    SendResponse("221 Goodbye.");
    FEndCause = ecServerStop;
  }
  EndTransferLog(false);
  ClosePassive();
  CloseDataConnection();
  if (FCtrlSocket > 0) CloseSocket(FCtrlSocket);
  FCtrlSocket = 0;
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  CloseSearch();
  Log(FTPLog_End(FEndCause));
  delete this;
}

void TFTPConnection::Work() {
  if (FStatus == stDone) return;
  FStalled = false;
  FReplies.Flush(FCtrlSocket);
  // A held reply keeps the session from reading until it has gone out.
  if (!ReleaseHeldReply()) return;
  TakePassiveConnection();
  if (FStatus == stBanner) SendBanner();
  else if (TransferRunning() && FDataSocket == 0) WaitForPassiveData();
  else if (TransferRunning() && DataOpen()) TransferStep();
  if (GetMSCounter() > FCloseTimeout) {
    EndSession(ecTimeout);
    return;
  }
  CheckControlSocket();
}

void TFTPConnection::SendBanner() {
  SendResponse(BANNER);
  FStatus = stWaitingUser;
}

void TFTPConnection::CheckControlSocket() {
  char none = 0;
  if (Recv(FCtrlSocket, &none, 0, 0) < 0) {
    EndSession(ecReset);
    return;
  }
  // A PASS being checked holds the lines after it back; once it is answered,
  // the lines already read go first (after a held reply, too).
  if (!PasswordChecked()) return;
  HandleControlLines();
  // What is waiting is taken a bounded piece at a time, and the lines of each
  // piece are handled before the next is read: the session never holds more
  // than one piece of unhandled text, however much a client sends.
  while (FStatus != stDone && !PasswordPending() && FHoldUntil == 0 && ReadControlBytes()) HandleControlLines();
}

bool TFTPConnection::ReadControlBytes() {
  uint32_t waiting = 0;
  if (IOCtlSocket(FCtrlSocket, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting == 0) return false;
  Activity();
  char bytes[FTP_MAX_LINE];
  int32_t want = waiting > uint32_t(sizeof bytes) ? int32_t(sizeof bytes) : int32_t(waiting);
  int32_t got = Recv(FCtrlSocket, bytes, want, 0);
  if (got <= 0) return false;
  FLines.Feed(std::string_view(bytes, size_t(got)));
  return true;
}

// Every complete line in the order it came, each with its reply; nothing
// after QUIT, and nothing while a reply is held back.
void TFTPConnection::HandleControlLines() {
  std::string line;
  while (FStatus != stDone && !PasswordPending() && FHoldUntil == 0) {
    TFTPLineKind kind = FLines.Next(line);
    if (kind == lkNone) return;
    if (kind == lkTooLong) SendResponse("500 Command line too long.");
    else ProcessControlLine(line);
  }
}

void TFTPConnection::ProcessControlLine(const std::string& Line) {
  CON_Write(FTP_ConsoleTagged(FTag, Line + CRLF));
  Log(FTPLog_Command(Line));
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

void TFTPConnection::SendResponse(const std::string& Response) { SendResponseShown(Response, Response); }

void TFTPConnection::SendResponseShown(const std::string& Response, const std::string& Shown) {
  if (FCtrlSocket == 0) return;
  std::string text = Response + CRLF;
  CON_Write(FTP_ConsoleTagged(FTag, Shown + CRLF) + CRLF);
  Log(FTPLog_Reply(Response));
  // A client that sends commands but never reads the replies is let go.
  if (!FReplies.Put(FCtrlSocket, text)) FStatus = stDone;
}

void TFTPConnection::Activity() { FCloseTimeout = GetMSCounter() + FTP_CLOSE_TIMEOUT; }

// ---------------------------------------------------------------------------
// Login and the commands without a file.

void TFTPConnection::Proc_SYST(const std::string&) { SendResponse("215 DOS GO32V2/Brisca."); }
void TFTPConnection::Proc_NOOP(const std::string&) { SendResponse("200 Ok."); }
void TFTPConnection::Proc_HELP(const std::string&) { SendResponse(HELP_TEXT); }

void TFTPConnection::Proc_USER(const std::string& Param) {
  if (FStatus != stWaitingUser) {
    SendResponse(ALREADY_LOGGED_IN);
    return;
  }
  FUserName = StrUpper(Param);
  SendResponse(Fmt("331 User %s accepted. Password needed.", FUserName));
  FStatus = stWaitingPassword;
}

void TFTPConnection::Proc_PASS(const std::string& Param) {
  if (FStatus < stWaitingPassword) {
    SendResponse("503 You are not logged in. Use USER command first.");
    return;
  }
  if (FStatus > stWaitingPassword) {
    SendResponse(ALREADY_LOGGED_IN);
    return;
  }
  if (!FVerifier || !*FVerifier) {
    LoginAnswer(false);
    return;
  }
  // On a helper thread, with copies of the verifier (which holds its own copy
  // of the accounts), the name and the password: a crypt hash takes tens of
  // milliseconds, the loop serves the other sessions meanwhile, and the
  // kit's state is not touched.
  FPasswordCheck = std::async(std::launch::async, *FVerifier, FUserName, Param);
}

bool TFTPConnection::PasswordChecked() {
  if (!PasswordPending()) return true;
  if (FPasswordCheck.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  LoginAnswer(FPasswordCheck.get());
  return true;
}

void TFTPConnection::LoginAnswer(bool Match) {
  Log(FTPLog_Login(FUserName, Match));
  if (Match) {
    SendResponse(Fmt("230 User %s logged in.", FUserName));
    FStatus = stWaitingCommand;
    return;
  }
  FUserName.clear();
  FStatus = stWaitingUser;
  // Guessing at line speed is slowed down to one try a second, and a
  // session gets only a few tries.
  ++FLoginFailures;
  if (FLoginFailures >= FTP_MAX_LOGIN_FAILURES) HoldReply(TOO_MANY_FAILURES, true);
  else HoldReply(NOT_LOGGED_IN, false);
}

void TFTPConnection::Proc_QUIT(const std::string&) {
  SendResponse("221 Goodbye.");
  EndSession(ecQuit);
}

// ---------------------------------------------------------------------------
// Directory and file commands.

void TFTPConnection::ReplyCurrentDirectory() {
  int drive = 0;
  if (FCurrentPath.find(':') != std::string::npos && !FCurrentPath.empty())
    drive = StrUpper(FCurrentPath.substr(0, 1))[0] - DRIVE_LETTER_BASE;
  int64_t bytes = File_DiskFree(drive);
  int64_t mb = bytes < 0 ? 0 : bytes / BYTES_PER_MB;
  SendResponse("257 " + FTP_QuotedPath(UnixFileName(FCurrentPath)) + " is the current directory (" +
               std::to_string(mb) + " Mb free).");
}

void TFTPConnection::Proc_PWD(const std::string&) { ReplyCurrentDirectory(); }
void TFTPConnection::Proc_CDUP(const std::string&) { Proc_CWD(".."); }

void TFTPConnection::Proc_CWD(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  if (File_IsDirectory(path)) {
    FCurrentPath = path;
    ReplyCurrentDirectory();
  } else {
    SendResponse(Fmt("553 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
  }
}

void TFTPConnection::Proc_MKD(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  if (File_MkDir(path)) SendResponse("257 " + FTP_QuotedPath(UnixFileName(path)) + " created.");
  else SendResponse(Fmt("553 Cannot create %s.", UnixFileName(path)));
}

void TFTPConnection::Proc_RMD(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  if (File_RmDir(path)) SendResponse(Fmt("250 Directory %s removed.", UnixFileName(path)));
  else SendResponse(Fmt("553 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
}

void TFTPConnection::Proc_DELE(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  if (File_Delete(path)) SendResponse(Fmt("250 File %s deleted.", UnixFileName(path)));
  else SendResponse(Fmt("550 Cannot delete file %s.", UnixFileName(path)));
}

void TFTPConnection::Proc_RNFR(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  if (File_Exists(path)) {
    FRenameFrom = path;
    SendResponse(Fmt("350 File %s exists. Issue RNTO next.", UnixFileName(path)));
  } else {
    FRenameFrom.clear();
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
  }
}

void TFTPConnection::Proc_RNTO(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  std::string from = UnixFileName(FRenameFrom), to = UnixFileName(path);
  if (!FRenameFrom.empty() && File_Exists(FRenameFrom) && File_Rename(FRenameFrom, path))
    SendResponse(Fmt("250 File %s renamed to %s.", {from, to}));
  else
    SendResponse(Fmt("550 Cannot rename %s to %s.", {from, to}));
}

void TFTPConnection::Proc_SITE(const std::string& Param) {
  std::string sub = StrUpper(ParseParamByNumber(Param, 1, " "));
  if (sub == "HELP") Proc_HELP(Param);
  else SendResponse(Fmt("502 Command \"%s\" not implemented yet.", "SITE " + Param));
}

void TFTPConnection::Proc_SIZE(const std::string& Param) {
  std::string path = Param;
  AdjustPath(path);
  int32_t h = File_OpenRead(path);
  int64_t size = -1;
  if (h) {
    size = File_SeekEnd(h);
    File_Close(h);
  }
  if (size >= 0) SendResponse("213 " + std::to_string(size));
  else SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
}

// ---------------------------------------------------------------------------
// Data connection and transfers.

bool TFTPConnection::TransferRunning() const { return FStatus >= stSendingDir && FStatus <= stSendingFile; }

bool TFTPConnection::RefuseSecondTransfer() {
  if (!TransferRunning()) return false;
  SendResponse(TRANSFER_IN_PROGRESS);
  return true;
}

void TFTPConnection::CloseDataConnection() {
  if (FDataSocket > 0 && FDataSocket != FCtrlSocket) CloseSocket(FDataSocket);
  if (FDataSocket != FCtrlSocket) FDataSocket = 0;
  FPassiveDataPort = 0;
}

void TFTPConnection::CloseSearch() { File_FindClose(FSearchRec); }

void TFTPConnection::Proc_PORT(const std::string& Param) {
  // A new data address while a transfer runs would cut that transfer off.
  if (RefuseSecondTransfer()) return;
  if (FEpsvAll) {
    SendResponse("503 PORT not allowed after EPSV ALL.");
    return;
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  // A port below 1024 would let a client aim the server's bytes at a
  // service of its own host (mail, a web server); clients use higher ones.
  if (!FTP_ParsePort(Param, addr, port) || addr == 0 || addr != FRemotePeer.Addr || port < FTP_LOWEST_DATA_PORT) {
    SendResponse("501 Bad PORT command. Usage: PORT n,n,n,n, n,n.");
    return;
  }
  FDataPort.Port = uint16_t((port >> 8) | (port << 8));
  FDataPort.Addr = addr;
  ClosePassive();
  CloseDataConnection();
  FDataSocket = 0;
  SendResponse("200 PORT command successful.");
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

bool TFTPConnection::OpenDataConnection() {
  if (FPassiveNext) return OpenPassiveData();
  if (FDataSocket != 0) {
    SendResponse(ALREADY_CONNECTED);
    return true;
  }
  if (FDataPort.Addr == 0) {
    SendResponse(ALREADY_CONNECTED);
    FDataSocket = FCtrlSocket;
    return true;
  }
  SendResponse("150 Opening data connection.");
  FDataPort.Family = uint16_t(AF_INET);
  FDataSocket = Socket(AF_INET, SOCK_STREAM, 0);
  if (FDataSocket > 0) {
    FTP_NonBlocking(FDataSocket);
    if (Connect(FDataSocket, FDataPort, SOCKADDR_LEN)) return true;
    // The connect goes on from the loop; the transfer starts once it is open.
    FDataOpening = SocketError == WSAEWOULDBLOCK;
    if (FDataOpening) return true;
  }
  SendResponse(CANNOT_OPEN_DATA);
  if (FDataSocket > 0) CloseSocket(FDataSocket);
  FDataSocket = 0;
  return false;
}

void TFTPConnection::StartListing(const std::string& Param, TFTPConnectionStatus State) {
  if (RefuseSecondTransfer()) return;
  std::string given = FTP_ListingPath(Param);
  std::string path = given;
  AdjustPath(path);
  bool directory = File_IsDirectory(path);
  if (directory) {
    // A directory lists what it holds; NLST names it before each entry, so
    // the names it sends can be fetched as they are.
    path = GoodDir(path) + "*.*";
    FListPrefix = given.empty() || given.back() == '/' || given.back() == '\\' ? given : given + "/";
  } else {
    size_t sep = given.find_last_of("/\\");
    FListPrefix = sep == std::string::npos ? std::string() : given.substr(0, sep + 1);
  }
  CloseSearch();
  bool found = File_FindFirst(path, FTP_LIST_ATTRIBUTES, FSearchRec);
  if (!found && !directory) {
    CloseSearch();
    SendResponse(Fmt("553 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
    return;
  }
  if (!OpenDataConnection()) {
    CloseSearch();
    return;
  }
  StartTransferLog(State == stSendingDir ? "LIST" : "NLST", UnixFileName(path));
  FStatus = State;
  FNothingToList = !found;
  // An empty directory (the root has no "." entry) lists nothing: the reply
  // comes once the data connection is open (a passive one may still be to come).
  if (!found && FDataSocket != 0) FinishListing();
}

void TFTPConnection::FinishListing() {
  CloseSearch();
  FDataDraining = true;
  FinishWhenDelivered();
}

void TFTPConnection::Proc_LIST(const std::string& Param) { StartListing(Param, stSendingDir); }
void TFTPConnection::Proc_NLST(const std::string& Param) { StartListing(Param, stSendingList); }

void TFTPConnection::NextListingEntry(bool Long) {
  if (FNothingToList) {
    FinishListing();
    return;
  }
  const std::string& name = FSearchRec.Name;
  if (name != "." && name != "..") {
    std::string line = Long ? FTP_ListLine(FSearchRec) : FListPrefix + StrLower(name) + CRLF;
    if (!DataRoomFor(int32_t(line.size()))) return;  // the next pass
    Send(FDataSocket, line.data(), int32_t(line.size()), 0);
    FTransferBytes += int64_t(line.size());
  }
  Activity();
  if (!File_FindNext(FSearchRec)) FinishListing();
}

void TFTPConnection::SendDirBlock() { NextListingEntry(true); }
void TFTPConnection::SendListBlock() { NextListingEntry(false); }

void TFTPConnection::Proc_RETR(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  std::string path = Param;
  AdjustPath(path);
  FCurrentFileHandle = File_OpenRead(path);
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
    return;
  }
  if (OpenDataConnection()) {
    FStatus = stSendingFile;
    FCurrentFileName = path;
    StartTransferLog("RETR", UnixFileName(path));
  } else {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
}

void TFTPConnection::FinishFileTransfer() { EndTransfer(); }

// The transfer is over, whatever its outcome: file, search and data
// connection go (a data connection closes in the background).
void TFTPConnection::EndTransfer() {
  EndTransferLog(false);  // a transfer not logged as complete by now was cut short
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  FCurrentFileName.clear();
  CloseSearch();
  CloseDataConnection();
  FDataOpening = false;
  FDataDraining = false;
  FStatus = stWaitingCommand;
}

// A data connection still being opened holds its transfer back (the connect
// attempts bound the wait); one that could not be opened ends it with 425.
bool TFTPConnection::DataOpen() {
  if (!FDataOpening) return true;
  TFTPDataState state = FTP_DataState(FDataSocket);
  if (state == dsOpening) {
    FStalled = true;
    return false;
  }
  FDataOpening = false;
  if (state == dsReady) return true;
  SendResponse("425 Cannot open data connection.");
  EndTransfer();
  return false;
}

void TFTPConnection::TransferStep() {
  if (FDataDraining) {
    FinishWhenDelivered();
    return;
  }
  switch (FStatus) {
    case stSendingDir: SendDirBlock(); break;
    case stSendingList: SendListBlock(); break;
    case stReceivingFile: ReceiveFileBlock(); break;
    case stSendingFile: SendFileBlock(); break;
    default: break;
  }
}

// Room for Bytes on the data connection now; data over the control
// connection also waits behind the replies not yet taken. A connection that
// can send no more (the client reset it) ends the transfer with 446.
bool TFTPConnection::DataRoomFor(int32_t Bytes) {
  int32_t room = FDataSocket == FCtrlSocket && !FReplies.Empty() ? 0 : FTP_SendRoom(FDataSocket);
  if (room < 0) {
    SendResponse(CONNECTION_CLOSED_ABORTED);
    EndTransfer();
    return false;
  }
  FStalled = room < Bytes;
  return !FStalled;
}

// Everything of a download or listing is sent: the reply says whether the
// peer took it all, once it has acknowledged the last byte or the
// connection was given up.
void TFTPConnection::FinishWhenDelivered() {
  if (FDataOpening) return;
  TFTPDataState state = FTP_DataState(FDataSocket);
  FStalled = state == dsOpening;
  if (FStalled) return;
  EndTransferLog(state == dsReady);
  SendResponse(state == dsReady ? TRANSFER_COMPLETED : CONNECTION_CLOSED_ABORTED);
  EndTransfer();
}

namespace {
// The buffer of a transfer step larger than one block (the windowed mode),
// kept from one step to the next.
char* StepBuffer(int32_t Size) {
  static std::vector<char> buffer;
  if (buffer.size() < size_t(Size)) buffer.resize(size_t(Size));
  return buffer.data();
}
}  // namespace

// One step of a download: a block, or with the windowed mode as many whole
// blocks as the data connection takes (up to the window's worth), read and
// sent at once. A read shorter than asked ends the file.
void TFTPConnection::SendFileBlock() {
  if (!DataRoomFor(FTP_BLOCK_SIZE)) return;  // the peer's window is closed: the next pass
  Activity();
  int32_t blocks = FTP_SendRoom(FDataSocket) / FTP_BLOCK_SIZE;
  if (blocks > FTP_StepBlocks()) blocks = FTP_StepBlocks();
  const int32_t size = blocks * FTP_BLOCK_SIZE;
  char local[FTP_BLOCK_SIZE];
  char* block = size <= FTP_BLOCK_SIZE ? local : StepBuffer(size);
  int32_t got = File_Read(FCurrentFileHandle, block, size);
  if (got < 0) {
    EndTransferLog(false);
    SendResponse(Fmt("451 Error reading file %s. Transfer aborted.", UnixFileName(FCurrentFileName)));
    FinishFileTransfer();
    return;
  }
  if (got > 0) {
    int32_t sent = Send(FDataSocket, block, got, 0);
    if (sent > 0) FTransferBytes += sent;
    if (sent < got) {
      EndTransferLog(false);
      SendResponse(CONNECTION_CLOSED_ABORTED);
      FinishFileTransfer();
      return;
    }
  }
  if (got < size) {
    FDataDraining = true;
    FinishWhenDelivered();
  }
}

void TFTPConnection::Proc_STOR(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  std::string path = Param;
  AdjustPath(path);
  FCurrentFileHandle = File_Create(path);
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("553 Cannot create %s.", UnixFileName(path)));
    return;
  }
  if (OpenDataConnection()) {
    FStatus = stReceivingFile;
    FCurrentFileName = path;
    StartTransferLog("STOR", UnixFileName(path));
  } else {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
}

void TFTPConnection::ReceiveFileBlock() {
  uint32_t waiting = 0;
  if (IOCtlSocket(FDataSocket, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting > 0) {
    Activity();
    // One read of everything the step takes: the connection's buffer then
    // moves what is left once, not once per block.
    const int32_t most = FTP_StepBlocks() * FTP_BLOCK_SIZE;
    int32_t want = waiting > uint32_t(most) ? most : int32_t(waiting);
    char local[FTP_BLOCK_SIZE];
    char* block = want <= FTP_BLOCK_SIZE ? local : StepBuffer(want);
    int32_t got = Recv(FDataSocket, block, want, 0);
    if (got > 0) FTransferBytes += got;
    if (got > 0 && File_Write(FCurrentFileHandle, block, got) < got) {
      EndTransferLog(false);
      SendResponse(Fmt("552 Error writing file %s. Transfer aborted.", UnixFileName(FCurrentFileName)));
      File_Close(FCurrentFileHandle);
      FCurrentFileHandle = 0;
      File_Delete(FCurrentFileName);
      FinishFileTransfer();
      return;
    }
  }
  char none = 0;
  if (Recv(FDataSocket, &none, 0, 0) < 0) {
    // A connection reset by the client ends the upload short: not complete,
    // and the part received is not kept.
    if (SocketError == WSAECONNRESET) {
      File_Close(FCurrentFileHandle);
      FCurrentFileHandle = 0;
      File_Delete(FCurrentFileName);
      EndTransferLog(false);
      SendResponse(CONNECTION_CLOSED_ABORTED);
    } else {
      EndTransferLog(true);
      SendResponse(TRANSFER_COMPLETED);
    }
    FinishFileTransfer();
  }
}

void TFTPConnection::Proc_ABOR(const std::string&) {
  EndTransferLog(false);
  SendResponse("226 Operation aborted.");
  ClosePassive();
  CloseDataConnection();
  FDataSocket = 0;
  if (FCurrentFileHandle) {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
  if (FStatus == stReceivingFile) File_Delete(FCurrentFileName);
  FCurrentFileName.clear();
  CloseSearch();
  FDataOpening = false;
  FDataDraining = false;
  if (LoggedIn()) FStatus = stWaitingCommand;
}

// ---------------------------------------------------------------------------
// Passive mode: the client connects to a port the session listens on.

void TFTPConnection::Proc_PASV(const std::string&) {
  if (RefuseSecondTransfer()) return;
  if (FEpsvAll) {
    SendResponse("503 PASV not allowed after EPSV ALL.");
    return;
  }
  if (OpenPassive()) SendResponse(FTPPasv_Reply227(FPassive.Address, FPassive.Port));
}

void TFTPConnection::Proc_EPSV(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  switch (FTPPasv_ParseEPSV(Param)) {
    case epsvOpen:
      if (OpenPassive()) SendResponse(FTPPasv_Reply229(FPassive.Port));
      return;
    case epsvAll:
      FEpsvAll = true;
      SendResponse("200 EPSV ALL command successful.");
      return;
    case epsvUnsupported: SendResponse("522 Network protocol not supported, use (1)"); return;
    case epsvBad: SendResponse("501 Bad EPSV command. Usage: EPSV [1|ALL]."); return;
  }
}

void TFTPConnection::Proc_FEAT(const std::string&) { SendResponse(FEAT_TEXT); }

// Listens on the address the client reached the server at, on the next
// free port of the server's range; the 425 reply when that fails.
bool TFTPConnection::OpenPassive() {
  TInetSockAddr local{};
  int32_t len = SOCKADDR_LEN;
  ClosePassive();
  CloseDataConnection();
  if (FDataSocket == FCtrlSocket) FDataSocket = 0;
  uint16_t port = FServer ? FServer->TakePassivePort() : 0;
  if (GetSocketName(FCtrlSocket, local, len) != 0 || local.Addr == INADDR_ANY || port == 0 ||
      !FTPPasv_Listen(FPassive, local.Addr, port)) {
    SendResponse("425 Cannot open passive connection.");
    return false;
  }
  FPassiveNext = true;
  return true;
}

// The transfer command for a passive data connection: the connection the
// client made, or one it is about to make (Work waits for it).
bool TFTPConnection::OpenPassiveData() {
  FPassiveNext = false;
  if (FDataSocket != 0) {
    SendResponse(ALREADY_CONNECTED);
    return true;
  }
  SendResponse("150 Opening data connection.");
  if (FPassive.Socket <= 0) {
    SendResponse(CANNOT_OPEN_DATA);
    return false;
  }
  FPassive.Deadline = GetMSCounter() + FTP_PASSIVE_TIMEOUT;
  return true;
}

// Every pass: a connection the client made to the passive port becomes the
// data connection. A listening socket nobody came to is given up after its
// time (the transfer that waits for it is failed by WaitForPassiveData).
void TFTPConnection::TakePassiveConnection() {
  if (FPassive.Socket <= 0 || FDataSocket != 0) return;
  uint16_t port = FPassive.Port;
  int32_t s = FTPPasv_Take(FPassive, FRemotePeer.Addr);
  if (s > 0) {
    FDataSocket = s;
    FPassiveDataPort = port;
  } else if (!TransferRunning() && FTPPasv_Expired(FPassive, GetMSCounter())) {
    FTPPasv_Close(FPassive);
  }
}

// A transfer waiting for its passive connection: once the time is up
// without one, the transfer fails with 425 (a created upload file stays,
// as when an active connection fails).
void TFTPConnection::WaitForPassiveData() {
  if (FPassive.Socket > 0 && !FTPPasv_Expired(FPassive, GetMSCounter())) {
    FStalled = true;  // the client's connection wakes the loop when it comes
    return;
  }
  FTPPasv_Close(FPassive);
  SendResponse(CANNOT_OPEN_DATA);
  EndTransfer();
}

void TFTPConnection::ClosePassive() {
  FTPPasv_Close(FPassive);
  FPassiveNext = false;
}

// ---------------------------------------------------------------------------
// The log and the session's end.

void TFTPConnection::Log(const std::string& Event) {
  if (FServer && FServer->FLog) FServer->FLog(FTag + " " + Event);
}

void TFTPConnection::EndSession(TFTPEndCause Cause) {
  FStatus = stDone;
  FEndCause = Cause;
}

void TFTPConnection::StartTransferLog(const std::string& Verb, const std::string& File) {
  FTransferVerb = Verb;
  FTransferFile = File;
  FTransferBytes = 0;
  FTransferStart = GetMSCounter();
}

void TFTPConnection::EndTransferLog(bool Complete) {
  if (FTransferVerb.empty()) return;
  Log(FTPLog_Transfer(FTransferVerb, FTransferFile, FTransferVerb != "STOR", FTransferBytes,
                      GetMSCounter() - FTransferStart, Complete));
  FTransferVerb.clear();
  FTransferFile.clear();
}

// Login throttling: the reply waits, and the session with it, while every
// other session is served.
void TFTPConnection::HoldReply(const std::string& Reply, bool CloseAfter) {
  FHeldReply = Reply;
  FCloseAfterHeld = CloseAfter;
  FHoldUntil = GetMSCounter() + FTP_LOGIN_FAILURE_DELAY;
}

bool TFTPConnection::ReleaseHeldReply() {
  if (FHoldUntil == 0) return true;
  if (GetMSCounter() < FHoldUntil) return false;
  FHoldUntil = 0;
  SendResponse(FHeldReply);
  FHeldReply.clear();
  if (!FCloseAfterHeld) return true;
  EndSession(ecLoginFailures);
  return false;
}

// ---------------------------------------------------------------------------
// The server.

TFTPServer::TFTPServer() {
  FConnections = new TCollection<TFTPConnection*>(CONNECTION_LIST_ROOM, LIST_GROWTH);
  FSocket = 0;
  FRootPath = File_CurrentDir();
  if (ServerList) ServerList->Insert(this);
}

void TFTPServer::Destroy() {
  if (ServerList) ServerList->Delete(this);
  if (FSocket > 0) CloseSocket(FSocket);
  FSocket = 0;
  while (FConnections->Count() > 0) {
    TFTPConnection* c = FConnections->At(0);
    FConnections->AtDelete(0);
    c->Destroy();
  }
  // The goodbyes and the closes finish before the server is gone.
  TCP_FinishCloses(FTP_CLOSE_WAIT_MS);
  delete FConnections;
  delete this;
}

void TFTPServer::SetVerifier(TFTPVerifier Verifier) { FVerifier = std::move(Verifier); }

bool TFTPServer::Start(uint32_t Address, uint16_t Port, const std::string& RootPath) {
  if (FSocket > 0) return false;
  TInetSockAddr addr{};
  addr.Family = uint16_t(AF_INET);
  addr.Port = Port;
  addr.Addr = Address;
  FSocket = Socket(AF_INET, SOCK_STREAM, 0);
  if (FSocket > 0 && Bind(FSocket, addr, SOCKADDR_LEN) && Listen(FSocket, FTP_SERVER_LISTEN_BACKLOG)) {
    FTP_NonBlocking(FSocket);  // the sessions' sockets are accepted non-blocking too
    FRootPath = RootPath;
    return true;
  }
  if (FSocket > 0) CloseSocket(FSocket);
  FSocket = 0;
  return false;
}

void TFTPServer::AddConnection(int32_t Socket, const TInetSockAddr& Addr) {
  TFTPConnection* c = new TFTPConnection(Socket, Addr, FRootPath, &FVerifier);
  c->FServer = this;
  c->FSessionNumber = ++FSessionCount;
  c->FTag = FTPLog_Tag(c->FSessionNumber, Addr);
  c->Log("connection");
  FConnections->Insert(c);
}

void TFTPServer::SetPassive(uint16_t First, uint16_t Last) {
  FPassive = true;
  FPassiveFirst = First;
  FPassiveLast = Last;
  FPassiveNext = First;
}

// Ports are handed out in turn, so a port just given up is the last to be
// taken again (a late segment of its old connection finds no listener).
uint16_t TFTPServer::TakePassivePort() {
  uint32_t count = uint32_t(FPassiveLast) - FPassiveFirst + 1;
  for (uint32_t tried = 0; tried < count; ++tried) {
    uint16_t port = FPassiveNext;
    FPassiveNext = port >= FPassiveLast || port < FPassiveFirst ? FPassiveFirst : uint16_t(port + 1);
    bool held = false;
    for (int i = 0; i < FConnections->Count() && !held; ++i) {
      const TFTPConnection* c = FConnections->At(i);
      held = c->FPassive.Port == port || c->FPassiveDataPort == port;
    }
    if (!held) return port;
  }
  return 0;
}

// Every connection whose handshake has completed, up to a bound per pass;
// beyond the session limit a client is told so and closed.
void TFTPServer::AcceptNewSessions() {
  for (int n = 0; n < FTP_ACCEPTS_PER_PASS; ++n) {
    TInetSockAddr peer{};
    int32_t len = SOCKADDR_LEN;
    int32_t s = Accept(FSocket, peer, len);
    if (s <= 0) return;
    if (FConnections->Count() < FMaxSessions) {
      AddConnection(s, peer);
      continue;
    }
    std::string text = std::string(TOO_MANY_SESSIONS) + CRLF;
    CON_Write(text + CRLF);
    Send(s, text.data(), int32_t(text.size()), 0);
    CloseSocket(s);
  }
}

bool TFTPServer::Busy() const {
  for (int k = 0; k < FConnections->Count(); ++k) {
    const TFTPConnection* c = FConnections->At(k);
    // A password being checked: its answer should be picked up at once.
    if (c->FStatus == stBanner || c->PasswordPending() || (c->TransferRunning() && !c->FStalled)) return true;
  }
  return false;
}

void TFTPServer::Work() {
  AcceptNewSessions();
  int i = 0;
  while (i < FConnections->Count()) {
    TFTPConnection* c = FConnections->At(i);
    c->Work();
    if (c->FStatus == stDone) {
      FConnections->AtDelete(i);
      c->Destroy();
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// The module.

void FTP_Work() {
  // What arrived since the last pass, a burst included; then every session.
  Net_WorkFrames(FTP_POLLS_PER_PASS);
  if (!ServerList) return;
  int n = ServerList->Count();
  bool busy = false;
  for (int i = 0; i < n && i < ServerList->Count(); ++i) {
    TFTPServer* server = ServerList->At(i);
    server->Work();
    busy = busy || server->Busy();
  }
  // A running transfer moves one step per pass: the next pass should come at
  // once. A transfer waiting for its peer's window does not keep the loop awake.
  if (busy) Net_Busy();
}

int32_t FTP_StepBlocks() {
  int32_t window = TCPWin_Size();
  return window == 0 ? 1 : (window + FTP_BLOCK_SIZE - 1) / FTP_BLOCK_SIZE;
}

void FTP_Startup() {
  ServerList = new TCollection<TFTPServer*>(SERVER_LIST_ROOM, LIST_GROWTH);
  Net_AddIdleProc(FTP_Work);
}

void FTP_Shutdown() {
  Net_RemoveIdleProc(FTP_Work);
  if (!ServerList) return;
  while (ServerList->Count() > 0) ServerList->At(0)->Destroy();
  delete ServerList;
  ServerList = nullptr;
}
