// Times as FTP's machine listings give them (MDTM, MFMT, MLSD's modify
// fact): "YYYYMMDDHHMMSS" in UTC. DOS keeps a file's time as a packed local
// date and time with seconds in steps of two; the server knows how far the
// DOS clock is ahead of UTC (ZoneMinutes) from its program.
#pragma once
#include <cstdint>
#include <string>

// The UTC stamp of a packed DOS date and time. A date of 0 (an entry DOS
// has no date for) counts as the first moment DOS knows, 1 January 1980.
std::string FTP_TimeStamp(uint16_t Date, uint16_t Time, int ZoneMinutes);
// Seconds since 1970 (UTC) of "YYYYMMDDHHMMSS", optionally followed by a
// fraction ".d..." that is dropped; false for anything else, or a date or
// time that does not exist.
bool FTP_ParseTimeStamp(const std::string& Text, int64_t& UtcSeconds);
// The packed DOS date and time of a UTC moment, clamped to what DOS can
// hold (1980 to 2107) and rounded down to an even second.
void FTP_DosTimeOf(int64_t UtcSeconds, int ZoneMinutes, uint16_t& Date, uint16_t& Time);
