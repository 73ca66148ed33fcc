// TCP against the Linux kernel's TCP over a real TAP in a lab namespace. The
// kit runs in this process (128.128.1.217) through the packet driver; the
// peers are Python sockets in the namespace (tests/support/tcp_peer.py).
// A mebibyte goes each way byte-exact with an orderly close from either side;
// refused and unanswered connects, and peers that reset mid-stream, give the
// codes the interface promises (a broken-off stream reads as WSAECONNRESET
// once its buffered bytes are taken); tshark finds every kit checksum good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netlib/drops.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "support/lab.h"

namespace {

constexpr int32_t MIB = 1 << 20;
constexpr int PATTERN_BLOCK = 251;

// The peer's pattern: a 251-byte block, byte j = (7 j + 3) mod 256, repeated.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((7 * (i % PATTERN_BLOCK) + 3) & 0xFF);
  return s;
}

uint16_t NetPort(uint16_t p) { return uint16_t((p >> 8) | (p << 8)); }

TInetSockAddr Peer(const char* ip, uint16_t port) {
  TInetSockAddr a{};
  a.Family = AF_INET;
  a.Port = NetPort(port);
  a.Addr = IP_StringToAddr(ip);
  return a;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The source tree: KIT_SRC, or the tree this file was compiled from.
std::string SourceDir() {
  if (const char* dir = std::getenv("KIT_SRC")) return dir;
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/"));
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class TCPLab : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (HasFatalFailure()) return;
    Scratch = "/tmp/" + Lab.Namespace + "-tcp";
    Started = true;
    ASSERT_EQ(Kit_Start(LAB_KitOptions()), kitOK);
    Adapter = Kit_Adapter();
    Handle = Kit_IPHandle();
  }

  void TearDown() override {
    for (pid_t p : Peers) LAB_Stop(p, 5000);
    if (CapturePid > 0) LAB_Stop(CapturePid, 5000);
    if (Started) Kit_Shutdown();
    LAB_Run(Lab, "rm -f " + Scratch + "*", 10);
    LabTest::TearDown();
  }

  // Starts tcp_peer.py in the namespace; for a listening mode, waits until it listens.
  std::string StartPeer(const std::vector<std::string>& args, bool listens) {
    std::string result = Scratch + "-peer" + std::to_string(Peers.size()) + ".json";
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/support/tcp_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(result);
    pid_t pid = LAB_Spawn(Lab, argv, result + ".log");
    EXPECT_GT(pid, 0);
    Peers.push_back(pid);
    if (listens) {
      EXPECT_TRUE(LAB_WaitFor([&] { return Exists(result + ".ready"); }, 30000)) << ReadFile(result + ".log");
    }
    return result;
  }

  // The peer's report, once it has ended (bounded).
  std::string PeerResult(const std::string& result) {
    EXPECT_TRUE(LAB_WaitFor([&] { return Exists(result); }, 120000)) << ReadFile(result + ".log");
    return ReadFile(result);
  }

  void StartCapture() {
    CaptureFile = Scratch + ".pcap";
    std::string log = Scratch + "-tcpdump.log";
    // Immediate mode: a short exchange is written out before the capture stops.
    CapturePid = LAB_Spawn(
        Lab, {"tcpdump", "-i", Lab.Tap, "--immediate-mode", "-U", "-n", "-s", "128", "-w", CaptureFile, "tcp"}, log);
    ASSERT_GT(CapturePid, 0);
    ASSERT_TRUE(LAB_WaitFor([&] { return ReadFile(log).find("listening on") != std::string::npos; }, 30000));
  }

  // tshark's answer to a display filter over the capture, one line per segment.
  std::string Segments(const std::string& filter, const std::string& fields = "") {
    std::string out;
    LAB_Run(Lab, "tshark -r " + CaptureFile + " -o tcp.check_checksum:TRUE -Y '" + filter + "'" + fields + " 2>/dev/null",
            60, &out);
    return out;
  }
  int CountSegments(const std::string& filter) {
    std::string out = Segments(filter);
    return int(std::count(out.begin(), out.end(), '\n'));
  }

  // Stops the capture once `written` holds for the file (a bounded wait:
  // tcpdump may lag behind on a busy machine, and what it has not written
  // when it is stopped is lost).
  void StopCaptureOnce(const std::function<bool()>& written) {
    LAB_WaitFor(written, 30000);
    LAB_Stop(CapturePid, 5000);
    CapturePid = -1;
  }
  void StopCaptureOnce(const std::string& filter) {
    StopCaptureOnce([&] { return CountSegments(filter) > 0; });
  }

  // True when the kit acknowledged the peer's FIN: the close ended on it.
  bool KitAcknowledgedPeerFin() {
    std::string peerFin = "ip.src==" + std::string(LAB_HOST_ADDR) + " && tcp.flags.fin==1";
    std::string next = Segments(peerFin, " -T fields -e tcp.nxtseq");
    if (next.empty()) return false;
    next = next.substr(0, next.find('\n'));
    return CountSegments("ip.src==" + std::string(LAB_KIT_ADDR) + " && tcp.ack==" + next) > 0;
  }

  // Has tshark count kit segments in the stopped capture by checksum status.
  // Linux writes a TCP checksum that comes out 0 as 0xffff (its software
  // checksum does so for every protocol): the same number in one's
  // complement, which receivers take, but tshark calls it bad. About one
  // segment in 65536 of the kernel's has it; it is no fault in the capture.
  // With the link's offloads the capture shows the kernel's segments as the
  // kernel handed them to the TAP, checksums unfinished: then only the kit's
  // segments are counted.
  void ExpectKitChecksumsGood(bool kernelsFinished = true) {
    std::string badSum = "tcp.checksum.status==0 && !(tcp.checksum==0xffff && tcp.checksum_calculated==0x0000)";
    if (!kernelsFinished) badSum += " && ip.src==" + std::string(LAB_KIT_ADDR);
    int good = CountSegments("ip.src==" + std::string(LAB_KIT_ADDR) + " && tcp.checksum.status==1");
    int bad = CountSegments(badSum);
    EXPECT_GT(good, 100);
    EXPECT_EQ(bad, 0) << Segments(badSum,
                                  " -T fields -e frame.number -e ip.src -e tcp.srcport -e tcp.dstport -e tcp.flags.str"
                                  " -e tcp.seq_raw -e tcp.ack_raw -e tcp.len -e tcp.checksum -e tcp.checksum_calculated");
    std::printf("tshark: %d kit segments with a good TCP checksum, %d bad segments in all\n", good, bad);
  }

  // Reads until `want` bytes arrived or the connection ended; every wait bounded.
  std::string ReceiveUpTo(int32_t s, size_t want, int32_t& lastError, double limitSeconds = 120) {
    std::string got;
    std::vector<char> buf(4096);
    auto start = std::chrono::steady_clock::now();
    lastError = 0;
    while (got.size() < want && Seconds(start) < limitSeconds) {
      uint32_t waiting = 0;
      if (IOCtlSocket(s, FIONREAD, &waiting) != 0) break;
      int32_t n = Recv(s, buf.data(), int32_t(buf.size()), 0);
      if (n > 0) {
        got.append(buf.data(), size_t(n));
      } else if (n == 0) {
        lastError = 0;  // the end of the peer's stream
        StreamEnded = true;
        break;
      } else if (n < 0 && SocketError != WSAEWOULDBLOCK) {
        lastError = SocketError;
        break;
      }
    }
    return got;
  }

  bool StreamEnded = false;  // a read met the end of the peer's stream
  std::string Scratch, CaptureFile;
  pid_t CapturePid = -1;
  std::vector<pid_t> Peers;
  // What one exchange with a serving peer gave: the peer's report, and how
  // long each direction took.
  struct TExchange {
    std::string Report;
    double SendSeconds = 0, RecvSeconds = 0;
  };
  // Connects to a peer serving at `port` (tcp_peer.py serve), sends `size`
  // bytes of the pattern, takes the peer's `size` bytes (which must be the
  // pattern) and closes. A fatal failure stops it.
  void ExchangeWithServingPeer(uint16_t port, int32_t size, TExchange& done) {
    std::string result = StartPeer({"serve", std::to_string(port), std::to_string(size)}, true);
    int32_t s = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(Connect(s, Peer(LAB_HOST_ADDR, port), 16)) << SocketError;
    std::string out = Pattern(size_t(size));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(s, out.data(), size, 0), size) << SocketError;
    done.SendSeconds = Seconds(start);
    int32_t err = 0;
    start = std::chrono::steady_clock::now();
    std::string in = ReceiveUpTo(s, size_t(size), err);
    done.RecvSeconds = Seconds(start);
    ASSERT_EQ(in.size(), size_t(size)) << "error " << err;
    EXPECT_TRUE(in == out) << "the kernel's " << size << " bytes arrived changed";
    EXPECT_EQ(CloseSocket(s), 0);
    done.Report = PeerResult(result);
    EXPECT_NE(done.Report.find("\"received_ok\": true"), std::string::npos) << done.Report;
  }

  TNetworkAdapter* Adapter = nullptr;
  uint32_t Handle = 0;
  bool Started = false;
};

