// The DHCP client and the resolver against dnsmasq, in its default
// configuration (no --dhcp-broadcast), on 128.128.1.100 in a lab namespace:
// the kit takes its address, netmask and default route from it, renews at T1
// on the virtual clock, resolves an A record and a chain of canonical names,
// and gives the lease back at IP_Deinit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "netlib/dhcp.h"
#include "netlib/dns.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "support/lab.h"

namespace {
constexpr const char* KIT_MAC = "02:00:00:00:02:17";
constexpr int64_t MS_PER_TICK = 55;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// On the virtual clock every idle pass of the kit moves time one tick at
// once, so a real peer could never answer within the kit's deadlines (and
// dnsmasq checks an address with a ping before it offers it). This adapter,
// which never has a frame, holds each polling pass until as much real time
// has passed as the virtual clock moved since the previous pass: the kit's
// waits then take real time, while the test's own jumps (after Rebase) do not.
class TPacingAdapter : public TNetworkAdapter {
 public:
  static TPacingAdapter* New() {
    auto* a = new TPacingAdapter;
    a->Create();
    a->Rebase();
    return a;
  }
  void Rebase() {
    FLastReal = std::chrono::steady_clock::now();
    FLastTicks = CLOCK_Ticks();
  }
  void CheckStatus() override { FStatus = asOK; }
  bool IntAddProtocol(uint16_t) override { return true; }
  bool IntRemoveProtocol(uint16_t) override { return true; }
  bool GetPacket(TEthernetPacket&, uint16_t&) override {
    const auto maxHold = std::chrono::milliseconds(100);
    auto owed = std::chrono::nanoseconds((CLOCK_Ticks() - FLastTicks) * CLOCK_TICK_NS_NUM / CLOCK_TICK_NS_DEN);
    auto passed = std::chrono::steady_clock::now() - FLastReal;
    if (owed > passed) std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(owed - passed, maxHold));
    Rebase();
    return false;
  }
  bool GetAddress(TEthernetAddress&) override { return false; }
  bool SendPkt(const void*, uint16_t) override { return false; }

 private:
  std::chrono::steady_clock::time_point FLastReal;
  uint64_t FLastTicks = 0;
};

class DHCPLab : public LabTest {
 protected:
  TMachineOptions LabOptions() override {
    TMachineOptions options = LabTest::LabOptions();
    options.VirtualClock = true;
    return options;
  }

  void SetUp() override {
    LabTest::SetUp();
    if (HasFatalFailure()) return;
    char dir[] = "/tmp/kit-dnsmasq-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Dir = dir;
    Leases = Dir + "/leases";
    Log = Dir + "/dnsmasq.log";
    DnsmasqPid = LAB_Spawn(Lab,
                           {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--interface=" + Lab.Tap,
                            "--bind-interfaces", "--user=root", "--dhcp-range=128.128.1.150,128.128.1.199,1h",
                            "--dhcp-leasefile=" + Leases, "--pid-file=" + Dir + "/pid", "--no-resolv", "--no-hosts",
                            "--local=/lab/", "--host-record=box.lab,128.128.1.100", "--cname=web.lab,box.lab",
                            "--cname=www.lab,web.lab", "--log-dhcp", "--log-queries", "--log-facility=-"},
                           Log);
    ASSERT_GT(DnsmasqPid, 0);
    ASSERT_TRUE(LAB_WaitFor([&] { return ReadFile(Log).find("DHCP, IP range") != std::string::npos; }, 60000))
        << ReadFile(Log);

    CLOCK_AdvanceTicks(1);  // off tick 0, which the millisecond counter takes for "no reading yet"
    Kit_Startup(TKitOptions{});
    Started = true;
    Adapter = PktDrv_CreateAdapter(false);
    ASSERT_EQ(Adapter->FStatus, asOK);
    Pacing = TPacingAdapter::New();
  }

  void TearDown() override {
    if (Started) Kit_Shutdown();  // also destroys both adapters
    if (DnsmasqPid > 0) LAB_Stop(DnsmasqPid, 5000);
    if (HasFailure()) std::fprintf(stderr, "dnsmasq log:\n%s\n", ReadFile(Log).c_str());
    if (!Dir.empty()) std::system(("rm -rf " + Dir).c_str());
    LabTest::TearDown();
  }

