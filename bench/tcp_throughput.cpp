// Throughput of the kit's TCP against the Linux kernel over a TAP, beside the
// stop-and-wait bound: one 536-byte piece per round trip, the round trip
// measured in the same run as the time a 1-byte send takes to be acknowledged.
//
//   bench_tcp_throughput --link tap:NAME HOST SINK_PORT SOURCE_PORT BYTES
//
// SINK_PORT reads to the end (tcp_peer.py sink), SOURCE_PORT sends BYTES of the
// pattern and closes (tcp_peer.py source). Prints one line per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netlib/drops.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
#include "netlib/util.h"
#include "pc/machine.h"

namespace {

constexpr int RTT_SAMPLES = 101;
constexpr double RECEIVE_LIMIT_S = 600;
constexpr int32_t CHUNK = 65536;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TInetSockAddr Target(const std::string& host, int port) {
  TInetSockAddr a{};
  a.Family = AF_INET;
  a.Port = uint16_t((port >> 8 & 0xFF) | (port & 0xFF) << 8);
  a.Addr = IP_StringToAddr(host);
  return a;
}

int32_t ConnectTo(const std::string& host, int port) {
  int32_t s = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0 || !Connect(s, Target(host, port), 16)) {
    std::fprintf(stderr, "connect to %s:%d failed: %d\n", host.c_str(), port, SocketError);
    return -1;
  }
  return s;
}

int Run(const std::string& host, int sinkPort, int sourcePort, int32_t bytes) {
  int32_t s = ConnectTo(host, sinkPort);
  if (s < 0) return 1;
  // Round trip: a 1-byte send returns once the peer has acknowledged it.
  std::vector<double> rtt;
  for (int i = 0; i < RTT_SAMPLES; ++i) {
    auto t = Clock::now();
    if (Send(s, "r", 1, 0) != 1) return std::fprintf(stderr, "rtt send failed: %d\n", SocketError), 1;
    rtt.push_back(Since(t));
  }
  std::sort(rtt.begin(), rtt.end());
  double median = rtt[rtt.size() / 2];

  std::string data(size_t(CHUNK), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
  auto t = Clock::now();
  for (int32_t sent = 0; sent < bytes; sent += CHUNK) {
    int32_t n = std::min(CHUNK, bytes - sent);
    if (Send(s, data.data(), n, 0) != n) return std::fprintf(stderr, "send failed: %d\n", SocketError), 1;
  }
  double sendSeconds = Since(t);
  CloseSocket(s);

  int32_t r = ConnectTo(host, sourcePort);
  if (r < 0) return 1;
  std::vector<char> buf(4096);
  int64_t got = 0;
  t = Clock::now();
  while (got < bytes && Since(t) < RECEIVE_LIMIT_S) {
    uint32_t waiting = 0;
    IOCtlSocket(r, FIONREAD, &waiting);
    int32_t n = Recv(r, buf.data(), int32_t(buf.size()), 0);
    if (n > 0) got += n;
    if (n < 0 && SocketError != WSAEWOULDBLOCK) break;
  }
  double recvSeconds = Since(t);
  CloseSocket(r);
  if (got != bytes) return std::fprintf(stderr, "received %lld of %d bytes\n", (long long)got, bytes), 1;

  double bound = 536.0 / median;
  std::printf("round trip (1-byte send until acknowledged, median of %d): %.3f ms\n", RTT_SAMPLES, median * 1e3);
  std::printf("stop-and-wait bound (536 bytes per round trip): %.0f bytes/s\n", bound);
  std::printf("kit -> kernel, %d bytes: %.0f bytes/s (%.2f s, %.0f%% of the bound)\n", bytes, bytes / sendSeconds,
              sendSeconds, 100.0 * bytes / sendSeconds / bound);
  std::printf("kernel -> kit, %d bytes: %.0f bytes/s (%.2f s, %.0f%% of the bound)\n", bytes, bytes / recvSeconds,
              recvSeconds, 100.0 * bytes / recvSeconds / bound);
  std::printf("dropped by the kit's receive path: %s\n", NET_DropReport().c_str());
  return 0;
}

int Program(std::vector<std::string>& args) {
  if (args.size() != 5) {
    std::fprintf(stderr, "usage: %s [machine options] HOST SINK_PORT SOURCE_PORT BYTES\n%s", args[0].c_str(),
                 PC_MachineOptionsHelp());
    return 2;
  }
  TKitOptions kit;
  kit.HandleFile = false;
  kit.Address.IPAddress = IP_StringToAddr("128.128.1.217");
  kit.Address.NetMask = IP_StringToAddr("255.255.255.0");
  kit.Address.Gateway = IP_StringToAddr("128.128.1.100");
  int rc = 1;
  switch (Kit_Start(kit)) {
    case kitOK: rc = Run(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()), std::atoi(args[4].c_str())); break;
    case kitNoAdapter: std::fprintf(stderr, "no packet driver\n"); break;
    case kitBadAddress: break;
  }
  Kit_Shutdown();
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Program); }
