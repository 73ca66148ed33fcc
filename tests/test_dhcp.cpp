// The DHCP client: message bytes, option reading, and the lease state
// machine (a timer procedure of the polling loop) against a scripted server
// on the virtual clock: acquisition, back-off, renewal, rebinding, expiry,
// release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netlib/dhcp.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "tests/support/scripted_net.h"

namespace {

// Checks the DHCP message functions on records in memory, then runs the client against a server
// played by the DHCPTest fixture. The adapter's Responder hands frames to Serve, which notes each
// DHCP message in Seen and lets Reply queue the answer. IP_Init carries out the whole acquisition
// before it returns; later work happens when a test moves the virtual clock and then makes a
// polling pass. The fields that shape the server's answers must therefore be set before the call
// that makes the client send.
const TEthernetAddress MAC{2, 0, 0, 0, 2, 0x17};

// Takes an explicit length, so NUL bytes in messages and addresses are kept.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string IPBytes(const char* dotted) {
  // An address lies in memory in the order in which options carry it, so its four bytes are copied
  // without a swap.
  TIPAddress a = Addr(dotted);
  return Bytes(&a, 4);
}

// The options of a message in order, as (code, data) pairs.
std::vector<std::pair<int, std::string>> Options(const TDHCPRec& rec) {
  std::vector<std::pair<int, std::string>> out;
  // Starts behind the 4-byte cookie and steps over code, length and data: a message type option at
  // 4 with one data byte leads to 7. Pad bytes are not handled, so this suits only messages built
  // without them.
  for (size_t i = 4; i < DHCP_VSPEC_SIZE && rec.VSpec[i] != DHCP_OPT_END; i += 2 + rec.VSpec[i + 1])
    out.emplace_back(rec.VSpec[i], Bytes(rec.VSpec + i + 2, rec.VSpec[i + 1]));
  return out;
}

TEST(DHCPMessage, DiscoverIs259BytesWithBroadcastFlag) {
  TDHCPRec rec;
  DHCP_BuildDiscover(rec, MAC);
  ASSERT_EQ(CalcSize(rec), 259u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&rec);
  EXPECT_EQ(Bytes(b, 4), std::string("\x01\x01\x06\x00", 4));
  EXPECT_EQ(Bytes(b + 10, 2), std::string("\x80\x00", 2));  // BROADCAST bit on the wire
  EXPECT_EQ(Bytes(b + 12, 16), std::string(16, '\0'));     // no addresses
  EXPECT_EQ(Bytes(b + 28, 16), Bytes(MAC.data(), 6) + std::string(10, '\0'));
  EXPECT_EQ(Bytes(b + 44, 192), std::string(192, '\0'));
  EXPECT_EQ(Bytes(b + 236, 23), std::string("\x63\x82\x53\x63" "\x35\x01\x01" "\x3d\x07\x01", 10) +
                                    Bytes(MAC.data(), 6) + "\x37\x04\x01\x03\x06\x33" "\xff");
}

TEST(DHCPMessage, SelectingAndRenewingRequestsDiffer) {
  TDHCPRec sel, renew;
  DHCP_BuildRequest(sel, MAC, Addr("128.128.1.217"), Addr("128.128.1.100"), false);
  DHCP_BuildRequest(renew, MAC, Addr("128.128.1.217"), Addr("128.128.1.100"), true);
  std::string clientId = std::string(1, char(1)) + Bytes(MAC.data(), 6);
  using Opts = std::vector<std::pair<int, std::string>>;
  const std::string params("\x01\x03\x06\x33", 4);
  EXPECT_EQ(Options(sel), (Opts{{53, "\x03"}, {61, clientId}, {55, params}, {54, IPBytes("128.128.1.100")},
                                {50, IPBytes("128.128.1.217")}}));
  EXPECT_EQ(sel.CIAddr, 0u);
  EXPECT_EQ(sel.Flags, DHCP_FLAG_BROADCAST);
  EXPECT_EQ(Options(renew), (Opts{{53, "\x03"}, {61, clientId}, {55, params}}));
  EXPECT_EQ(renew.CIAddr, Addr("128.128.1.217"));
  EXPECT_EQ(renew.Flags, 0);

  TDHCPRec rel;
  DHCP_BuildRelease(rel, MAC, Addr("128.128.1.217"), Addr("128.128.1.100"));
  EXPECT_EQ(Options(rel), (Opts{{53, "\x07"}, {61, clientId}, {54, IPBytes("128.128.1.100")}}));
  EXPECT_EQ(rel.CIAddr, Addr("128.128.1.217"));
}

