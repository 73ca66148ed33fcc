// The internet layer against the Linux kernel over a TAP device in a lab
// namespace: the kernel pings the kit (also with datagrams fragmented both
// ways), the kit pings the kernel after resolving it by ARP, and tshark finds
// no bad checksum in anything the kit sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netlib/icmp.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "support/lab.h"

namespace {
const char* kKitMac = "02:00:00:00:02:17";  // the card's default address

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class IPLab : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (HasFatalFailure()) return;
    Started = true;
    ASSERT_EQ(Kit_Start(LAB_KitOptions()), kitOK);
    Adapter = Kit_Adapter();
    Handle = Kit_IPHandle();
    Log = "/tmp/" + Lab.Namespace + "-peer.log";
  }
  void TearDown() override {
    if (Started) Kit_Shutdown();
    std::remove(Log.c_str());
    LabTest::TearDown();
  }

  // Runs a peer program inside the namespace while the kit polls; returns its
  // exit status (-1 when it did not end within `seconds`). Its output is in Log.
  int RunPeer(const std::string& command, int seconds) {
    pid_t pid = LAB_Spawn(Lab, {"sh", "-c", command}, Log);
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      Net_Work();
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    LAB_Stop(pid, 2000);
    return -1;
  }

  // Every frame on the TAP, captured by tcpdump, then written to a pcap file
  // for tshark to judge.
  void StartCapture() {
    std::string error;
    ASSERT_TRUE(LAB_StartCapture(Lab, "", Capture, error)) << error;
  }
  // expectFrames: how many frames the test made at the least; the capture
  // ends once it holds them (bounded), as tcpdump may lag on a busy machine.
  void StopCapture(size_t expectFrames) {
    // Let the last frames reach the capture before it ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) Net_Work();
    const auto frames = LAB_StopCapture(Capture, expectFrames);
    Pcap = "/tmp/" + Lab.Namespace + "-frames.pcap";
    FILE* f = std::fopen(Pcap.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};  // Ethernet, microseconds
    std::fwrite(header, sizeof header, 1, f);
    uint32_t second = 0;
    for (const auto& frame : frames) {
      const uint32_t record[4] = {++second, 0, uint32_t(frame.size()), uint32_t(frame.size())};
      std::fwrite(record, sizeof record, 1, f);
      std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
  }
  // Number of frames from the kit in the capture that match `filter`.
  int CountKitFrames(const std::string& filter, std::string* lines = nullptr) {
    std::string out;
    const std::string cmd = "tshark -r " + Pcap +
                            " -o ip.check_checksum:TRUE -o ip.defragment:TRUE -o udp.check_checksum:TRUE -Y 'eth.src == " + kKitMac + " && (" +
                            filter + ")' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    if (lines) *lines = out;
    int count = 0;
    for (char ch : out) count += ch == '\n';
    return count;
  }

  TNetworkAdapter* Adapter = nullptr;
  uint32_t Handle = 0;
  bool Started = false;
  std::string Log, Pcap;
  TLabCapture Capture;
};

