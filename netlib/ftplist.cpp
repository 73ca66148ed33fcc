// Listings: the LIST line of an entry, NLST names, and the listing sent
// entry by entry over the data connection.
#include "netlib/ftpsrv.h"

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/ftptime.h"
#include "netlib/sockets.h"
#include "netlib/util.h"

namespace {
constexpr int LIST_SIZE_WIDTH = 12;
constexpr int LIST_TWO_DIGITS = 2;
constexpr int MONTHS_IN_YEAR = 12;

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
}  // namespace

// Options ("-la") only where the argument starts with one; otherwise the
// argument is the name as it came. An argument of blanks names nothing.
std::string FTP_ListingPath(const std::string& Param) {
  if (TrimControls(Param).empty()) return "";
  size_t i = 0;
  while (i < Param.size() && Param[i] == '-') {
    while (i < Param.size() && !IsBlank(Param[i])) ++i;
    while (i < Param.size() && IsBlank(Param[i])) ++i;
  }
  return Param.substr(i);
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

void TFTPConnection::CloseSearch() { File_FindClose(FSearchRec); }

// ---------------------------------------------------------------------------
// Machine listings (RFC 3659): facts.

namespace {
struct TFactName {
  TFTPFact Fact;
  const char* Name;
};
const TFactName FACT_NAMES[] = {{factType, "type"}, {factSize, "size"}, {factModify, "modify"}, {factPerm, "perm"}};
}  // namespace

std::string FTP_Facts(const TDosSearchRec& Entry, uint8_t Facts, int ZoneMinutes) {
  bool dir = (Entry.Attr & DOS_ATTR_DIRECTORY) != 0;
  bool readOnly = (Entry.Attr & DOS_ATTR_READONLY) != 0;
  std::string out;
  if (Facts & factType) out += dir ? "type=dir;" : "type=file;";
  if ((Facts & factSize) && !dir) out += "size=" + std::to_string(Entry.Size) + ";";
  // A date of 0 is an entry DOS has no date for (the root).
  if ((Facts & factModify) && Entry.Date != 0) out += "modify=" + FTP_TimeStamp(Entry.Date, Entry.Time, ZoneMinutes) + ";";
  // perm: a directory is entered and listed, and written unless read-only
  // (files created, directories made, entries deleted or renamed); a file is
  // read, and written unless read-only (appended, stored, deleted, renamed).
  if (Facts & factPerm) out += dir ? (readOnly ? "perm=el;" : "perm=cdeflmp;") : (readOnly ? "perm=r;" : "perm=adfrw;");
  return out;
}

uint8_t FTP_ParseFactList(const std::string& List) {
  uint8_t facts = 0;
  size_t start = 0;
  while (start < List.size()) {
    size_t semi = List.find(';', start);
    std::string name = StrLower(TrimControls(List.substr(start, semi == std::string::npos ? semi : semi - start)));
    for (const TFactName& f : FACT_NAMES)
      if (name == f.Name) facts |= f.Fact;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return facts;
}

std::string FTP_FactList(uint8_t Facts, bool AllWithStars) {
  std::string out;
  for (const TFactName& f : FACT_NAMES) {
    bool chosen = (Facts & f.Fact) != 0;
    if (AllWithStars) out += std::string(f.Name) + (chosen ? "*;" : ";");
    else if (chosen) out += std::string(f.Name) + ";";
  }
  return out;
}

namespace {
// The entry of the root, which DOS has none for: a directory without a date.
TDosSearchRec RootEntry() {
  TDosSearchRec root;
  root.Attr = DOS_ATTR_DIRECTORY;
  return root;
}
}  // namespace

// "MLST name": the facts of one entry on the control connection.
void TFTPConnection::Proc_MLST(const std::string& Param) {
  std::string path;
  if (!PathFor(TrimControls(Param).empty() ? std::string() : Param, path)) return;
  TDosSearchRec entry;
  bool isRoot = SameText(GoodDir(path), GoodDir(FRootPath));
  if (isRoot) entry = RootEntry();
  else if (!File_Entry(path, entry)) {
    SendResponse(Fmt("550 %s: no such file or directory.", UnixFileName(path)));
    return;
  }
  std::string name = UnixFileName(path);
  if (name.empty()) name.assign(1, '/');
  if (FReadOnly) entry.Attr |= DOS_ATTR_READONLY;
  SendResponse("250-Listing " + name + CRLF + " " + FTP_Facts(entry, FFacts, ZoneMinutes()) + " " + name + CRLF +
               "250 End");
}

void TFTPConnection::Proc_MLSD(const std::string& Param) {
  std::string given = TrimControls(Param).empty() ? std::string() : Param, path;
  if (!PathFor(given, path)) return;
  if (!File_IsDirectory(path)) {
    TDosSearchRec entry;
    if (File_Entry(path, entry)) SendResponse(Fmt("501 %s is not a directory.", UnixFileName(path)));
    else SendResponse(Fmt("550 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
    return;
  }
  StartListing(given, stSendingDir, lfFacts);
}

// ---------------------------------------------------------------------------
// Listings over the data connection.

void TFTPConnection::StartListing(const std::string& Param, TFTPConnectionStatus State, TFTPListFormat Format) {
  if (RefuseSecondTransfer()) return;
  std::string given = Format == lfFacts ? Param : FTP_ListingPath(Param);
  std::string path;
  if (!PathFor(given, path, Format != lfFacts)) return;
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
    SendResponse(Fmt("550 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
    return;
  }
  if (!OpenDataConnection()) {
    CloseSearch();
    return;
  }
  static const char* const VERBS[] = {"LIST", "NLST", "MLSD"};
  StartTransferLog(VERBS[Format], UnixFileName(path));
  FStatus = State;
  FListFormat = Format;
  FNothingToList = !found;
  // An empty directory (the root has no "." entry) lists nothing: the reply
  // comes once the data connection is open (it may still be to come).
  if (!found && FTransfer == tsMoving) FinishListing();
}

void TFTPConnection::FinishListing() {
  CloseSearch();
  FinishWhenDelivered();
}

void TFTPConnection::Proc_LIST(const std::string& Param) { StartListing(Param, stSendingDir, lfLong); }
void TFTPConnection::Proc_NLST(const std::string& Param) { StartListing(Param, stSendingList, lfNames); }

std::string TFTPConnection::ListingEntry(const TDosSearchRec& Entry) const {
  TDosSearchRec seen = Entry;
  if (FReadOnly) seen.Attr |= DOS_ATTR_READONLY;  // a read-only login may write nothing
  switch (FListFormat) {
    case lfNames: return FListPrefix + StrLower(seen.Name) + CRLF;
    case lfFacts: return FTP_Facts(seen, FFacts, ZoneMinutes()) + " " + StrLower(seen.Name) + CRLF;
    case lfLong: break;
  }
  return FTP_ListLine(seen);
}

void TFTPConnection::NextListingEntry() {
  if (FNothingToList) {
    FinishListing();
    return;
  }
  const std::string& name = FSearchRec.Name;
  if (name != "." && name != "..") {
    std::string line = ListingEntry(FSearchRec);
    if (!DataRoomFor(int32_t(line.size()))) return;  // the next pass
    Send(FDataSocket, line.data(), int32_t(line.size()), 0);
    FTransferBytes += int64_t(line.size());
  }
  Activity();
  if (!File_FindNext(FSearchRec)) FinishListing();
}

void TFTPConnection::SendDirBlock() { NextListingEntry(); }
void TFTPConnection::SendListBlock() { NextListingEntry(); }

// STAT with a path: its LIST lines inside the reply, up to a bound (a reply
// the control connection must hold whole); what is left out is said so.
void TFTPConnection::ReplyPathStatus(const std::string& Param) {
  std::string given = FTP_ListingPath(Param), path;
  if (!PathFor(given, path, true)) return;
  bool directory = File_IsDirectory(path);
  std::string shown = UnixFileName(path);
  if (directory) path = GoodDir(path) + "*.*";
  TDosSearchRec rec;
  bool found = File_FindFirst(path, FTP_LIST_ATTRIBUTES, rec);
  if (!found && !directory) {
    File_FindClose(rec);
    SendResponse(Fmt("550 Path %s does not exist or cannot be accessed.", UnixFileName(path)));
    return;
  }
  std::string text = "213-Status of " + (shown.empty() ? std::string("/") : shown) + ":" + CRLF;
  for (; found; found = File_FindNext(rec)) {
    if (rec.Name == "." || rec.Name == "..") continue;
    if (text.size() > FTP_STAT_LISTING_MAX) {
      text += std::string(" (more entries: use LIST)") + CRLF;
      break;
    }
    text += ' ';
    text += FTP_ListLine(rec);
  }
  File_FindClose(rec);
  SendResponse(text + "213 End of status");
}
