// The link's own limit, for the transfer benchmark: two TAP devices joined
// by the same TAP code the emulated card uses (a receive thread per device,
// one write per frame), so that two Linux kernels can talk through it. What
// they reach through this relay is what any stack behind a TAP of ours could.
//   bench_tap_relay [--link-offload] TAP_A TAP_B
//       relays frames both ways until SIGTERM or SIGINT; with --link-offload
//       both TAPs offer offloads, as the card's does with that machine option:
//       the large segments one host hands over are cut into wire frames, and
//       the runs among them joined again for the other host; what a link
//       holds goes when the other side's burst ends (its device is empty)
#include <csignal>
#include <cstdio>
#include <string>

#include "pc/link/link.h"

namespace {
TLink* gA = nullptr;
TLink* gB = nullptr;

void ToB(const uint8_t* frame, size_t len) { gB->Send(frame, len); }
void ToA(const uint8_t* frame, size_t len) { gA->Send(frame, len); }
void FlushB() { gB->Flush(); }
void FlushA() { gA->Flush(); }
}  // namespace

int main(int argc, char** argv) {
  bool offload = argc == 4 && std::string(argv[1]) == "--link-offload";
  if (argc != 3 + (offload ? 1 : 0)) {
    std::fprintf(stderr, "usage: bench_tap_relay [--link-offload] TAP_A TAP_B\n");
    return 1;
  }
  const char* tapA = argv[argc - 2];
  const char* tapB = argv[argc - 1];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the receive threads inherit the mask
  std::string error;
  gA = LINK_OpenTap(tapA, offload, error);
  if (gA) gB = LINK_OpenTap(tapB, offload, error);
  if (gA && gB) {
    gA->SetDrained(FlushB);
    gB->SetDrained(FlushA);
  }
  if (!gA || !gB || !gA->Start(ToB, error) || !gB->Start(ToA, error)) {
    std::fprintf(stderr, "bench_tap_relay: %s\n", error.c_str());
    return 2;
  }
  std::printf("relaying\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  gA->Stop();
  gB->Stop();
  delete gA;
  delete gB;
  return 0;
}