TEST(DHCPMessage, ReadOptionStaysInsideTheOptionArea) {
  struct {
    const char* what;
    std::string options;  // after the cookie
    uint8_t code;
    std::string expected;
  } cases[] = {
      {"found after another", std::string("\x35\x01\x05\x01\x04\xff\xff\xff\x00\xff", 10), 1,
       std::string("\xff\xff\xff\x00", 4)},
      {"missing", std::string("\x35\x01\x05\xff", 4), 1, ""},
      {"after the end option", std::string("\xff\x01\x04\x0a\x0b\x0c\x0d", 7), 1, ""},
      {"pad bytes skipped", std::string("\x00\x00\x33\x04\x00\x00\x0e\x10\xff", 9), 51, std::string("\0\0\x0e\x10", 4)},
      {"zero length", std::string("\x03\x00\xff", 3), 3, ""},
  };
  for (const auto& c : cases) {
    TDHCPRec rec;
    InitRec(rec, DHCP_OP_REPLY, MAC);
    // Overwrites the options from the first one on, including the end option that InitRec has set,
    // so each case must bring its own.
    std::memcpy(rec.VSpec + 4, c.options.data(), c.options.size());
    EXPECT_EQ(ReadOption(rec, c.code), c.expected) << c.what;
  }
  // No end option, and an option whose length runs past the record.
  TDHCPRec rec;
  // Every option now reads as code 1 with length 1, so the reader moves on by 3 each time and
  // meets no end option. It has to stop at the edge of the area.
  std::memset(&rec, 0x01, sizeof rec);
  EXPECT_EQ(ReadOption(rec, 51), "");
  std::memset(rec.VSpec + 4, 0, DHCP_VSPEC_SIZE - 4);
  // Pad bytes lead up to an option that claims 4 data bytes where only one byte of the area is
  // left.
  rec.VSpec[DHCP_VSPEC_SIZE - 3] = 51;
  rec.VSpec[DHCP_VSPEC_SIZE - 2] = 4;
  EXPECT_EQ(ReadOption(rec, 51), "");
}

TEST(DHCPMessage, AddOptionKeepsOrderAndRefusesWhatDoesNotFit) {
  TDHCPRec rec;
  InitRec(rec, DHCP_OP_REQUEST, MAC);
  // An empty message is the 236 fixed bytes, the cookie and the end option.
  EXPECT_EQ(CalcSize(rec), 241u);
  // A search for the first byte 255 would take this data for the end and put the next option in
  // the middle of it. The options have to be walked by their lengths.
  ASSERT_TRUE(AddOption(rec, 50, IPBytes("255.255.255.255")));  // data bytes 255 are not the end
  ASSERT_TRUE(AddOption(rec, 12, "box"));
  EXPECT_EQ(ReadOption(rec, 12), "box");
  // Each option costs two bytes more than its data: 2 + 4 for the address and 2 + 3 for "box".
  EXPECT_EQ(CalcSize(rec), 241u + 6 + 5);
  // The length field is a single byte, so 255 data bytes are the most an option can hold.
  EXPECT_FALSE(AddOption(rec, 60, std::string(256, 'x')));
  int added = 0;
  while (AddOption(rec, 60, std::string(255, 'x'))) ++added;
  // Each option takes 257 bytes. On top of the 252 in use three of them make 1023, and a fourth is
  // refused.
  EXPECT_EQ(added, 3);
  EXPECT_LE(CalcSize(rec), sizeof(TDHCPRec));
  // Neither the added options nor the refused ones have disturbed the earlier data.
  EXPECT_EQ(ReadOption(rec, 12), "box");
}

