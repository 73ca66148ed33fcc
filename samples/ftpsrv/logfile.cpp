/*
 * Keeps one append-only log open in file-wide state: a descriptor, its path and a flag for a
 * failed write. Opening stores the path that reopening later uses, so a reopen needs an earlier
 * successful open. Lines are stamped in UTC and written at once, and dropped silently while no log
 * is open. A separate scan reads an existing log for its highest session number without touching
 * that state.
 */
#include "samples/ftpsrv/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

namespace {
// The mode applies only when open creates the file; an existing log keeps its permissions.
constexpr mode_t LOG_MODE = 0600;
constexpr long long MS_PER_SECOND = 1000;
constexpr int TIME_TEXT_SIZE = 32;

constexpr off_t LAST_SESSION_SCAN = 1 << 20;

int gLogFd = -1;
std::string gLogPath;
bool gWriteFailed = false;  // said once, not on every line that follows

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}
}  // namespace

bool Portico_OpenLog(const std::string& Path, std::string& error) {
  Portico_CloseLog();
  gLogFd = open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_MODE);
  if (gLogFd < 0) {
    error = "cannot open the log " + Path + ": " + std::strerror(errno);
    return false;
  }
  gLogPath = Path;
  gWriteFailed = false;
  return true;
}

bool Portico_ReopenLog(std::string& error) {
  // The new descriptor is opened before the old one is closed, so a failure leaves logging on the
  // old file.
  int fd = open(gLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_MODE);
  if (fd < 0) {
    error = "cannot reopen the log " + gLogPath + ": " + std::strerror(errno);
    return false;
  }
  if (gLogFd >= 0) close(gLogFd);
  gLogFd = fd;
  gWriteFailed = false;
  return true;
}

uint32_t Portico_LastLoggedSession(const std::string& Path) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  off_t size = lseek(fd, 0, SEEK_END);
  off_t from = size > LAST_SESSION_SCAN ? size - LAST_SESSION_SCAN : 0;
  std::string tail(size_t(size - from), '\0');
  ssize_t got = size > 0 ? pread(fd, tail.data(), tail.size(), from) : 0;
  close(fd);
  tail.resize(got > 0 ? size_t(got) : 0);
  uint32_t last = 0;
  auto number = [](const std::string& text, size_t at) {
    unsigned long long n = 0;
    size_t digits = 0;
    // Ten digits hold any 32-bit number and cannot overflow n; larger values are dropped by the
    // UINT32_MAX test below.
    while (at + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + digits])) && digits < 10)
      n = n * 10 + unsigned(text[at + digits++] - '0');
    return std::pair<unsigned long long, size_t>(n, digits);
  };
  for (size_t start = 0; start < tail.size();) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    start = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    auto [n, digits] = number(line, space + 1);
    size_t stop = line.find(PORTICO_LAST_SESSION);
    // Server lines have "-" as second field, so "- - stop (Esc key); last session 41" gives 41
    // through the phrase. The -1 leaves out the terminating null that sizeof counts.
    if (digits == 0 && stop != std::string::npos) std::tie(n, digits) = number(line, stop + sizeof PORTICO_LAST_SESSION - 1);
    if (digits > 0 && n <= UINT32_MAX && n > last) last = uint32_t(n);
  }
  return last;
}

std::string Portico_LogTime(long long MsSinceEpoch) {
  time_t seconds = time_t(MsSinceEpoch / MS_PER_SECOND);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[TIME_TEXT_SIZE];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // For 1500 ms the seconds are 1 and the rest 500: "1970-01-01T00:00:01.500Z".
  std::snprintf(text + n, sizeof text - n, ".%03lldZ", MsSinceEpoch % MS_PER_SECOND);
  return text;
}

void Portico_LogLine(const std::string& Line) {
  if (gLogFd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // One write per line: with O_APPEND it lands whole at the end of the file.
  if (!WriteAll(gLogFd, Portico_LogTime(ms) + " " + Line + "\n") && !gWriteFailed) {
    gWriteFailed = true;
    std::fprintf(stderr, "portico: writing the log failed: %s\n", std::strerror(errno));
  }
}

void Portico_CloseLog() {
  if (gLogFd >= 0) close(gLogFd);
  gLogFd = -1;
}
