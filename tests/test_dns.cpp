// The resolver: label form and queries, the reply parser against hostile
// replies, the cache, and lookups against a scripted name server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netlib/dns.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "tests/support/scripted_net.h"

namespace {

// prefix followed by the number n.
std::string Numbered(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Swaps unconditionally: port 53 (0x0035) becomes 0x3500, the form in which the fixture below
// hands the port to SetDNSServer.
uint16_t Net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// High byte first, as DNS puts 16-bit fields on the wire: Word(300) gives the bytes 01 2C.
std::string Word(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
// MakeResourceName leaves off the zero byte that closes a name, so it is added here: "a.bc"
// becomes 01 'a' 02 'b' 'c' 00.
std::string Label(const std::string& dotted) { return MakeResourceName(dotted) + std::string(1, '\0'); }
// A compression pointer: the two top bits mark it and the other 14 hold an offset from the start
// of the message. Ptr(12) gives C0 0C and points at the first name after the 12-byte header, which
// is the question's name in the messages that carry one.
std::string Ptr(uint16_t offset) { return Word(uint16_t(0xC000 | offset)); }
std::string IPBytes(const char* dotted) {
  TIPAddress a = Addr(dotted);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// One resource record: owner name already encoded, type, class IN, TTL, data.
std::string RR(const std::string& owner, uint16_t type, const std::string& data) {
  // The TTL is 0x0E10 = 3600 s, far longer than the forty seconds the cache keeps an entry, so the
  // expiry tests also show that the TTL does not extend an entry's life. The length field follows
  // data.size(), which lets a test build an A record of a wrong size that is still well framed.
  return owner + Word(type) + Word(DNS_CLASS_IN) + std::string("\0\0\x0e\x10", 4) + Word(uint16_t(data.size())) +
         data;
}

// The counts are written as given and not compared with the records that follow, so a caller has
// to keep them in step with what it appends. The flags 0x8180 mark a response without an error,
// with recursion desired and available.
std::string Header(uint16_t id, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  std::string h;
  h += char(id & 0xFF);  // as the query stored it: low byte first
  h += char(id >> 8);
  h += "\x81\x80";
  return h + Word(qd) + Word(an) + Word(ns) + Word(ar);
}

std::string Question(const std::string& name, uint16_t type) { return Label(name) + Word(type) + Word(DNS_CLASS_IN); }

bool Parse(const std::string& msg, TDNSServers& servers, std::string& cname) {
  return ProcessDNSRequest(reinterpret_cast<const TDNSHeader*>(msg.data()), msg.size(), servers, cname);
}

class DNSTest : public ScriptedStackTest {};

TEST_F(DNSTest, LabelFormAndQueryMessage) {
  EXPECT_EQ(MakeResourceName("a.bc.def"), std::string("\x01" "a" "\x02" "bc" "\x03" "def"));
  EXPECT_EQ(MakeResourceName("host"), std::string("\x04" "host"));
  // The size is 12 bytes of header, 18 of name (5 + 8 + 4 and the closing zero) and 4 of type and
  // class. The identifier 0x1234 is stored low byte first, while the flags and counts go high byte
  // first.
  std::string q = DNS_BuildQuery(0x1234, "mail.example.org", DNS_TYPE_A);
  ASSERT_EQ(q.size(), 18u + 16u);
  EXPECT_EQ(q.substr(0, 12), std::string("\x34\x12\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_EQ(q.substr(12, 18), Label("mail.example.org"));
  EXPECT_EQ(q.substr(30), std::string("\x00\x01\x00\x01", 4));
  // The name "a.b" takes 5 bytes with its closing zero, so the type starts at 12 + 5 = 17.
  EXPECT_EQ(DNS_BuildQuery(1, "a.b", DNS_TYPE_NS).substr(17), std::string("\x00\x02\x00\x01", 4));
}

TEST_F(DNSTest, HostNamesWithoutAValidFormAreRefused) {
  // One trailing dot is accepted, but an empty label anywhere else is not. A label holds at most
  // 63 characters because the two top bits of its length byte are reserved for pointers and other
  // label types.
  struct {
    std::string name;
    bool valid;
  } cases[] = {{"host", true},           {"a.b.c", true},         {"host.", true},
               {"", false},              {".", false},            {"a..b", false},
               {".a", false},            {std::string(63, 'x'), true}, {std::string(64, 'x'), false},
               {std::string(250, 'x'), false}};
  for (const auto& c : cases) EXPECT_EQ(DNS_ValidHostName(c.name), c.valid) << c.name;
}

TEST_F(DNSTest, CompressedNamesDecodeLikeUncompressedOnes) {
  // Question www.example.org at 12; answer owner points at it; CNAME data
  // "web" + pointer to "example.org" inside the question.
  std::string msg = Header(1, 1, 2) + Question("www.example.org", DNS_TYPE_A);
  // Label("web") is 03 'w' 'e' 'b' 00; cutting it to 4 bytes drops the zero so that the pointer
  // can continue the name. Offset 16 lies just past the 4 bytes of "www" at 12, so the data reads
  // web.example.org.
  msg += RR(Ptr(12), DNS_TYPE_CNAME, Label("web").substr(0, 4) + Ptr(16));
  msg += RR(Label("web.example.org"), DNS_TYPE_A, IPBytes("10.1.2.3"));
  TDNSReader r{reinterpret_cast<const uint8_t*>(msg.data()), msg.size()};
  size_t p = 12;
  EXPECT_EQ(GetResourceName(r, p), "www.example.org");
  // The position ends up behind the closing zero: 4 + 8 + 4 + 1 = 17 bytes.
  EXPECT_EQ(p, 12u + 17u);
  // Header, question name, then 4 bytes of type and class.
  size_t answer = 12 + 17 + 4;
  size_t q = answer;
  EXPECT_EQ(GetResourceName(r, q), "www.example.org");
  EXPECT_EQ(q, answer + 2);  // moved past the pointer only
  EXPECT_FALSE(r.Bad);

  TDNSServers servers;
  std::string cname;
  ASSERT_TRUE(Parse(msg, servers, cname));
  EXPECT_EQ(cname, "web.example.org");
  TIPAddress a = 0;
  // Parsing has a side effect: the A records of an accepted reply go into the cache under their
  // owner names, and only the alias comes back through cname.
  EXPECT_TRUE(Cache_GetHostByName("web.example.org", a));
  EXPECT_EQ(a, Addr("10.1.2.3"));
}

TEST_F(DNSTest, MalformedNamesAreRefusedWithoutReadingOutside) {
  struct {
    const char* what;
    std::string bytes;  // a name at offset 12 of a message that ends after it
  } cases[] = {
      {"pointer to itself", Ptr(12)},
      {"two pointers to each other", Ptr(14) + Ptr(12)},
      {"label then loop back to it", std::string("\x01x", 2) + Ptr(12)},
      {"pointer past the end", Ptr(500)},
      {"pointer cut off", std::string("\xC0", 1)},
      {"label past the end", std::string("\x05" "ab", 3)},
      {"no terminating zero", std::string("\x02" "ab", 3)},
      {"reserved label type 0x40", std::string("\x41" "a", 2)},
      {"reserved label type 0x80", std::string("\x81" "a", 2)},
  };
  // The looping cases must end by themselves. In the third, the label at 12 is followed at 14 by a
  // pointer back to 12, so a decoder without a bound would append "x" for ever. A refused name
  // comes back empty with Bad set, whatever was decoded before the defect.
  for (const auto& c : cases) {
    std::string msg = Header(1, 0, 0) + c.bytes;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> exact(msg.begin(), msg.end());
    TDNSReader r{exact.data(), exact.size()};
    size_t p = 12;
    EXPECT_EQ(GetResourceName(r, p), "") << c.what;
    EXPECT_TRUE(r.Bad) << c.what;
  }
}

TEST_F(DNSTest, TruncatedRepliesChangeNothing) {
  std::string full = Header(7, 1, 2, 0, 1) + Question("a.lab", DNS_TYPE_A) +
                     RR(Ptr(12), DNS_TYPE_CNAME, Label("b.lab")) + RR(Label("b.lab"), DNS_TYPE_A, IPBytes("10.0.0.2")) +
                     RR(Label("ns.lab"), DNS_TYPE_A, IPBytes("10.0.0.3"));
  // Every proper prefix is tried. At cut 0 the vector is empty and data() may be null, so the
  // length has to be checked before the header is read. When the cut falls inside the last record,
  // the A record of b.lab is already complete, yet it must not reach the cache: the parser may
  // store nothing until the whole message has proved sound.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<uint8_t> exact(full.begin(), full.begin() + long(cut));
    TDNSServers servers;
    std::string cname;
    EXPECT_FALSE(ProcessDNSRequest(reinterpret_cast<const TDNSHeader*>(exact.data()), exact.size(), servers, cname))
        << cut;
    EXPECT_EQ(cname, "") << cut;
  }
  TIPAddress a;
  EXPECT_FALSE(Cache_GetHostByName("b.lab", a));  // nothing of a broken reply is kept
  EXPECT_FALSE(Cache_GetHostByName("ns.lab", a));
  TDNSServers servers;
  std::string cname;
  // The same message uncut is accepted, so the refusals above come from the cutting alone.
  EXPECT_TRUE(Parse(full, servers, cname));
  EXPECT_TRUE(Cache_GetHostByName("ns.lab", a));  // every section's A records enter the cache
}

TEST_F(DNSTest, RecordsByTypeAndTheTwentyServerLimit) {
  // The counts announce 25 name servers in the authority section and 2 additional records. Servers
  // beyond the twentieth are dropped without failing the reply, and the parser still has to step
  // over them to reach the addresses.
  std::string msg = Header(1, 1, 0, 25, 2) + Question("lab", DNS_TYPE_NS);
  for (int i = 1; i <= 25; ++i) msg += RR(Ptr(12), DNS_TYPE_NS, Label(Numbered("ns", i) + ".lab"));
  msg += RR(Label("ns1.lab"), DNS_TYPE_A, IPBytes("10.0.0.1"));
  msg += RR(Label("ns1.lab"), DNS_TYPE_A, IPBytes("10.0.0.99"));  // second address: ignored
  TDNSServers servers;
  std::string cname;
  ASSERT_TRUE(Parse(msg, servers, cname));
  ASSERT_EQ(servers.Count, 20);
  EXPECT_EQ(servers.Server[0], "ns1.lab");
  EXPECT_EQ(servers.Server[19], "ns20.lab");
  TIPAddress a = 0;
  ASSERT_TRUE(Cache_GetHostByName("NS1.LAB", a));
  EXPECT_EQ(a, Addr("10.0.0.1"));

  // A wrongly sized A record and unknown types are skipped; a later CNAME wins.
  std::string other = Header(1, 0, 4) + RR(Label("odd.lab"), DNS_TYPE_A, "\x01\x02\x03") +
                      RR(Label("x.lab"), 16, "\x03txt") + RR(Label("x.lab"), DNS_TYPE_CNAME, Label("first.lab")) +
                      RR(Label("x.lab"), DNS_TYPE_CNAME, Label("second.lab"));
  TDNSServers none;
  // Skipped records do not fail the reply; the length field of each leads to the next one.
  ASSERT_TRUE(Parse(other, none, cname));
  EXPECT_FALSE(Cache_GetHostByName("odd.lab", a));
  EXPECT_EQ(cname, "second.lab");
}

TEST_F(DNSTest, CacheIgnoresCaseAndLivesFortySeconds) {
  Cache_AddHostByName("Mail.Lab", Addr("10.0.0.7"));
  Cache_AddHostByName("mail.lab", Addr("10.0.0.8"));  // valid entry: not changed
  TIPAddress a = 0;
  ASSERT_TRUE(Cache_GetHostByName("MAIL.LAB", a));
  EXPECT_EQ(a, Addr("10.0.0.7"));
  // The lookup at 39 s succeeds but does not prolong the entry: 1.1 s later, 40.1 s after it was
  // added, it is gone. Lifetime counts from the adding, not from the last use.
  AdvanceCounterMs(39000);
  EXPECT_TRUE(Cache_GetHostByName("mail.lab", a));
  AdvanceCounterMs(1100);
  EXPECT_FALSE(Cache_GetHostByName("mail.lab", a));
  // Once expired, the entry no longer shields its old address, so the same call that was ignored
  // above now takes effect.
  Cache_AddHostByName("mail.lab", Addr("10.0.0.8"));
  ASSERT_TRUE(Cache_GetHostByName("mail.lab", a));
  EXPECT_EQ(a, Addr("10.0.0.8"));
}

TEST_F(DNSTest, TwentyFirstNameReplacesOneEntryAndExpiredPlacesAreReused) {
  for (int i = 0; i < 20; ++i) Cache_AddHostByName(Numbered("h", i), TIPAddress(i + 1));
  Cache_AddHostByName("extra", 99);
  TIPAddress a;
  int kept = 0;
  // Each hit adds 1, so 19 means that exactly one of the twenty names had to give way.
  for (int i = 0; i < 20; ++i) kept += Cache_GetHostByName(Numbered("h", i), a);
  EXPECT_EQ(kept, 19);
  EXPECT_TRUE(Cache_GetHostByName("extra", a));

  // All expired except one added later: the first free place is used. The
  // later one replaced a place chosen at random (the table was full), so the
  // first free place is 0 unless that choice fell on 0.
  AdvanceCounterMs(20000);
  // The other entries are 20 s old here and still valid, so this one also has to displace
  // something. After the next advance they are 41 s old and expired, while "late" is 21 s old and
  // must survive the adding of "new".
  Cache_AddHostByName("late", 100);
  const int firstFree = DNS_CacheEntry(0).HostName == "LATE" ? 1 : 0;
  AdvanceCounterMs(21000);
  Cache_AddHostByName("new", 101);
  EXPECT_EQ(DNS_CacheEntry(firstFree).HostName, "NEW");
  EXPECT_TRUE(Cache_GetHostByName("late", a));
}

// A name server on 128.128.1.100:53 behind the scripted adapter. Answers
// maps the question (upper case name and type) to the records of the reply.
class DNSServerTest : public ScriptedStackTest {
 protected:
  void SetUp() override {
    ScriptedStackTest::SetUp();
    ASSERT_NE(BindStatic(), 0u);
    SetDNSServer(Addr("128.128.1.100"), Net16(DNS_SERVER_PORT));
    Adapter->Responder = [this](TScriptedAdapter& a, const std::vector<uint8_t>& frame) { Serve(a, frame); };
  }

  // Notes each question before looking at Silent, so tests can count what was asked even when
  // nothing is answered. After GetResourceName, p stands on the question's type. The identifier is
  // read low byte first, matching Header, which writes it back the same way.
  void Serve(TScriptedAdapter& a, const std::vector<uint8_t>& frame) {
    TSentUDP q;
    if (!TScriptedAdapter::ParseUDP(frame, q) || q.TargetPort != DNS_SERVER_PORT || q.Data.size() < 18) return;
    uint16_t id = uint16_t(uint8_t(q.Data[0]) | uint8_t(q.Data[1]) << 8);
    TDNSReader r{reinterpret_cast<const uint8_t*>(q.Data.data()), q.Data.size()};
    size_t p = 12;
    std::string name = GetResourceName(r, p);
    uint16_t type = uint16_t(uint8_t(q.Data[p]) << 8 | uint8_t(q.Data[p + 1]));
    // Keys of Answers have to be written in upper case with the type as a decimal number:
    // "HOST.LAB/1" is the A question, "HOST.LAB/2" the NS question.
    for (char& c : name) c = char(toupper(c));
    Questions.push_back(name + "/" + std::to_string(type));
    Ids.push_back(id);
    Ports.push_back(q.SourcePort);
    if (Silent) return;
    // A question without an entry gets a valid reply with no records, not silence, so the client
    // can go on without waiting for its deadline.
    auto it = Answers.find(name + "/" + std::to_string(type));
    std::vector<std::string> records = it == Answers.end() ? std::vector<std::string>{} : it->second;
    // The question goes back byte for byte: name, type and class. For host.lab the name takes 10
    // bytes, so p is 22 and the length 22 + 4 - 12 = 14.
    std::string question = q.Data.substr(12, p + 4 - 12);
    if (WrongName) question = Question("other.lab", type);
    if (WrongType) question = Question(name, uint16_t(type ^ 0x10));
    std::string reply = Header(uint16_t(id + WrongId), 1, uint16_t(records.size())) + question;
    // Clears the top bit of the first flags byte, 0x81 to 0x01, which turns the response into a
    // query.
    if (NotAResponse) reply[2] = char(reply[2] & 0x7F);
    for (const auto& rr : records) reply += rr;
    a.QueueUDP(From, uint16_t(DNS_SERVER_PORT + WrongPort), q.SourceIP, q.SourcePort, reply);
  }

  std::map<std::string, std::vector<std::string>> Answers;
  std::vector<std::string> Questions;
 public:
  // Needed by tests that call TearDown and SetUp by hand: the fixture object stays the same, so
  // its member initializers do not run again. Silent, Answers and the recorded questions are left
  // as they are.
  void Clean() {
    From = Addr("128.128.1.100");
    WrongPort = WrongId = 0;
    WrongName = WrongType = NotAResponse = false;
  }
  std::vector<uint16_t> Ids, Ports;
  bool Silent = false;
  int WrongId = 0;
  int WrongPort = 0;
  bool WrongName = false, WrongType = false, NotAResponse = false;
  TIPAddress From = Addr("128.128.1.100");
};

TEST_F(DNSServerTest, ResolvesAndAnswersFromTheCacheForFortySeconds) {
  Answers["HOST.LAB/1"] = {RR(Ptr(12), DNS_TYPE_A, IPBytes("128.128.1.100"))};
  TIPAddress a = 0;
  ASSERT_TRUE(GetHostByName("host.lab", a));
  EXPECT_EQ(a, Addr("128.128.1.100"));
  // A lookup asks for the name's servers (type 2) first and then for its address (type 1). The
  // first gets an empty reply here, which does not end the lookup.
  EXPECT_EQ(Questions, (std::vector<std::string>{"HOST.LAB/2", "HOST.LAB/1"}));
  EXPECT_EQ(UDP_SocketCount(), 0);  // every exchange closes its socket

  ASSERT_TRUE(GetHostByName("HOST.lab", a));
  EXPECT_EQ(Questions.size(), 2u);  // no datagram
  AdvanceCounterMs(40100);
  ASSERT_TRUE(GetHostByName("host.lab", a));
  // After the expiry both questions are asked again, not just the one for the address.
  EXPECT_EQ(Questions.size(), 4u);
}

TEST_F(DNSServerTest, FollowsACanonicalNameChainAndCachesBothNames) {
  Answers["WWW.LAB/1"] = {RR(Ptr(12), DNS_TYPE_CNAME, Label("web.lab")),
                          RR(Label("web.lab"), DNS_TYPE_CNAME, Label("box.lab")),
                          RR(Label("box.lab"), DNS_TYPE_A, IPBytes("10.20.30.40"))};
  TIPAddress a = 0;
  ASSERT_TRUE(GetHostByName("www.lab", a));
  EXPECT_EQ(a, Addr("10.20.30.40"));
  TIPAddress cached = 0;
  EXPECT_TRUE(Cache_GetHostByName("www.lab", cached));
  EXPECT_TRUE(Cache_GetHostByName("box.lab", cached));
  EXPECT_EQ(cached, a);
}

TEST_F(DNSServerTest, AliasesWithoutAddressEndTheSearch) {
  // Every question is answered with a fresh alias and never an address; the
  // reply also names a name server that has an address.
  int n = 0;
  // The table is refilled for every frame, so that each LOOP.LAB/1 reply names an alias not used
  // before and a check for repeated names alone could not end the search.
  Adapter->Responder = [&](TScriptedAdapter& ad, const std::vector<uint8_t>& frame) {
    Answers["LOOP.LAB/2"] = {RR(Ptr(12), DNS_TYPE_NS, Label("ns.lab")),
                             RR(Label("ns.lab"), DNS_TYPE_A, IPBytes("128.128.1.100"))};
    Answers["LOOP.LAB/1"] = {RR(Ptr(12), DNS_TYPE_CNAME, Label(Numbered("alias", ++n) + ".lab"))};
    Serve(ad, frame);
  };
  TIPAddress a = 0;
  EXPECT_FALSE(GetHostByName("loop.lab", a));
  EXPECT_LE(Questions.size(), size_t(DNS_MAX_RESTARTS + 3));
}

TEST_F(DNSServerTest, NoAnswerFailsAfterTwoAttemptsPerQuestion) {
  Silent = true;
  int64_t start = GetMSCounter();
  TIPAddress a = 0;
  EXPECT_FALSE(GetHostByName("gone.lab", a));
  EXPECT_EQ(Questions, (std::vector<std::string>{"GONE.LAB/2", "GONE.LAB/2", "GONE.LAB/1", "GONE.LAB/1"}));
  // Two questions with two attempts each make four full waits.
  EXPECT_GE(GetMSCounter() - start, 4 * DNS_REPLY_WAIT_MS);
}

// RFC 5452 9.1: only the server asked, from the port asked, with the
// identifier and the question asked; and only a response.
TEST_F(DNSServerTest, ARepliesFromElsewhereOrForAnotherQueryIsIgnored) {
  struct {
    const char* what;
    std::function<void(DNSServerTest&)> spoil;
  } cases[] = {
      {"another address", [](DNSServerTest& t) { t.From = Addr("128.128.1.66"); }},
      {"another port", [](DNSServerTest& t) { t.WrongPort = 1; }},
      {"another identifier", [](DNSServerTest& t) { t.WrongId = 1; }},
      {"another name asked", [](DNSServerTest& t) { t.WrongName = true; }},
      {"another type asked", [](DNSServerTest& t) { t.WrongType = true; }},
      {"a query, not a response", [](DNSServerTest& t) { t.NotAResponse = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Clean();
    Answers["HOST.LAB/1"] = {RR(Ptr(12), DNS_TYPE_A, IPBytes("10.0.0.1"))};
    // Runs after Clean, so each case differs from a good reply in a single point.
    c.spoil(*this);
    TIPAddress a = 0;
    EXPECT_FALSE(GetHostByName("host.lab", a));
    EXPECT_FALSE(Cache_GetHostByName("host.lab", a));  // nothing of it was kept
  }
  TearDown();
  SetUp();
  Clean();
  // The control case: with nothing spoiled the same record resolves, so the failures above are due
  // to the spoiled fields.
  Answers["HOST.LAB/1"] = {RR(Ptr(12), DNS_TYPE_A, IPBytes("10.0.0.1"))};
  TIPAddress a = 0;
  EXPECT_TRUE(GetHostByName("HOST.lab", a));  // the question's case may differ
}

TEST_F(DNSServerTest, IdentifiersAndSourcePortsAreUnrelatedBetweenQueries) {
  Silent = true;
  std::set<uint16_t> ids, ports;
  for (int i = 0; i < 20; ++i) {
    TDNSQuery q;
    ASSERT_TRUE(DNS_StartQuery(q, Addr("128.128.1.100"), Numbered("h", i) + ".lab", DNS_TYPE_A));
    Net_Work_Low();  // the first waits for the server's ARP answer
    DNS_EndQuery(q);
  }
  ASSERT_EQ(Ids.size(), 20u);
  for (size_t i = 0; i < Ids.size(); ++i) {
    ids.insert(Ids[i]);
    ports.insert(Ports[i]);
    EXPECT_GE(Ports[i], DNS_FIRST_SOURCE_PORT);
    if (i == 0) continue;
    // The difference plus one, taken modulo 65536, maps -1, 0 and +1 to 0, 1 and 2, so one
    // comparison rejects a repeat and a step of one either way, even across the wrap from 65535 to
    // 0.
    EXPECT_GT(uint16_t(Ids[i] - Ids[i - 1] + 1), 2u) << "identifiers in sequence";
    EXPECT_GT(uint16_t(Ports[i] - Ports[i - 1] + 1), 2u) << "ports in sequence";
  }
  // Twenty random 16-bit values may now and then coincide, so one repeat is allowed.
  EXPECT_GE(ids.size(), 19u);
  EXPECT_GE(ports.size(), 19u);
}

TEST_F(DNSServerTest, AQueryIsAStateMachineThatNeverWaits) {
  Answers["HOST.LAB/1"] = {RR(Ptr(12), DNS_TYPE_A, IPBytes("10.0.0.1"))};
  const int64_t start = GetMSCounter();
  TDNSQuery q;
  ASSERT_TRUE(DNS_StartQuery(q, Addr("128.128.1.100"), "host.lab", DNS_TYPE_A));
  DNS_StepQuery(q);
  EXPECT_EQ(q.State, dqWaiting);
  EXPECT_EQ(GetMSCounter(), start);
  // The bound makes a lost answer fail the test instead of hanging it.
  for (int i = 0; i < 10 && q.State == dqWaiting; ++i) {
    Net_Work_Low();
    DNS_StepQuery(q);
  }
  EXPECT_EQ(q.State, dqAnswered);
  DNS_EndQuery(q);
  TIPAddress a = 0;
  // The address is read from the cache, where the parser put it when the query was answered.
  EXPECT_TRUE(Cache_GetHostByName("host.lab", a));
  // Unanswered: sent again at its deadline, failed after the last.
  Silent = true;
  ASSERT_TRUE(DNS_StartQuery(q, Addr("128.128.1.100"), "gone.lab", DNS_TYPE_A));
  // Each advance passes the current deadline by 100 ms. The first step then sends the question
  // again and goes on waiting; the second finds no attempt left and fails.
  AdvanceCounterMs(DNS_REPLY_WAIT_MS + 100);
  DNS_StepQuery(q);
  EXPECT_EQ(q.State, dqWaiting);
  AdvanceCounterMs(DNS_REPLY_WAIT_MS + 100);
  DNS_StepQuery(q);
  EXPECT_EQ(q.State, dqFailed);
  DNS_EndQuery(q);
  EXPECT_EQ(std::count(Questions.begin(), Questions.end(), "GONE.LAB/1"), 2);
}

TEST_F(DNSServerTest, InvalidNamesSendNothing) {
  TIPAddress a = 0;
  EXPECT_FALSE(GetHostByName("a..b", a));
  // The label is one character over the limit, so the name is refused before any question is sent,
  // the one for name servers included.
  EXPECT_FALSE(GetHostByName(std::string(64, 'x') + ".lab", a));
  EXPECT_TRUE(Questions.empty());
}

TEST_F(DNSServerTest, WithoutAServerOnlyTheCacheAnswers) {
  SetDNSServer(0, Net16(DNS_SERVER_PORT));
  TIPAddress a = 0;
  EXPECT_FALSE(GetHostByName("host.lab", a));
  EXPECT_TRUE(Adapter->SentUDP().empty());  // not even to the default route
  Cache_AddHostByName("host.lab", Addr("10.0.0.4"));
  // The cache is consulted even when no server is set, so a known name still resolves.
  EXPECT_TRUE(GetHostByName("host.lab", a));
  EXPECT_EQ(a, Addr("10.0.0.4"));
}

}  // namespace