// A DHCP server on 128.128.1.100 behind the scripted adapter that answers the
// way common servers do: to the client's address when it has one (CIAddr),
// by broadcast when the client asks for it, else unicast to the offered
// address, which a client without an address does not hear.
class DHCPTest : public ScriptedStackTest {
 public:
  void SetUp() override {
    // The base set-up has to run first, as the next line already uses Adapter.
    ScriptedStackTest::SetUp();
    Adapter->Responder = [this](TScriptedAdapter& a, const std::vector<uint8_t>& frame) { Serve(a, frame); };
  }

  struct TSeen {
    uint8_t Type;
    TSentUDP Datagram;
    TDHCPRec Rec;
    int64_t At;
  };

  void Serve(TScriptedAdapter& a, const std::vector<uint8_t>& frame) {
    TSentUDP u;
    if (!TScriptedAdapter::ParseUDP(frame, u) || u.TargetPort != DHCP_SERVER_PORT) return;
    TDHCPRec req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(&req, u.Data.data(), std::min(u.Data.size(), sizeof req));
    std::string type = ReadOption(req, DHCP_OPT_MESSAGE_TYPE);
    uint8_t t = type.empty() ? 0 : uint8_t(type[0]);
    Seen.push_back({t, u, req, GetMSCounter()});
    ++Transmissions;
    if (Silent || Transmissions <= IgnoreFirst) return;
    uint8_t answer = 0;
    if (t == DHCPDISCOVER) answer = DHCPOFFER;
    if (t == DHCPREQUEST) answer = NakRequests ? DHCPNAK : DHCPACK;
    if (answer == 0) return;
    if (OversizeFirst) {
      OversizeFirst = false;
      Reply(a, req, answer, std::string(1300, '\0'));
    }
    if (OtherClientFirst) {
      OtherClientFirst = false;
      TDHCPRec other = req;
      other.CHAddr[5] ^= 1;
      Reply(a, other, answer);
    }
    if (WrongXIDFirst) {
      WrongXIDFirst = false;
      req.XID ^= 1;
      Reply(a, req, answer);
      req.XID ^= 1;
    }
    Reply(a, req, answer);
  }

