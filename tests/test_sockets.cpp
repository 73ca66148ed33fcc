// Module sockets: SocketError after each call, SocketPair, the address
// record's byte layout and the constants, over the real TCP transport.
#include <gtest/gtest.h>

#include <cstring>

#include "netlib/dossock.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/util.h"
#include "support/pc_fixture.h"

namespace {

// Discards the segment and returns 0, so nothing a test sends reaches a peer and no answer comes
// back. A test that needs an established connection therefore writes the state into the record
// itself.
int32_t DropOutput(uint32_t, const uint8_t*, uint16_t) { return 0; }

class SocketsTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    TKitOptions kit;
    kit.ICMP = kit.UDP = false;
    kit.PacketDriver = false;
    Kit_Startup(kit);
    Util_ResetClockForTests();
    TCP_SetOutputHook(DropOutput);
    // SocketError is a global that outlives a test, so each one starts from 0 and not from what
    // the previous test left.
    SocketError = 0;
  }
  void TearDown() override {
    // The kit goes down while the hook is still set, because closing the remaining sockets can
    // send segments and those must still be discarded.
    Kit_Shutdown();
    TCP_SetOutputHook(nullptr);
    PCTest::TearDown();
  }
};

TEST(SocketsLayout, InetSockAddrBytes) {
  // 192.168.0.1 port 21: 02 00 00 15 C0 A8 00 01 and eight pad bytes.
  TInetSockAddr a;
  // The fill value makes untouched bytes recognisable: the loop below finds it still in bytes 8 to
  // 15, so setting the three fields writes nothing into the padding.
  std::memset(&a, 0xAA, sizeof a);
  a.Family = AF_INET;
  // Swaps the two bytes by hand: 21 is 0x0015, the swap gives 0x1500, and a little-endian store
  // puts 00 15 in memory, which is network order.
  a.Port = uint16_t((21 >> 8) | (21 << 8));
  const uint8_t ip[4] = {192, 168, 0, 1};
  std::memcpy(&a.Addr, ip, 4);
  uint8_t bytes[16];
  std::memcpy(bytes, &a, 16);
  const uint8_t want[8] = {0x02, 0x00, 0x00, 0x15, 0xC0, 0xA8, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(bytes, want, 8), 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0xAA);
  uint8_t loop[4];
  // The constant is kept in network order too, so its first byte in memory is the 127 of
  // 127.0.0.1.
  uint32_t l = INADDR_LOOPBACK;
  std::memcpy(loop, &l, 4);
  EXPECT_EQ(loop[0], 0x7F);
  EXPECT_EQ(loop[3], 0x01);
  EXPECT_EQ(INADDR_NONE, INADDR_BROADCAST);
}

TEST(SocketsLayout, ConstantValues) {
  EXPECT_EQ(FIONREAD, 0x4004667F);
  // The request codes are signed 32-bit values. One with the top bit set is negative: 0x8004667E
  // reads as -2147195266.
  EXPECT_EQ(FIONBIO, -2147195266);
  EXPECT_EQ(FIOASYNC, -2147195267);
  EXPECT_EQ(IOC_IN, INT32_MIN);
  EXPECT_EQ(IOC_INOUT, -1073741824);
  EXPECT_EQ(SOL_SOCKET, 1);
  struct TCode {
    int32_t Value, Want;
  };
  for (TCode c : {TCode{WSAEFAULT, 10014}, TCode{WSAEINVAL, 10022}, TCode{WSAEWOULDBLOCK, 10035},
                  TCode{WSAENOTSOCK, 10038}, TCode{WSAEMSGSIZE, 10040}, TCode{WSAEPROTONOSUPPORT, 10043},
                  TCode{WSAEOPNOTSUPP, 10045}, TCode{WSAENETUNREACH, 10051}, TCode{WSAECONNABORTED, 10053},
                  TCode{WSAEISCONN, 10056}, TCode{WSAENOTCONN, 10057}, TCode{WSAETIMEDOUT, 10060},
                  TCode{WSAECONNREFUSED, 10061}, TCode{WSAEHOSTDOWN, 10064}, TCode{WSAEDISCON, 10101},
                  TCode{WSASYSNOTREADY, 10091}, TCode{WSANOTINITIALISED, 10093}, TCode{WSAEREMOTE, 10071}})
    EXPECT_EQ(c.Value, c.Want);
}

