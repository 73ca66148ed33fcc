// The tap link's two readers: the idle call takes the frames that arrive
// while the program waits in it, the receive thread those that arrive while
// it is busy. On a SOCK_SEQPACKET socket (one frame per read, as from a TAP
// device), a wire that now waits for each frame to be taken and now sends
// bursts (some frames fragments with more to come) meets the main flow now
// waiting, now busy: every frame arrives once, whole and in order, and the
// idle call did take some itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pc/clock.h"
#include "pc/dpmi.h"
#include "pc/link/link.h"
#include "pc/link/offload.h"
#include "support/pc_fixture.h"

namespace {
using TBytes = std::vector<uint8_t>;
constexpr uint32_t FRAMES = 3000;

// Every fourth frame looks like an IPv4 fragment with more to come, which a
// reader follows with further reads at once (whether the rest is there yet
// or not).
TBytes FrameFor(uint32_t seq) {
  TBytes f(60 + (seq * 37) % 1400);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(seq * 11 + i);
  std::memcpy(f.data(), &seq, sizeof seq);
  if (seq % 4 == 1) {
    f[12] = 0x08;  // IPv4
    f[13] = 0x00;
    f[14 + 6] |= 0x20;  // more fragments
  }
  return f;
}

// Written by the deliveries only, without a lock of their own: the link's
// read lock must order them (ThreadSanitizer says so if it does not).
std::vector<uint32_t> gSeen;
std::vector<bool> gOnMainFlow;
bool gTorn = false;
std::thread::id gMainFlow;
std::atomic<uint32_t> gDelivered{0};

void Receive(const uint8_t* frame, size_t len) {
  uint32_t seq = 0;
  if (len >= sizeof seq) std::memcpy(&seq, frame, sizeof seq);
  TBytes expected = FrameFor(seq);
  if (len != expected.size() || std::memcmp(frame, expected.data(), len) != 0) gTorn = true;
  gSeen.push_back(seq);
  gOnMainFlow.push_back(std::this_thread::get_id() == gMainFlow);
  gDelivered.store(uint32_t(gSeen.size()), std::memory_order_release);
}

class TapIdleTest : public PCTest {};

TEST_F(TapIdleTest, TsanIdleCallAndReceiveThreadDeliverEveryFrameInOrder) {
  CLOCK_UseHost();  // the idle call waits for real only on the host clock
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  std::string error;
  TLink* link = LINK_OpenTapOnDescriptor(ends[0], false, error);
  ASSERT_NE(link, nullptr) << error;
  gSeen.clear();
  gOnMainFlow.clear();
  gTorn = false;
  gDelivered.store(0);
  gMainFlow = std::this_thread::get_id();
  ASSERT_TRUE(link->Start(Receive, error)) << error;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::thread wire([&] {
    for (uint32_t seq = 0; seq < FRAMES && inTime(); ++seq) {
      // Two frames in three wait until the one before was taken; the third
      // follows at once.
      if (seq % 3 != 0)
        while (gDelivered.load(std::memory_order_acquire) < seq && inTime()) std::this_thread::yield();
      TBytes f = FrameFor(seq);
      TVnetHeader none{};
      TBytes message(sizeof none + f.size());
      std::memcpy(message.data(), &none, sizeof none);
      std::memcpy(message.data() + sizeof none, f.data(), f.size());
      while (send(ends[1], message.data(), message.size(), 0) < 0 && inTime()) std::this_thread::yield();
    }
  });
  // The main flow waits in the idle call, and now and then is busy instead.
  for (uint32_t turn = 0; gDelivered.load(std::memory_order_acquire) < FRAMES && inTime(); ++turn) {
    if (turn % 5 == 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
      continue;
    }
    DPMI_ReleaseTimeSlice();
  }
  wire.join();
  link->Stop();  // the receive thread has ended: its deliveries are visible here
  delete link;
  close(ends[1]);

  ASSERT_EQ(gSeen.size(), size_t(FRAMES));
  for (uint32_t seq = 0; seq < FRAMES; ++seq) ASSERT_EQ(gSeen[seq], seq) << "out of order";
  EXPECT_FALSE(gTorn);
  size_t byIdleCall = 0;
  for (bool onMain : gOnMainFlow) byIdleCall += onMain ? 1 : 0;
  std::printf("taken by the idle call: %zu, by the receive thread: %zu\n", byIdleCall, FRAMES - byIdleCall);
  EXPECT_GT(byIdleCall, 0u) << "the idle call took no frame itself";
}
}  // namespace
