// Name-server replies of any content. First the reply parser alone, on a heap
// copy of exactly the input's size (so a read past the datagram is caught):
// a reply it calls malformed leaves the cache, the name-server list and the
// canonical name as they were, and whatever it keeps stays within the name
// limits. Then the whole resolver: GetHostByName over a wire whose name
// server answers every query with the next record of the input (with the
// query's identifier and from the right port, so the reply is read), which
// drives the alias and name-server search; it must end within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_net.h"
#include "netlib/dns.h"

using namespace fuzznet;

namespace {
bool gStarted = false;

void CheckName(const std::string& name) {
  if (name.size() > DNS_MAX_NAME) std::abort();
}

void CheckCache() {
  for (int i = 0; i < DNS_CACHE_SIZE; ++i) CheckName(DNS_CacheEntry(i).HostName);
}

bool SameCache(const TDNSCacheEntry (&before)[DNS_CACHE_SIZE]) {
  for (int i = 0; i < DNS_CACHE_SIZE; ++i) {
    const TDNSCacheEntry& e = DNS_CacheEntry(i);
    if (e.HostName != before[i].HostName || e.IPAddress != before[i].IPAddress || e.Expires != before[i].Expires)
      return false;
  }
  return true;
}

void ParseAlone(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  TDNSCacheEntry before[DNS_CACHE_SIZE];
  for (int i = 0; i < DNS_CACHE_SIZE; ++i) before[i] = DNS_CacheEntry(i);
  TDNSServers servers;
  std::string canonical = "UNCHANGED";
  bool ok = ProcessDNSRequest(reinterpret_cast<const TDNSHeader*>(copy.get()), size, servers, canonical);
  if (!ok && (servers.Count != 0 || canonical != "UNCHANGED" || !SameCache(before))) std::abort();
  if (servers.Count < 0 || servers.Count > DNS_MAX_SERVERS) std::abort();
  for (int i = 0; i < servers.Count; ++i) CheckName(servers.Server[i]);
  if (canonical != "UNCHANGED") CheckName(canonical);
  CheckCache();
  // Every position as the start of a name.
  for (size_t p = 0; p < size; ++p) {
    TDNSReader r{copy.get(), size};
    size_t at = p;
    std::string name = GetResourceName(r, at);
    if (name.size() > DNS_MAX_NAME || (!r.Bad && at > size)) std::abort();
  }
}

void Resolve(const uint8_t* data, size_t size) {
  TFuzzAdapter* adapter = TFuzzAdapter::New();
  BindStatic(adapter);
  TIPAddress server = IP_StringToAddr(PEER_IP);
  SetDNSServer(server, DNS_SERVER_PORT);
  TRecords replies{data, size};
  int queries = 0;
  adapter->Responder = [&](TFuzzAdapter& a, const TBytes& frame) {
    uint16_t src, dst;
    TBytes query;
    if (!TFuzzAdapter::ParseUDP(frame, src, dst, query) || dst != DNS_SERVER_PORT || query.size() < 2) return;
    ++queries;
    const uint8_t* rec;
    size_t len;
    if (!replies.Next(rec, len)) return;  // the server stays silent
    TBytes reply(rec, rec + len);
    if (reply.size() >= 2) std::memcpy(reply.data(), query.data(), 2);  // the query's identifier
    TIPAddress self = IP_StringToAddr(KIT_IP);
    a.QueueUDP(DNS_SERVER_PORT, self, src, reply.data(), reply.size());
  };
  TIPAddress found = 0;
  GetHostByName("www.example.org", found);
  CheckCache();
  // Each query waits at most two attempts; the search is bounded by the
  // name-server list and the restarts after aliases.
  constexpr int MAX_QUERIES = 2 * (1 + DNS_MAX_SERVERS) * (DNS_MAX_RESTARTS + 2);
  if (queries > MAX_QUERIES) std::abort();
  StackDown(adapter);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gStarted) {
    StartPC();
    gStarted = true;
  }
  StackUp();
  ParseAlone(data, size);
  DNS_Shutdown();
  DNS_Startup();
  // Resolve also runs the stack's shut-down.
  Resolve(data, size);
  return 0;
}
