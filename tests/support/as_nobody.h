// Runs a check in a child process without root's privileges, for tests of
// what a program may not write. Root bypasses permissions; "nobody" does not.
#pragma once
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

constexpr uid_t TEST_NOBODY_ID = 65534;

// Returns 1 when the check held, 0 when it failed, -1 when the child could not
// drop its privileges or did not end normally. Without root the check runs
// in the child as the current user.
inline int RunWithoutPrivileges(const std::function<bool()>& check) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(TEST_NOBODY_ID) != 0 || setuid(TEST_NOBODY_ID) != 0))
      _exit(3);
    _exit(check() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return WEXITSTATUS(status);
}
