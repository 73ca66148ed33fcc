// Module tcp: placeholder operations until the engine lands; every call fails
// with WSAENETDOWN so callers compile and link.
#include "netlib/tcp.h"

namespace {
int32_t LastError = 0;
TTCPOutputHook OutputHook = nullptr;
}  // namespace

void TCP_Startup() { LastError = 0; }
void TCP_Shutdown() {}
bool TCP_Init() { return false; }
bool TCP_Deinit() { return false; }
void* TCP_Socket(int32_t, int32_t, int32_t) {
  LastError = WSAENETDOWN;
  return nullptr;
}
int32_t TCP_Close(void*) { return 0; }
int32_t TCP_GetLastError() { return LastError; }
int32_t TCP_Send(void*, const void*, int32_t, int32_t) { return SOCKET_ERROR; }
int32_t TCP_Recv(void*, void*, int32_t, int32_t) { return SOCKET_ERROR; }
bool TCP_Bind(void*, const TInetSockAddr&, int32_t) { return false; }
bool TCP_Listen(void*, int32_t) { return false; }
void* TCP_Accept(void*, TInetSockAddr&, int32_t&) { return nullptr; }
bool TCP_Connect(void*, const TInetSockAddr&, int32_t) { return false; }
int32_t TCP_Shutdown(void*, int32_t) { return SOCKET_ERROR; }
int32_t TCP_GetSocketName(void*, TInetSockAddr&, int32_t&) { return SOCKET_ERROR; }
int32_t TCP_GetPeerName(void*, TInetSockAddr&, int32_t&) { return SOCKET_ERROR; }
int32_t TCP_SetSocketOptions(void*, int32_t, int32_t, const void*, int32_t) { return SOCKET_ERROR; }
int32_t TCP_GetSocketOptions(void*, int32_t, int32_t, void*, int32_t&) { return SOCKET_ERROR; }
int32_t TCP_IOCtlSocket(void*, int32_t, void*) { return SOCKET_ERROR; }
void TCP_ProcessIP(uint32_t, uint32_t, uint8_t*, uint16_t) {}
uint16_t TCP_Checksum(uint32_t, uint32_t, const void*, uint16_t) { return 0; }
PTCPSocketRec TCP_GetConnectedSocket(uint32_t, uint32_t, uint16_t, uint16_t) { return nullptr; }
PTCPSocketRec TCP_GetAnySocket(uint32_t, uint16_t) { return nullptr; }
uint16_t TCP_GetFreePort() { return 0; }
int32_t TCP_SocketCount() { return 0; }
void TCP_SetOutputHook(TTCPOutputHook Hook) { OutputHook = Hook; }
