// Tests of TCP's windowed mode: a connection of the kit's TCP against a
// scripted peer, on the virtual clock. TCP is driven directly: segments go
// into its ProcessIP, what it sends is captured by the output hook (header
// options included), and time moves only when the test moves it (one BIOS
// tick at a time, with the timer walk run after each).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netlib/tcp.h"
#include "netlib/tcpopt.h"
#include "tests/support/pc_fixture.h"

// A segment as the test sees it: numbers in host order.
struct TWSeg {
  uint32_t Seq = 0, Ack = 0;
  uint8_t Flags = 0;
  uint16_t Window = 0;
  std::string Data;
  bool HasMss = false;  // an MSS option in the header
  uint16_t Mss = 0;
  bool SackPermitted = false;         // a SACK-permitted option in the header
  std::vector<TTCPSackBlock> Sack;    // the blocks of a SACK option
  std::vector<uint8_t> RawOptions;    // from the peer: option bytes sent as they are (padded with NOPs)
  bool ChecksumOk = true;
  uint16_t HeaderLen = 0;  // of a segment the kit sent, options included
  int64_t At = 0;  // GetMSCounter when it was sent
  uint16_t TargetPort = 0;  // network order: the kit's port, for a segment from the peer
};

// The receiving end of a transfer from the kit: keeps what arrives ahead
// of a gap, acknowledges every segment cumulatively with its window, and
// can lose chosen segments the first time they come.
struct TPeerReceiver {
  uint32_t Next = 0;  // next byte expected
  uint16_t Window = 65535;
  std::string Got;
  std::map<uint32_t, std::string> Ahead;
  std::set<uint32_t> LoseOnce;  // sequence numbers lost on their first arrival
  std::multiset<uint32_t> Lose; // lost on each arrival, once per entry (a retransmission lost too)
  bool Sack = false;            // ACKs carry SACK blocks for what is kept ahead
  int Lost = 0;
  // The ACK for a data segment, false when the segment is lost.
  bool Take(const TWSeg& s, TWSeg& ack);
};

class WindowedTCPTest : public PCTest {
 protected:
  static constexpr uint32_t PEER_ISN = 70000;
  static constexpr uint16_t WINDOW = 65535;

  void SetUp() override;
  void TearDown() override;

  // A connection opened by the kit; the peer's SYN+ACK announces PeerMss
  // (none when 0) and PeerWindow, and permits SACK when PeerSack. Clears the
  // captured segments.
  PTCPSocketRec Connect(uint16_t PeerMss, uint16_t PeerWindow, bool PeerSack = false);
  // The same in two steps: the kit's SYN goes out; the peer's SYN+ACK
  // (to the last SYN sent) comes in.
  PTCPSocketRec StartConnect();
  void FinishConnect(PTCPSocketRec R, uint16_t PeerMss, uint16_t PeerWindow, bool PeerSack = false);
  // A segment from the peer on the connection.
  void Inject(const TWSeg& s);
  TWSeg FromPeer(uint8_t Flags, uint32_t Seq, uint32_t Ack, uint16_t Window, const std::string& Data = "");
  // Moves the clock on by Ticks BIOS ticks, running the timer walk after each.
  void Tick(int Ticks = 1);
  // Segments the kit sent since index From that carry data.
  std::vector<TWSeg> DataSince(size_t From) const;

  // Hands the data segments sent since Seen to Peer and its ACKs back (Seen
  // moves on); true when any ACK went back.
  bool Exchange(TPeerReceiver& Peer, size_t& Seen);
  // Sends Total bytes of a pattern through R to Peer: feeds TCP_Send as the
  // queue takes it, hands every segment to the peer and its ACKs back, and
  // moves the clock only when nothing else moves. True when everything was
  // acknowledged within MaxTicks and what the peer got since is the pattern.
  bool Transfer(PTCPSocketRec R, TPeerReceiver& Peer, size_t Total, int MaxTicks);
  static std::string Pattern(size_t Len);

  PTCPSocketRec Record = nullptr;  // the connection FromPeer addresses
  int Connections = 0;
  std::vector<TWSeg> Sent;  // every segment the kit sent, in order
};
