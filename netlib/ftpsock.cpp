// Module ftpsock: non-blocking sessions' sockets.
#include "netlib/ftpsock.h"

#include "netlib/sockets.h"

namespace {

constexpr int32_t ROOM_UNKNOWN = 1 << 30;

// The transport's FIOSTATE; a transport without background work answers
// nothing, and counts as done.
uint32_t State(int32_t Sock) {
  uint32_t state = 0;
  if (IOCtlSocket(Sock, FIOSTATE, &state) != 0) return 0;
  return state;
}

}  // namespace

bool TFTPReplyQueue::Put(int32_t Sock, const std::string& Text) {
  FUnsent += Text;
  Flush(Sock);
  return FUnsent.size() <= FTP_MAX_UNSENT;
}

void TFTPReplyQueue::Flush(int32_t Sock) {
  if (FUnsent.empty() || Sock <= 0) return;
  int32_t sent = Send(Sock, FUnsent.data(), int32_t(FUnsent.size()), 0);
  if (sent > 0) FUnsent.erase(0, size_t(sent));
  else if (SocketError != WSAEWOULDBLOCK) FUnsent.clear();  // the connection is gone: nobody reads them
}

void FTP_NonBlocking(int32_t Sock) {
  uint32_t on = 1;
  IOCtlSocket(Sock, FIONBIO, &on);
}

TFTPDataState FTP_DataState(int32_t Sock) {
  uint32_t state = State(Sock);
  if (state & SOCKSTATE_FAILED) return dsFailed;
  return (state & SOCKSTATE_BUSY) ? dsOpening : dsReady;
}

int32_t FTP_SendRoom(int32_t Sock) {
  uint32_t room = 0;
  if (IOCtlSocket(Sock, FIONWRITE, &room) != 0) return ROOM_UNKNOWN;
  if (room > 0) return int32_t(room);
  uint32_t state = State(Sock);
  return (state & SOCKSTATE_FAILED) || !(state & SOCKSTATE_CONNECTED) ? -1 : 0;
}