  void Reply(TScriptedAdapter& a, const TDHCPRec& req, uint8_t type, const std::string& trailer = "") {
    TDHCPRec rep;
    TEthernetAddress ch;
    std::memcpy(ch.data(), req.CHAddr, 6);
    InitRec(rep, DHCP_OP_REPLY, ch);
    rep.XID = req.XID;
    rep.Flags = req.Flags;
    rep.CIAddr = req.CIAddr;
    rep.YIAddr = type == DHCPNAK ? 0 : Offered;
    AddOption(rep, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(type)));
    AddOption(rep, DHCP_OPT_SERVER_ID, IPBytes("128.128.1.100"));
    if (type != DHCPNAK) {
      if (SendMask) AddOption(rep, DHCP_OPT_SUBNET_MASK, Bytes(&Mask, 4));
      if (LeaseSeconds) {
        uint32_t l = SwapDWord(LeaseSeconds);
        AddOption(rep, DHCP_OPT_LEASE_TIME, Bytes(&l, 4));
      }
      if (RenewalSeconds) {
        uint32_t v = SwapDWord(RenewalSeconds);
        AddOption(rep, DHCP_OPT_RENEWAL_TIME, Bytes(&v, 4));
      }
      if (RebindingSeconds) {
        uint32_t v = SwapDWord(RebindingSeconds);
        AddOption(rep, DHCP_OPT_REBINDING_TIME, Bytes(&v, 4));
      }
      if (ReadOption(req, DHCP_OPT_PARAM_REQUEST).find(char(DHCP_OPT_ROUTER)) != std::string::npos)
        AddOption(rep, DHCP_OPT_ROUTER, Routers);
    }
    std::string msg = Bytes(&rep, CalcSize(rep)) + trailer;
    TIPAddress to = req.CIAddr != 0 ? req.CIAddr : (req.Flags & DHCP_FLAG_BROADCAST) ? INADDR_BROADCAST : Offered;
    a.QueueUDP(Addr("128.128.1.100"), DHCP_SERVER_PORT, to, DHCP_CLIENT_PORT, msg);
  }

  uint32_t InitDHCP() {
    TIPAdapterConfig config;
    config.DHCP = true;
    return IP_Init(Adapter, config);
  }
  // A DHCP address, polled until it has its lease (bounded).
  uint32_t Leased() {
    uint32_t h = InitDHCP();
    EXPECT_TRUE(DHCP_WaitForLease(h, 1000));
    Net_Work_Low();  // the server's answer to the ARP request the binding sent
    return h;
  }
  // Polls until the virtual clock has moved on by ms (about a tick a pass).
  void RunFor(int64_t ms) {
    const int64_t until = GetMSCounter() + ms;
    for (int i = 0; i < 100000 && GetMSCounter() < until; ++i) Net_Work_Low();
  }
  // Polls until cond holds or ms pass; true when it held.
  bool RunUntil(const std::function<bool()>& cond, int64_t ms) {
    const int64_t until = GetMSCounter() + ms;
    for (int i = 0; i < 100000 && GetMSCounter() < until; ++i) {
      if (cond()) return true;
      Net_Work_Low();
    }
    return cond();
  }
  // Times (on GetMSCounter) of the messages of a type seen.
  std::vector<int64_t> TimesOf(uint8_t type) const {
    std::vector<int64_t> out;
    for (const auto& s : Seen)
      if (s.Type == type) out.push_back(s.At);
    return out;
  }

  // Valid only where the DHCP interface was bound first. A test that binds another one before it
  // has to take entry 1.
  TAddressEntry* Entry() { return AddressList->At(0); }


  int CountSeen(uint8_t type) const {
    int n = 0;
    for (const auto& s : Seen) n += s.Type == type;
    return n;
  }

  // Gives the table as text in list order, so a comparison also checks the order of the routes.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (int i = 0; i < RouteList->Count(); ++i) {
      const TRouteEntry* r = RouteList->At(i);
      out.push_back(IP_AddrToString(r->Destination) + "/" + IP_AddrToString(r->Mask) + " " +
                    IP_AddrToString(r->Gateway) + " " + IP_AddrToString(r->LocalIP) + " " + std::to_string(r->Cost));
    }
    return out;
  }

  std::vector<TSeen> Seen;
  int Transmissions = 0;
  int IgnoreFirst = 0;
  bool Silent = false;
  bool NakRequests = false;
  bool SendMask = true;
  bool WrongXIDFirst = false;
  bool OversizeFirst = false;
  bool OtherClientFirst = false;  // an answer for another hardware address comes first
  uint32_t LeaseSeconds = 3600;
  uint32_t RenewalSeconds = 0, RebindingSeconds = 0;  // 0: not named
  // The raw option data, so several routers are simply joined, 4 bytes each.
  std::string Routers = IPBytes("128.128.1.100");
  TIPAddress Offered = Addr("128.128.1.217");
  TIPAddress Mask = Addr("255.255.255.0");
};

