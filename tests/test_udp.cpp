// UDP: delivery by port, the queue of 10, receiving, the operations' error
// codes, and the datagrams on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netlib/sockets.h"
#include "netlib/udp.h"
#include "tests/support/scripted_net.h"

namespace {

// prefix followed by the number n.
std::string Numbered(const char* prefix, int n) {
  // Starts from a copy of the prefix, so Numbered("d", 10) gives "d10". The number makes each
  // queued datagram tell its place in the order of arrival.
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Exchanges the two bytes: 5000 is 0x1388 and becomes 0x8813. Applying it twice gives the number
// back. The socket records and TInetSockAddr hold ports in this swapped form, so expected values
// for them go through here, while the ports listed by SentUDP() are compared as plain numbers.
uint16_t Net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// Only the port is swapped; the address is stored as passed, in the form Addr() returns. The
// family is a parameter so that a test can pass one the UDP calls must refuse.
TInetSockAddr Inet(TIPAddress ip, uint16_t portHost, uint16_t family = AF_INET) {
  TInetSockAddr a{};
  a.Family = family;
  a.Port = Net16(portHost);
  a.Addr = ip;
  return a;
}

class UDPTest : public ScriptedStackTest {
 protected:
  // A UDP socket bound to portHost.
  void* Bound(uint16_t portHost) {
    // The handle is the socket record itself, which is why the tests can cast it to PUDPSocketRec
    // and look at its queue.
    void* s = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
    TInetSockAddr a = Inet(0, portHost);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failed
    // bind is recorded and the test goes on with an unbound socket.
    EXPECT_TRUE(UDP_Bind(s, a, sizeof a));
    return s;
  }
  // A datagram arriving from 10.0.0.5:4000 as the IP layer hands it over.
  static void Arrive(uint16_t targetPortHost, const std::string& data, uint16_t sourcePortHost = 4000) {
    // The UDP header takes 8 bytes and its length field counts them too: "d5" makes a datagram of
    // 10 bytes.
    std::vector<uint8_t> d(8 + data.size());
    // A checksum of 0 means in UDP over IPv4 that the sender computed none, so the datagram needs
    // no valid sum to be accepted.
    TUDPHeader h{Net16(sourcePortHost), Net16(targetPortHost), Net16(uint16_t(d.size())), 0};
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + 8, data.data(), data.size());
    IP_ProcessDatagram(UDP_PROTOCOL, Addr("10.0.0.5"), Addr("10.0.0.1"), d.data(), uint16_t(d.size()));
  }
  // Takes one datagram per call, not the whole queue. An empty queue and an error both come back
  // as "", so a test that must tell them apart calls the receive function directly.
  static std::string RecvAll(void* s) {
    char buf[2048];
    int32_t n = UDP_Recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
};

// Two sockets may be bound to the same port. Of d0 to d10 the first socket keeps d0 to d9, and d10
// is lost even though the second socket still has all its room.
TEST_F(UDPTest, FirstSocketOfAPortTakesEveryDatagramEvenWhenFull) {
  void* first = Bound(5000);
  void* second = Bound(5000);
  for (int i = 0; i < 11; ++i) Arrive(5000, Numbered("d", i));
  auto* rec = static_cast<PUDPSocketRec>(first);
  ASSERT_EQ(rec->BufferCount, 10);  // the eleventh is dropped
  EXPECT_EQ(static_cast<PUDPSocketRec>(second)->BufferCount, 0);
  // Each call removes the oldest datagram, so the texts must come back in the order of arrival and
  // the queue is empty after the tenth.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(RecvAll(first), Numbered("d", i));
  // The slot is blanked once its datagram has been taken; the arrival that follows must land in
  // slot 0 again.
  EXPECT_EQ(rec->Buffers[0].BufferData, "");
  // The source is recorded with each datagram.
  Arrive(5000, "x", 4321);
  EXPECT_EQ(rec->Buffers[0].RemoteIP, Addr("10.0.0.5"));
  EXPECT_EQ(rec->Buffers[0].RemotePort, Net16(4321));
}

TEST_F(UDPTest, DatagramsWithoutASocketPortZeroOrNoHeaderAreDropped) {
  void* s = Bound(5000);
  Arrive(5001, "other port");
  Arrive(0, "port zero");
  // The four whole bytes are source port 4000 and target port 5000, the port of the open socket.
  // Only the length, 5 instead of at least 8, can be the ground for dropping it.
  uint8_t shortDatagram[5] = {0x0F, 0xA0, 0x13, 0x88, 0};  // a header cut off
  IP_ProcessDatagram(UDP_PROTOCOL, Addr("10.0.0.5"), Addr("10.0.0.1"), shortDatagram, sizeof shortDatagram);
  EXPECT_EQ(static_cast<PUDPSocketRec>(s)->BufferCount, 0);
}

TEST_F(UDPTest, ReceivingEmptyQueueSmallBufferAndPeek) {
  // This test goes through the general socket calls with their integer handles, so it also covers
  // the way results and SocketError are passed up from UDP.
  int32_t h = Socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GT(h, 0);
  TInetSockAddr a = Inet(0, 6000);
  ASSERT_TRUE(Bind(h, a, sizeof a));
  char buf[400];
  EXPECT_EQ(Recv(h, buf, sizeof buf, 0), 0);  // never waits, not an error
  EXPECT_EQ(SocketError, 0);

  Arrive(6000, std::string(300, 'a'));
  Arrive(6000, "second");
  // A datagram of 300 bytes does not fit into 100. The call must fail as a whole and leave the
  // datagram queued, not deliver a part and lose the rest.
  EXPECT_EQ(Recv(h, buf, 100, 0), SOCKET_ERROR);
  EXPECT_EQ(SocketError, WSAEMSGSIZE);
  uint32_t waiting = 0;
  EXPECT_EQ(IOCtlSocket(h, FIONREAD, &waiting), 0);
  // The count is the size of the first datagram alone; both together would be 306.
  EXPECT_EQ(waiting, 300u);  // still queued

  // Peeking returns the datagram without removing it, which is why the plain receive after it gets
  // the same 300 bytes.
  EXPECT_EQ(Recv(h, buf, sizeof buf, MSG_PEEK), 300);
  EXPECT_EQ(Recv(h, buf, sizeof buf, 0), 300);
  EXPECT_EQ(std::string(buf, 300), std::string(300, 'a'));
  EXPECT_EQ(Recv(h, buf, sizeof buf, 0), 6);
  // Only the first 6 bytes are compared, because the rest of the buffer still holds letters of the
  // earlier datagram.
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(IOCtlSocket(h, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(CloseSocket(h), 0);
}

TEST_F(UDPTest, BothTriplesCreateUDPSockets) {
  for (int32_t proto : {0, IPPROTO_UDP}) {
    int32_t h = Socket(AF_INET, SOCK_DGRAM, proto);
    ASSERT_GT(h, 0) << proto;
    EXPECT_EQ(UDP_SocketCount(), 1);
    // Must close before the next round, which again expects a count of exactly 1.
    CloseSocket(h);
    EXPECT_EQ(UDP_SocketCount(), 0);
  }
}

TEST_F(UDPTest, FreePortsAreChosenFrom1024) {
  void* a = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  void* b = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr any = Inet(0, 0);
  ASSERT_TRUE(UDP_Bind(a, any, sizeof any));
  ASSERT_TRUE(UDP_Bind(b, any, sizeof any));
  EXPECT_EQ(static_cast<PUDPSocketRec>(a)->LocalPort, Net16(1024));
  EXPECT_EQ(static_cast<PUDPSocketRec>(b)->LocalPort, Net16(1025));
  UDP_Close(a);
  // With 1025 still in use, the answer 1024 shows that the search restarts at the bottom and does
  // not go on from the last port given. Asking reserves nothing: the connect below gets the same
  // port.
  EXPECT_EQ(UDP_GetFreePort(), Net16(1024));  // free again once its socket is gone
  // Connect takes a free port for an unbound socket.
  void* c = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr peer = Inet(Addr("10.0.0.9"), 53);
  ASSERT_TRUE(UDP_Connect(c, peer, sizeof peer));
  EXPECT_EQ(static_cast<PUDPSocketRec>(c)->LocalPort, Net16(1024));
}

TEST_F(UDPTest, NamesOfTheEnds) {
  void* s = Bound(7000);
  TInetSockAddr out{};
  // The address structure has 16 bytes; 15 is the largest length that must still be refused.
  int32_t len = 15;
  EXPECT_EQ(UDP_GetSocketName(s, out, len), SOCKET_ERROR);
  EXPECT_EQ(UDP_GetLastError(), WSAEMSGSIZE);
  len = 16;
  ASSERT_EQ(UDP_GetSocketName(s, out, len), 0);
  EXPECT_EQ(out.Family, AF_INET);
  EXPECT_EQ(out.Port, Net16(7000));
  EXPECT_EQ(len, 16);

  EXPECT_EQ(UDP_GetPeerName(s, out, len), SOCKET_ERROR);
  EXPECT_EQ(UDP_GetLastError(), WSAENOTCONN);
  TInetSockAddr portZero = Inet(Addr("10.0.0.9"), 0);
  // Connecting to port 0 succeeds but sets no usable peer, so the peer name is still reported as
  // not connected.
  ASSERT_TRUE(UDP_Connect(s, portZero, sizeof portZero));
  EXPECT_EQ(UDP_GetPeerName(s, out, len), SOCKET_ERROR);
  EXPECT_EQ(UDP_GetLastError(), WSAENOTCONN);
  TInetSockAddr peer = Inet(Addr("10.0.0.9"), 53);
  // A second connect replaces the peer without closing the socket first.
  ASSERT_TRUE(UDP_Connect(s, peer, sizeof peer));
  ASSERT_EQ(UDP_GetPeerName(s, out, len), 0);
  EXPECT_EQ(out.Addr, Addr("10.0.0.9"));
  EXPECT_EQ(out.Port, Net16(53));
}

TEST_F(UDPTest, OperationsWithoutMeaningAndBadArguments) {
  void* s = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr wrongFamily = Inet(0, 5000, 1);
  int32_t len = 16, optLen = 4, opt = 0;
  uint32_t d = 0;
  // Each entry hides how its call reports failure (false, a null pointer or SOCKET_ERROR) behind
  // one bool. The lambdas capture by reference, so the socket has to stay open until the loop is
  // done. The oversized send passes a one-letter text, so its length must be refused before the
  // data is read.
  struct Case {
    const char* what;
    std::function<bool()> fails;
    int32_t code;
  } cases[] = {
      {"bind family 1", [&] { return !UDP_Bind(s, wrongFamily, sizeof wrongFamily); }, WSAEFAULT},
      {"connect family 1", [&] { return !UDP_Connect(s, wrongFamily, sizeof wrongFamily); }, WSAEFAULT},
      {"bind short address", [&] { return !UDP_Bind(s, wrongFamily, 8); }, WSAEFAULT},
      {"listen", [&] { return !UDP_Listen(s, 5); }, WSAEOPNOTSUPP},
      {"accept", [&] { return UDP_Accept(s, wrongFamily, len) == nullptr; }, WSAEOPNOTSUPP},
      {"shutdown", [&] { return UDP_Shutdown(s, 2) == SOCKET_ERROR; }, WSAEINVAL},
      {"set option", [&] { return UDP_SetSocketOptions(s, SOL_SOCKET, 1, &opt, 4) == SOCKET_ERROR; }, WSAEINVAL},
      {"get option", [&] { return UDP_GetSocketOptions(s, SOL_SOCKET, 1, &opt, optLen) == SOCKET_ERROR; },
       WSAEINVAL},
      {"ioctl FIONBIO", [&] { return UDP_IOCtlSocket(s, FIONBIO, &d) == SOCKET_ERROR; }, WSAEINVAL},
      {"send beyond one datagram", [&] { return UDP_Send(s, "x", UDP_MAXDATA + 1, 0) == SOCKET_ERROR; },
       WSAEMSGSIZE},
  };
  for (const Case& c : cases) {
    // The call has to run before the error code is read, since the code is what the latest
    // operation left behind.
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(UDP_GetLastError(), c.code) << c.what;
  }
  // A record that is not a live socket is refused, not touched.
  UDP_Close(s);
  EXPECT_EQ(UDP_Close(s), SOCKET_ERROR);
  EXPECT_EQ(UDP_GetLastError(), WSAENOTSOCK);
}

TEST_F(UDPTest, SendBuildsOneDatagramWithItsChecksum) {
  ASSERT_NE(BindStatic(), 0u);
  void* s = Bound(5353);
  TInetSockAddr peer = Inet(Addr("128.128.1.100"), 53);
  ASSERT_TRUE(UDP_Connect(s, peer, sizeof peer));
  EXPECT_EQ(UDP_Send(s, "hello", 5, 0), 5);
  Net_Work_Low();  // the neighbour's ARP reply: the datagram leaves its queue
  auto sent = Adapter->SentUDP();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].SourceIP, Addr("128.128.1.217"));
  EXPECT_EQ(sent[0].TargetIP, Addr("128.128.1.100"));
  EXPECT_EQ(sent[0].SourcePort, 5353);
  EXPECT_EQ(sent[0].TargetPort, 53);
  EXPECT_EQ(sent[0].MessageLength, 13);
  EXPECT_NE(sent[0].Checksum, 0);  // 0 would mean none
  const std::vector<uint8_t>& frame = Adapter->Sent.back();
  EXPECT_EQ(IP_TransportChecksum(sent[0].SourceIP, sent[0].TargetIP, UDP_PROTOCOL, frame.data() + 34, 13), 0);
  EXPECT_EQ(sent[0].Data, "hello");
  EXPECT_EQ(sent[0].TargetMac, Adapter->PeerMac);
}

TEST_F(UDPTest, SendFailuresCarryTheIPLayersCode) {
  void* s = Bound(5000);
  TInetSockAddr peer = Inet(Addr("10.9.9.9"), 53);
  ASSERT_TRUE(UDP_Connect(s, peer, sizeof peer));
  EXPECT_EQ(UDP_Send(s, "x", 1, 0), SOCKET_ERROR);  // no address at all
  EXPECT_EQ(UDP_GetLastError(), WSAENETUNREACH);

  TIPAdapterConfig noGateway;
  noGateway.IPAddress = Addr("128.128.1.217");
  noGateway.NetMask = Addr("255.255.255.0");
  ASSERT_NE(IP_Init(Adapter, noGateway), 0u);
  EXPECT_EQ(UDP_Send(s, "x", 1, 0), SOCKET_ERROR);  // no route
  EXPECT_EQ(UDP_GetLastError(), WSAENETUNREACH);

  Adapter->AnswerARP = false;
  TInetSockAddr absent = Inet(Addr("128.128.1.50"), 53);
  ASSERT_TRUE(UDP_Connect(s, absent, sizeof absent));
  EXPECT_EQ(UDP_Send(s, "x", 1, 0), 1);  // waits for the neighbour
  for (int i = 0; i < IP_ARP_REQUESTS; ++i) {
    AdvanceCounterMs(IP_ARP_REPEAT_MS + 10);
    Net_Work_Low();
  }
  EXPECT_EQ(UDP_Send(s, "x", 1, 0), SOCKET_ERROR);  // it never answered
  EXPECT_EQ(UDP_GetLastError(), WSAEHOSTDOWN);
}

TEST_F(UDPTest, LoopbackDeliversToTheHostsOwnSocket) {
  ASSERT_NE(BindStatic(), 0u);
  void* server = Bound(9000);
  void* client = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  TInetSockAddr self = Inet(Addr("128.128.1.217"), 9000);
  ASSERT_TRUE(UDP_Connect(client, self, sizeof self));
  EXPECT_EQ(UDP_Send(client, "ping", 4, 0), 4);
  Net_Work_Low();
  EXPECT_EQ(RecvAll(server), "ping");
  EXPECT_TRUE(Adapter->SentUDP().empty());
}

}  // namespace