TEST_F(TCPLab, KitConnectsSendsAndReceivesAMebibyteEachWayAndClosesFirst) {
  StartCapture();
  TExchange x;
  ExchangeWithServingPeer(5001, MIB, x);
  if (HasFatalFailure()) return;
  EXPECT_NE(x.Report.find("\"eof\": true"), std::string::npos) << x.Report;
  EXPECT_NE(x.Report.find("\"extra_before_eof\": 0"), std::string::npos) << x.Report;
  std::printf("kit -> kernel 1 MiB in %.2f s, kernel -> kit 1 MiB in %.2f s\n", x.SendSeconds, x.RecvSeconds);
  // The peer's FIN ended the close, not the close's time limit.
  StopCaptureOnce([&] { return KitAcknowledgedPeerFin(); });
  EXPECT_TRUE(KitAcknowledgedPeerFin());
  ExpectKitChecksumsGood();
}

TEST_F(TCPLab, KernelConnectsToAKitListenerAndClosesFirst) {
  StartCapture();
  int32_t l = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GT(l, 0);
  TInetSockAddr any{};
  any.Family = AF_INET;
  any.Port = NetPort(5002);
  ASSERT_TRUE(Bind(l, any, 16));
  ASSERT_TRUE(Listen(l, 5));
  std::string result = StartPeer({"connect", LAB_KIT_ADDR, "5002", std::to_string(MIB)}, false);
  int32_t c = -1;
  TInetSockAddr peer{};
  auto start = std::chrono::steady_clock::now();
  while (c < 0 && Seconds(start) < 20) {
    int32_t len = 16;
    Net_Work();
    c = Accept(l, peer, len);
    if (c < 0) {
      ASSERT_EQ(SocketError, WSAEWOULDBLOCK);
    }
  }
  ASSERT_GT(c, 0) << "no connection from the kernel";
  EXPECT_EQ(peer.Addr, IP_StringToAddr(LAB_HOST_ADDR));
  int32_t err = 0;
  std::string in = ReceiveUpTo(c, MIB, err);
  ASSERT_EQ(in.size(), size_t(MIB)) << "error " << err;
  std::string out = Pattern(MIB);
  EXPECT_TRUE(in == out) << "the kernel's mebibyte arrived changed";
  ASSERT_EQ(Send(c, out.data(), MIB, 0), MIB) << SocketError;
  // The kernel closes first: once everything is read, Recv reports the end
  // (0), and the zero-length probe that the connection is no longer open.
  std::string rest = ReceiveUpTo(c, 1, err, 20);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(StreamEnded);
  EXPECT_EQ(err, 0);
  char none = 0;
  EXPECT_EQ(Recv(c, &none, 0, 0), -1);
  EXPECT_EQ(SocketError, WSAENOTCONN);
  EXPECT_EQ(CloseSocket(c), 0);
  EXPECT_EQ(CloseSocket(l), 0);
  std::string report = PeerResult(result);
  EXPECT_NE(report.find("\"received_ok\": true"), std::string::npos) << report;
  EXPECT_NE(report.find("\"closed\": true"), std::string::npos) << report;
  // The kernel's side finished orderly: no connection of it is left but TIME_WAIT.
  std::string ss;
  LAB_Run(Lab, "ss -tan state established '( sport = :5002 or dport = :5002 )' | tail -n +2 | wc -l", 10, &ss);
  EXPECT_EQ(std::atoi(ss.c_str()), 0) << ss;
  StopCaptureOnce("ip.src==" + std::string(LAB_KIT_ADDR) + " && tcp.flags.fin==1");
  ExpectKitChecksumsGood();
}

