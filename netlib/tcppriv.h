// What the files of module tcp share among themselves and nobody else
// uses: the connection table (tcp.cpp), segment output (tcpout.cpp), the
// listeners' backlogs (tcplisten.cpp); segment input (tcpin.cpp), the
// socket operations (tcpsock.cpp) and the timer walk (tcptimer.cpp) build on
// them.
#pragma once
#include <cstdint>

#include "netlib/tcp.h"
#include "netlib/network.h"
#include "netlib/util.h"

inline PTCPSocketRec TCP_Rec(void* Sock) { return static_cast<PTCPSocketRec>(Sock); }
inline bool TCP_Windowed(const TTCPSocketRec& R) { return R.Mode == tcpModeWindowed; }

// States in which the peer's data is taken.
inline bool TCP_DataFlows(TTCPStatus Status) {
  return Status == tcpConnected || Status == tcpLocalEndWait1 || Status == tcpLocalEndWait2;
}

// ---- The connection table (tcp.cpp) ----------------------------------------

// Every record alive, null before TCP_Startup.
TCollection<PTCPSocketRec>* TCPTable_Records();
PTCPSocketRec TCPTable_New();
void TCPTable_Free(PTCPSocketRec R);
// A record the application no longer holds, left for the timer walk to
// free (freeing it at once could pull it from under a caller further up).
void TCPTable_Discard(TTCPSocketRec& R);
// The listener on the local address and port (network order), or null.
PTCPSocketRec TCPTable_Listener(uint32_t LocalIP, uint16_t LocalPort);

// The module's last error code, set by a failing call.
bool TCP_Fail(int32_t Code);
int32_t TCP_FailNumber(int32_t Code);
void* TCP_FailNull(int32_t Code);

// ---- Segment output (tcpout.cpp) -------------------------------------------

// The window the record offers now, and its right edge.
uint16_t TCPOut_ReceiveWindow(const TTCPSocketRec& R);
uint32_t TCPOut_RightEdge(const TTCPSocketRec& R);
// One segment with sequence number Seq between the addresses and ports
// given (network order), acknowledging what the record has received.
bool TCPOut_SendAt(TTCPSocketRec& R, uint32_t Seq, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort,
                   uint16_t TargetPort, uint8_t CodeBits, const void* PData, uint16_t DataLen);
// The same at NextByteToSend, which advances by DataLen whether or not the
// segment went out.
bool TCPOut_Send(TTCPSocketRec& R, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort, uint16_t TargetPort,
                 uint8_t CodeBits, const void* PData, uint16_t DataLen);
// A segment without data on the record's own connection.
bool TCPOut_Control(TTCPSocketRec& R, uint8_t CodeBits);

// ---- Listeners' backlogs (tcplisten.cpp) -----------------------------------

// What segment input reads of an arriving segment, in host order where
// the record keeps host order.
struct TTCPSegment {
  uint32_t SourceIP;
  uint32_t TargetIP;
  uint16_t SourcePort;  // network order
  uint16_t TargetPort;  // network order
  uint32_t SequenceNumber;
  uint32_t AckNumber;
  uint16_t Window;
  uint8_t CodeBits;
  const uint8_t* Payload;
  uint16_t PayloadLen;
  bool MssAnnounced;  // a SYN's segment size option
  uint16_t PeerMss;
  bool SackPermitted;  // a SYN's SACK-permitted option
  uint8_t SackCount;   // the blocks of an ACK's SACK option
  TTCPSackBlock Sack[TCPOPT_SACK_MOST_BLOCKS];
};

// A reset that tells the sender of an unacceptable segment there is no
// such connection here; no record is touched.
void TCPIn_ResetFromSegment(const TTCPSegment& S);

// A SYN for the listener L: a new request in its backlog, answered at once.
void TCPListen_Syn(TTCPSocketRec& L, const TTCPSegment& S);
// The SYN+ACK of a request's handshake, and when it goes again unanswered.
void TCPListen_SendSynAck(TTCPSocketRec& C);
int64_t TCPListen_SynAckRepeatMs(const TTCPSocketRec& C);
// The request leaves its listener's backlog (accepted or dropped).
void TCPListen_Leave(TTCPSocketRec& C);
// A request that will not be accepted: reset, out of the backlog, discarded.
void TCPListen_Drop(TTCPSocketRec& C);
// The handshake's timer: SYN+ACK again, or the request dropped.
void TCPListen_HandshakeTimer(TTCPSocketRec& C, int64_t Now);

// ---- The timer walk (tcptimer.cpp) -----------------------------------------

// Forgets the earliest deadline (the module starts again).
void TCPTimer_Reset();

// ---- Connect (tcpsock.cpp) --------------------------------------------------

// When the connect's SYN about to go goes again (or the connect fails).
int64_t TCPSock_NextConnectAttempt(const TTCPSocketRec& R, int64_t Now);
