// The DHCP client: message bytes, option reading, the exchanges against a
// scripted server, and the lease upkeep of the IP module (idle work of the
// polling loop) on the virtual clock.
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

TEST(DHCPMessage, DiscoverIs253BytesWithBroadcastFlag) {
  TDHCPRec rec;
  DHCP_BuildDiscover(rec, MAC);
  // 236 bytes of fixed fields, 4 of cookie, 3 for the message type, 9 for the client identifier
  // and 1 for the end option make 253.
  ASSERT_EQ(CalcSize(rec), 253u);
  // Looking at raw bytes checks the offsets and the byte order on the wire, which comparing fields
  // would not show.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&rec);
  EXPECT_EQ(Bytes(b, 4), std::string("\x01\x01\x06\x00", 4));
  EXPECT_EQ(Bytes(b + 10, 2), std::string("\x80\x00", 2));  // BROADCAST bit on the wire
  EXPECT_EQ(Bytes(b + 12, 16), std::string(16, '\0'));     // no addresses
  EXPECT_EQ(Bytes(b + 28, 16), Bytes(MAC.data(), 6) + std::string(10, '\0'));
  EXPECT_EQ(Bytes(b + 44, 192), std::string(192, '\0'));
  EXPECT_EQ(Bytes(b + 236, 17), std::string("\x63\x82\x53\x63" "\x35\x01\x01" "\x3d\x07\x01", 10) +
                                    Bytes(MAC.data(), 6) + "\xff");
}

