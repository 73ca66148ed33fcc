// DHCP replies of any content through the client's whole reply path: an
// address configured by DHCP is bound (the first acquisition runs at once),
// then the lease upkeep runs at times the input picks. A server on the wire
// answers each message the client sends with the next record of the input,
// sent to the client's port from the server's; when the record's first byte
// has its low bit set, the reply carries the request's transaction number
// (which the input cannot guess), so the checks past it are reached.
// The address the client takes is always one a reply offered. The option
// reader is also run over the record alone. Nothing may read past
// the datagram or the record, and the upkeep must end within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "netlib/dhcp.h"

using namespace fuzznet;

namespace {
bool gStarted = false;
constexpr int MAX_UPKEEP_STEPS = 8;
constexpr uint8_t FLAG_PATCH_XID = 0x01;

void ReadAllOptions(const uint8_t* data, size_t size) {
  TDHCPRec rec;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(&rec, data, size < sizeof rec ? size : sizeof rec);
  // The options the client reads, and one the input picks.
  const uint8_t codes[] = {DHCP_OPT_SUBNET_MASK, DHCP_OPT_ROUTER,    DHCP_OPT_LEASE_TIME,
                           DHCP_OPT_MESSAGE_TYPE, DHCP_OPT_SERVER_ID, uint8_t(size ? data[0] : 0)};
  for (uint8_t code : codes) {
    std::string v = ReadOption(rec, code);
    if (v.size() > 255) std::abort();
  }
  if (CalcSize(rec) > sizeof rec) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gStarted) {
    StartPC();
    gStarted = true;
  }
  ReadAllOptions(data, size);

  StackUp();
  TFuzzAdapter* adapter = TFuzzAdapter::New();
  TRecords replies{data, size};
  int messages = 0;
  std::vector<TIPAddress> offered;
  adapter->Responder = [&](TFuzzAdapter& a, const TBytes& frame) {
    uint16_t src, dst;
    TBytes request;
    if (!TFuzzAdapter::ParseUDP(frame, src, dst, request) || dst != DHCP_SERVER_PORT) return;
    ++messages;
    const uint8_t* rec;
    size_t len;
    if (!replies.Next(rec, len) || len == 0) return;
    TBytes reply(rec + 1, rec + len);
    if ((rec[0] & FLAG_PATCH_XID) && reply.size() >= 8 && request.size() >= 8)
      std::memcpy(reply.data() + 4, request.data() + 4, 4);
    if (reply.size() >= offsetof(TDHCPRec, YIAddr) + sizeof(TIPAddress)) {
      TIPAddress yi;
      std::memcpy(&yi, reply.data() + offsetof(TDHCPRec, YIAddr), sizeof yi);
      offered.push_back(yi);
    }
    TIPAddress to = (rec[0] & 0x02) ? INADDR_BROADCAST : IP_StringToAddr(KIT_IP);
    a.QueueUDP(DHCP_SERVER_PORT, to, DHCP_CLIENT_PORT, reply.data(), reply.size());
  };
  TIPAdapterConfig config;
  config.DHCP = true;
  uint32_t handle = IP_Init(adapter, config);

  // The lease upkeep, at times the input picks: each step moves the clock
  // on by 2^k seconds, lets a frame arrive and runs one polling pass, whose
  // idle work is the lease check.
  uint8_t step;
  for (int i = 0; i < MAX_UPKEEP_STEPS && replies.Byte(step); ++i) {
    AdvanceMs(int64_t(1000) << (step % 24));
    uint8_t tick = 0;
    adapter->QueueUDP(9, INADDR_BROADCAST, 9, &tick, 1);
    Net_Work();
  }
  // The address in use is one that a reply offered.
  TIPAddress leased = IP_GetIPByHandle(handle);
  bool known = leased == 0;
  for (TIPAddress a : offered) known = known || a == leased;
  if (!known) std::abort();
  // The lease's state machine sends from the loop only: in one pass at most
  // one message for a reply it took (an offer answered with a request) and
  // one for a deadline that passed, so the count stays linear in the passes
  // whatever the replies say.
  const int sentBeforeShutdown = messages;
  if (sentBeforeShutdown > 3 * (MAX_UPKEEP_STEPS + 1)) std::abort();
  StackDown(adapter);
  return 0;
}
