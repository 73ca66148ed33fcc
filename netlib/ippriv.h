// What the files of module ip share among themselves: the start-up of each
// file's own tables. Nothing outside the module includes this.
#pragma once
#include <cstdint>

#include "netlib/ip.h"

// The neighbour cache emptied (ipneigh.cpp).
void IPNeigh_Reset();
// The processor table emptied (ipdgram.cpp).
void IPDgram_Reset();
// Pieces of datagrams still being collected freed (ipreasm.cpp).
void IPReasm_Reset();
// The four bytes at p as an address, as they stand.
TIPAddress IP_AddrFromBytes(const uint8_t* p);
