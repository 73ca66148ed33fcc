#include "samples/ftpsrv/accounts.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "netlib/ftpsrv.h"

namespace {
constexpr size_t MAX_ACCOUNTS_FILE = 1 << 20;
constexpr size_t MAX_PASSWORD = 1024;

// One line from the descriptor, without its line end; false at the end of
// input before any byte.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  bool any = false;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') break;
    if (line.size() < MAX_PASSWORD) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Reads a password from the terminal with echo off; the terminal is put back whatever happens.
bool ReadHidden(int fd, const char* prompt, std::string& password) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= tcflag_t(~ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(fd, password);
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  return ok;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
}  // namespace

bool Portico_ReadAccountsFile(const std::string& Path, std::string& Text, std::string& error) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    error = "cannot read the accounts file " + Path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  Text = all.str();
  if (Text.size() > MAX_ACCOUNTS_FILE) {
    error = "the accounts file " + Path + " is larger than 1 MiB";
    return false;
  }
  return true;
}

int Portico_Passwd(const std::string& Name) {
  std::string password, again;
  bool terminal = isatty(STDIN_FILENO);
  if (terminal) {
    if (!ReadHidden(STDIN_FILENO, "Password: ", password) || !ReadHidden(STDIN_FILENO, "Again: ", again)) {
      std::fprintf(stderr, "portico: no password read\n");
      return 1;
    }
    if (password != again) {
      std::fprintf(stderr, "portico: the two passwords differ; nothing printed\n");
      Wipe(password);
      Wipe(again);
      return 1;
    }
    Wipe(again);
  } else if (!ReadLine(STDIN_FILENO, password)) {
    std::fprintf(stderr, "portico: no password on standard input\n");
    return 1;
  }
  if (password.empty()) {
    std::fprintf(stderr, "portico: an empty password is not accepted\n");
    return 1;
  }
  std::string hash = FTP_HashPassword(password);
  Wipe(password);
  if (hash.empty()) {
    std::fprintf(stderr, "portico: the password could not be hashed\n");
    return 1;
  }
  std::printf("%s:%s\n", Name.c_str(), hash.c_str());
  return 0;
}
