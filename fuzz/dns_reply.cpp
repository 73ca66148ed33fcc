// Replies of any content into the resolver's parser: names with labels and
// compression pointers (loops included), records of every type, counts that
// promise more than the datagram holds. Each input is one datagram, copied
// to a buffer of exactly its size, so any read past it is caught; a reply
// the parser refuses must leave the cache and the server list unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netlib/dns.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "pc/machine.h"

namespace {
bool Setup() {
  TMachineOptions options;
  options.VirtualClock = true;
  options.ConsoleIn = -1;
  std::string error;
  PC_Start(options, error);
  CLOCK_SetTicks(1000);
  Util_Startup();
  DNS_Startup();
  return true;
}

bool SameCache(const std::vector<TDNSCacheEntry>& before) {
  for (int i = 0; i < DNS_CACHE_SIZE; ++i)
    if (DNS_CacheEntry(i).HostName != before[size_t(i)].HostName) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  std::vector<uint8_t> exact(data, data + size);
  std::vector<TDNSCacheEntry> before;
  for (int i = 0; i < DNS_CACHE_SIZE; ++i) before.push_back(DNS_CacheEntry(i));
  TDNSServers servers;
  std::string cname;
  bool ok = ProcessDNSRequest(reinterpret_cast<const TDNSHeader*>(exact.data()), exact.size(), servers, cname);
  if (!ok && (servers.Count != 0 || !cname.empty() || !SameCache(before))) std::abort();
  if (servers.Count > DNS_MAX_SERVERS) std::abort();
  // Every position as the start of a name.
  for (size_t p = 0; p < size; ++p) {
    TDNSReader r{exact.data(), exact.size()};
    size_t at = p;
    std::string name = GetResourceName(r, at);
    if (name.size() > DNS_MAX_NAME || (!r.Bad && at > size)) std::abort();
  }
  CLOCK_AdvanceMs(size * 100);  // entries expire now and then
  return 0;
}