// A kernel peer that sends its request and shuts down its sending side:
// the kit reads the request, then the end (Recv 0), and still sends its
// whole answer, which the peer checks byte for byte, before closing.
TEST_F(TCPLab, KitAnswersAPeerThatHalfClosedAfterItsRequest) {
  constexpr int32_t REQUEST = 3000, ANSWER = 300000;
  std::string result = StartPeer({"half-close", "5007", std::to_string(REQUEST), std::to_string(ANSWER)}, true);
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(Connect(s, Peer(LAB_HOST_ADDR, 5007), 16)) << SocketError;
  int32_t err = 0;
  std::string request = ReceiveUpTo(s, REQUEST + 1, err, 30);
  EXPECT_TRUE(request == Pattern(REQUEST)) << request.size() << " bytes, error " << err;
  EXPECT_TRUE(StreamEnded);
  std::string answer = Pattern(ANSWER);
  EXPECT_EQ(Send(s, answer.data(), ANSWER, 0), ANSWER) << SocketError;
  EXPECT_EQ(CloseSocket(s), 0);
  std::string report = PeerResult(result);
  EXPECT_NE(report.find("\"received\": " + std::to_string(ANSWER)), std::string::npos) << report;
  EXPECT_NE(report.find("\"received_ok\": true"), std::string::npos) << report;
}

