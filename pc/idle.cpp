#include "pc/idle.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "pc/clock.h"
#include "pc/console.h"

namespace {
constexpr int MAX_WATCHED = 4;  // the card's link; a relay's two

struct TWatch {
  int Fd = -1;
  TIdleTake Take = nullptr;
  void* Context = nullptr;
};

// The idle call's epoll set: the wake-up eventfd, the console's own epoll
// set (keys and signals) and the devices links watch here. Only the main
// flow changes it and waits on it.
struct TIdleSet {
  int Epoll = -1;
  int Wake = -1;
  int Console = -1;  // the console's descriptor now in the set, -1 for none
  bool ConsoleQuiet = false;  // the last wait did not find it readable
  TWatch Watched[MAX_WATCHED];
};

TIdleSet& Set() {
  static TIdleSet set = [] {
    TIdleSet s;
    s.Epoll = epoll_create1(EPOLL_CLOEXEC);
    s.Wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.Wake;
    epoll_ctl(s.Epoll, EPOLL_CTL_ADD, s.Wake, &ev);
    return s;
  }();
  return set;
}

std::mutex gWatchMutex;  // Watched: changed by links, read by the idle call

// Frames handed over so far, and whether an idle call is about to wait or
// waiting. A delivery signals the eventfd only while one is, so a busy main
// flow costs the receive thread no system call per frame; an idle call that
// finds a frame delivered since the last one returned does not wait at all.
// Both sides use sequentially consistent order: either the idle call sees
// the new count or the delivery sees the waiter and signals it.
std::atomic<uint64_t> gDelivered{0};
std::atomic<bool> gIdleWaiting{false};
std::atomic<uint64_t> gDeliveredSeen{0};  // the count when an idle call last returned

// The console's descriptor changes (none once its input ended): the set
// follows it.
void FollowConsole(TIdleSet& s) {
  int fd = CON_WaitFd(!s.ConsoleQuiet || s.Console < 0);
  if (fd == s.Console) return;
  if (s.Console >= 0) epoll_ctl(s.Epoll, EPOLL_CTL_DEL, s.Console, nullptr);
  s.Console = -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (fd >= 0 && epoll_ctl(s.Epoll, EPOLL_CTL_ADD, fd, &ev) == 0) s.Console = fd;
  s.ConsoleQuiet = false;
}

int Wait(TIdleSet& s, epoll_event* events, int room) {
  uint64_t ns = CLOCK_NsUntilNextTick();
  timespec timeout{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  int n = epoll_pwait2(s.Epoll, events, room, &timeout, nullptr);
  return n > 0 ? n : 0;  // a signal (EINTR) too: the program looks at the console
}

// Takes from each watched device that has something (a frame, usually).
void TakeFrom(TIdleSet& s, const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == s.Wake || events[i].data.fd == s.Console) continue;
    TWatch w;
    {
      std::lock_guard<std::mutex> lock(gWatchMutex);
      for (const TWatch& x : s.Watched)
        if (x.Fd == events[i].data.fd) w = x;
    }
    if (w.Take) w.Take(w.Context);
  }
}
}  // namespace

void PC_WakeIdle() {
  gDelivered.fetch_add(1);
  if (!gIdleWaiting.load()) return;
  uint64_t one = 1;
  ssize_t n = write(Set().Wake, &one, sizeof one);
  (void)n;
}

bool PC_IdleWatch(int fd, TIdleTake take, void* context, bool exclusive) {
  TIdleSet& s = Set();
  std::lock_guard<std::mutex> lock(gWatchMutex);
  for (TWatch& w : s.Watched) {
    if (w.Fd >= 0) continue;
    epoll_event ev{};
    ev.events = uint32_t(EPOLLIN) | (exclusive ? uint32_t(EPOLLEXCLUSIVE) : 0u);
    ev.data.fd = fd;
    if (s.Epoll < 0 || epoll_ctl(s.Epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    w = TWatch{fd, take, context};
    return true;
  }
  return false;
}

void PC_IdleUnwatch(int fd) {
  TIdleSet& s = Set();
  std::lock_guard<std::mutex> lock(gWatchMutex);
  for (TWatch& w : s.Watched) {
    if (w.Fd != fd) continue;
    epoll_ctl(s.Epoll, EPOLL_CTL_DEL, fd, nullptr);
    w = TWatch{};
  }
}

void PC_IdleForgetConsole(int fd) {
  TIdleSet& s = Set();
  if (fd < 0 || fd != s.Console) return;
  epoll_ctl(s.Epoll, EPOLL_CTL_DEL, fd, nullptr);
  s.Console = -1;
  s.ConsoleQuiet = false;
}

void PC_IdleWait() {
  TIdleSet& s = Set();
  epoll_event events[MAX_WATCHED + 2];
  int n = 0;
  gIdleWaiting.store(true);
  if (gDelivered.load() == gDeliveredSeen.load(std::memory_order_relaxed)) {
    FollowConsole(s);
    n = Wait(s, events, MAX_WATCHED + 2);
    s.ConsoleQuiet = true;
    for (int i = 0; i < n; ++i) s.ConsoleQuiet = s.ConsoleQuiet && events[i].data.fd != s.Console;
  }
  // No longer waiting: what the idle call delivers itself signals nothing.
  gIdleWaiting.store(false);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd != s.Wake) continue;
    uint64_t value;
    ssize_t r = read(s.Wake, &value, sizeof value);
    (void)r;
  }
  TakeFrom(s, events, n);
  gDeliveredSeen.store(gDelivered.load(), std::memory_order_relaxed);
}