TEST(DHCPMessage, SelectingAndRenewingRequestsDiffer) {
  TDHCPRec sel, renew;
  // The last argument chooses the form. A selecting request names the server and the wanted
  // address in options 54 and 50, with CIAddr 0; a renewing one puts the address in CIAddr and
  // leaves both options out.
  DHCP_BuildRequest(sel, MAC, Addr("128.128.1.217"), Addr("128.128.1.100"), false);
  DHCP_BuildRequest(renew, MAC, Addr("128.128.1.217"), Addr("128.128.1.100"), true);
  // The identifier is the hardware type 1 followed by the six address bytes.
  std::string clientId = std::string(1, char(1)) + Bytes(MAC.data(), 6);
  using Opts = std::vector<std::pair<int, std::string>>;
  // The "\x33" in option 55 is 51, so the client asks for the lease time only. The router is asked
  // for in a separate message.
  EXPECT_EQ(Options(sel), (Opts{{53, "\x03"}, {61, clientId}, {55, "\x33"}, {54, IPBytes("128.128.1.100")},
                                {50, IPBytes("128.128.1.217")}}));
  EXPECT_EQ(sel.CIAddr, 0u);
  EXPECT_EQ(sel.Flags, DHCP_FLAG_BROADCAST);
  EXPECT_EQ(Options(renew), (Opts{{53, "\x03"}, {61, clientId}, {55, "\x33"}}));
  EXPECT_EQ(renew.CIAddr, Addr("128.128.1.217"));
  // A renewing client already has an address and can hear unicast, so it does not ask for a
  // broadcast answer.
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

  // A message as the server received it. Type is 0 when it has no message type option; Rec is a
  // copy, so tests can read it after the exchange.
  struct TSeen {
    uint8_t Type;
    TSentUDP Datagram;
    TDHCPRec Rec;
  };

  void Serve(TScriptedAdapter& a, const std::vector<uint8_t>& frame) {
    TSentUDP u;
    // Frames other than UDP to the server port are neither noted nor answered.
    if (!TScriptedAdapter::ParseUDP(frame, u) || u.TargetPort != DHCP_SERVER_PORT) return;
    TDHCPRec req;
    // The client sends fewer bytes than the record holds, so the rest must be zero, which reads as
    // padding. A longer message is cut at the record size.
    std::memset(&req, 0, sizeof req);
    std::memcpy(&req, u.Data.data(), std::min(u.Data.size(), sizeof req));
    std::string type = ReadOption(req, DHCP_OPT_MESSAGE_TYPE);
    uint8_t t = type.empty() ? 0 : uint8_t(type[0]);
    // Noted before any decision to stay silent, so Seen also counts the messages that get no
    // answer.
    Seen.push_back({t, u, req});
    ++Transmissions;
    // The counter already includes this message, so IgnoreFirst = 1 drops exactly the first one.
    if (Silent || Transmissions <= IgnoreFirst) return;
    uint8_t answer = 0;
    if (t == DHCPDISCOVER) answer = DHCPOFFER;
    if (t == DHCPREQUEST) answer = NakRequests ? DHCPNAK : DHCPACK;
    // Other types, such as a release, get no answer.
    if (answer == 0) return;
    // Sends one answer with 1300 extra bytes; the regular answer still follows it.
    if (OversizeFirst) {
      OversizeFirst = false;
      Reply(a, req, answer, std::string(1300, '\0'));
    }
    if (WrongXIDFirst) {
      WrongXIDFirst = false;
      // Flipping one bit gives a foreign transaction number. It is flipped back afterwards because
      // the proper reply copies its number from the same record.
      req.XID ^= 1;
      Reply(a, req, answer);
      req.XID ^= 1;
    }
    Reply(a, req, answer);
  }

  void Reply(TScriptedAdapter& a, const TDHCPRec& req, uint8_t type, const std::string& trailer = "") {
    TDHCPRec rep;
    InitRec(rep, DHCP_OP_REPLY, MAC);
    // The client matches answers by this number, so it is copied from the request.
    rep.XID = req.XID;
    rep.Flags = req.Flags;
    rep.CIAddr = req.CIAddr;
    rep.YIAddr = type == DHCPNAK ? 0 : Offered;
    AddOption(rep, DHCP_OPT_MESSAGE_TYPE, std::string(1, char(type)));
    AddOption(rep, DHCP_OPT_SERVER_ID, IPBytes("128.128.1.100"));
    // A refusal carries only its type and the server identifier, and its YIAddr is 0.
    if (type != DHCPNAK) {
      if (SendMask) AddOption(rep, DHCP_OPT_SUBNET_MASK, Bytes(&Mask, 4));
      if (LeaseSeconds) {
        // Option numbers go out with the high byte first: 3600 is sent as 00 00 0e 10.
        uint32_t l = SwapDWord(LeaseSeconds);
        AddOption(rep, DHCP_OPT_LEASE_TIME, Bytes(&l, 4));
      }
      // The router is given only to a client that asks for it, so a test that expects a default
      // route depends on the extra router question.
      if (ReadOption(req, DHCP_OPT_PARAM_REQUEST).find(char(DHCP_OPT_ROUTER)) != std::string::npos)
        AddOption(rep, DHCP_OPT_ROUTER, Routers);
    }
    // The trailer lands behind the end option, so it lengthens the datagram without adding
    // options.
    std::string msg = Bytes(&rep, CalcSize(rep)) + trailer;
    TIPAddress to = req.CIAddr != 0 ? req.CIAddr : (req.Flags & DHCP_FLAG_BROADCAST) ? INADDR_BROADCAST : Offered;
    a.QueueUDP(Addr("128.128.1.100"), DHCP_SERVER_PORT, to, DHCP_CLIENT_PORT, msg);
  }

  // The handle is non-zero even when no lease was obtained; tests have to look at the address to
  // tell.
  uint32_t InitDHCP() {
    TIPAdapterConfig config;
    config.DHCP = true;
    return IP_Init(Adapter, config);
  }

  // Valid only where the DHCP interface was bound first. A test that binds another one before it
  // has to take entry 1.
  TAddressEntry* Entry() { return AddressList->At(0); }

  // One pass of the polling loop, whose idle work is the lease check. A frame
  // arrives in it, so the pass does not give the time slice away (which on
  // the virtual clock would move time on by a tick).
  void PollingPass() {
    Adapter->QueueUDP(Addr("128.128.1.100"), 9, INADDR_BROADCAST, 9, "tick");
    Net_Work();
  }
  // A frame handled inside the wait of a blocking call (Net_Work_Low alone).
  void FrameInsideAWait() {
    Adapter->QueueUDP(Addr("128.128.1.100"), 9, INADDR_BROADCAST, 9, "tick");
    Net_Work_Low();
  }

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
  // Runs on through a whole test; clearing Seen does not reset it.
  int Transmissions = 0;
  int IgnoreFirst = 0;
  bool Silent = false;
  bool NakRequests = false;
  bool SendMask = true;
  bool WrongXIDFirst = false;
  bool OversizeFirst = false;
  // In seconds; 0 leaves the lease time option out of the answers.
  uint32_t LeaseSeconds = 3600;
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

TEST_F(DHCPTest, AcquisitionTakesAddressNetmaskAndDefaultRoute) {
  int64_t t = GetMSCounter();
  uint32_t h = InitDHCP();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(IP_GetIPByHandle(h), Addr("128.128.1.217"));
  EXPECT_EQ(Entry()->DhcpServer, Addr("128.128.1.100"));
  EXPECT_EQ(Entry()->NetMask, Addr("255.255.255.0"));
  EXPECT_EQ(Routes(), BOUND_ROUTES);
  // Discover and selecting request go to 255.255.255.255 from port 68; the
  // router question goes to the server.
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Type, DHCPDISCOVER);
  EXPECT_EQ(Seen[1].Type, DHCPREQUEST);
  for (int i : {0, 1}) {
    EXPECT_EQ(Seen[i].Datagram.TargetIP, INADDR_BROADCAST);
    EXPECT_EQ(Seen[i].Datagram.SourceIP, 0u);
    EXPECT_EQ(Seen[i].Datagram.SourcePort, DHCP_CLIENT_PORT);
  }
  EXPECT_EQ(Seen[0].Datagram.Data.size(), 253u);
  // The client has its address by now, so this question can go straight to the server.
  EXPECT_EQ(Seen[2].Datagram.TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(ReadOption(Seen[2].Rec, DHCP_OPT_PARAM_REQUEST), "\x03");
  // Lease of L = 3600 s obtained at t: t + 500 L, t + 875 L, t + 1000 L.
  EXPECT_EQ(Entry()->DhcpT1 - t, 500 * 3600);
  // The lease is in seconds and the clock in milliseconds, so 875 L is seven eighths of it:
  // 3150000 ms for 3600 s. T1 is at half the lease and T3 at its end.
  EXPECT_EQ(Entry()->DhcpT2 - t, 875 * 3600);
  EXPECT_EQ(Entry()->DhcpT3 - t, 1000 * 3600);
  // The client has closed its socket again.
  EXPECT_EQ(UDP_SocketCount(), 0);
}

TEST_F(DHCPTest, RefusalsAndBadRepliesFailTheAcquisition) {
  struct {
    const char* what;
    std::function<void(DHCPTest&)> setup;
    // A bad offer is dropped before any request is sent; only the refusal case gets as far as
    // asking for the address.
    int requests;  // DHCPREQUEST messages sent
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
    // Each case needs a fresh stack, but the fixture object stays the same. Its fields keep the
    // values of the case before, so those that a case may change are put back by hand below.
    TearDown();
    SetUp();
    Seen.clear();
    NakRequests = false;
    SendMask = true;
    Offered = Addr("128.128.1.217");
    Mask = Addr("255.255.255.0");
    c.setup(*this);
    int64_t t = GetMSCounter();
    uint32_t h = InitDHCP();
    // A failed acquisition still leaves the interface bound, with address 0.
    ASSERT_NE(h, 0u);
    EXPECT_EQ(IP_GetIPByHandle(h), 0u);
    EXPECT_EQ(CountSeen(DHCPREQUEST), c.requests);
    // Without a lease, T3 holds the time of the next attempt.
    EXPECT_EQ(Entry()->DhcpT3, t + 60000);  // next attempt a minute after the check
    EXPECT_EQ(Routes().size(), 1u);  // only the loopback route
  }
}

TEST_F(DHCPTest, OnlyTheRightTransactionCountsAndALateAnswerIsTaken) {
  // The first discover is ignored. The second one brings the oversized answer, the one with the
  // foreign number and then the right one, which must lead to an address without a third discover.
  WrongXIDFirst = true;
  OversizeFirst = true;
  IgnoreFirst = 1;  // the first discover goes unanswered
  int64_t t = GetMSCounter();
  ASSERT_NE(IP_GetIPByHandle(InitDHCP()), 0u);
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 2);
  EXPECT_EQ(CountSeen(DHCPREQUEST), 2);  // selecting request and the router question
  EXPECT_GE(GetMSCounter() - t, DHCP_REPLY_WAIT_MS);
  // Only the wait after the ignored discover runs out, so the time spent lies between one and two
  // waits.
  EXPECT_LT(GetMSCounter() - t, 2 * DHCP_REPLY_WAIT_MS);
}

