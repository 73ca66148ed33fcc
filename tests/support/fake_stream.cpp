/*
 * Implements a stream transport in memory, so that socket programs run without a network.
 * FAKE_StartStream creates the shared FakeStream and registers the F functions as the protocol's
 * handlers, so it must precede any socket call. A test queues an incoming connection with Request,
 * and FAccept hands it to a listening socket. Bytes then pass through two strings per connection,
 * FromProgram and ToProgram, while flags on the connection decide when calls fail.
 */
#include "fake_stream.h"

#include <algorithm>
#include <cstring>

#include "netlib/dossock.h"

TFakeStream* FakeStream = nullptr;

// All owns the connection and Pending only refers to it. The returned pointer stays valid as All
// grows, until the stream is stopped or started again.
TFakeConn* TFakeStream::Request(uint32_t Addr, uint16_t PortNet, uint16_t ToPortNet) {
  All.push_back(std::make_unique<TFakeConn>());
  TFakeConn* c = All.back().get();
  c->Peer.Family = uint16_t(AF_INET);
  c->Peer.Addr = Addr;
  c->Peer.Port = PortNet;
  c->TargetPort = ToPortNet;
  c->Local.Family = uint16_t(AF_INET);
  c->Local.Addr = ServerAddr;
  c->Local.Port = ToPortNet;
  Pending.push_back(c);
  return c;
}

// Counts what the program still has to close, including listeners and sockets that never
// connected. A queued request counts only once it is accepted.
int TFakeStream::OpenCount() const {
  int n = 0;
  for (const auto& c : All)
    if (!c->ClosedByProgram && std::find(Pending.begin(), Pending.end(), c.get()) == Pending.end()) ++n;
  return n;
}

namespace {
TFakeConn* C(TTransportSocket s) { return static_cast<TFakeConn*>(s); }
int32_t Fail(int32_t code) {
  FakeStream->LastError = code;
  return SOCKET_ERROR;
}

TTransportSocket FSocket(int32_t, int32_t, int32_t) {
  if (FakeStream->SocketFails) {
    FakeStream->LastError = WSAENOBUFS;
    return nullptr;
  }
  FakeStream->All.push_back(std::make_unique<TFakeConn>());
  FakeStream->LastError = 0;
  return FakeStream->All.back().get();
}

int32_t FClose(TTransportSocket s) {
  // The object stays in All after the close, so a test can still inspect the bytes and flags.
  C(s)->ClosedByProgram = true;
  return 0;
}

int32_t FGetLastError() { return FakeStream->LastError; }

int32_t FSend(TTransportSocket s, const void* data, int32_t len, int32_t) {
  TFakeConn* c = C(s);
  ++c->SendCalls;
  if (c->ClosedByProgram || c->PeerClosed) return Fail(WSAENOTCONN);
  int32_t n = len;
  // SendLimit is a budget over all sends, and a negative value means none. With 10 left, a send of
  // 8 takes 8, the next send of 8 takes 2, and the one after fails with WSAENOTCONN.
  if (c->SendLimit >= 0) {
    n = std::min(len, c->SendLimit);
    c->SendLimit -= n;
    if (n == 0) return Fail(WSAENOTCONN);
  }
  c->FromProgram.append(static_cast<const char*>(data), size_t(n));
  FakeStream->LastError = 0;
  return n;
}

int32_t FRecv(TTransportSocket s, void* buf, int32_t len, int32_t) {
  TFakeConn* c = C(s);
  // Buffered bytes are handed out first; only an empty buffer shows the end, as a reset or an
  // orderly close. A zero-length read takes nothing and returns 0 until that point.
  const int32_t ended = c->PeerReset ? WSAECONNRESET : WSAENOTCONN;
  if (len == 0) return c->PeerClosed && c->ToProgram.empty() ? Fail(ended) : 0;
  if (c->ToProgram.empty()) return Fail(c->PeerClosed ? ended : WSAEWOULDBLOCK);
  int32_t n = std::min(len, int32_t(c->ToProgram.size()));
  std::memcpy(buf, c->ToProgram.data(), size_t(n));
  c->ToProgram.erase(0, size_t(n));
  return n;
}

bool FBind(TTransportSocket s, const TInetSockAddr& addr, int32_t) {
  C(s)->Local = addr;
  return C(s)->Bound = true;
}
bool FListen(TTransportSocket s, int32_t) { return C(s)->Listening = true; }

TTransportSocket FAccept(TTransportSocket s, TInetSockAddr& addr, int32_t& len) {
  ++FakeStream->AcceptCalls;
  auto& pending = FakeStream->Pending;
  // The oldest request that fits wins. Ports are compared in network order, and a TargetPort of 0
  // fits every listener.
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](TFakeConn* r) { return r->TargetPort == 0 || r->TargetPort == C(s)->Local.Port; });
  if (!C(s)->Listening || it == pending.end()) {
    FakeStream->LastError = WSAEWOULDBLOCK;
    return nullptr;
  }
  TFakeConn* c = *it;
  pending.erase(it);
  addr = c->Peer;
  len = int32_t(sizeof(TInetSockAddr));
  return c;
}

