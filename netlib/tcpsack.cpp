// Module tcpsack: the scoreboard of selective acknowledgements.
#include "netlib/tcpsack.h"

#include "netlib/tcpcc.h"

namespace {
uint32_t End(const TTCPSackSegment& G) { return G.Seq + G.Len; }

// Both ends count as within, so a block may end exactly at High.
bool Within(uint32_t Seq, uint32_t From, uint32_t To) {
  return !TCPCC_SeqBefore(Seq, From) && !TCPCC_SeqBefore(To, Seq);
}

// Keeps the highest transmission number delivered so far. The signed difference keeps the
// comparison right when the counter wraps.
void Delivered(TTCPScoreboard& S, const TTCPSackSegment& G) {
  if (int32_t(G.SentOrder - S.DeliveredOrder) > 0) S.DeliveredOrder = G.SentOrder;
}

bool InFlight(const TTCPSackSegment& G) { return !G.Sacked && !G.Lost; }
}  // namespace

void TCPSack_Init(TTCPScoreboard& S) { S = TTCPScoreboard{}; }

void TCPSack_Sent(TTCPScoreboard& S, uint32_t Seq, uint32_t Len) {
  TTCPSackSegment g;
  g.Seq = Seq;
  g.Len = Len;
  g.SentOrder = S.NextOrder++;
  S.Segments.push_back(g);
}

// The new number makes loss detection measure from this sending, so deliveries of older
// transmissions no longer count against the segment. An index out of range is ignored.
void TCPSack_Resent(TTCPScoreboard& S, size_t I) {
  if (I >= S.Segments.size()) return;
  S.Segments[I].Lost = false;
  S.Segments[I].SentOrder = S.NextOrder++;
}

// With NextOrder 5 the next sending gets 8. Once that one is delivered, a segment numbered 4 is 4
// behind and counts as lost at once.
void TCPSack_Pause(TTCPScoreboard& S) { S.NextOrder += TCPSACK_REORDER_SEGMENTS; }

void TCPSack_Acknowledged(TTCPScoreboard& S, uint32_t Ack) {
  size_t gone = 0;
  for (; gone < S.Segments.size(); ++gone) {
    TTCPSackSegment& g = S.Segments[gone];
    if (TCPCC_SeqBefore(Ack, End(g))) break;
    // The number has to be noted before the erase, since the record is the only place that holds
    // it.
    Delivered(S, g);
  }
  S.Segments.erase(S.Segments.begin(), S.Segments.begin() + long(gone));
  if (S.Segments.empty()) return;
  TTCPSackSegment& first = S.Segments.front();
  if (TCPCC_SeqBefore(first.Seq, Ack)) {  // acknowledged in part: the rest stays
    // Len is worked out first because End reads Seq: a record at 1000 of 500 bytes with Ack 1200
    // becomes 300 bytes at 1200.
    first.Len = End(first) - Ack;
    first.Seq = Ack;
  }
}

uint32_t TCPSack_TakeBlocks(TTCPScoreboard& S, const TTCPSackBlock* Blocks, uint8_t Count, uint32_t Ack,
                            uint32_t High) {
  uint32_t newly = 0;
  for (uint8_t b = 0; Blocks && b < Count; ++b) {
    const TTCPSackBlock& k = Blocks[b];
    // A block must lie above the acknowledgement and within what was sent,
    // and not be empty or inverted.
    if (!TCPCC_SeqBefore(k.Left, k.Right) || !Within(k.Left, Ack, High) || !Within(k.Right, Ack, High)) continue;
    for (TTCPSackSegment& g : S.Segments) {
      // A record covered only in part stays unSACKed. Skipping those already SACKed keeps repeated
      // blocks from counting the same bytes twice.
      if (g.Sacked || TCPCC_SeqBefore(g.Seq, k.Left) || TCPCC_SeqBefore(k.Right, End(g))) continue;
      g.Sacked = true;
      // A record the peer holds must not stay lost, or TCPSack_NextLost would offer it for sending
      // again.
      g.Lost = false;
      newly += g.Len;
      Delivered(S, g);
    }
  }
  return newly;
}

bool TCPSack_FindLosses(TTCPScoreboard& S) {
  bool any = false;
  for (TTCPSackSegment& g : S.Segments) {
    // With DeliveredOrder 7, a record numbered 4 becomes lost and one numbered 5 does not. Before
    // any delivery the difference is negative, so nothing is marked.
    if (!InFlight(g) || int32_t(S.DeliveredOrder - g.SentOrder) < int32_t(TCPSACK_REORDER_SEGMENTS)) continue;
    g.Lost = true;
    any = true;
  }
  return any;
}

bool TCPSack_LostBeforeDelivered(TTCPScoreboard& S) {
  bool any = false;
  for (TTCPSackSegment& g : S.Segments) {
    // Here a distance of one is enough: with DeliveredOrder 7, number 6 is lost too.
    if (!InFlight(g) || int32_t(S.DeliveredOrder - g.SentOrder) <= 0) continue;
    g.Lost = true;
    any = true;
  }
  return any;
}

bool TCPSack_FirstLost(TTCPScoreboard& S) {
  if (S.Segments.empty() || !InFlight(S.Segments.front())) return false;
  S.Segments.front().Lost = true;
  return true;
}

void TCPSack_AllLost(TTCPScoreboard& S, bool Forget) {
  for (TTCPSackSegment& g : S.Segments) {
    // Clearing Sacked must come before the next test, so that with Forget the record is marked
    // lost as well.
    if (Forget) g.Sacked = false;
    if (!g.Sacked) g.Lost = true;
  }
}

// Marking a record lost takes its bytes out of this sum, and TCPSack_Resent puts them back.
uint32_t TCPSack_Pipe(const TTCPScoreboard& S) {
  uint32_t bytes = 0;
  for (const TTCPSackSegment& g : S.Segments)
    if (InFlight(g)) bytes += g.Len;
  return bytes;
}

int TCPSack_NextLost(const TTCPScoreboard& S) {
  for (size_t i = 0; i < S.Segments.size(); ++i)
    if (S.Segments[i].Lost) return int(i);
  return -1;
}

int TCPSack_LastUnsacked(const TTCPScoreboard& S) {
  // The index is tested before it is decremented, so the unsigned count ends cleanly at 0 and an
  // empty list gives -1.
  for (size_t i = S.Segments.size(); i-- > 0;)
    if (!S.Segments[i].Sacked) return int(i);
  return -1;
}

uint32_t TCPSack_InFlightCount(const TTCPScoreboard& S) {
  uint32_t n = 0;
  for (const TTCPSackSegment& g : S.Segments)
    if (InFlight(g)) ++n;
  return n;
}

bool TCPSack_AnySacked(const TTCPScoreboard& S) {
  for (const TTCPSackSegment& g : S.Segments)
    if (g.Sacked) return true;
  return false;
}
