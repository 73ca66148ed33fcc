// Module tcpsack: the scoreboard of a windowed connection whose peer sends
// selective acknowledgements. Every segment on the wire has a record: its
// range, whether the peer holds it (SACKed), whether it counts as lost, and
// its place in the order of transmissions. A segment is lost once a segment
// sent TCPSACK_REORDER_SEGMENTS transmissions after it has been delivered
// (reordering of fewer passes for none), which also finds a retransmission
// that was lost in its turn; transmissions made by a timer count as that
// far from everything before them. What is in flight (the pipe) is what was
// sent and is neither SACKed nor lost. No timers, no segments here: the
// windowed sender (tcpwsend) decides what goes.
#pragma once
#include <cstdint>
#include <vector>

#include "netlib/tcpopt.h"

// Transmissions after a segment that must be delivered before it counts as lost.
constexpr uint32_t TCPSACK_REORDER_SEGMENTS = 3;

struct TTCPSackSegment {
  uint32_t Seq = 0;
  uint32_t Len = 0;
  uint32_t SentOrder = 0;  // transmission number of its latest sending
  bool Sacked = false;
  bool Lost = false;
};

struct TTCPScoreboard {
  std::vector<TTCPSackSegment> Segments;  // in sequence order, from the first unacknowledged byte
  uint32_t NextOrder = 1;       // number of the next transmission
  uint32_t DeliveredOrder = 0;  // latest transmission known to have arrived (0: none)
};

void TCPSack_Init(TTCPScoreboard& S);
// A new segment went out at the end of what was sent.
void TCPSack_Sent(TTCPScoreboard& S, uint32_t Seq, uint32_t Len);
// Segment I went again: no longer lost, in flight with a new number.
void TCPSack_Resent(TTCPScoreboard& S, size_t I);
// The next transmission follows a pause (a timer): it counts as sent
// TCPSACK_REORDER_SEGMENTS transmissions after everything before it.
void TCPSack_Pause(TTCPScoreboard& S);
// The peer acknowledged everything before Ack: those records go.
void TCPSack_Acknowledged(TTCPScoreboard& S, uint32_t Ack);
// The blocks of an ACK: records wholly inside one become SACKed. Blocks
// outside Ack..High (the next byte never sent) are ignored. Returns the
// bytes newly SACKed.
uint32_t TCPSack_TakeBlocks(TTCPScoreboard& S, const TTCPSackBlock* Blocks, uint8_t Count, uint32_t Ack,
                            uint32_t High);
// Marks what the deliveries show to be lost; true when any record became lost.
bool TCPSack_FindLosses(TTCPScoreboard& S);
// Marks lost every record sent before the latest delivered one, however
// close (reordering has had a timer's time to show itself); true when any.
bool TCPSack_LostBeforeDelivered(TTCPScoreboard& S);
// Marks the first record lost (the peer does not say what it holds, but
// three duplicate ACKs do); true when it was not already.
bool TCPSack_FirstLost(TTCPScoreboard& S);
// After a retransmission time-out: every record not SACKed is lost; with
// Forget the SACKed ones too (the peer may have dropped what it held).
void TCPSack_AllLost(TTCPScoreboard& S, bool Forget);
// Bytes in flight: sent, neither SACKed nor lost.
uint32_t TCPSack_Pipe(const TTCPScoreboard& S);
// The first lost record (lowest sequence number), or -1.
int TCPSack_NextLost(const TTCPScoreboard& S);
// The last record not SACKed, or -1.
int TCPSack_LastUnsacked(const TTCPScoreboard& S);
// Records neither SACKed nor lost, and whether any is SACKed.
uint32_t TCPSack_InFlightCount(const TTCPScoreboard& S);
bool TCPSack_AnySacked(const TTCPScoreboard& S);
