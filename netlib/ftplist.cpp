// Listings: the LIST line of an entry, NLST names, and the listing sent
// entry by entry over the data connection.
#include "netlib/ftpsrv.h"

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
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

std::string FTP_ListingPath(const std::string& Param) {
  size_t i = 0;
  for (;;) {
    while (i < Param.size() && IsBlank(Param[i])) ++i;
    if (i >= Param.size() || Param[i] != '-') break;
    while (i < Param.size() && !IsBlank(Param[i])) ++i;
  }
  return TrimControls(Param.substr(i));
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
  // comes once the data connection is open (it may still be to come).
  if (!found && FTransfer == tsMoving) FinishListing();
}

void TFTPConnection::FinishListing() {
  CloseSearch();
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
