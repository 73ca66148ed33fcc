// Module tcp: stream sockets over IPv4. Its files each do one job: the
// connection table and lookups (tcp.cpp), segment input (tcpin.cpp) and
// output (tcpout.cpp), listeners' backlogs (tcplisten.cpp), the socket
// operations (tcpsock.cpp) and the timer walk (tcptimer.cpp); the senders
// are modules of their own (tcpsend, tcpwsend). No call waits: work that takes time (a handshake, a piece to send
// again, a FIN to finish) is state with a deadline in the record, advanced by
// TCP_Timers on every Net_Work_Low pass. The blocking forms of the calls are
// loops in the sockets module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netlib/socketsh.h"
#include "netlib/tcpreasm.h"
#include "netlib/tcpwin.h"
#include "netlib/tunables.h"

constexpr uint8_t TCP_PROTOCOL = 6;

// Code bits.
constexpr uint8_t CB_END = 1;  // FIN
constexpr uint8_t CB_SYN = 2;
constexpr uint8_t CB_RST = 4;
constexpr uint8_t CB_PSH = 8;
constexpr uint8_t CB_ACK = 16;
constexpr uint8_t CB_OOB = 32;
constexpr uint8_t CB_MASK = 0x3F;

constexpr uint8_t TCP_HLEN_NOOPTIONS = 0x50;  // 5 words in the high 4 bits
constexpr uint16_t TCP_HEADER_SIZE = 20;

#pragma pack(push, 1)
// The fixed part of the segment header as on the wire; options follow it
// within the header length. Ports in network order; the other multi-byte
// fields are converted when written or read.
struct TTCPHeader {
  uint16_t SourcePort;
  uint16_t TargetPort;
  uint32_t SequenceNumber;
  uint32_t AckNumber;
  uint8_t HLen;
  uint8_t CodeBits;
  uint16_t Window;
  uint16_t Checksum;
  uint16_t UrgentPointer;
};

// Only for the checksum.
struct TPseudoHeader {
  uint32_t SourceIP;
  uint32_t TargetIP;
  uint8_t Cero;
  uint8_t Protocol;
  uint16_t TCPLen;  // network order
};
#pragma pack(pop)
static_assert(sizeof(TTCPHeader) == TCP_HEADER_SIZE);
static_assert(offsetof(TTCPHeader, SequenceNumber) == 4);
static_assert(offsetof(TTCPHeader, AckNumber) == 8);
static_assert(offsetof(TTCPHeader, HLen) == 12);
static_assert(offsetof(TTCPHeader, CodeBits) == 13);
static_assert(offsetof(TTCPHeader, Window) == 14);
static_assert(offsetof(TTCPHeader, Checksum) == 16);
static_assert(offsetof(TTCPHeader, UrgentPointer) == 18);
static_assert(sizeof(TPseudoHeader) == 12);
static_assert(offsetof(TPseudoHeader, Protocol) == 9);
static_assert(offsetof(TPseudoHeader, TCPLen) == 10);

// The connection states of RFC 9293. The first eight keep the names and
// values they have always had; the comment gives each its RFC name.
enum TTCPStatus : uint32_t {
  tcpClosed = 0,          // CLOSED
  tcpListen = 1,          // LISTEN
  tcpSynRcvd = 2,         // SYN-RECEIVED
  tcpConnected = 3,       // ESTABLISHED
  tcpLocalEndWait1 = 4,   // FIN-WAIT-1: our FIN sent, not yet acknowledged
  tcpLocalEndWait2 = 5,   // FIN-WAIT-2: our FIN acknowledged, the peer's to come
  tcpRemoteEndWait1 = 6,  // LAST-ACK: the peer's FIN taken, ours sent after it
  tcpConnecting1 = 7,     // SYN-SENT
  tcpCloseWait = 8,       // CLOSE-WAIT: the peer's FIN taken, we still send
  tcpClosing = 9,         // CLOSING: both FINs crossed, ours not yet acknowledged
  tcpTimeWait = 10,       // TIME-WAIT: both ends closed, we closed first
};
static_assert(sizeof(TTCPStatus) == 4);