// The table after a successful lease. The default route must stay last, because the test with two
// routers drops the last entry to get its expected table.
const std::vector<std::string> BOUND_ROUTES = {
    "127.0.0.0/255.0.0.0 127.0.0.1 127.0.0.1 0",
    "128.128.1.217/255.255.255.255 127.0.0.1 127.0.0.1 0",
    "128.128.1.0/255.255.255.0 128.128.1.217 128.128.1.217 0",
    "0.0.0.0/0.0.0.0 128.128.1.100 128.128.1.217 9999",
};

TEST_F(DHCPTest, AcquisitionNeverWaitsAndTakesAddressNetmaskAndDefaultRoute) {
  const int64_t t = GetMSCounter();
  uint32_t h = InitDHCP();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GetMSCounter(), t);  // IP_Init returned at once
  EXPECT_EQ(IP_GetIPByHandle(h), 0u);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, DHCPDISCOVER);
  ASSERT_TRUE(DHCP_WaitForLease(h, 1000));
  EXPECT_EQ(IP_GetIPByHandle(h), Addr("128.128.1.217"));
  EXPECT_EQ(Entry()->DhcpServer, Addr("128.128.1.100"));
  EXPECT_EQ(Entry()->NetMask, Addr("255.255.255.0"));
  EXPECT_EQ(Routes(), BOUND_ROUTES);
  // Discover and selecting request go to 255.255.255.255 from port 68 and
  // ask for mask, router, name server and lease time; no third exchange.
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[1].Type, DHCPREQUEST);
  for (int i : {0, 1}) {
    EXPECT_EQ(Seen[i].Datagram.TargetIP, INADDR_BROADCAST);
    EXPECT_EQ(Seen[i].Datagram.SourceIP, 0u);
    EXPECT_EQ(Seen[i].Datagram.SourcePort, DHCP_CLIENT_PORT);
    EXPECT_EQ(ReadOption(Seen[i].Rec, DHCP_OPT_PARAM_REQUEST), std::string("\x01\x03\x06\x33", 4));
  }
  EXPECT_NE(Seen[0].Rec.XID, Seen[1].Rec.XID);
  // Lease of L = 3600 s counted from the request: t + 500 L, t + 875 L, t + 1000 L.
  const int64_t r = Seen[1].At;
  EXPECT_EQ(Entry()->DhcpT1 - r, 500 * 3600);
  EXPECT_EQ(Entry()->DhcpT2 - r, 875 * 3600);
  EXPECT_EQ(Entry()->DhcpT3 - r, 1000 * 3600);
  TDHCPLease lease;
  ASSERT_TRUE(DHCP_GetLease(h, lease));
  EXPECT_EQ(DHCP_LeaseText(lease),
            "address 128.128.1.217, mask 255.255.255.0, gateway 128.128.1.100, server 128.128.1.100, lease 3600 s");
  EXPECT_EQ(lease.Change, 1u);
  EXPECT_FALSE(DHCP_GetLease(h + 1, lease));
}

