/*
 * Converts between packed DOS local time and UTC stamps, with seconds since 1970 as the common
 * middle form. FTP_TimeStamp unpacks, subtracts the zone and prints; FTP_ParseTimeStamp yields the
 * UTC seconds that FTP_DosTimeOf shifts by the zone, clamps and packs. Both directions rest on
 * DaysFromCivil and CivilFromDays, which undo each other and must be changed together.
 */
#include "netlib/ftptime.h"

#include "pc/dos.h"

namespace {
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t SECONDS_PER_MINUTE = 60;
constexpr int DOS_FIRST_YEAR = 1980;
constexpr int DOS_LAST_YEAR = 2107;
constexpr size_t STAMP_DIGITS = 14;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last and shifts no other month.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080: 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Leap days are taken out before dividing by 365: doe 135080 gives 134991 / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

// The month must be 1 to 12, as it indexes the table; FTP_ParseTimeStamp tests it first.
unsigned DaysInMonth(int y, unsigned m) {
  static const unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

int64_t SecondsOf(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return DaysFromCivil(y, mo, d) * SECONDS_PER_DAY + h * 3600 + mi * 60 + s;
}

std::string Digits(int64_t Value, int Width) {
  std::string s = std::to_string(Value);
  return std::string(s.size() < size_t(Width) ? size_t(Width) - s.size() : 0, '0') + s;
}
}  // namespace

std::string FTP_TimeStamp(uint16_t Date, uint16_t Time, int ZoneMinutes) {
  TDosDateTime dt;
  DOS_UnpackTime(Date, Time, dt);
  if (dt.Month < 1 || dt.Month > 12 || dt.Day < 1) dt = TDosDateTime{};
  int64_t utc = SecondsOf(dt.Year, dt.Month, dt.Day, dt.Hour, dt.Minute, dt.Second) -
                int64_t(ZoneMinutes) * SECONDS_PER_MINUTE;
  // Rounds down for negative values too, so that rest stays within 0 to 86399: utc -1 gives day -1
  // and rest 86399.
  int64_t days = utc >= 0 ? utc / SECONDS_PER_DAY : (utc - SECONDS_PER_DAY + 1) / SECONDS_PER_DAY;
  int64_t rest = utc - days * SECONDS_PER_DAY;
  int y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  return Digits(y, 4) + Digits(m, 2) + Digits(d, 2) + Digits(rest / 3600, 2) + Digits(rest / 60 % 60, 2) +
         Digits(rest % 60, 2);
}

bool FTP_ParseTimeStamp(const std::string& Text, int64_t& UtcSeconds) {
  if (Text.size() < STAMP_DIGITS) return false;
  for (size_t i = 0; i < STAMP_DIGITS; ++i)
    if (Text[i] < '0' || Text[i] > '9') return false;
  if (Text.size() > STAMP_DIGITS) {
    if (Text[STAMP_DIGITS] != '.' || Text.size() == STAMP_DIGITS + 1) return false;
    for (size_t i = STAMP_DIGITS + 1; i < Text.size(); ++i)
      if (Text[i] < '0' || Text[i] > '9') return false;
  }
  // Only digits are left in these places, so stoul cannot throw.
  auto field = [&](size_t at, size_t len) { return unsigned(std::stoul(Text.substr(at, len))); };
  int y = int(field(0, 4));
  unsigned mo = field(4, 2), d = field(6, 2), h = field(8, 2), mi = field(10, 2), s = field(12, 2);
  // Second 60, a leap second, is accepted and stored as 59. UtcSeconds is left untouched when the
  // text is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return false;
  UtcSeconds = SecondsOf(y, mo, d, h, mi, s > 59 ? 59 : s);
  return true;
}

void FTP_DosTimeOf(int64_t UtcSeconds, int ZoneMinutes, uint16_t& Date, uint16_t& Time) {
  int64_t local = UtcSeconds + int64_t(ZoneMinutes) * SECONDS_PER_MINUTE;
  const int64_t first = SecondsOf(DOS_FIRST_YEAR, 1, 1, 0, 0, 0);
  const int64_t last = SecondsOf(DOS_LAST_YEAR, 12, 31, 23, 59, 58);
  // The clamp works on local time, since that is what DOS stores. It also makes the value
  // positive, so the plain division below already rounds down.
  if (local < first) local = first;
  if (local > last) local = last;
  int64_t days = local / SECONDS_PER_DAY;
  int64_t rest = local - days * SECONDS_PER_DAY;
  int y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  TDosDateTime dt{uint16_t(y), uint8_t(m), uint8_t(d), uint8_t(rest / 3600), uint8_t(rest / 60 % 60),
                  uint8_t(rest % 60)};
  DOS_PackTime(dt, Date, Time);
}
