// Host links of the emulated network card: where the frames the card sends
// go, and where the frames it receives come from.
//   tap:NAME  a Linux TAP device; a receive thread plays the card's interrupt
//             (with offloads when asked: pc/link/offload.h)
//   hub       in-process and synchronous, for tests (pc/link/hub.h)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Called for every frame that arrives on the link, from the link's receive
// thread (tap) or from the thread that injected it (hub).
using TLinkReceive = void (*)(const uint8_t* frame, size_t len);
// Called on the receive thread each time it has taken everything that had
// arrived, before it waits (the end of a burst: a relay flushes the link it
// forwards to).
using TLinkDrained = void (*)();

class TLink {
 public:
  virtual ~TLink() = default;
  // Starts delivering arriving frames to `receive`.
  virtual bool Start(TLinkReceive receive, std::string& error) = 0;
  // Stops delivery: when it returns, `receive` is not running and is not
  // called again. Safe to call more than once.
  virtual void Stop() = 0;
  // Puts one frame on the wire; false when the host refused it. A link may
  // hold the frame back briefly (the tap link with offloads joins runs of
  // TCP frames) until Flush or a frame that does not join it.
  virtual bool Send(const uint8_t* frame, size_t len) = 0;
  // Puts what the link holds back on the wire now: the program's idle call
  // and the end of a burst call it, so no frame waits longer than the
  // program itself lets it.
  virtual void Flush() {}
  // Set before Start; the card sets none.
  virtual void SetDrained(TLinkDrained drained) { (void)drained; }
};

// Opens the link that `spec` names ("tap:NAME" or "hub"); null with a message in `error`.
TLink* LINK_Open(const std::string& spec, std::string& error);
// `offload`: the host may hand over large TCP segments and unfinished
// checksums, which the link turns into wire frames (less work for the host's
// TCP per frame; a capture on the TAP then shows the host's frames before
// the link finished them); and runs of TCP frames sent go to the host as
// large segments (pc/link/coalesce.h), which a capture shows as such.
TLink* LINK_OpenTap(const std::string& name, bool offload, std::string& error);
// The tap link on a descriptor already open and non-blocking that carries
// one frame per read and write, each after its virtio-net header (a TAP
// device attached as above; a SOCK_SEQPACKET socket in tests). Takes
// ownership of `fd`.
TLink* LINK_OpenTapOnDescriptor(int fd, bool offload, std::string& error);
// Whether the tap links opened from now on offer offloads (PC_Start sets it
// from the machine options).
void LINK_SetTapOffload(bool offload);
TLink* LINK_OpenHub(std::string& error);

// Largest frame a link carries (without frame check sequence).
constexpr size_t LINK_MAX_FRAME = 1514;
