// Module tcpreasm: the data of a connection that arrived ahead of a gap,
// kept within a limit until the bytes before it arrive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netlib/tcpopt.h"

// Data that arrived ahead of the expected sequence number.
struct TTCPHeldSegment {
  uint32_t SequenceNumber;
  std::string Data;
};
using TTCPHeldList = std::vector<TTCPHeldSegment>;

size_t TCPReasm_Bytes(const TTCPHeldList& Held);
// Keeps Len bytes at Seq when they lie ahead of Expected and end within
// Limit bytes of it, and the kept data stays within Limit bytes in all.
// True when the data is kept; a segment already kept at the same number is
// not kept twice (true as well).
bool TCPReasm_Hold(TTCPHeldList& Held, uint32_t Expected, uint32_t Seq, const uint8_t* Data, uint16_t Len,
                   uint32_t Limit);
// Appends to Stream the kept data that continues it at Expected (trimming
// what the stream has already), drops kept data the stream has passed, and
// returns the number of bytes appended.
uint32_t TCPReasm_Take(TTCPHeldList& Held, uint32_t Expected, std::string& Stream);
// What is kept, as SACK blocks for the peer: the ranges of kept data above
// Expected, the one that holds Latest first, then the others from the
// lowest; at most Most of them into Blocks. Returns their count.
uint8_t TCPReasm_SackBlocks(const TTCPHeldList& Held, uint32_t Expected, uint32_t Latest, TTCPSackBlock* Blocks,
                            uint8_t Most);