// How a connection sends and receives, chosen for it when it is made (the
// setting of tcpwin): one piece at a time with a window of TCP_MAX_WINDOW,
// or sliding windows. Each has its sender (tcpsend's interface).
enum TTCPMode : uint8_t {
  tcpModeStopAndWait = 0,
  tcpModeWindowed = 1,
};

struct TTCPSender;

// A connection's deadlines, GetMSCounter ms, 0 for none; each field has one
// purpose in every mode and state.
struct TTCPTimers {
  int64_t Handshake = 0;     // our SYN (a connect's next attempt) or SYN+ACK goes again
  int64_t HandshakeEnd = 0;  // the handshake (in the windowed mode the connect) is given up
  int64_t Retransmit = 0;    // the oldest unacknowledged data goes again
  int64_t LossProbe = 0;     // the windowed mode's tail-loss probe (with SACK)
  int64_t WindowProbe = 0;   // the peer's window is too small: probed (windowed), or its wait ends
  int64_t Fin = 0;           // our FIN goes again
  int64_t FinEnd = 0;        // the wait for the FIN's acknowledgement (and the peer's FIN) ends
  int64_t TimeWaitEnd = 0;   // TIME-WAIT ends
};

// The connection record (the UDP module has its own record). Ports and addresses in network order, sequence
// numbers and windows in host order.
struct TTCPSocketRec {
  TTCPStatus Status;
  TTCPMode Mode = tcpModeStopAndWait;
  const TTCPSender* Sender = nullptr;  // the mode's sender
  uint32_t LocalIP;
  uint16_t LocalPort;
  uint32_t RemoteIP;
  uint16_t RemotePort;
  uint32_t NextByteToSend;
  uint32_t LastByteConfirmed;
  uint32_t LastByteReceived;
  uint16_t RemoteWindow;
  std::string DataBuffer;
  uint32_t ConnTimeout;  // ms
  // The highest sequence number sent plus one (SND.MAX), and the largest
  // window the peer has offered (MAX.SND.WND): the bounds of an acceptable
  // acknowledgement.
  uint32_t SendMax = 0;
  uint32_t MaxSendWindow = 0;
  // The peer's FIN has been taken: what remains of the stream is buffered.
  bool FinReceived = false;
  // The peer broke the connection off (RST) before its end of the stream
  // (FIN): what was received may be cut short. Recv then fails with
  // WSAECONNRESET instead of WSAENOTCONN once the buffer is empty.
  bool ResetByPeer = false;
  // SO_LINGER with a time of 0: CloseSocket resets the connection.
  bool ResetOnClose = false;
  // Out-of-order data within the window of the expected number (in the
  // other mode TCP_MAX_WINDOW), at most that many bytes in all; never
  // reported to the peer as received.
  TTCPHeldList Held;

  // A listener's connection requests, oldest first: records in tcpSynRcvd
  // (handshake under way) and established ones not yet accepted.
  std::vector<TTCPSocketRec*> Backlog;
  // The listener of a record in its Backlog, null once accepted.
  TTCPSocketRec* Listener = nullptr;

  // Send side. SendQueue holds the bytes Send took that the peer has not
  // acknowledged; its first byte has the sequence number NextByteToSend -
  // InFlight. The first InFlight bytes are on the wire (one piece, or in
  // the windowed mode as many as the windows allow).
  std::string SendQueue;
  uint32_t InFlight = 0;
  uint8_t Attempts = 0;     // attempts made for the piece in flight
  bool FinQueued = false;   // our FIN goes once SendQueue is empty
  bool FinSent = false;
  TTCPTimers Timers;
  uint32_t SynsLeft = 0;    // connection attempts left
  // The stop-and-wait sender: when the piece in flight first went, or was
  // last acknowledged (the 100 s without progress count from there).
  int64_t ProgressAt = 0;
  // The outcome of work finished in the background, reported by the next
  // call on the socket (connect refused or timed out, send given up).
  int32_t PendingError = 0;
  // Closed by the application: the loop finishes the close and frees it.
  bool Orphan = false;

  // The windowed mode's state (tcpwin).
  TTCPWindowState Win;
};
using PTCPSocketRec = TTCPSocketRec*;

void TCP_Startup();
// Closes every remaining socket (a connected one with the full close) and
// disposes of the list.
void TCP_Shutdown();