TEST_F(DHCPTest, NoServerLeavesAddressZeroUntilAPassAfterAMinute) {
  Silent = true;
  int64_t t = GetMSCounter();
  uint32_t h = InitDHCP();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(IP_GetIPByHandle(h), 0u);
  // An unanswered message is sent three times in all, each with its own wait, before the client
  // gives up.
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 3);
  EXPECT_GE(GetMSCounter() - t, 3 * DHCP_REPLY_WAIT_MS);
  AdvanceCounterMs(30000);
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 3);  // waiting
  Silent = false;
  // Together with the 30 s above this is more than a minute after the failed attempt.
  AdvanceCounterMs(31000);
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 3);  // time alone does nothing
  PollingPass();
  EXPECT_EQ(IP_GetIPByHandle(h), Addr("128.128.1.217"));
  EXPECT_EQ(Routes(), BOUND_ROUTES);
}

TEST_F(DHCPTest, RenewalAtT1IsUnicastAndSetsNewTimes) {
  ASSERT_NE(InitDHCP(), 0u);
  Seen.clear();
  // One second short of T1. The 2 s added below bring the clock just past it.
  AdvanceCounterMs(500 * 3600 - 1000);
  PollingPass();
  EXPECT_TRUE(Seen.empty());  // nothing due before T1
  AdvanceCounterMs(2000);
  FrameInsideAWait();
  EXPECT_TRUE(Seen.empty());  // never from a frame handler or inside a wait
  // A different lease time makes the new times distinguishable from the old ones: T1 is now
  // 3600000 ms after the renewal.
  LeaseSeconds = 7200;
  int64_t t = GetMSCounter();
  PollingPass();
  // A renewal is one message; the router is not asked for again.
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, DHCPREQUEST);
  EXPECT_EQ(Seen[0].Datagram.TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(Seen[0].Rec.CIAddr, Addr("128.128.1.217"));
  EXPECT_EQ(ReadOption(Seen[0].Rec, DHCP_OPT_SERVER_ID), "");
  EXPECT_EQ(Entry()->DhcpT1 - t, 500 * 7200);
  EXPECT_EQ(Entry()->DhcpT3 - t, 1000 * 7200);
  EXPECT_EQ(Routes(), BOUND_ROUTES);  // routes left as they are
}

