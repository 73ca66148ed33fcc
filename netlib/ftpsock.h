// Module ftpsock: the socket side of an FTP session that must never wait.
// Every socket of the server is non-blocking (FIONBIO): a reply the control
// connection cannot take yet waits in the session's reply queue; a data
// connection being opened, a block that does not fit, or bytes not yet
// acknowledged at the end of a transfer make the session skip a pass
// instead of holding the loop.
#pragma once
#include <cstdint>
#include <string>

#include "netlib/tunables.h"

// Replies not yet taken by the control connection's send queue, at most
// FTP_MAX_UNSENT bytes (more is a client that does not read its replies).
class TFTPReplyQueue {
 public:
  // Appends the text and sends what fits; false when the queue overflows.
  bool Put(int32_t Sock, const std::string& Text);
  // Sends what fits of what waits.
  void Flush(int32_t Sock);
  bool Empty() const { return FUnsent.empty(); }
  void Clear() { FUnsent.clear(); }

 private:
  std::string FUnsent;
};

enum TFTPDataState : uint8_t {
  dsOpening = 0,  // the connect or the last bytes are still under way
  dsReady = 1,    // connected / everything acknowledged
  dsFailed = 2,   // refused, timed out or given up
};

// Makes the socket's calls return at once.
void FTP_NonBlocking(int32_t Sock);
// How the work a connection does in the background stands: its connect
// (open yet?), or the bytes sent on it (all acknowledged yet?).
TFTPDataState FTP_DataState(int32_t Sock);
// Bytes Send takes now, -1 when the connection can send no more (reset, or
// given up); a transport that cannot tell is taken as roomy.
int32_t FTP_SendRoom(int32_t Sock);
