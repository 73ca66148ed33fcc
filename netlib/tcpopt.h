// Module tcpopt: the options of a segment header. The maximum segment size
// and selective acknowledgements (the permission in a SYN, the blocks in an
// ACK) are read and written; every other option is stepped over by its
// length.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t TCPOPT_END = 0;
constexpr uint8_t TCPOPT_NOP = 1;
constexpr uint8_t TCPOPT_MSS = 2;
constexpr uint8_t TCPOPT_MSS_LENGTH = 4;
constexpr uint8_t TCPOPT_SACK_PERMITTED = 4;
constexpr uint8_t TCPOPT_SACK_PERMITTED_LENGTH = 2;
constexpr uint8_t TCPOPT_SACK = 5;
// Two NOPs and the permission: the header stays a whole number of words.
constexpr uint8_t TCPOPT_SACK_PERMITTED_SPACE = 4;
// The most blocks one option carries in the 40 bytes a header has for options.
constexpr uint8_t TCPOPT_SACK_MOST_BLOCKS = 4;
// Without the option a peer takes segments of this size.
constexpr uint16_t TCPOPT_DEFAULT_MSS = 536;
// What a windowed connection offers: an Ethernet frame's 1500 bytes less
// the IP and TCP headers.
constexpr uint16_t TCPOPT_ETHERNET_MSS = 1460;
// A peer's offer below this is raised to it: tiny segments would cost a
// frame each for a few bytes, and a zero would stop the stream.
constexpr uint16_t TCPOPT_SMALLEST_MSS = 64;

// A range of sequence numbers the peer holds beyond its acknowledgement:
// Left is its first byte, Right the byte after its last (host order).
struct TTCPSackBlock {
  uint32_t Left = 0;
  uint32_t Right = 0;
};

// The segment size the peer announced among the Len option bytes after the
// fixed header: true with Mss set when a well-formed MSS option is there.
// Reads nothing past Len; a malformed list yields false.
bool TCPOpt_FindMSS(const uint8_t* Options, size_t Len, uint16_t& Mss);
// Writes the four bytes of an MSS option; returns their count.
size_t TCPOpt_PutMSS(uint8_t* Out, uint16_t Mss);
// The size to send in: the peer's announced value (or the default without
// one) within what one frame carries.
uint16_t TCPOpt_SendMSS(bool Announced, uint16_t PeerMss);

// A well-formed SACK-permitted option is among the Len option bytes.
bool TCPOpt_FindSackPermitted(const uint8_t* Options, size_t Len);
// Writes NOP, NOP and the SACK-permitted option; returns their count
// (TCPOPT_SACK_PERMITTED_SPACE).
size_t TCPOpt_PutSackPermitted(uint8_t* Out);
// The blocks of a SACK option among the Len option bytes, at most Most of
// them, into Blocks; their count. An option whose length is not that of
// whole blocks, or a malformed list, yields 0.
uint8_t TCPOpt_FindSackBlocks(const uint8_t* Options, size_t Len, TTCPSackBlock* Blocks, uint8_t Most);
// Writes a SACK option with Count blocks (at most TCPOPT_SACK_MOST_BLOCKS,
// led by two NOPs); returns the bytes written.
size_t TCPOpt_PutSackBlocks(uint8_t* Out, const TTCPSackBlock* Blocks, uint8_t Count);