// Two connections in a row from the kernel: the kit's SYN+ACKs start at
// numbers that have nothing to do with each other (and not at a fixed one).
TEST_F(TCPLab, SynAcksOfTwoConnectionsInARowStartAtUnrelatedNumbers) {
  StartCapture();
  int32_t l = Socket(AF_INET, SOCK_STREAM, 0);
  TInetSockAddr any{};
  any.Family = AF_INET;
  any.Port = NetPort(5004);
  ASSERT_TRUE(Bind(l, any, 16));
  ASSERT_TRUE(Listen(l, 5));
  std::string log = Scratch + "-connect.log";
  Peers.push_back(LAB_Spawn(Lab,
                            {"/usr/bin/python3", "-c",
                             "import socket\nfor _ in range(2): socket.create_connection(('" + std::string(LAB_KIT_ADDR) +
                                 "', 5004), timeout=10).close()"},
                            log));
  int accepted = 0;
  auto start = std::chrono::steady_clock::now();
  while (accepted < 2 && Seconds(start) < 30) {
    int32_t len = 16;
    TInetSockAddr peer{};
    Net_Work();
    int32_t c = Accept(l, peer, len);
    if (c > 0) {
      ++accepted;
      CloseSocket(c);
    }
  }
  ASSERT_EQ(accepted, 2) << ReadFile(log);
  CloseSocket(l);
  const std::string synAcks = "ip.src==" + std::string(LAB_KIT_ADDR) +
                              " && tcp.flags.syn==1 && tcp.flags.ack==1 && tcp.checksum.status==1";
  const std::string fields = " -T fields -e tcp.seq_raw -e tcp.srcport -e tcp.dstport";
  auto handshakes = [&] {
    std::istringstream lines(Segments(synAcks, fields));
    std::set<std::string> ports;
    std::string seq, sport, dport;
    while (lines >> seq >> sport >> dport) ports.insert(dport);
    return ports.size();
  };
  StopCaptureOnce([&] { return handshakes() >= 2; });
  std::string out = Segments(synAcks, fields);
  std::printf("kit SYN+ACKs (raw sequence, ports):\n%s", out.c_str());
  std::istringstream lines(out);
  std::vector<uint32_t> isns;
  std::vector<std::string> ports;
  std::string seq, sport, dport;
  while (lines >> seq >> sport >> dport) {
    if (!ports.empty() && ports.back() == dport) continue;  // a repeat of the same handshake
    isns.push_back(uint32_t(std::stoul(seq)));
    ports.push_back(dport);
  }
  ASSERT_EQ(isns.size(), 2u) << out;
  const uint32_t apart = isns[1] - isns[0];
  EXPECT_TRUE(apart > 100000 && apart < 0u - 100000) << isns[0] << " " << isns[1];
  for (uint32_t isn : isns) EXPECT_NE(isn, 1000u);
}

