// Module tcp, segment output: builds a record's segments (header, the
// options of a windowed connection's SYN, SACK blocks while data is held
// ahead of a gap), the window it offers, and hands them to the IP layer
// or to a test's hook.
#include <cstring>

#include "netlib/ip.h"
#include "netlib/tcp.h"
#include "netlib/tcpopt.h"
#include "netlib/tcppriv.h"
#include "netlib/tcpwin.h"

namespace {

TTCPOutputHook OutputHook = nullptr;
// The windowed connections that receive now, counted again only when the
// millisecond, a connection's receiving state or the table's size changed:
// the count is asked for with every segment sent, and walking every record
// each time made the cost of a segment grow with the number of connections.
// A record enters the table only with TCPWin_Init (a change) and leaves it
// only by being freed (the size drops), so the three identify the answer.
struct TReceiversCount {
  bool Valid = false;
  int64_t Now = 0;
  uint32_t Changes = 0;
  int32_t Records = 0;
  uint32_t Receivers = 0;
};
TReceiversCount Counted;

uint32_t Receivers(int64_t Now) {
  TCollection<PTCPSocketRec>* list = TCPTable_Records();
  const int32_t records = list ? list->Count() : 0;
  const uint32_t changes = TCPWin_ReceiveChanges();
  if (Counted.Valid && Counted.Now == Now && Counted.Changes == changes && Counted.Records == records)
    return Counted.Receivers;
  uint32_t n = 0;
  for (int i = 0; i < records; ++i)
    if (TCPWin_Receiving(list->At(i)->Win, Now)) ++n;
  Counted = {true, Now, changes, records, n};
  return n;
}

// Windowed connections of the table other than R that receive now.
uint32_t OtherReceivers(const TTCPSocketRec& R, int64_t Now) {
  uint32_t n = Receivers(Now);
  return n > 0 && TCPWin_Receiving(R.Win, Now) ? n - 1 : n;
}

// The options of a windowed connection's SYN: the segment size an Ethernet
// frame carries, and the permission for selective acknowledgements (in a
// SYN+ACK only when the peer's SYN gave it).
uint16_t SynOptionsSize(const TTCPSocketRec& R, uint8_t CodeBits) {
  if (!TCP_Windowed(R) || !(CodeBits & CB_SYN)) return 0;
  bool sack = !(CodeBits & CB_ACK) || R.Win.Sack;
  return uint16_t(TCPOPT_MSS_LENGTH + (sack ? TCPOPT_SACK_PERMITTED_SPACE : 0));
}

void PutSynOptions(uint8_t* Out, uint16_t Size) {
  size_t at = TCPOpt_PutMSS(Out, TCPOPT_ETHERNET_MSS);
  if (Size > at) TCPOpt_PutSackPermitted(Out + at);
}

// With selective acknowledgements, every segment after the handshake that
// acknowledges while data is kept ahead of a gap tells the peer what is
// kept: without it, a peer that was permitted SACK finds no loss from our
// duplicate ACKs and waits for its time-outs.
uint8_t SackBlocksToSend(const TTCPSocketRec& R, uint8_t CodeBits, TTCPSackBlock* Blocks) {
  if (!TCP_Windowed(R) || !R.Win.Sack || (CodeBits & (CB_SYN | CB_RST)) || !(CodeBits & CB_ACK) || R.Held.empty())
    return 0;
  return TCPReasm_SackBlocks(R.Held, R.LastByteReceived + 1, R.Win.LatestHeld, Blocks, TCPOPT_SACK_MOST_BLOCKS);
}

uint16_t SackOptionSize(uint8_t Blocks) { return Blocks ? uint16_t(4 + 8 * Blocks) : 0; }

}  // namespace

// The windowed mode offers its asked size, or its share of the receive
// budget while other windowed connections receive too (never past the
// buffer's bound), less what the application has not read yet. An edge
// already offered is never taken back: the window closes as data arrives.
uint16_t TCPOut_ReceiveWindow(const TTCPSocketRec& R) {
  const int64_t room = int64_t(TCP_MAX_BUFFER) - int64_t(R.DataBuffer.size());
  if (!TCP_Windowed(R)) {
    int64_t w = int64_t(TCP_MAX_WINDOW) - int64_t(R.DataBuffer.size());
    return uint16_t(w < 0 ? 0 : w);
  }
  int64_t size = R.Win.Asked;
  int64_t share = TCPWin_ReceiveShare(OtherReceivers(R, GetMSCounter()) + 1);
  if (share < size) size = share;
  int64_t w = size - int64_t(R.DataBuffer.size());
  if (R.Win.EdgeAdvertised) {
    int64_t offered = int32_t(R.Win.AdvertisedEdge - (R.LastByteReceived + 1));
    if (offered > w) w = offered;
  }
  if (w > room) w = room;
  if (w > int64_t(TCPWIN_LARGEST)) w = TCPWIN_LARGEST;
  return uint16_t(w < 0 ? 0 : w);
}

