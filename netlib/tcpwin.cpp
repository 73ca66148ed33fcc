// Module tcpwin: the windowed mode's setting and the receiving side's
// acknowledgement rules.
#include "netlib/tcpwin.h"

namespace {
uint16_t WindowSize = 0;
// Bumped whenever a connection's receiving state (TCPWin_Receiving's
// inputs other than the time) may have changed.
uint32_t ReceiveChanges = 0;
constexpr size_t MOST_DIGITS = 6;

bool InRange(uint32_t Bytes) { return Bytes == 0 || (Bytes >= TCPWIN_SMALLEST && Bytes <= TCPWIN_LARGEST); }
}  // namespace

bool TCPWin_SetSize(uint32_t Bytes) {
  if (!InRange(Bytes)) return false;
  // The cast loses nothing, as InRange allows at most 65535.
  WindowSize = uint16_t(Bytes);
  return true;
}

uint16_t TCPWin_Size() { return WindowSize; }

bool TCPWin_ParseOption(const std::string& Text, uint16_t& Bytes, std::string& Error) {
  bool digits = !Text.empty() && Text.size() <= MOST_DIGITS;
  uint32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') digits = false;
    // Adding stops at the first bad character, and at once when the text is too long, so v stays
    // at or below 999999 and cannot overflow. Bytes is written only on success.
    if (digits) v = v * 10 + uint32_t(c - '0');
  }
  if (!digits || !InRange(v)) {
    Error = "--tcp-window takes 0 (one segment at a time) or a window of " + std::to_string(TCPWIN_SMALLEST) +
            " to " + std::to_string(TCPWIN_LARGEST) + " bytes, not '" + Text + "'";
    return false;
  }
  Bytes = uint16_t(v);
  return true;
}

void TCPWin_Init(TTCPWindowState& W) {
  W = TTCPWindowState{};
  W.Asked = WindowSize;
  ++ReceiveChanges;
  TCPRto_Init(W.Rto);
  TCPCC_Init(W.CC, W.SendMss);
}

void TCPWin_PeerMss(TTCPWindowState& W, bool Announced, uint16_t Mss) {
  W.SendMss = TCPOpt_SendMSS(Announced, Mss);
  // The congestion state was set up with the default segment size and starts again with the
  // peer's.
  TCPCC_Init(W.CC, W.SendMss);
}

void TCPWin_PeerSack(TTCPWindowState& W, bool Permitted) {
  W.Sack = W.Asked != 0 && Permitted;
  TCPSack_Init(W.Score);
}

void TCPWin_SynSent(TTCPWindowState& W, int64_t Now) {
  ++W.SynsSent;
  W.SynAt = Now;
}

int64_t TCPWin_SynRepeatMs(const TTCPWindowState& W) {
  int64_t wait = TCPWIN_FIRST_SYN_REPEAT_MS;
  // SynsSent counts the SYNs already gone, so this must be asked before TCPWin_SynSent counts the
  // new one: 0 gives the first wait, 1 twice that, 2 four times, up to the ceiling.
  for (uint32_t i = 0; i < W.SynsSent && wait < TCPRTO_MAX_MS; ++i) wait *= 2;
  return wait < TCPRTO_MAX_MS ? wait : TCPRTO_MAX_MS;
}

void TCPWin_Established(TTCPWindowState& W, int64_t Now) {
  // After a repeat, the answer could belong to either SYN, so the time measured would be ambiguous
  // and no sample is taken.
  if (W.SynsSent == 1) TCPRto_Sample(W.Rto, Now - W.SynAt);
}

bool TCPWin_DataArrived(TTCPWindowState& W, uint16_t Len, bool GapFilled, bool GapLeft, int64_t Now) {
  if (W.DataAt != Now || !W.DataArrived) ++ReceiveChanges;
  W.DataAt = Now;
  W.DataArrived = true;
  if (Len > W.LargestSegment) W.LargestSegment = Len;
  W.BytesUnacked += Len;
  // Filling a gap, or data still waiting behind one: the sender learns at
  // once (its loss recovery runs on these acknowledgements).
  if (GapFilled || GapLeft) return true;
  if (W.BytesUnacked >= TCPWIN_SEGMENTS_PER_ACK * uint32_t(W.LargestSegment)) return true;
  if (W.AckAt == 0) W.AckAt = Now + TCPWIN_ACK_DELAY_MS;
  return false;
}

void TCPWin_Acknowledged(TTCPWindowState& W, uint32_t RightEdge) {
  W.BytesUnacked = 0;
  W.AckAt = 0;
  W.AdvertisedEdge = RightEdge;
  W.EdgeAdvertised = true;
}

bool TCPWin_Receiving(const TTCPWindowState& W, int64_t Now) {
  return W.Asked != 0 && W.DataArrived && Now - W.DataAt < TCPWIN_RECEIVING_MS;
}

uint32_t TCPWin_ReceiveChanges() { return ReceiveChanges; }

uint32_t TCPWin_ReceiveShare(uint32_t Receivers) {
  constexpr uint32_t SMALLEST_SHARE = 2;  // segments: the peer's ACK clock needs two
  uint32_t segments = Receivers > 1 ? TCPWIN_RECEIVE_BUDGET / Receivers : TCPWIN_RECEIVE_BUDGET;
  // A single receiver gets the largest window whatever the budget is.
  if (Receivers <= 1) return TCPWIN_LARGEST;
  // The floor of two segments goes before the budget, so with many receivers the shares together
  // may exceed it.
  return (segments > SMALLEST_SHARE ? segments : SMALLEST_SHARE) * TCPOPT_ETHERNET_MSS;
}

bool TCPWin_WindowUpdateDue(const TTCPWindowState& W, uint32_t RightEdge) {
  // Half the window, or one segment of the size we announced if less.
  uint32_t step = uint32_t(W.Asked) / 2;
  if (step > TCPOPT_ETHERNET_MSS) step = TCPOPT_ETHERNET_MSS;
  // The signed difference stays right when sequence numbers wrap, and an edge that moved back
  // gives a negative value and no update. With Asked 2144, half the window is 1072, so smaller
  // moves than that wait unless the segment size is less.
  int32_t moved = int32_t(RightEdge - W.AdvertisedEdge);
  return moved > 0 && uint32_t(moved) >= step;
}
