// The directory and file commands that need no data connection.
#include "netlib/ftpsrv.h"

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/ftptime.h"
#include "netlib/util.h"

namespace {
constexpr int64_t BYTES_PER_MB = 1048576;
constexpr int DRIVE_LETTER_BASE = 64;  // 'A' - 1: A: is drive 1
}  // namespace

std::string FTP_QuotedPath(const std::string& Path) {
  std::string out = "\"";
  for (char c : Path) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void TFTPConnection::AdjustPath(std::string& Path) const { Path = FTP_AdjustPath(FRootPath, FCurrentPath, Path); }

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

bool TFTPConnection::PathFor(const std::string& Param, std::string& Path, bool Pattern) {
  Path = Param;
  AdjustPath(Path);
  if (FTP_NameAllowed(Path, Pattern)) return true;
  SendResponse(Fmt("553 %s: file name not allowed.", UnixFileName(Path)));
  return false;
}

void TFTPConnection::Proc_CWD(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  if (File_IsDirectory(path)) {
    FCurrentPath = path;
    SendResponse("250 " + FTP_QuotedPath(UnixFileName(FCurrentPath)) + " is the current directory.");
  } else {
    SendResponse(Fmt("550 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
  }
}

void TFTPConnection::Proc_MKD(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  if (File_MkDir(path)) SendResponse("257 " + FTP_QuotedPath(UnixFileName(path)) + " created.");
  else SendResponse(Fmt("550 Cannot create %s.", UnixFileName(path)));
}

void TFTPConnection::Proc_RMD(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  if (File_RmDir(path)) SendResponse(Fmt("250 Directory %s removed.", UnixFileName(path)));
  else SendResponse(Fmt("550 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
}

void TFTPConnection::Proc_DELE(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  if (File_Delete(path)) SendResponse(Fmt("250 File %s deleted.", UnixFileName(path)));
  else SendResponse(Fmt("550 Cannot delete file %s.", UnixFileName(path)));
}

void TFTPConnection::Proc_RNFR(const std::string& Param) {
  std::string path;
  FRenameFrom.clear();
  if (!PathFor(Param, path)) return;
  if (File_Exists(path)) {
    FRenameFrom = path;
    SendResponse(Fmt("350 File %s exists. Issue RNTO next.", UnixFileName(path)));
  } else {
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
  }
}

void TFTPConnection::Proc_RNTO(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  std::string from = UnixFileName(FRenameFrom), to = UnixFileName(path);
  if (!FRenameFrom.empty() && File_Exists(FRenameFrom) && File_Rename(FRenameFrom, path))
    SendResponse(Fmt("250 File %s renamed to %s.", {from, to}));
  else
    SendResponse(Fmt("550 Cannot rename %s to %s.", {from, to}));
}

// The size of the file as stored: what a binary RETR sends, and what REST
// offsets count in (the server sends files as stored in ASCII mode too).
void TFTPConnection::Proc_SIZE(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  int32_t h = File_OpenRead(path);
  int64_t size = -1;
  if (h) {
    size = File_SeekEnd(h);
    File_Close(h);
  }
  if (size >= 0) SendResponse("213 " + std::to_string(size));
  else SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
}

int TFTPConnection::ZoneMinutes() const { return FServer ? FServer->FZoneMinutes : 0; }

// The time of last writing of a file, in UTC.
void TFTPConnection::Proc_MDTM(const std::string& Param) {
  std::string path;
  if (!PathFor(Param, path)) return;
  TDosSearchRec entry;
  if (File_Entry(path, entry) && !(entry.Attr & DOS_ATTR_DIRECTORY))
    SendResponse("213 " + FTP_TimeStamp(entry.Date, entry.Time, ZoneMinutes()));
  else
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
}

// "MFMT YYYYMMDDHHMMSS name": sets the file's time of last writing (DOS
// keeps even seconds; the reply gives the time kept).
void TFTPConnection::Proc_MFMT(const std::string& Param) {
  size_t space = Param.find(' ');
  int64_t utc = 0;
  if (space == std::string::npos || space + 1 >= Param.size() || !FTP_ParseTimeStamp(Param.substr(0, space), utc)) {
    SendResponse("501 Usage: MFMT YYYYMMDDHHMMSS path.");
    return;
  }
  std::string given = Param.substr(space + 1), path;
  if (!PathFor(given, path)) return;
  uint16_t date = 0, time = 0;
  FTP_DosTimeOf(utc, ZoneMinutes(), date, time);
  int32_t h = File_OpenRead(path);
  bool set = h && File_SetTime(h, date, time);
  if (h) File_Close(h);
  if (set) SendResponse("213 Modify=" + FTP_TimeStamp(date, time, ZoneMinutes()) + "; " + given);
  else SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
}