TEST_F(IPLab, KernelPingGetsFiveReplies) {
  ASSERT_EQ(RunPeer(std::string("ping -c 5 -i 0.2 -W 10 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  EXPECT_NE(ReadFile(Log).find("5 packets transmitted, 5 received"), std::string::npos) << ReadFile(Log);
}

TEST_F(IPLab, FragmentedPingIsAnsweredInFragments) {
  ASSERT_EQ(RunPeer(std::string("ping -c 3 -i 0.3 -W 10 -s 3000 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  const std::string log = ReadFile(Log);
  EXPECT_NE(log.find("3 packets transmitted, 3 received"), std::string::npos) << log;
  EXPECT_NE(log.find("3008 bytes from"), std::string::npos) << log;
}

// The kit's frames leave at 14 + their datagram's total length: a 56-byte
// ping is answered in one 98-byte frame, a 3000-byte one in frames of 1514,
// 1514 and 82 bytes, never in frames padded out to the buffer's size.
TEST_F(IPLab, EchoRepliesLeaveAtTheirRealLength) {
  StartCapture();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RunPeer(std::string("ping -c 1 -W 10 -s 56 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  EXPECT_EQ(RunPeer(std::string("ping -c 1 -W 10 -s 3000 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) Net_Work();
  const auto frames = LAB_StopCapture(Capture, 2 * (1 + 3));  // the requests and the replies
  const uint8_t kit[6] = {0x02, 0, 0, 0, 0x02, 0x17};
  std::vector<size_t> sizes;
  for (const auto& f : frames)
    if (f.size() >= 34 && std::memcmp(f.data() + 6, kit, 6) == 0 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1)
      sizes.push_back(f.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{98, 1514, 1514, 82}));
}

TEST_F(IPLab, KitPingsTheKernelAfterResolvingIt) {
  const TIPAddress host = IP_StringToAddr(LAB_HOST_ADDR);
  TEthernetAddress mac{};
  ASSERT_FALSE(GetEthernetAddress(host, mac));
  EXPECT_EQ(ICMP_Ping(host, 10000), 0);
  ASSERT_TRUE(GetEthernetAddress(host, mac));
  std::string out;
  ASSERT_EQ(LAB_Run(Lab, "cat /sys/class/net/" + Lab.Tap + "/address", 5, &out), 0);
  EXPECT_EQ(out.substr(0, 17), [&] {
    std::string s = Ethernet_AddrToString(mac);
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }());
  EXPECT_EQ(ICMP_Ping(host, 10000), 0);
  // An address nobody has on the link: ARP goes unanswered while the ping
  // waits; once the resolution has failed, the next ping hears of it at once.
  EXPECT_EQ(ICMP_Ping(IP_StringToAddr("128.128.1.50"), 4000), WSAETIMEDOUT);
  EXPECT_EQ(ICMP_Ping(IP_StringToAddr("128.128.1.50"), 2000), WSAEHOSTDOWN);
}

TEST_F(IPLab, TsharkFindsNoBadChecksumInWhatTheKitSent) {
  StartCapture();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RunPeer(std::string("ping -c 3 -i 0.2 -W 10 -s 56 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  EXPECT_EQ(RunPeer(std::string("ping -c 2 -i 0.3 -W 10 -s 3001 ") + LAB_KIT_ADDR, 90), 0) << ReadFile(Log);
  EXPECT_EQ(ICMP_Ping(IP_StringToAddr(LAB_HOST_ADDR), 10000), 0);
  // A UDP datagram of the kit's, which carries its checksum.
  void* udp = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr discard{};
  discard.Family = AF_INET;
  discard.Port = uint16_t(9 << 8);
  discard.Addr = IP_StringToAddr(LAB_HOST_ADDR);
  ASSERT_TRUE(UDP_Connect(udp, discard, sizeof discard));
  EXPECT_EQ(UDP_Send(udp, "checksum", 8, 0), 8);
  UDP_Close(udp);
  // Each echo request (3 + 2 in three fragments + 1) and its reply, and the datagram.
  StopCapture(2 * (3 + 2 * 3 + 1) + 1);
  ASSERT_FALSE(HasFatalFailure());

  std::string bad;
  EXPECT_EQ(CountKitFrames("ip.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\" || "
                           "ip.checksum_bad.expert || icmp.checksum_bad || udp.checksum.status == \"Bad\" || "
                           "_ws.malformed",
                           &bad),
            0)
      << bad;
  // The checks did run: every IP frame of the kit has a verified header checksum,
  // and the echo replies (reassembled ones too) a verified ICMP checksum.
  const int ipFrames = CountKitFrames("ip");
  EXPECT_GE(ipFrames, 3 + 2 * 3 + 1);
  EXPECT_EQ(CountKitFrames("ip.checksum.status == \"Good\""), ipFrames);
  EXPECT_GE(CountKitFrames("icmp.type == 0 && icmp.checksum.status == \"Good\""), 3 + 2);
  EXPECT_GE(CountKitFrames("icmp.type == 8 && icmp.checksum.status == \"Good\""), 1);
  EXPECT_GE(CountKitFrames("arp"), 1);
  EXPECT_EQ(CountKitFrames("udp && udp.checksum.status == \"Good\""), 1);
  std::remove(Pcap.c_str());
}
}  // namespace
