// The tap link: a Linux TAP device (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR),
// created when it does not exist yet. Frames leave with write(). With
// offloads, the host may hand over large TCP segments and frames whose
// checksum it left unfinished (which saves the host's TCP most of its work
// per frame): pc/link/offload turns them into the wire frames they stand for
// before the card sees them. Frames written carry a header that asks for
// nothing; with offloads, runs of TCP frames that continue one another are
// written as one large segment instead (pc/link/coalesce.h), held until the
// run ends or Flush.
//
// Receiving: while the program waits in its idle call, the idle call itself
// reads what arrives and hands it to the card (pc/idle.h); otherwise a
// receive thread does, as the card's hardware interrupt would. Whoever reads
// a frame delivers it before the other may read the next (the read lock), so
// frames reach the card in the order they came. Each reads one frame per
// wake-up (a relay's thread reads while the device has them, to tell the
// relay when it is empty). The thread waits in epoll, so Stop() still ends
// it at once.
//
// For measurements, PC_LINK_RECEIVE=thread in the environment leaves all
// receiving to the thread (the idle call only waits to be woken), and
// PC_LINK_RECEIVE=shared lets the kernel wake both when a frame comes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pc/idle.h"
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

// Who takes the frames that arrive while the program waits in its idle call.
enum class TIdleReceive { Thread, Shared, Exclusive };

TIdleReceive IdleReceiveFromEnvironment() {
  const char* v = std::getenv("PC_LINK_RECEIVE");
  if (v && std::strcmp(v, "thread") == 0) return TIdleReceive::Thread;
  if (v && std::strcmp(v, "shared") == 0) return TIdleReceive::Shared;
  return TIdleReceive::Exclusive;
}

class TTapLink : public TLink {
 public:
  TTapLink(int fd, int stopFd, bool offload)
      : FFd(fd), FStopFd(stopFd), FOffload(offload), FIdleReceive(IdleReceiveFromEnvironment()) {}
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
    // The idle call's interest in the device comes first: the kernel wakes
    // exclusive waiters in the order they were added (pc/idle.h).
    bool exclusive = FIdleReceive == TIdleReceive::Exclusive;
    FIdleWatched = FIdleReceive != TIdleReceive::Thread && PC_IdleWatch(FFd, TakeInIdle, this, exclusive);
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event device{}, stop{};
    device.events = uint32_t(EPOLLIN) | (exclusive ? uint32_t(EPOLLEXCLUSIVE) : 0u);
    device.data.fd = FFd;
    stop.events = EPOLLIN;
    stop.data.fd = FStopFd;
    if (FEpoll < 0 || epoll_ctl(FEpoll, EPOLL_CTL_ADD, FFd, &device) != 0 ||
        epoll_ctl(FEpoll, EPOLL_CTL_ADD, FStopFd, &stop) != 0) {
      error = std::string("cannot wait on the tap device: ") + std::strerror(errno);
      Unwatch();
      return false;
    }
    FThread = std::thread([this] { ReceiveLoop(); });
    return true;
  }

  void Stop() override {
    Unwatch();
    if (FThread.joinable()) {
      FStopping.store(true, std::memory_order_relaxed);
      uint64_t one = 1;
      ssize_t n = write(FStopFd, &one, sizeof one);
      (void)n;
      FThread.join();
    }
    if (FEpoll >= 0) close(FEpoll);
    FEpoll = -1;
  }

  bool Send(const uint8_t* frame, size_t len) override {
    if (!FOffload) return Write(TVnetHeader{}, frame, len, this);
    // The card's send path and a receiver that answers at interrupt time may
    // both send: the run is kept under its own lock.
    std::lock_guard<std::mutex> lock(FRunMutex);
    return FRun.Offer(frame, len, Write, this);
  }

  void SetDrained(TLinkDrained drained) override { FDrained = drained; }

  void Flush() override {
    if (!FOffload) return;
    std::lock_guard<std::mutex> lock(FRunMutex);
    FRun.Flush(Write, this);
  }

 private:
  enum class TRead { Took, Empty, Failed };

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

  void Unwatch() {
    if (FIdleWatched) PC_IdleUnwatch(FFd);
    FIdleWatched = false;
  }

  void ReceiveLoop() {
    while (!FStopping.load(std::memory_order_relaxed)) {
      TRead r;
      {
        std::lock_guard<std::mutex> lock(FReadMutex);
        r = ReadOne();
      }
      // A relay must know when the device is empty, so it reads until it
      // is. The card's link reads one frame per wake-up, as the idle call
      // does (the wait returns at once if more has come): a wake-up nearly
      // always finds one frame, which then costs no read that finds nothing.
      if (r == TRead::Took && FDrained) continue;
      if (r == TRead::Empty && FDrained) FDrained();
      if (r == TRead::Failed || !WaitForFrame()) return;
    }
  }

  // The idle call's turn: one read (a frame, or a large segment's frames).
  // If more has come, the idle call's next wait returns at once for it; a
  // lone frame, the usual case, costs no second read that finds nothing.
  // When the receive thread is reading, it delivers (the idle call does not
  // wait for the lock: it may be called with interrupts disabled, and the
  // thread then waits for them).
  static void TakeInIdle(void* context) {
    auto* self = static_cast<TTapLink*>(context);
    std::unique_lock<std::mutex> lock(self->FReadMutex, std::try_to_lock);
    if (lock.owns_lock()) self->ReadOne();
  }

  // Reads one frame from the device and delivers it; FReadMutex held.
  TRead ReadOne() {
    ssize_t n = read(FFd, FBuffer.data(), FBuffer.size());
    if (n > 0) {
      Arrived(FBuffer.data(), size_t(n));
      return TRead::Took;
    }
    if (n < 0 && errno == EINTR) return TRead::Took;
    if (n < 0 && errno == EAGAIN) return TRead::Empty;
    return TRead::Failed;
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
    epoll_event events[2];
    for (;;) {
      int n = epoll_wait(FEpoll, events, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bool frame = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == FStopFd) return false;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) return false;
        frame = frame || (events[i].events & EPOLLIN);
      }
      if (frame) return true;
    }
  }

  int FFd;
  int FStopFd;
  int FEpoll = -1;
  bool FOffload;
  TIdleReceive FIdleReceive;
  bool FIdleWatched = false;
  std::mutex FRunMutex;
  TTcpCoalescer FRun;  // with offloads: the run of TCP frames held back
  TLinkReceive FReceive = nullptr;
  TLinkDrained FDrained = nullptr;
  // Reading and delivering, by the receive thread or the idle call.
  std::mutex FReadMutex;
  std::vector<uint8_t> FBuffer = std::vector<uint8_t>(READ_ROOM);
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
  return LINK_OpenTapOnDescriptor(fd, offload, error);
}

TLink* LINK_OpenTapOnDescriptor(int fd, bool offload, std::string& error) {
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    error = std::string("cannot create the tap link's stop signal: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return new TTapLink(fd, stopFd, offload);
}
