// What the host hands a TAP with offloads: a 10-byte virtio-net header, then
// the frame, both as they come. The split reads only the frame it was given
// (a heap block of exactly its length), every frame it emits is one the wire
// carries or the frame itself, and a large segment's pieces are each within
// a wire frame and carry a correct IP header checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/link/link.h"
#include "pc/link/offload.h"

namespace {
struct TSeen {
  size_t InputLen = 0;
  bool Large = false;
};

uint16_t HeaderSum(const uint8_t* ip, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

void Check(const uint8_t* frame, size_t len, void* context) {
  const TSeen& seen = *static_cast<const TSeen*>(context);
  std::vector<uint8_t> exact(frame, frame + len);  // the emitted bytes must all be readable
  if (!seen.Large) {
    if (len != seen.InputLen) std::abort();
    return;
  }
  if (len > LINK_MAX_FRAME || len < 14 + 20 + 20) std::abort();
  size_t ipHeader = size_t(exact[14] & 0x0F) * 4;
  if (HeaderSum(exact.data() + 14, ipHeader) != 0xFFFF) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TVnetHeader head;
  if (size < sizeof head) return 0;
  std::memcpy(&head, data, sizeof head);
  std::vector<uint8_t> frame(data + sizeof head, data + size);
  TSeen seen;
  seen.InputLen = frame.size();
  seen.Large = (head.GsoType & ~VNET_GSO_ECN) != VNET_GSO_NONE;
  OFFLOAD_Split(head, frame.data(), frame.size(), Check, &seen);
  return 0;
}
