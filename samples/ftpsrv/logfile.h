// portico's event log: a host file named on the command line, outside the
// emulated PC (its drives are what FTP clients see, so a log there could be
// read or removed by them). The server hands each event line to the sink;
// the sink stamps it with the host's UTC time and appends it with one write,
// so every line is in the file at once (a signal or a crash loses none).
#pragma once
#include <cstdint>
#include <string>

// Opens (creates, mode 0600) the log for appending; false with a message.
bool Portico_OpenLog(const std::string& Path, std::string& error);
// Opens the log's path again (SIGHUP, after logrotate renamed the file): the
// lines after it go to the file now at that path. On failure the log stays
// as it was, false with a message.
bool Portico_ReopenLog(std::string& error);
// The highest session number in the last MiB of the log file at Path (the
// second field of its lines, or a stop line's "last session N"); 0 for none.
// Sessions of a new start are numbered after it, so that a number names one
// session in the whole file.
uint32_t Portico_LastLoggedSession(const std::string& Path);
// In a stop line before the last session's number.
constexpr char PORTICO_LAST_SESSION[] = "last session ";
// The sink: "2026-12-22T11:05:00.123Z " + Line + "\n", appended.
void Portico_LogLine(const std::string& Line);
void Portico_CloseLog();
// The time stamp of a line for a time in ms since 1970, UTC.
std::string Portico_LogTime(long long MsSinceEpoch);
