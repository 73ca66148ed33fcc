// Module drops: what the receive path threw away, one counter per reason.
// Every layer counts what it drops here (a frame, datagram or segment that
// is too short, carries a wrong checksum, or fails the sequence check), so a
// drop is visible to a test or a benchmark report and never silent.
#pragma once
#include <cstdint>
#include <string>

enum TDropReason : int {
  dropQueueFull,    // every receive slot was full
  dropFrameLength,  // shorter than an Ethernet header, or longer than a slot
  dropARPLength,    // ARP fields reach past the frame
  dropIPHeader,     // not version 4, or the header does not fit the frame
  dropIPLength,     // total length below the header or beyond the frame
  dropIPChecksum,
  dropICMPLength,
  dropICMPChecksum,
  dropUDPLength,    // message length below 8 or beyond the datagram
  dropUDPChecksum,
  dropTCPHeader,    // data offset below 20 bytes or beyond the segment
  dropTCPChecksum,
  dropTCPSequence,  // outside the window, or a RST or SYN not taken
  dropARPQueue,       // no room to wait for a neighbour's address
  dropARPUnresolved,  // waited for a neighbour that never answered ARP
  dropLoopbackQueue,  // too many datagrams inside the host at once
  DROP_REASONS
};

void NET_CountDrop(TDropReason Reason, uint32_t Count = 1);
uint32_t NET_DropCount(TDropReason Reason);
const char* NET_DropName(TDropReason Reason);
void NET_ResetDrops();
// "name count" for every reason with a count, separated by ", "; "none" when nothing was dropped.
std::string NET_DropReport();
