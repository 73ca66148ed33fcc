// The send side of the tap link's offloads: a run of the card's TCP frames
// that continue one another (one flow, each frame's data right after the
// last one's, all but the last full-sized, flags ACK only and PSH at most on
// the last) goes to the host as one large TCP segment with a TCPv4
// segmentation request in its virtio-net header, as a virtual machine's card
// with segmentation offload hands it over. The host delivers it to its own
// TCP as it stands, or cuts it back into the run's frames when it forwards
// it (pc/link/offload.cpp cuts the same way, and the tests check that the
// frames come back as they were sent).
//
// What segmentation cannot give back is the IP identification of each
// frame: the host numbers the pieces on from the first one's, so within a
// run the second frame carries the first one's identification plus one, and
// so on (with the IP checksum that goes with it). Everything else is the
// frame as the card sent it.
//
// A frame that does not continue the run sends the run first; a frame that
// cannot begin one (not TCP data, PSH, a fragment, a checksum that does not
// add up) then goes on its own, unchanged. A run ends and goes as soon as
// it holds a frame with PSH or shorter than the first, or has no room for
// another full frame within one IP datagram; the link sends what it holds
// at the program's idle call besides (Flush). A run of one frame goes as
// that frame, unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/link/offload.h"

// Writes one frame (or large segment) to the host with its header; false
// when the host refused it.
using TCoalesceWrite = bool (*)(const TVnetHeader& head, const uint8_t* data, size_t len, void* context);

class TTcpCoalescer {
 public:
  TTcpCoalescer();
  // Takes the card's frame `frame` (len bytes): holds it in the run, or
  // writes through `write` what must go now, in order. False when a write
  // failed.
  bool Offer(const uint8_t* frame, size_t len, TCoalesceWrite write, void* context);
  // Writes the run held, if any.
  bool Flush(TCoalesceWrite write, void* context);
  bool Holding() const { return FFrames > 0; }

 private:
  struct TFrameShape;
  bool Continues(const uint8_t* frame, const TFrameShape& f) const;
  void Begin(const uint8_t* frame, size_t len, const TFrameShape& f);
  void Append(const uint8_t* frame, const TFrameShape& f);
  bool RunIsOver(const TFrameShape& last) const;

  std::vector<uint8_t> FRun;  // the first frame's headers, then the run's data
  size_t FLen = 0;            // bytes of FRun in use
  size_t FFrames = 0;         // frames in the run
  size_t FIpHeader = 0;
  size_t FHeaders = 0;        // Ethernet, IP and TCP headers
  size_t FSegment = 0;        // data bytes of each full frame (the first one's)
  uint32_t FNextSeq = 0;      // the sequence number a frame that continues the run has
  uint8_t FLastFlags = 0;
};
