// The tap link: a Linux TAP device (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR),
// created when it does not exist yet. Frames leave with write(); a receive
// thread reads them and hands each one to the card, as the card's hardware
// interrupt would. With offloads, the host may hand over large TCP segments
// and frames whose checksum it left unfinished (which saves the host's TCP
// most of its work per frame): pc/link/offload turns them into the wire
// frames they stand for before the card sees them. Frames written carry a
// header that asks for nothing; with offloads, runs of TCP frames that
// continue one another are written as one large segment instead
// (pc/link/coalesce.h), held until the run ends or Flush.
// The thread reads frames back to back while the device has them and waits
// in poll() on the device and on an eventfd only when it is empty, so a busy
// link costs one system call per frame and Stop() still ends it at once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pc/link/coalesce.h"
#include "pc/link/link.h"
#include "pc/link/offload.h"

namespace {
constexpr const char* TUN_DEVICE = "/dev/net/tun";
// Room for anything the host hands over: the header and a large segment of
// up to 64 KiB. Frames longer than a link carries that are not large
// segments are passed on with their length and refused by the card.
constexpr size_t READ_ROOM = sizeof(TVnetHeader) + 65536 + 256;
// What the link offers the host: unfinished checksums, large IPv4 TCP segments.
constexpr unsigned OFFLOADS = TUN_F_CSUM | TUN_F_TSO4;

// Frames written to a TAP device within the first few milliseconds after it
// was attached are now and then lost by the host (seen here: 2 to 3 in 100
// first frames at once, none of 160 after 20 ms). A card's link also takes a
// moment to come up after its driver loads; the card is handed over once it
// has settled, so a program's first ARP request is not lost.
constexpr auto LINK_SETTLE_TIME = std::chrono::milliseconds(100);

class TTapLink : public TLink {
 public:
  TTapLink(int fd, int stopFd, bool offload) : FFd(fd), FStopFd(stopFd), FOffload(offload) {}
  ~TTapLink() override {
    Stop();
    Flush();
    // A device that stays (made beforehand) must not keep handing large
    // segments to the next program that attaches without offloads.
    if (FOffload) ioctl(FFd, TUNSETOFFLOAD, 0u);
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
    if (!FOffload) return Write(TVnetHeader{}, frame, len, this);
    // The card's send path and a receiver that answers at interrupt time may
    // both send: the run is kept under its own lock.
    std::lock_guard<std::mutex> lock(FRunMutex);
    return FRun.Offer(frame, len, Write, this);
  }

  void Flush() override {
    if (!FOffload) return;
    std::lock_guard<std::mutex> lock(FRunMutex);
    FRun.Flush(Write, this);
  }

 private:
  static bool Write(const TVnetHeader& head, const uint8_t* data, size_t len, void* self) {
    TVnetHeader copy = head;
    iovec parts[2] = {{&copy, sizeof copy}, {const_cast<uint8_t*>(data), len}};
    int fd = static_cast<TTapLink*>(self)->FFd;
    for (;;) {
      ssize_t n = writev(fd, parts, 2);
      if (n >= 0) return size_t(n) == sizeof copy + len;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The device queue is full for a moment: wait briefly for room.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) > 0) continue;
      }
      return false;
    }
  }

  void ReceiveLoop() {
    std::vector<uint8_t> buffer(READ_ROOM);
    while (!FStopping.load(std::memory_order_relaxed)) {
      ssize_t n = read(FFd, buffer.data(), buffer.size());
      if (n > 0) {
        Arrived(buffer.data(), size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return;
      if (!WaitForFrame()) return;
    }
  }

  // A frame read from the device, its header first: the wire frames it
  // stands for go to the card in order. What is shorter than the header, or
  // does not match it, is dropped.
  void Arrived(const uint8_t* data, size_t len) {
    TVnetHeader head;
    if (len < sizeof head) return;
    std::memcpy(&head, data, sizeof head);
    OFFLOAD_Split(head, data + sizeof head, len - sizeof head, Deliver, this);
  }

  static void Deliver(const uint8_t* frame, size_t len, void* self) {
    static_cast<TTapLink*>(self)->FReceive(frame, len);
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
  bool FOffload;
  std::mutex FRunMutex;
  TTcpCoalescer FRun;  // with offloads: the run of TCP frames held back
  TLinkReceive FReceive = nullptr;
  std::atomic<bool> FStopping{false};  // set by Stop() before it signals the eventfd
  std::thread FThread;
};
}  // namespace

TLink* LINK_OpenTap(const std::string& name, bool offload, std::string& error) {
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
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    error = "cannot attach to tap device " + name + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  int headerSize = sizeof(TVnetHeader);
  if (ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) {
    error = "cannot set the frame header of tap device " + name + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // Without offloads the host finishes every frame itself: slower, not wrong.
  if (ioctl(fd, TUNSETOFFLOAD, offload ? OFFLOADS : 0u) < 0) offload = false;
  std::this_thread::sleep_for(LINK_SETTLE_TIME);
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    error = std::string("cannot create the tap link's stop signal: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return new TTapLink(fd, stopFd, offload);
}