TEST_F(DHCPTest, FailedRenewalsAtT1T2T3ThenExpiryRemovesOnlyThisAddressesRoutes) {
  TIPAdapterConfig other;
  other.IPAddress = Addr("10.1.2.1");
  other.NetMask = Addr("255.255.255.0");
  // Bound first, and without an adapter, so that its routes can be seen to survive the expiry. It
  // takes entry 0, which puts the DHCP interface at entry 1.
  ASSERT_NE(IP_Init(nullptr, other), 0u);
  TIPAdapterConfig dhcp;
  dhcp.DHCP = true;
  uint32_t h = IP_Init(Adapter, dhcp);
  ASSERT_EQ(IP_GetIPByHandle(h), Addr("128.128.1.217"));
  TAddressEntry* e = AddressList->At(1);
  Silent = true;
  Seen.clear();
  // No pass runs while all three times pass; then each pass handles only
  // the earliest overdue time, with one renewal attempt each.
  AdvanceCounterMs(1000 * 3600 + 1000);
  // The far-off value that a time gets once its renewal has failed, so that later passes do not
  // act on it again.
  const int64_t NEVER = 99999999999999;
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPREQUEST), 3);  // one exchange: three transmissions
  EXPECT_EQ(e->DhcpT1, NEVER);
  // T2 is overdue too but has to wait for the next pass.
  EXPECT_NE(e->DhcpT2, NEVER);
  EXPECT_EQ(e->IPAddress, Addr("128.128.1.217"));
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPREQUEST), 6);
  EXPECT_EQ(e->DhcpT2, NEVER);
  EXPECT_EQ(e->IPAddress, Addr("128.128.1.217"));
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPREQUEST), 9);
  // The address is given up only after the attempt at T3 has failed as well.
  EXPECT_EQ(e->IPAddress, 0u);
  EXPECT_EQ(e->DhcpT1, NEVER);
  // Only the three routes of the leased address are gone: its host route, its subnet and the
  // default route.
  std::vector<std::string> kept = {
      "127.0.0.0/255.0.0.0 127.0.0.1 127.0.0.1 0",
      "10.1.2.1/255.255.255.255 127.0.0.1 127.0.0.1 0",
      "10.1.2.0/255.255.255.0 10.1.2.1 10.1.2.1 0",
  };
  EXPECT_EQ(Routes(), kept);
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPDISCOVER), 0);  // waiting a minute before acquiring again
}