TEST_F(TCPLab, ConnectToAClosedPortIsRefused) {
  StartCapture();
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(Connect(s, Peer(LAB_HOST_ADDR, 5999), 16));
  EXPECT_EQ(SocketError, WSAECONNREFUSED);
  CloseSocket(s);
  // The kernel's reset ends the connect: no SYN follows it.
  std::string reset = "ip.src==" + std::string(LAB_HOST_ADDR) + " && tcp.flags.reset==1";
  StopCaptureOnce(reset);
  std::string frame = Segments(reset, " -T fields -e frame.number");
  ASSERT_FALSE(frame.empty());
  frame = frame.substr(0, frame.find('\n'));
  std::string kitSyn = "ip.src==" + std::string(LAB_KIT_ADDR) + " && tcp.flags.syn==1";
  EXPECT_GT(CountSegments(kitSyn), 0);
  EXPECT_EQ(CountSegments(kitSyn + " && frame.number>" + frame), 0);
}

TEST_F(TCPLab, ConnectToASilentAddressTimesOut) {
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  int32_t timeout = 2000;  // 4 attempts
  ASSERT_EQ(SetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &timeout, 4), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect(s, Peer("128.128.1.50", 5001), 16));  // nobody answers ARP for it
  EXPECT_EQ(SocketError, WSAETIMEDOUT);
  EXPECT_GT(Seconds(start), 1.9);
  EXPECT_LT(Seconds(start), 10.0);
  CloseSocket(s);
}

TEST_F(TCPLab, PeerThatResetsWhileTheKitSendsAbortsTheSend) {
  std::string result = StartPeer({"reset-reading", "5003", "65536"}, true);
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(Connect(s, Peer(LAB_HOST_ADDR, 5003), 16)) << SocketError;
  std::string out = Pattern(MIB);
  EXPECT_EQ(Send(s, out.data(), MIB, 0), -1);
  EXPECT_EQ(SocketError, WSAECONNABORTED);
  char b[16];
  EXPECT_EQ(Recv(s, b, sizeof b, 0), -1);
  EXPECT_EQ(SocketError, WSAECONNRESET);  // the stream was broken off, not ended
  EXPECT_EQ(CloseSocket(s), 0);
  std::string report = PeerResult(result);
  EXPECT_NE(report.find("\"received\": 65536"), std::string::npos) << report;
}

TEST_F(TCPLab, PeerThatResetsWhileTheKitReceivesEndsTheStreamAfterTheBufferedBytes) {
  std::string result = StartPeer({"reset-sending", "5004", "200000"}, true);
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(Connect(s, Peer(LAB_HOST_ADDR, 5004), 16)) << SocketError;
  // Read slowly, so that the reset comes while data is still on its way.
  std::string got;
  int32_t err = 0;
  auto start = std::chrono::steady_clock::now();
  while (Seconds(start) < 30) {
    Net_Delay(50);
    uint32_t waiting = 0;
    IOCtlSocket(s, FIONREAD, &waiting);
    char b[512];
    int32_t n = Recv(s, b, sizeof b, 0);
    if (n > 0) got.append(b, size_t(n));
    if (n < 0 && SocketError != WSAEWOULDBLOCK) {
      err = SocketError;
      break;
    }
  }
  EXPECT_EQ(err, WSAECONNRESET);  // not WSAENOTCONN: the stream did not end with the peer's FIN
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 200000u);
  EXPECT_TRUE(got == Pattern(got.size())) << "the bytes before the reset arrived changed";
  EXPECT_EQ(CloseSocket(s), 0);
  PeerResult(result);
}