  int Count(const std::string& what) {
    std::string log = ReadFile(Log);
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  TPacketDriverAdapter* Adapter = nullptr;
  TPacingAdapter* Pacing = nullptr;
  bool Started = false;
  pid_t DnsmasqPid = -1;
  std::string Dir, Leases, Log;
};

TEST_F(DHCPLab, LeaseRenewalNamesAndRelease) {
  TIPAdapterConfig config;
  config.DHCP = true;
  uint32_t handle = IP_Init(Adapter, config);
  ASSERT_NE(handle, 0u);
  // The acquisition runs from the loop: the kit polls until it has the lease.
  ASSERT_TRUE(DHCP_WaitForLease(handle, 60000)) << "no lease from dnsmasq";
  TIPAddress leased = IP_GetIPByHandle(handle);
  ASSERT_NE(leased, 0u) << "no lease from dnsmasq";
  std::string address = IP_AddrToString(leased);
  EXPECT_EQ(address.rfind("128.128.1.", 0), 0u) << address;
  TAddressEntry* entry = AddressList->At(0);
  EXPECT_EQ(IP_AddrToString(entry->NetMask), "255.255.255.0");
  EXPECT_EQ(IP_AddrToString(entry->DhcpServer), "128.128.1.100");
  TIPAddress local = 0, gateway = 0;
  ASSERT_TRUE(IP_GetRouteForTarget(IP_StringToAddr("192.0.2.1"), local, gateway));  // the default route
  EXPECT_EQ(IP_AddrToString(gateway), "128.128.1.100");
  EXPECT_EQ(local, leased);
  ASSERT_TRUE(LAB_WaitFor([&] { return ReadFile(Leases).find(KIT_MAC) != std::string::npos; }, 60000));
  EXPECT_NE(ReadFile(Leases).find(address), std::string::npos);
  // The kernel reaches the kit at its leased address.
  std::string out;
  EXPECT_EQ(LAB_Run(Lab, "ping -c1 -W1 " + address + " >/dev/null; true", 60, &out), 0) << out;
  Net_Work_Low();

  // T1 of a one-hour lease: half an hour later on the virtual clock. The
  // next pass of the polling loop starts the renewal (the lease machine is a
  // timer procedure of the loop).
  int acksBefore = Count("DHCPACK(");
  int64_t t1 = entry->DhcpT1;
  int64_t wait = t1 - GetMSCounter() + 1000;
  CLOCK_AdvanceTicks(uint64_t(wait / MS_PER_TICK + 1));
  Pacing->Rebase();
  // Each pass holds at most 100 ms of real time: dnsmasq has up to a minute to answer.
  for (int i = 0; i < 600 && entry->DhcpT1 <= t1; ++i) Net_Work();
  EXPECT_GT(entry->DhcpT1, t1) << "renewal not acknowledged";
  EXPECT_GT(entry->DhcpT1, GetMSCounter());
  EXPECT_EQ(IP_GetIPByHandle(handle), leased);
  EXPECT_EQ(Count("DHCPACK("), acksBefore + 1);

  // Names that dnsmasq serves: an A record, and www.lab -> web.lab -> box.lab.
  SetDNSServer(IP_StringToAddr("128.128.1.100"), 0x3500);
  TIPAddress a = 0;
  ASSERT_TRUE(GetHostByName("box.lab", a));
  EXPECT_EQ(IP_AddrToString(a), "128.128.1.100");
  a = 0;
  ASSERT_TRUE(GetHostByName("WWW.lab", a));
  EXPECT_EQ(IP_AddrToString(a), "128.128.1.100");
  EXPECT_GE(Count("WWW.lab is <CNAME>"), 1);
  a = 0;
  EXPECT_FALSE(GetHostByName("nothing.lab", a));

  // IP_Deinit gives the lease back: dnsmasq's lease file no longer holds it.
  ASSERT_TRUE(IP_Deinit(handle));
  EXPECT_TRUE(LAB_WaitFor([&] { return ReadFile(Leases).find(KIT_MAC) == std::string::npos; }, 60000))
      << ReadFile(Leases);
  EXPECT_GE(Count("DHCPRELEASE("), 1);
}

}  // namespace