// Registration with the IP layer (protocol 6) and the dispatch table (2,1,0)
// and (2,1,6). The kit calls it after IP_Startup.
bool TCP_Init();
bool TCP_Deinit();

// The fifteen operations of the dispatch table; Sock is a PTCPSocketRec.
void* TCP_Socket(int32_t Domain, int32_t SocketType, int32_t Protocol);
int32_t TCP_Close(void* Sock);
int32_t TCP_GetLastError();
int32_t TCP_Send(void* Sock, const void* Addr, int32_t AddrLen, int32_t Flags);
int32_t TCP_Recv(void* Sock, void* Addr, int32_t AddrLen, int32_t Flags);
bool TCP_Bind(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen);
bool TCP_Listen(void* Sock, int32_t MaxConnect);
void* TCP_Accept(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
bool TCP_Connect(void* Sock, const TInetSockAddr& Addr, int32_t AddrLen);
int32_t TCP_Shutdown(void* Sock, int32_t How);
int32_t TCP_GetSocketName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t TCP_GetPeerName(void* Sock, TInetSockAddr& Addr, int32_t& AddrLen);
int32_t TCP_SetSocketOptions(void* Sock, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t TCP_GetSocketOptions(void* Sock, int32_t Level, int32_t OptName, void* OptVal, int32_t& OptLen);
int32_t TCP_IOCtlSocket(void* Sock, int32_t Option, void* D);

// The handler registered with the IP layer for protocol 6.
void TCP_ProcessIP(uint32_t SourceIP, uint32_t TargetIP, uint8_t* Data, uint16_t DataLen);
// Checksum of a segment of Len bytes (its checksum field 0) with the pseudo-header.
uint16_t TCP_Checksum(uint32_t SourceIP, uint32_t TargetIP, const void* PData, uint16_t Len);

// True in the states in which the application's data still goes out.
inline bool TCP_Sending(TTCPStatus Status) { return Status == tcpConnected || Status == tcpCloseWait; }

// Lookups used by the segment engine.
PTCPSocketRec TCP_GetConnectedSocket(uint32_t LocalIP, uint32_t RemoteIP, uint16_t LocalPort, uint16_t RemotePort);
PTCPSocketRec TCP_GetAnySocket(uint32_t LocalIP, uint16_t LocalPort);
uint16_t TCP_GetFreePort();  // network order, 0 when none is free

// Number of TCP socket records alive (for tests and diagnostics).
int32_t TCP_SocketCount();
// A windowed connection with data to send or in flight: one of those the
// windowed sender shares what the kit may have in flight among.
bool TCP_WindowedSender(const TTCPSocketRec& R);
// The windowed senders other than Besides (none when null), and the bytes
// they have in flight together.
void TCP_WindowedLoad(const TTCPSocketRec* Besides, uint32_t& Senders, uint32_t& InFlight);

// The timer walk, registered with the polling loop by TCP_Startup: sends
// again what is due, ends the waits whose time is up, frees finished closes.
void TCP_Timers();
// Polls the loop until no connection the application closed is still
// closing, or MaxMs have passed: for a program about to end, so that what it
// sent last (a goodbye) reaches the peer and the closes complete. A
// connection in TIME-WAIT has nothing left to send and is not waited for.
void TCP_FinishCloses(int64_t MaxMs);
// Tells the timer walk that a record has a deadline at At.
void TCP_ArmTimer(int64_t At);

// Segment output on the record's own connection; advances NextByteToSend by
// Len. False when the segment could not be handed on.
bool TCP_Output(TTCPSocketRec& R, uint8_t CodeBits, const void* Data, uint16_t Len);
// The same with the sequence number Seq, NextByteToSend unchanged (a
// segment sent again, a probe).
bool TCP_OutputAt(TTCPSocketRec& R, uint32_t Seq, uint8_t CodeBits, const void* Data, uint16_t Len);

// Segment output goes to IP_Send. A test can divert it: with a hook set,
// every segment goes to the hook instead, which answers like IP_Send.
using TTCPOutputHook = int32_t (*)(uint32_t TargetIP, const uint8_t* Segment, uint16_t Len);
void TCP_SetOutputHook(TTCPOutputHook Hook);
