// Module dossock: the protocol table, socket handles and the forwarding of
// calls with the transport's last error copied after each one. A fake
// transport records what reaches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlib/dossock.h"

namespace {

// Heap object behind the opaque transport socket pointer. Transport holds the template number of
// the fake that made it, which lets a test tell which table entry served a socket.
struct TFakeSock {
  int Id;
  int Transport;
};

std::vector<std::string> gCalls;  // "<transport>:<operation>"
// Indexed directly by the template number, so slots 1 and 2 are in use and slot 0 stays idle.
int32_t gLastError[3];            // per fake transport
int32_t gCloseResult = 0;
bool gRefuseSocket = false;
bool gAcceptGives = true;
int gNextId = 1;

// Each T yields its own set of static functions, so plain function pointers with no context
// argument can still tell two transports apart. T picks both the log prefix and the gLastError
// slot.
template <int T>
struct TFake {
  static void Log(const char* op) { gCalls.push_back(std::to_string(T) + ":" + op); }
  static TTransportSocket Socket(int32_t, int32_t, int32_t) {
    Log("socket");
    if (gRefuseSocket) {
      gLastError[T] = WSAENOBUFS;
      return nullptr;
    }
    return new TFakeSock{gNextId++, T};
  }
  // The object is deleted even when gCloseResult reports failure, so a second close that got
  // through to the fake would delete it twice.
  static int32_t Close(TTransportSocket s) {
    Log("close");
    delete static_cast<TFakeSock*>(s);
    return gCloseResult;
  }
  // Not logged, so the expected call lists hold just the operations and not the error query that
  // follows them.
  static int32_t LastError() { return gLastError[T]; }
  static int32_t Send(TTransportSocket, const void*, int32_t n, int32_t) {
    Log("send");
    return n;
  }
  // Always fails and leaves WSAEWOULDBLOCK in the slot. Send does not clear it, which gives the
  // tests a stale code to look for.
  static int32_t Recv(TTransportSocket, void*, int32_t, int32_t) {
    Log("recv");
    gLastError[T] = WSAEWOULDBLOCK;
    return -1;
  }
  static bool Bind(TTransportSocket, const TInetSockAddr&, int32_t) {
    Log("bind");
    return true;
  }
  static bool Listen(TTransportSocket, int32_t) {
    Log("listen");
    return true;
  }
  // A null result sets no error code here; the test has to put one in gLastError first.
  static TTransportSocket Accept(TTransportSocket, TInetSockAddr&, int32_t&) {
    Log("accept");
    return gAcceptGives ? new TFakeSock{gNextId++, T} : nullptr;
  }
  static bool Connect(TTransportSocket, const TInetSockAddr&, int32_t) {
    Log("connect");
    return false;
  }
  static int32_t Shutdown(TTransportSocket, int32_t) {
    Log("shutdown");
    return 0;
  }
  static int32_t Name(TTransportSocket, TInetSockAddr&, int32_t&) {
    Log("name");
    return 0;
  }
  static int32_t SetOpt(TTransportSocket, int32_t, int32_t, const void*, int32_t) {
    Log("setopt");
    return 0;
  }
  static int32_t GetOpt(TTransportSocket, int32_t, int32_t, void*, int32_t&) {
    Log("getopt");
    return 0;
  }
  static int32_t IOCtl(TTransportSocket, int32_t, void*) {
    Log("ioctl");
    return 0;
  }
  // The initializer is positional, so its order must follow the fields of TProtocolStruct. Name
  // fills two neighbouring slots, and both therefore log as "name".
  static TProtocolStruct Entry(int32_t domain, int32_t type, int32_t protocol) {
    return TProtocolStruct{domain, type, protocol, Socket, Close, LastError, Send,   Recv,   Bind,
                           Listen, Accept, Connect, Shutdown, Name, Name, SetOpt, GetOpt, IOCtl};
  }
};

class DOSSockTest : public ::testing::Test {
 protected:
  // Leaves exactly four entries in the table, a number the capacity test counts on. The fakes'
  // switches are globals and would otherwise carry over from one test to the next.
  void SetUp() override {
    DOSSock_Startup();
    gCalls.clear();
    gLastError[1] = gLastError[2] = 0;
    gCloseResult = 0;
    gRefuseSocket = false;
    gAcceptGives = true;
    // Stream transport 1 answers to protocol 0 and 6, datagram transport 2 to 0 and 17.
    ASSERT_TRUE(DOSSock_AddProtocol(TFake<1>::Entry(AF_INET, SOCK_STREAM, 0)));
    ASSERT_TRUE(DOSSock_AddProtocol(TFake<1>::Entry(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    ASSERT_TRUE(DOSSock_AddProtocol(TFake<2>::Entry(AF_INET, SOCK_DGRAM, 0)));
    ASSERT_TRUE(DOSSock_AddProtocol(TFake<2>::Entry(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  }
  void TearDown() override {
    DOSSock_Shutdown();
  }
  // Needs a live handle: the lookup gives null for a closed one, and the result is dereferenced
  // unchecked.
  static int Transport(int32_t sock) { return static_cast<TFakeSock*>(DOSSock_TransportSocket(sock))->Transport; }
};

TEST_F(DOSSockTest, TriplesMatchExactly) {
  struct TCase {
    int32_t Domain, Type, Protocol;
    int Transport;  // 0: none
  };
  // The failing rows include a mix of registered parts: 2,1,17 has a known domain, type and
  // protocol, but no single entry joins them. The -1 rows show that a negative domain is no
  // wildcard.
  for (TCase c : {TCase{2, 1, 0, 1}, TCase{2, 1, 6, 1}, TCase{2, 2, 0, 2}, TCase{2, 2, 17, 2}, TCase{2, 3, 0, 0},
                  TCase{1, 1, 0, 0}, TCase{2, 1, 17, 0}, TCase{-1, 0, 0, 0}, TCase{-1, 1, 0, 0}}) {
    int32_t s = DOSSock_Socket(c.Domain, c.Type, c.Protocol);
    if (c.Transport == 0) {
      EXPECT_EQ(s, INVALID_SOCKET) << c.Domain << "," << c.Type << "," << c.Protocol;
      EXPECT_EQ(DOSSock_GetLastError(), WSAEPROTONOSUPPORT);
    } else {
      ASSERT_GT(s, 0);
      EXPECT_EQ(Transport(s), c.Transport);
      DOSSock_CloseSocket(s);
    }
  }
}

TEST_F(DOSSockTest, RefusedSocketCarriesTheTransportsCode) {
  gRefuseSocket = true;
  EXPECT_EQ(DOSSock_Socket(2, 1, 0), INVALID_SOCKET);
  EXPECT_EQ(DOSSock_GetLastError(), WSAENOBUFS);
}

TEST_F(DOSSockTest, TableHoldsOneHundredEntries) {
  // Starts at 4 because SetUp has already filled four places. Types begin at 104, so no triple
  // repeats an earlier one.
  for (int i = 4; i < DOSSOCK_MAX_PROTOCOLS; ++i)
    ASSERT_TRUE(DOSSock_AddProtocol(TFake<2>::Entry(AF_INET, 100 + i, 0)));
  EXPECT_FALSE(DOSSock_AddProtocol(TFake<2>::Entry(AF_INET, 999, 0)));
  EXPECT_EQ(DOSSock_Socket(AF_INET, 999, 0), INVALID_SOCKET);
  // Opens the type added in the loop's last pass, proving that the lookup reaches the final place
  // in a full table.
  int32_t last = DOSSock_Socket(AF_INET, 100 + DOSSOCK_MAX_PROTOCOLS - 1, 0);
  EXPECT_GT(last, 0);
  DOSSock_CloseSocket(last);
}

TEST_F(DOSSockTest, NumbersThatNameNoLiveSocketTouchNoTransport) {
  int32_t s = DOSSock_Socket(2, 1, 0);
  ASSERT_GT(s, 0);
  ASSERT_EQ(DOSSock_CloseSocket(s), 0);
  // Drops the "socket" and "close" entries of the setup above, so the empty check at the end
  // covers the bad numbers alone.
  gCalls.clear();
  // Covers zero, negatives, a number that was live until just now, and positive numbers not handed
  // out.
  for (int32_t bad : {0, -5, -1, s, s + 1000, INT32_MAX}) {
    EXPECT_EQ(DOSSock_CloseSocket(bad), -1) << bad;
    EXPECT_EQ(DOSSock_GetLastError(), WSAENOTSOCK);
    EXPECT_EQ(DOSSock_Send(bad, "x", 1, 0), -1);
    EXPECT_EQ(DOSSock_GetLastError(), WSAENOTSOCK);
    TInetSockAddr a{};
    int32_t len = 16;
    EXPECT_FALSE(DOSSock_Bind(bad, a, 16));
    EXPECT_FALSE(DOSSock_Listen(bad, 1));
    EXPECT_FALSE(DOSSock_Connect(bad, a, 16));
    EXPECT_EQ(DOSSock_Accept(bad, a, len), -1);
    EXPECT_EQ(DOSSock_IOCtlSocket(bad, FIONREAD, nullptr), -1);
    EXPECT_EQ(DOSSock_GetLastError(), WSAENOTSOCK);
  }
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(DOSSockTest, CloseFreesTheHandleEvenWhenTheTransportFails) {
  // Type 2 with protocol 0 goes to transport 2, hence the error is planted in slot 2 below.
  int32_t s = DOSSock_Socket(2, 2, 0);
  gCloseResult = -1;
  gLastError[2] = WSAEINVAL;
  EXPECT_EQ(DOSSock_CloseSocket(s), -1);
  EXPECT_EQ(DOSSock_GetLastError(), WSAEINVAL);
  EXPECT_EQ(DOSSock_TransportSocket(s), nullptr);
  gCalls.clear();
  // The code changes from WSAEINVAL to WSAENOTSOCK because this call stops at the handle lookup
  // and does not reach the transport.
  EXPECT_EQ(DOSSock_CloseSocket(s), -1);
  EXPECT_EQ(DOSSock_GetLastError(), WSAENOTSOCK);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(DOSSockTest, LastErrorIsCopiedAfterEveryCallSuccessOrNot) {
  int32_t s = DOSSock_Socket(2, 1, 6);
  EXPECT_EQ(DOSSock_Recv(s, nullptr, 4, 0), -1);
  EXPECT_EQ(DOSSock_GetLastError(), WSAEWOULDBLOCK);
  // A success leaves the transport's stale code, copied again.
  EXPECT_EQ(DOSSock_Send(s, "abc", 3, 0), 3);
  EXPECT_EQ(DOSSock_GetLastError(), WSAEWOULDBLOCK);
  // Clearing the fake's slot shows that zero is copied as well: the earlier WSAEWOULDBLOCK must
  // vanish after a successful call.
  gLastError[1] = 0;
  EXPECT_EQ(DOSSock_Shutdown(s, 2), 0);
  EXPECT_EQ(DOSSock_GetLastError(), 0);
  DOSSock_CloseSocket(s);
}

TEST_F(DOSSockTest, EveryCallReachesItsOwnOperation) {
  int32_t s = DOSSock_Socket(2, 2, 17);
  TInetSockAddr a{};
  int32_t len = 16, optlen = 4;
  uint32_t v = 0;
  DOSSock_Send(s, "x", 1, 0);
  DOSSock_Recv(s, &v, 4, 0);
  DOSSock_Bind(s, a, 16);
  DOSSock_Listen(s, 1);
  DOSSock_Connect(s, a, 16);
  DOSSock_Shutdown(s, 0);
  DOSSock_GetSocketName(s, a, len);
  DOSSock_GetPeerName(s, a, len);
  DOSSock_SetSocketOptions(s, 1, 1, &v, 4);
  DOSSock_GetSocketOptions(s, 1, 1, &v, optlen);
  DOSSock_IOCtlSocket(s, FIONREAD, &v);
  DOSSock_CloseSocket(s);
  // Compares the whole sequence, so an extra, missing or misrouted call fails. The two "2:name"
  // entries come from GetSocketName and GetPeerName.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"2:socket", "2:send", "2:recv", "2:bind", "2:listen", "2:connect",
                                              "2:shutdown", "2:name", "2:name", "2:setopt", "2:getopt", "2:ioctl",
                                              "2:close"}));
}

TEST_F(DOSSockTest, AcceptedSocketIsServedByTheListenersEntry) {
  int32_t l = DOSSock_Socket(2, 1, 6);
  TInetSockAddr a{};
  int32_t len = 16;
  int32_t n = DOSSock_Accept(l, a, len);
  ASSERT_GT(n, 0);
  EXPECT_NE(n, l);
  EXPECT_EQ(Transport(n), 1);
  // Only the send on the accepted socket should be logged from here, and its prefix 1 shows that
  // it uses the listener's transport.
  gCalls.clear();
  DOSSock_Send(n, "x", 1, 0);
  EXPECT_EQ(gCalls, std::vector<std::string>{"1:send"});
  gAcceptGives = false;
  gLastError[1] = WSAEWOULDBLOCK;
  EXPECT_EQ(DOSSock_Accept(l, a, len), -1);
  EXPECT_EQ(DOSSock_GetLastError(), WSAEWOULDBLOCK);
  DOSSock_CloseSocket(n);
  DOSSock_CloseSocket(l);
}

TEST_F(DOSSockTest, NumbersArePositiveAndNotReused) {
  std::vector<int32_t> seen;
  for (int i = 0; i < 50; ++i) {
    int32_t s = DOSSock_Socket(2, 1, 0);
    ASSERT_GT(s, 0);
    for (int32_t old : seen) ASSERT_NE(s, old);
    seen.push_back(s);
    // Odd passes close at once and even ones stay open, so later numbers are checked against both
    // freed and live handles.
    if (i % 2) DOSSock_CloseSocket(s);
  }
  // Steps by two to close the even-indexed sockets, the ones the loop above left open.
  for (size_t i = 0; i < seen.size(); i += 2) DOSSock_CloseSocket(seen[i]);
}

}  // namespace