TEST_F(DHCPTest, RefusalsAndBadOffersLeaveNoAddress) {
  struct {
    const char* what;
    std::function<void(DHCPTest&)> setup;
    int requests;  // DHCPREQUEST messages sent within the first back-off
  } cases[] = {
      {"negative acknowledgement", [](DHCPTest& t) { t.NakRequests = true; }, 1},
      {"offer without subnet mask", [](DHCPTest& t) { t.SendMask = false; }, 0},
      {"offer of address 0", [](DHCPTest& t) { t.Offered = 0; }, 0},
      {"offer of a loopback address", [](DHCPTest& t) { t.Offered = Addr("127.0.0.5"); }, 0},
      {"offer of a multicast address", [](DHCPTest& t) { t.Offered = Addr("224.0.0.9"); }, 0},
      {"offer with a mask that is not one", [](DHCPTest& t) { t.Mask = Addr("255.0.255.0"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Seen.clear();
    NakRequests = false;
    SendMask = true;
    Offered = Addr("128.128.1.217");
    Mask = Addr("255.255.255.0");
    c.setup(*this);
    uint32_t h = InitDHCP();
    ASSERT_NE(h, 0u);
    RunFor(2500);  // within the first back-off: one discover only
    EXPECT_EQ(IP_GetIPByHandle(h), 0u);
    EXPECT_EQ(CountSeen(DHCPDISCOVER), 1);
    EXPECT_EQ(CountSeen(DHCPREQUEST), c.requests);
    EXPECT_EQ(Routes().size(), 1u);  // only the loopback route
    RunFor(4000);  // the client keeps trying
    EXPECT_EQ(CountSeen(DHCPDISCOVER), 2);
  }
}

TEST_F(DHCPTest, OnlyAReplyToThisTransactionAndClientCounts) {
  WrongXIDFirst = true;
  OversizeFirst = true;
  OtherClientFirst = true;
  uint32_t h = InitDHCP();
  ASSERT_TRUE(DHCP_WaitForLease(h, 1000));
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 1);
  EXPECT_EQ(CountSeen(DHCPREQUEST), 1);
}

// RFC 2131 4.1: 4 s, then doubled up to 64 s, each a second more or less at
// random; without a server the client keeps trying at the cap.
TEST_F(DHCPTest, DiscoversBackOffExponentiallyUpToTheCapAndALateServerIsHeard) {
  for (int sent = 1; sent <= 10; ++sent) {
    const int64_t base = std::min<int64_t>(4000 << std::min(sent - 1, 5), DHCP_BACKOFF_CAP_MS);
    for (int i = 0; i < 20; ++i) {
      const int64_t w = DHCP_Backoff(sent);
      EXPECT_GE(w, base - 1000);
      EXPECT_LE(w, base + 1000);
    }
  }
  Silent = true;
  uint32_t h = InitDHCP();
  RunFor(4000 + 8000 + 16000 + 32000 + 64000 + 64000 + 2000 * 6);
  const auto at = TimesOf(DHCPDISCOVER);
  ASSERT_GE(at.size(), 7u);
  const int64_t expected[] = {4000, 8000, 16000, 32000, 64000, 64000};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i + 1] - at[i], expected[i] - 1000 - 55);
    EXPECT_LE(at[i + 1] - at[i], expected[i] + 1000 + 55);
  }
  EXPECT_EQ(IP_GetIPByHandle(h), 0u);
  Silent = false;  // the server starts: heard at the next discover
  EXPECT_TRUE(RunUntil([&] { return IP_GetIPByHandle(h) != 0; }, 66000));
  EXPECT_EQ(Routes(), BOUND_ROUTES);
}

TEST_F(DHCPTest, RenewalAtT1IsUnicastAndSetsNewTimes) {
  Leased();
  Seen.clear();
  RunFor(500 * 3600 - 2000);
  EXPECT_TRUE(Seen.empty());  // nothing due before T1
  LeaseSeconds = 7200;
  ASSERT_TRUE(RunUntil([&] { return !Seen.empty() && Entry()->DhcpT1 > GetMSCounter(); }, 3000));
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, DHCPREQUEST);
  EXPECT_EQ(Seen[0].Datagram.TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(Seen[0].Rec.CIAddr, Addr("128.128.1.217"));
  EXPECT_EQ(ReadOption(Seen[0].Rec, DHCP_OPT_SERVER_ID), "");
  EXPECT_EQ(Entry()->DhcpT1 - Seen[0].At, 500 * 7200);
  EXPECT_EQ(Entry()->DhcpT3 - Seen[0].At, 1000 * 7200);
  EXPECT_EQ(Routes(), BOUND_ROUTES);  // routes left as they are
  TDHCPLease lease;
  ASSERT_TRUE(DHCP_GetLease(Entry()->Handle, lease));
  EXPECT_EQ(lease.LeaseSeconds, 7200u);
  EXPECT_EQ(lease.Change, 2u);  // the lease time changed
}

