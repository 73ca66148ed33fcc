// CPU used by an application's idle polling loop: Net_Work called as fast as
// the application likes, with nothing arriving. The idle call gives the time
// slice back until the next timer tick, so the loop should cost next to nothing.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/util.h"
#include "pc/machine.h"

namespace {
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Program(std::vector<std::string>& args) {
  int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
  if (seconds <= 0) seconds = 5;
  Kit_Startup(TKitOptions{});
  int64_t start = GetMSCounter();
  double cpuStart = CpuSeconds();
  long passes = 0;
  while (GetMSCounter() - start < seconds * 1000L) {
    Net_Work();
    ++passes;
  }
  double cpu = CpuSeconds() - cpuStart;
  double wall = double(GetMSCounter() - start) / 1000.0;
  std::printf("idle polling loop (nothing arrives): %.3f %% of a core over %.1f s (%ld passes, about one per timer "
              "tick)\n",
              100.0 * cpu / wall, wall, passes);
  Kit_Shutdown();
  return 0;
}
}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Program); }
