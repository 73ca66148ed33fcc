/*
 * Keeps one process-wide log descriptor and appends time-stamped lines to it. Opening a log closes
 * the one already open, lines logged while none is open are dropped, and a failed write is told on
 * standard error instead of being returned to the caller.
 */
#include "samples/ftpsrv/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr mode_t LOG_MODE = 0600;
constexpr long long MS_PER_SECOND = 1000;
constexpr int TIME_TEXT_SIZE = 32;

int gLogFd = -1;
bool gWriteFailed = false;  // said once, not on every line that follows

// A short write goes on from where it stopped and an interrupted one is repeated; false means the
// rest of the text could not be written.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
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
  return true;
}

std::string Portico_LogTime(long long MsSinceEpoch) {
  time_t seconds = time_t(MsSinceEpoch / MS_PER_SECOND);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[TIME_TEXT_SIZE];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // 1500 ms gives "1970-01-01T00:00:01" from strftime and ".500Z" from here, 24 characters in all.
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