bool FConnect(TTransportSocket s, const TInetSockAddr& addr, int32_t) {
  C(s)->Peer = addr;
  // Recorded before the outcome is decided, so Connected also holds failed attempts.
  FakeStream->Connected.push_back(C(s));
  if (!FakeStream->ConnectSucceeds) {
    FakeStream->LastError = WSAETIMEDOUT;
    return false;
  }
  return true;
}

int32_t FShutdown(TTransportSocket, int32_t) { return 0; }
int32_t FName(TTransportSocket s, TInetSockAddr& addr, int32_t&) {
  addr = C(s)->Local;
  return 0;
}
int32_t FPeerName(TTransportSocket, TInetSockAddr&, int32_t&) { return 0; }
int32_t FSetOpt(TTransportSocket s, int32_t level, int32_t name, const void* value, int32_t len) {
  if (level == SOL_SOCKET && name == SO_LINGER && len == int32_t(sizeof(TLinger))) {
    TLinger linger;
    std::memcpy(&linger, value, sizeof linger);
    // Lingering switched on with zero time means a close that resets. A later call with other
    // values clears the mark again.
    C(s)->ResetOnClose = linger.l_onoff && linger.l_linger == 0;
  }
  return 0;
}
int32_t FGetOpt(TTransportSocket, int32_t, int32_t, void*, int32_t&) { return 0; }

int32_t FIOCtl(TTransportSocket s, int32_t option, void* d) {
  if (option != FIONREAD) return Fail(WSAEINVAL);
  *static_cast<uint32_t*>(d) = uint32_t(C(s)->ToProgram.size());
  return 0;
}
}  // namespace

void FAKE_StartStream() {
  // Frees every connection of the previous stream, so socket handles and TFakeConn pointers from
  // before a restart must not be used.
  delete FakeStream;
  FakeStream = new TFakeStream;
  TProtocolStruct p{};
  p.Domain = AF_INET;
  p.SocketType = SOCK_STREAM;
  p.Protocol = 0;
  p.FnSocket = FSocket;
  p.FnClose = FClose;
  p.FnGetLastError = FGetLastError;
  p.FnSend = FSend;
  p.FnRecv = FRecv;
  p.FnBind = FBind;
  p.FnListen = FListen;
  p.FnAccept = FAccept;
  p.FnConnect = FConnect;
  p.FnShutdown = FShutdown;
  p.FnGetSocketName = FName;
  p.FnGetPeerName = FPeerName;
  p.FnSetSocketOptions = FSetOpt;
  p.FnGetSocketOptions = FGetOpt;
  p.FnIOCtlSocket = FIOCtl;
  DOSSock_AddProtocol(p);
}

// The handlers stay registered here and still go through FakeStream, so no socket call may follow
// until the stream is started again.
void FAKE_StopStream() {
  delete FakeStream;
  FakeStream = nullptr;
}