// The windowed mode against the kernel: 4 MiB each way, byte-exact; the
// kit's SYN announces MSS 1460 and its data goes in segments of that size;
// in the capture, every segment the kit sent again followed a sign of loss
// (three duplicate ACKs of its number, or a time-out's second since it was
// first sent), and no checksum is bad.
// The same lab with the TAP offering offloads to the kernel.
class TCPOffloadLab : public TCPLab {
 protected:
  TMachineOptions LabOptions() override {
    TMachineOptions options = TCPLab::LabOptions();
    options.LinkOffload = true;
    return options;
  }
};

// The kernel hands the TAP segments of many frames and leaves their checksums
// to it; the card gets them as wire frames, every one taken: the stream
// arrives exact and nothing is dropped on the way in.
TEST_F(TCPOffloadLab, TheKernelsLargeSegmentsArriveAsWireFrames) {
  constexpr int32_t SIZE = 4 * MIB;
  ASSERT_TRUE(TCPWin_SetSize(65535));
  NET_ResetDrops();
  StartCapture();
  TExchange x;
  ExchangeWithServingPeer(5006, SIZE, x);
  if (HasFatalFailure()) return;
  EXPECT_EQ(NET_DropReport(), "none");
  StopCaptureOnce([&] { return KitAcknowledgedPeerFin(); });
  EXPECT_GT(CountSegments("ip.src==" + std::string(LAB_HOST_ADDR) + " && tcp.len > 1460"), 0)
      << "the kernel handed over no large segment: the offload was not offered";
  ExpectKitChecksumsGood(false);
}

TEST_F(TCPLab, WindowedStreamsAreExactAndRepeatNothingThatWasNotLost) {
  constexpr int32_t SIZE = 4 * MIB;
  ASSERT_TRUE(TCPWin_SetSize(65535));
  StartCapture();
  TExchange x;
  ExchangeWithServingPeer(5005, SIZE, x);
  if (HasFatalFailure()) return;
  std::printf("windowed: kit -> kernel 4 MiB in %.2f s, kernel -> kit 4 MiB in %.2f s\n", x.SendSeconds, x.RecvSeconds);
  StopCaptureOnce([&] { return KitAcknowledgedPeerFin(); });
  const std::string kit = "ip.src==" + std::string(LAB_KIT_ADDR);
  EXPECT_GT(CountSegments(kit + " && tcp.flags.syn==1 && tcp.options.mss_val==1460"), 0);
  EXPECT_GT(CountSegments(kit + " && tcp.flags.syn==1 && tcp.options.sack_perm"), 0);
  EXPECT_GT(CountSegments(kit + " && tcp.len==1460"), 1000);
  // Each segment the kit sent again, and what preceded it.
  std::string again = Segments(kit + " && tcp.analysis.retransmission", " -T fields -e frame.time_relative -e tcp.seq");
  std::istringstream lines(again);
  double at = 0;
  uint32_t seq = 0;
  int repeats = 0;
  while (lines >> at >> seq) {
    ++repeats;
    std::string seqs = " && tcp.seq==" + std::to_string(seq);
    std::string first = Segments(kit + seqs, " -T fields -e frame.time_relative");
    double firstAt = std::atof(first.c_str());
    int dupAcks = CountSegments("ip.src==" + std::string(LAB_HOST_ADDR) + " && tcp.analysis.duplicate_ack && tcp.ack==" +
                                std::to_string(seq) + " && frame.time_relative<" + std::to_string(at));
    EXPECT_TRUE(dupAcks >= 3 || at - firstAt >= 0.9)
        << "segment " << seq << " sent again at " << at << " s (first " << firstAt << " s) after " << dupAcks
        << " duplicate ACKs";
  }
  std::printf("windowed: %d segments sent again, each after a loss\n", repeats);
  ExpectKitChecksumsGood();
}

}  // namespace