// Renewing repeats after half the time left to T2 (60 s at least), rebinding
// broadcasts from T2 on, and at T3 the address and only its routes go.
TEST_F(DHCPTest, UnansweredRenewalRebindsAtT2ThenExpiryRemovesOnlyThisAddressesRoutes) {
  TIPAdapterConfig other;
  other.IPAddress = Addr("10.1.2.1");
  other.NetMask = Addr("255.255.255.0");
  ASSERT_NE(IP_Init(nullptr, other), 0u);
  LeaseSeconds = 1000;  // T1 500 s, T2 875 s, T3 1000 s
  TIPAdapterConfig dhcp;
  dhcp.DHCP = true;
  uint32_t h = IP_Init(Adapter, dhcp);
  ASSERT_TRUE(DHCP_WaitForLease(h, 1000));
  TAddressEntry* e = AddressList->At(1);
  const int64_t t1 = e->DhcpT1, t2 = e->DhcpT2, t3 = e->DhcpT3;
  Silent = true;
  Seen.clear();
  RunFor(t3 - GetMSCounter() + 500);
  std::vector<int64_t> unicast, broadcast;
  for (const auto& s : Seen) {
    if (s.Type == DHCPDISCOVER) continue;  // after the expiry
    ASSERT_EQ(s.Type, DHCPREQUEST);
    EXPECT_EQ(s.Rec.CIAddr, Addr("128.128.1.217"));
    (s.Datagram.TargetIP == INADDR_BROADCAST ? broadcast : unicast).push_back(s.At);
  }
  // Renewing: at T1, then after (T2 - T1) / 2 = 187.5 s, then 60 s later...
  ASSERT_GE(unicast.size(), 2u);
  EXPECT_LT(unicast[0] - t1, 100);
  EXPECT_NEAR(double(unicast[1] - unicast[0]), 187500.0, 100.0);
  for (int64_t u : unicast) EXPECT_LT(u, t2);
  // ... rebinding from T2: at T2, then max(half the rest, 60 s), never past T3.
  ASSERT_GE(broadcast.size(), 2u);
  EXPECT_LT(broadcast[0] - t2, 100);
  EXPECT_NEAR(double(broadcast[1] - broadcast[0]), 62500.0, 100.0);
  for (int64_t b : broadcast) EXPECT_LT(b, t3);
  EXPECT_EQ(e->IPAddress, 0u);
  std::vector<std::string> kept = {
      "127.0.0.0/255.0.0.0 127.0.0.1 127.0.0.1 0",
      "10.1.2.1/255.255.255.255 127.0.0.1 127.0.0.1 0",
      "10.1.2.0/255.255.255.0 10.1.2.1 10.1.2.1 0",
  };
  EXPECT_EQ(Routes(), kept);
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 1);  // acquisition starts over at once
  TDHCPLease lease;
  ASSERT_TRUE(DHCP_GetLease(h, lease));
  EXPECT_EQ(lease.Address, 0u);
  EXPECT_EQ(lease.Change, 2u);
}

TEST_F(DHCPTest, ANakWhileRenewingTakesTheAddressAway) {
  Leased();
  NakRequests = true;
  ASSERT_TRUE(RunUntil([&] { return Entry()->IPAddress == 0; }, 500 * 3600 + 5000));
  EXPECT_EQ(Routes().size(), 1u);
  NakRequests = false;
  EXPECT_TRUE(RunUntil([&] { return Entry()->IPAddress != 0; }, 7000));  // after the first back-off
}

TEST_F(DHCPTest, TwoRoutersLeaveNoDefaultRoute) {
  Routers = IPBytes("128.128.1.100") + IPBytes("128.128.1.101");
  uint32_t h = Leased();
  EXPECT_EQ(Routes(), std::vector<std::string>(BOUND_ROUTES.begin(), BOUND_ROUTES.end() - 1));
  TDHCPLease lease;
  ASSERT_TRUE(DHCP_GetLease(h, lease));
  EXPECT_EQ(lease.Gateway, 0u);
  EXPECT_NE(DHCP_LeaseText(lease).find("gateway none"), std::string::npos);
}

