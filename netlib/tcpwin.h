// Module tcpwin: the windowed mode of the kit's TCP, chosen for a whole
// program before its connections open. Off (0), every connection sends one
// piece at a time and advertises a window of 1072; on, every connection
// sends and receives with a sliding window of the chosen size. This module
// keeps the setting and the per-connection state of the mode, and decides
// when the receiving side acknowledges.
#pragma once
#include <cstdint>
#include <string>

#include "netlib/tcpcc.h"
#include "netlib/tcpopt.h"
#include "netlib/tcprto.h"
#include "netlib/tcpsack.h"
#include "netlib/tunables.h"

// Smallest window the mode takes: four default-sized segments, so that
// duplicate acknowledgements can still report a loss.
constexpr uint32_t TCPWIN_SMALLEST = 2144;
constexpr uint32_t TCPWIN_LARGEST = 65535;  // what the 16-bit window field carries

// A connection's state in the windowed mode. Asked 0: the mode is off for it.
struct TTCPWindowState {
  uint16_t Asked = 0;                       // our receive window, and the most we keep in flight
  uint16_t SendMss = TCPOPT_DEFAULT_MSS;    // segment size toward the peer
  // Receiving.
  uint16_t LargestSegment = 0;   // largest in-order payload seen: a "full" segment
  uint32_t BytesUnacked = 0;     // received in order since our last segment
  uint32_t AdvertisedEdge = 0;   // right edge of the window our last segment gave
  bool EdgeAdvertised = false;   // a segment has given one
  int64_t DataAt = 0;            // ms: when data last arrived
  bool DataArrived = false;      // data has arrived at all
  int64_t AckAt = 0;             // ms: the delayed acknowledgement is due (0 = none)
  // Sending.
  TTCPRto Rto;
  TTCPCongestion CC;
  uint32_t HighestSent = 0;      // next sequence number after all data ever sent
  uint32_t Acked = 0;            // acknowledged bytes still at the front of the send queue (erased in batches)
  uint32_t PeerWindowMax = 0;    // largest window the peer has offered
  bool Timing = false;           // a round-trip measurement is running
  uint32_t TimedSeq = 0;         // its segment ends at this sequence number
  int64_t TimedAt = 0;           // ms: when that segment went out
  uint32_t Timeouts = 0;         // retransmission time-outs in a row
  uint32_t ProbesUnanswered = 0; // zero-window probes since the peer's last ACK
  bool RetransmitDue = false;    // an ACK asked for the first unacknowledged segment again
  int64_t LastSendAt = 0;        // ms: when data last went out
  int64_t SynAt = 0;             // ms: when our SYN (or SYN+ACK) last went out
  uint32_t SynsSent = 0;         // how often it went
  // Selective acknowledgements (both SYNs permitted them): the scoreboard
  // drives loss recovery, and a tail-loss probe may go before the time-out.
  bool Sack = false;
  TTCPScoreboard Score;
  uint32_t LatestHeld = 0;       // sequence number of the segment last kept ahead of a gap
  bool ProbeSent = false;        // a probe went; none again before new data is acknowledged
};

// The window for connections opened from now on; 0 switches the mode off.
// Values outside 0 and TCPWIN_SMALLEST..TCPWIN_LARGEST are refused (false).
bool TCPWin_SetSize(uint32_t Bytes);
uint16_t TCPWin_Size();

// Reads the value of a --tcp-window option: a decimal number, 0 or within
// the range above. False with a message for the user in Error.
bool TCPWin_ParseOption(const std::string& Text, uint16_t& Bytes, std::string& Error);

// A new connection's state with the current setting.
void TCPWin_Init(TTCPWindowState& W);
// The peer's SYN announced (or not) its segment size.
void TCPWin_PeerMss(TTCPWindowState& W, bool Announced, uint16_t Mss);
// The peer's SYN permitted selective acknowledgements (or not): in the
// windowed mode the connection uses them (a SYN+ACK of ours permits them too).
void TCPWin_PeerSack(TTCPWindowState& W, bool Permitted);

// Our SYN (or SYN+ACK) went out at Now.
void TCPWin_SynSent(TTCPWindowState& W, int64_t Now);
// How long to wait for the answer to the SYN (or SYN+ACK) about to go
// before it goes again: TCPWIN_FIRST_SYN_REPEAT_MS after the first, twice
// as long after each further one.
int64_t TCPWin_SynRepeatMs(const TTCPWindowState& W);
// The handshake completed at Now: a SYN that went only once gives the
// first round-trip sample, so the first time-out of the data already
// follows the path instead of the initial second.
void TCPWin_Established(TTCPWindowState& W, int64_t Now);

// Receiving: Len bytes arrived in order; GapFilled when they let data kept
// ahead of a gap join the stream, GapLeft when data ahead of a gap is still
// kept. True when the acknowledgement must go at once; otherwise AckAt is
// set (if not already) and the timer sends it.
bool TCPWin_DataArrived(TTCPWindowState& W, uint16_t Len, bool GapFilled, bool GapLeft, int64_t Now);
// True while the connection counts as receiving (data within TCPWIN_RECEIVING_MS).
bool TCPWin_Receiving(const TTCPWindowState& W, int64_t Now);
// A count that changes whenever TCPWin_Init or TCPWin_DataArrived changes
// what TCPWin_Receiving depends on besides the time: while it and the time
// stay the same, so does every connection's answer.
uint32_t TCPWin_ReceiveChanges();
// The receive window a connection may offer when Receivers windowed
// connections receive (itself included): its share of the receive budget.
uint32_t TCPWin_ReceiveShare(uint32_t Receivers);
// Any segment we send acknowledges everything: no acknowledgement is owed,
// and the peer now knows RightEdge as the end of our window.
void TCPWin_Acknowledged(TTCPWindowState& W, uint32_t RightEdge);
// After the application read: true when the window's right edge has moved
// far enough past what the peer knows to be worth a segment of its own
// (small steps would invite small segments).
bool TCPWin_WindowUpdateDue(const TTCPWindowState& W, uint32_t RightEdge);
