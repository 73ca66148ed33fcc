// The tap link: a Linux TAP device (IFF_TAP | IFF_NO_PI), created when it
// does not exist yet. Frames leave with write(); a receive thread reads them
// and hands each one to the card, as the card's hardware interrupt would.
// The thread reads frames back to back while the device has them and waits
// in poll() on the device and on an eventfd only when it is empty, so a busy
// link costs one system call per frame and Stop() still ends it at once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pc/link/link.h"

namespace {
constexpr const char* TUN_DEVICE = "/dev/net/tun";
// Room for anything the host hands over; frames longer than a link carries
// are passed on with their length and refused by the card.
constexpr size_t READ_ROOM = 65536;

// Frames written to a TAP device within the first few milliseconds after it
// was attached are now and then lost by the host (seen here: 2 to 3 in 100
// first frames at once, none of 160 after 20 ms). A card's link also takes a
// moment to come up after its driver loads; the card is handed over once it
// has settled, so a program's first ARP request is not lost.
constexpr auto LINK_SETTLE_TIME = std::chrono::milliseconds(100);

class TTapLink : public TLink {
 public:
  TTapLink(int fd, int stopFd) : FFd(fd), FStopFd(stopFd) {}
  ~TTapLink() override {
    Stop();
    close(FFd);
    close(FStopFd);
  }

  bool Start(TLinkReceive receive, std::string& error) override {
    if (FThread.joinable()) {
      error = "the tap link is already started";
      return false;
    }
    FReceive = receive;
    FStopping.store(false, std::memory_order_relaxed);
    FThread = std::thread([this] { ReceiveLoop(); });
    return true;
  }

  void Stop() override {
    if (!FThread.joinable()) return;
    FStopping.store(true, std::memory_order_relaxed);
    uint64_t one = 1;
    ssize_t n = write(FStopFd, &one, sizeof one);
    (void)n;
    FThread.join();
  }

  bool Send(const uint8_t* frame, size_t len) override {
    for (;;) {
      ssize_t n = write(FFd, frame, len);
      if (n >= 0) return size_t(n) == len;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The device queue is full for a moment: wait briefly for room.
        pollfd p{FFd, POLLOUT, 0};
        if (poll(&p, 1, 100) > 0) continue;
      }
      return false;
    }
  }

 private:
  void ReceiveLoop() {
    std::vector<uint8_t> buffer(READ_ROOM);
    while (!FStopping.load(std::memory_order_relaxed)) {
      ssize_t n = read(FFd, buffer.data(), buffer.size());
      if (n > 0) {
        FReceive(buffer.data(), size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return;
      if (!WaitForFrame()) return;
    }
  }

  // Waits until the device has a frame; false when the link stops or the
  // device fails.
  bool WaitForFrame() {
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    for (;;) {
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      if (fds[0].revents & POLLIN) return true;
    }
  }

  int FFd;
  int FStopFd;
  TLinkReceive FReceive = nullptr;
  std::atomic<bool> FStopping{false};  // set by Stop() before it signals the eventfd
  std::thread FThread;
};
}  // namespace

TLink* LINK_OpenTap(const std::string& name, std::string& error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "tap device name '" + name + "' must have 1 to 15 characters";
    return nullptr;
  }
  int fd = open(TUN_DEVICE, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open ") + TUN_DEVICE + ": " + std::strerror(errno);
    return nullptr;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    error = "cannot attach to tap device " + name + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::this_thread::sleep_for(LINK_SETTLE_TIME);
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    error = std::string("cannot create the tap link's stop signal: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return new TTapLink(fd, stopFd);
}