TEST_F(DHCPTest, RenewalAndRebindingTimesTheServerNamesAreTakenWhenTheyFit) {
  struct {
    uint32_t t1, t2;
    int64_t expectT1, expectT2;  // seconds after the request
  } cases[] = {
      {20, 100, 20, 100},
      {0, 100, 100, 100},    // half the lease would fall after the rebinding time
      {20, 4000, 20, 3150},  // a rebinding time past the lease is not taken
      {5000, 0, 1800, 3150}, // nor a renewal time past T2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t1);
    TearDown();
    SetUp();
    Seen.clear();
    RenewalSeconds = c.t1;
    RebindingSeconds = c.t2;
    Leased();
    const int64_t r = TimesOf(DHCPREQUEST)[0];
    EXPECT_EQ(Entry()->DhcpT1 - r, 1000 * c.expectT1);
    EXPECT_EQ(Entry()->DhcpT2 - r, 1000 * c.expectT2);
  }
}

TEST_F(DHCPTest, LeaseWithoutLeaseTimeCountsAsOneHour) {
  LeaseSeconds = 0;  // the server names no lease time
  Leased();
  EXPECT_EQ(Entry()->DhcpT3 - TimesOf(DHCPREQUEST)[0], 3600 * 1000);
}

TEST_F(DHCPTest, DeinitReleasesTheLeaseWithoutWaiting) {
  uint32_t h = Leased();
  Seen.clear();
  int64_t t = GetMSCounter();
  ASSERT_TRUE(IP_Deinit(h));
  EXPECT_EQ(GetMSCounter(), t);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, DHCPRELEASE);
  EXPECT_EQ(Seen[0].Datagram.TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(Seen[0].Rec.CIAddr, Addr("128.128.1.217"));
  EXPECT_EQ(ReadOption(Seen[0].Rec, DHCP_OPT_SERVER_ID), IPBytes("128.128.1.100"));
  EXPECT_EQ(UDP_SocketCount(), 0);
}

TEST_F(DHCPTest, WithoutItsHardwareAddressTheClientSendsNothing) {
  Adapter->GetAddressFails = true;
  uint32_t h = InitDHCP();
  RunFor(10000);
  EXPECT_TRUE(Seen.empty());
  EXPECT_TRUE(IP_Deinit(h));
  EXPECT_TRUE(Seen.empty());
}

TEST_F(DHCPTest, TransactionNumbersAreUnrelatedFromOneMessageToTheNext) {
  Silent = true;
  InitDHCP();
  RunFor(4000 + 8000 + 16000 + 32000 + 6000);
  std::vector<uint32_t> xids;
  for (const auto& s : Seen) xids.push_back(s.Rec.XID);
  ASSERT_GE(xids.size(), 4u);
  // Retransmissions of one discover keep its number; new acquisitions and
  // the messages of separate kits do not follow from each other.
  for (size_t i = 1; i < xids.size(); ++i) EXPECT_EQ(xids[i], xids[0]);
  std::vector<uint32_t> firsts;
  for (int i = 0; i < 8; ++i) {
    TearDown();
    SetUp();
    Seen.clear();
    Silent = true;
    InitDHCP();
    ASSERT_EQ(Seen.size(), 1u);
    firsts.push_back(Seen[0].Rec.XID);
  }
  for (size_t i = 0; i < firsts.size(); ++i)
    for (size_t j = i + 1; j < firsts.size(); ++j) {
      EXPECT_NE(firsts[i], firsts[j]);
      EXPECT_GT(uint32_t(firsts[i] - firsts[j]) + 1u, 2u) << "consecutive numbers";
    }
}

}  // namespace