uint32_t TCPOut_RightEdge(const TTCPSocketRec& R) { return R.LastByteReceived + 1 + TCPOut_ReceiveWindow(R); }

bool TCPOut_SendAt(TTCPSocketRec& R, uint32_t Seq, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort,
                   uint16_t TargetPort, uint8_t CodeBits, const void* PData, uint16_t DataLen) {
  TTCPSackBlock blocks[TCPOPT_SACK_MOST_BLOCKS];
  const uint8_t sackBlocks = SackBlocksToSend(R, CodeBits, blocks);
  uint16_t options = SynOptionsSize(R, CodeBits);
  uint16_t hlen = uint16_t(TCP_HEADER_SIZE + options + SackOptionSize(sackBlocks));
  uint16_t len = uint16_t(DataLen + hlen);
  void* block = nullptr;
  if (!GetMemCheck(block, len)) return false;
  auto* buffer = static_cast<uint8_t*>(block);
  TTCPHeader h{};
  h.SourcePort = SourcePort;
  h.TargetPort = TargetPort;
  h.SequenceNumber = SwapDWord(Seq);
  h.AckNumber = SwapDWord(R.LastByteReceived + 1);
  h.HLen = uint8_t((hlen / 4) << 4);
  h.CodeBits = CodeBits;
  h.Window = Swap16(TCPOut_ReceiveWindow(R));
  std::memcpy(buffer, &h, sizeof h);
  if (options) PutSynOptions(buffer + TCP_HEADER_SIZE, options);
  if (sackBlocks) TCPOpt_PutSackBlocks(buffer + TCP_HEADER_SIZE + options, blocks, sackBlocks);
  if (DataLen) std::memcpy(buffer + hlen, PData, DataLen);
  h.Checksum = TCP_Checksum(SourceIP, TargetIP, buffer, len);
  std::memcpy(buffer + offsetof(TTCPHeader, Checksum), &h.Checksum, sizeof h.Checksum);
  if (TCP_Windowed(R)) {
    TCPWin_Acknowledged(R.Win, TCPOut_RightEdge(R));
    if (CodeBits & CB_SYN) TCPWin_SynSent(R.Win, GetMSCounter());
  }
  // SND.MAX: where the numbers this connection has used end.
  const uint32_t end = Seq + DataLen + ((CodeBits & CB_SYN) ? 1 : 0) + ((CodeBits & CB_END) ? 1 : 0);
  if (!(CodeBits & CB_RST) && int32_t(end - R.SendMax) > 0) R.SendMax = end;
  // IP_Send never waits nor delivers inside the call (loopback goes from the
  // next pass): nothing re-enters TCP from here.
  int32_t code = OutputHook ? OutputHook(TargetIP, buffer, len) : IP_Send(TargetIP, TCP_PROTOCOL, buffer, len);
  FreeMemCheck(block);
  return code == 0;
}

bool TCPOut_Send(TTCPSocketRec& R, uint32_t SourceIP, uint32_t TargetIP, uint16_t SourcePort, uint16_t TargetPort,
                 uint8_t CodeBits, const void* PData, uint16_t DataLen) {
  bool ok = TCPOut_SendAt(R, R.NextByteToSend, SourceIP, TargetIP, SourcePort, TargetPort, CodeBits, PData, DataLen);
  R.NextByteToSend += DataLen;
  return ok;
}

bool TCPOut_Control(TTCPSocketRec& R, uint8_t CodeBits) {
  return TCPOut_Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, nullptr, 0);
}

bool TCP_Output(TTCPSocketRec& R, uint8_t CodeBits, const void* Data, uint16_t Len) {
  return TCPOut_Send(R, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, Data, Len);
}

bool TCP_OutputAt(TTCPSocketRec& R, uint32_t Seq, uint8_t CodeBits, const void* Data, uint16_t Len) {
  return TCPOut_SendAt(R, Seq, R.LocalIP, R.RemoteIP, R.LocalPort, R.RemotePort, CodeBits, Data, Len);
}

uint16_t TCP_Checksum(uint32_t SourceIP, uint32_t TargetIP, const void* PData, uint16_t Len) {
  return IP_TransportChecksum(SourceIP, TargetIP, TCP_PROTOCOL, PData, Len);
}

void TCP_SetOutputHook(TTCPOutputHook Hook) { OutputHook = Hook; }
