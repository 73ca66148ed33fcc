// Module tcpopt: the options of a segment header. Only the maximum segment
// size is read or written; every other option is stepped over by its length.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t TCPOPT_END = 0;
constexpr uint8_t TCPOPT_NOP = 1;
constexpr uint8_t TCPOPT_MSS = 2;
constexpr uint8_t TCPOPT_MSS_LENGTH = 4;
// Without the option a peer takes segments of this size.
constexpr uint16_t TCPOPT_DEFAULT_MSS = 536;
// What a windowed connection offers: an Ethernet frame's 1500 bytes less
// the IP and TCP headers.
constexpr uint16_t TCPOPT_ETHERNET_MSS = 1460;
// A peer's offer below this is raised to it: tiny segments would cost a
// frame each for a few bytes, and a zero would stop the stream.
constexpr uint16_t TCPOPT_SMALLEST_MSS = 64;

// The segment size the peer announced among the Len option bytes after the
// fixed header: true with Mss set when a well-formed MSS option is there.
// Reads nothing past Len; a malformed list yields false.
bool TCPOpt_FindMSS(const uint8_t* Options, size_t Len, uint16_t& Mss);
// Writes the four bytes of an MSS option; returns their count.
size_t TCPOpt_PutMSS(uint8_t* Out, uint16_t Mss);
// The size to send in: the peer's announced value (or the default without
// one) within what one frame carries.
uint16_t TCPOpt_SendMSS(bool Announced, uint16_t PeerMss);