TEST_F(SocketsTest, SocketErrorFollowsEachCall) {
  EXPECT_EQ(Socket(AF_INET, SOCK_RAW, 0), INVALID_SOCKET);
  EXPECT_EQ(SocketError, WSAEPROTONOSUPPORT);
  int32_t s = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GT(s, 0);
  EXPECT_EQ(SocketError, 0);
  EXPECT_EQ(Socket(AF_INET, SOCK_STREAM, 0) > 0, true);

  char buf[8];
  EXPECT_EQ(Recv(s, buf, 8, 0), -1);  // not connected
  EXPECT_EQ(SocketError, WSAENOTCONN);
  // Address and port stay zero, which leaves the choice of port to Bind. It takes 1024, as the
  // GetSocketName check further down shows.
  TInetSockAddr any{};
  any.Family = AF_INET;
  EXPECT_TRUE(Bind(s, any, 16));
  EXPECT_EQ(SocketError, 0);
  EXPECT_TRUE(Listen(s, 5));  // bound to port 1024 on any address
  EXPECT_EQ(SocketError, 0);
  // Starts at a value other than 0, so the 0 read back must have been written by the call.
  uint32_t waiting = 7;
  EXPECT_EQ(IOCtlSocket(s, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(IOCtlSocket(s, FIOASYNC, &waiting), -1);
  EXPECT_EQ(SocketError, WSAEINVAL);
  EXPECT_EQ(IOCtlSocket(s, FIONBIO, nullptr), -1);
  EXPECT_EQ(SocketError, WSAEFAULT);
  TInetSockAddr peer{};
  int32_t len = 16;
  // The socket is in blocking mode, yet Accept returns at once because no handshake is under way
  // that it could wait for.
  EXPECT_EQ(Accept(s, peer, len), -1);
  EXPECT_EQ(SocketError, WSAEWOULDBLOCK);
  EXPECT_EQ(GetSocketName(s, peer, len), 0);
  EXPECT_EQ(SocketError, 0);
  EXPECT_EQ(peer.Port, uint16_t(0x0004));  // 1024 in network order
  EXPECT_EQ(CloseSocket(s), 0);
  // The first close gave the number up, so the second gets the same error as a number that never
  // was a socket, such as -5 below.
  EXPECT_EQ(CloseSocket(s), -1);
  EXPECT_EQ(SocketError, WSAENOTSOCK);
  EXPECT_EQ(Send(-5, "x", 1, 0), -1);
  EXPECT_EQ(SocketError, WSAENOTSOCK);
}

TEST_F(SocketsTest, ZeroByteRecvOnDataIsASuccess) {
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  // Goes past the socket number to the TCP record behind it, so that state and buffered data can
  // be set without a handshake.
  auto r = PTCPSocketRec(DOSSock_TransportSocket(s));
  r->Status = tcpConnected;
  r->DataBuffer = "waiting";
  // A stale error is planted first. Only a Recv that clears it on success can leave the 0 expected
  // below, even though it copies no bytes.
  SocketError = WSAETIMEDOUT;
  char b[1];
  EXPECT_EQ(Recv(s, b, 0, 0), 0);
  EXPECT_EQ(SocketError, 0);
  r->Status = tcpClosed;  // closing sends nothing more
  CloseSocket(s);
}

TEST_F(SocketsTest, SocketPairDoesNothing) {
  // The planted error and the values 11 and 22 must all survive: the call returns -1 without
  // setting SocketError or writing to the array.
  SocketError = WSAETIMEDOUT;
  TSockArray pair{{11, 22}};
  EXPECT_EQ(SocketPair(AF_INET, SOCK_STREAM, 0, pair), -1);
  EXPECT_EQ(SocketError, WSAETIMEDOUT);
  EXPECT_EQ(pair.Socks[0], 11);
  EXPECT_EQ(pair.Socks[1], 22);
}

TEST_F(SocketsTest, ConnectTimeoutOptionThroughTheInterface) {
  int32_t s = Socket(AF_INET, SOCK_STREAM, 0);
  // A negative time is refused with WSAEINVAL, while 300 is stored and read back unchanged through
  // the four-byte option value.
  int32_t v = -1;
  EXPECT_EQ(SetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &v, 4), -1);
  EXPECT_EQ(SocketError, WSAEINVAL);
  v = 300;
  EXPECT_EQ(SetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &v, 4), 0);
  EXPECT_EQ(SocketError, 0);
  uint32_t got = 0;
  int32_t len = 4;
  EXPECT_EQ(GetSocketOptions(s, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &got, len), 0);
  EXPECT_EQ(got, 300u);
  CloseSocket(s);
}

}  // namespace