TEST_F(DHCPTest, RenewalFailedAtT1IsNotRepeatedBeforeT2) {
  ASSERT_NE(InitDHCP(), 0u);
  Silent = true;
  Seen.clear();
  AdvanceCounterMs(500 * 3600 + 1000);
  PollingPass();
  EXPECT_EQ(CountSeen(DHCPREQUEST), 3);
  // Further passes between T1 and T2 must not send anything.
  for (int i = 0; i < 5; ++i) PollingPass();
  EXPECT_EQ(CountSeen(DHCPREQUEST), 3);
  // 500 + 375 gives 875 L, and the extra second from above puts the clock past T2.
  AdvanceCounterMs(375 * 3600);
  Silent = false;
  PollingPass();
  // The server answers again, so a single transmission is enough this time.
  EXPECT_EQ(CountSeen(DHCPREQUEST), 4);
  EXPECT_GT(Entry()->DhcpT1, GetMSCounter());  // bound again
}

TEST_F(DHCPTest, TwoRoutersLeaveNoDefaultRoute) {
  Routers = IPBytes("128.128.1.100") + IPBytes("128.128.1.101");
  ASSERT_NE(IP_GetIPByHandle(InitDHCP()), 0u);
  // With more than one router no default route is set; the other routes are as usual.
  EXPECT_EQ(Routes(), std::vector<std::string>(BOUND_ROUTES.begin(), BOUND_ROUTES.end() - 1));
  uint8_t buf[8];
  // Holds the buffer size going in and the data length coming out. When the data does not fit, the
  // call fails and leaves it as it was.
  int32_t len = 8;
  ASSERT_TRUE(IP_GetDHCPOption(DHCP_OPT_ROUTER, buf, len));
  EXPECT_EQ(len, 8);
  len = 4;
  EXPECT_FALSE(IP_GetDHCPOption(DHCP_OPT_ROUTER, buf, len));
  EXPECT_EQ(len, 4);
}

TEST_F(DHCPTest, LeaseWithoutLeaseTimeCountsAsOneHour) {
  LeaseSeconds = 0;  // the server names no lease time
  int64_t t = GetMSCounter();
  ASSERT_NE(IP_GetIPByHandle(InitDHCP()), 0u);
  // The same T3 as with an explicit lease of 3600 s.
  EXPECT_EQ(Entry()->DhcpT3 - t, 3600 * 1000);
}

TEST_F(DHCPTest, DeinitReleasesTheLeaseWithoutWaiting) {
  uint32_t h = InitDHCP();
  Seen.clear();
  int64_t t = GetMSCounter();
  ASSERT_TRUE(IP_Deinit(h));
  // The server does not answer a release, so waiting for a reply would show up on the virtual
  // clock.
  EXPECT_LT(GetMSCounter() - t, 1000);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, DHCPRELEASE);
  EXPECT_EQ(Seen[0].Datagram.TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(Seen[0].Rec.CIAddr, Addr("128.128.1.217"));
  // Unlike a renewal, a release names its server.
  EXPECT_EQ(ReadOption(Seen[0].Rec, DHCP_OPT_SERVER_ID), IPBytes("128.128.1.100"));
}

TEST_F(DHCPTest, WithoutItsHardwareAddressTheClientSendsNothing) {
  uint32_t h = InitDHCP();
  Seen.clear();
  // Set only after the lease has been obtained. Both calls below would otherwise send a message,
  // and each message carries the hardware address.
  Adapter->GetAddressFails = true;
  uint8_t buf[4];
  int32_t len = 4;
  EXPECT_FALSE(IP_GetDHCPOption(DHCP_OPT_ROUTER, buf, len));
  // Taking the interface down succeeds even though no release could be sent.
  EXPECT_TRUE(IP_Deinit(h));
  EXPECT_TRUE(Seen.empty());
}

TEST_F(DHCPTest, NoDHCPInterfaceMeansNoOption) {
  // A statically configured interface does not count as a source of DHCP options.
  ASSERT_NE(BindStatic(), 0u);
  uint8_t buf[4] = {1, 2, 3, 4};
  int32_t len = 4;
  EXPECT_FALSE(IP_GetDHCPOption(DHCP_OPT_ROUTER, buf, len));
  // On failure neither the length nor the caller's buffer is touched.
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf[0], 1);
  EXPECT_TRUE(Seen.empty());
}

}  // namespace
