#include "netlib/dns.h"

#include <cstring>
#include <vector>

#include "netlib/iprand.h"
#include "netlib/network.h"
#include "netlib/udp.h"
#include "netlib/util.h"

namespace {
constexpr size_t QUERY_FIXED_SIZE = 18;   // header 12, name end 1, type 2, class 2, label count 1
constexpr size_t RECORD_FIXED_SIZE = 10;  // type 2, class 2, time-to-live 4, data length 2
constexpr size_t QUESTION_TAIL_SIZE = 4;  // type 2, class 2
constexpr size_t A_DATA_SIZE = 4;
constexpr uint16_t REPLY_HEADROOM = 1024; // free heap a reply must leave
constexpr uint16_t FAMILY_INET = 2;
constexpr uint8_t PARAM0_QR = 0x80;        // a response

// An empty HostName marks a free slot; used slots hold the name in upper case.
TDNSCacheEntry Cache[DNS_CACHE_SIZE];
TIPAddress DNS_IP = 0;
uint16_t DNS_Port = 0;  // network byte order


std::string UpperCase(const std::string& S) {
  std::string result = S;
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return result;
}

// Bad stays set, so after one failed read the later ones fail too, and the walk needs to test it
// only once per record.
bool Fail(TDNSReader& R) {
  R.Bad = true;
  return false;
}

// Reads a 16-bit value in network order at P and moves past it.
bool ReadWord(TDNSReader& R, size_t& P, uint16_t& value) {
  // P is compared with Len first, since the unsigned subtraction would wrap for a position past
  // the end.
  if (R.Bad || P > R.Len || R.Len - P < 2) return Fail(R);
  value = uint16_t(R.Org[P] << 8 | R.Org[P + 1]);
  P += 2;
  return true;
}

bool Skip(TDNSReader& R, size_t& P, size_t count) {
  if (R.Bad || P > R.Len || R.Len - P < count) return Fail(R);
  P += count;
  return true;
}

// The question name without its trailing dot.
std::string StripTrailingDot(const std::string& S) {
  if (!S.empty() && S.back() == '.') return S.substr(0, S.size() - 1);
  return S;
}

TInetSockAddr InetAddr(TIPAddress IP, uint16_t PortNet) {
  TInetSockAddr addr{};
  addr.Family = FAMILY_INET;
  addr.Port = PortNet;
  addr.Addr = IP;
  return addr;
}

// A port for a query's socket that no socket holds, chosen at random among
// the dynamic ports (RFC 5452 9.2); the first free one when many tries fail.
uint16_t RandomSourcePort() {
  for (int i = 0; i < DNS_PORT_TRIES; ++i) {
    const uint16_t portNet = Swap16(uint16_t(IP_RandomInRange(DNS_FIRST_SOURCE_PORT, DNS_LAST_SOURCE_PORT)));
    if (!UDP_PortInUse(portNet)) return portNet;
  }
  return UDP_GetFreePort();
}

// Takes the oldest datagram on the query's socket. It counts only when it
// comes from the server asked, from the port asked, as a response with the
// query's identifier and question (RFC 5452 9.1); anything else is read and
// dropped. True when the reply was taken.
bool TakeReply(TDNSQuery& Q) {
  PUDPSocketRec sock = static_cast<PUDPSocketRec>(Q.Sock);
  const TUDPBuff& oldest = sock->Buffers[0];
  const size_t size = oldest.BufferData.size();
  const bool fromServer = oldest.RemoteIP == Q.Server && oldest.RemotePort == DNS_Port;
  void* block = nullptr;
  if (Q.CheckRoom) {
    if (size + REPLY_HEADROOM > 0xFFFF || !GetMemCheck(block, uint16_t(size + REPLY_HEADROOM))) {
      Q.State = dqFailed;  // no room to read it
      return false;
    }
  }
  std::vector<uint8_t> reply(size > 0 ? size : 1);
  int32_t got = UDP_Recv(sock, reply.data(), int32_t(reply.size()), 0);
  if (block) FreeMemCheck(block);
  if (got < int32_t(sizeof(TDNSHeader)) || !fromServer) return false;
  if (!DNS_ReplyMatches(reply.data(), size_t(got), Q.Id, Q.Name, Q.QType)) return false;
  ProcessDNSRequest(reinterpret_cast<const TDNSHeader*>(reply.data()), size_t(got), Q.Servers, Q.CanonicalName);
  return true;
}

bool SendQuery(TDNSQuery& Q) {
  if (UDP_Send(Q.Sock, Q.Packet.data(), int32_t(Q.Packet.size()), 0) == SOCKET_ERROR) return false;
  ++Q.Sent;
  Q.Deadline = GetMSCounter() + DNS_REPLY_WAIT_MS;
  return true;
}

// One query exchange with NS_IP, waited for: the loop around the query.
bool Exchange(TIPAddress NS_IP, const std::string& HostName, uint16_t QType, TDNSServers& servers,
              std::string& canonicalName) {
  TDNSQuery q;
  if (!DNS_StartQuery(q, NS_IP, HostName, QType)) return false;
  q.Servers = servers;
  while (q.State == dqWaiting) {
    Net_Work_Low();
    DNS_StepQuery(q);
  }
  servers = q.Servers;
  canonicalName = q.CanonicalName;
  const bool answered = q.State == dqAnswered;
  DNS_EndQuery(q);
  return answered;
}
}  // namespace

bool DNS_ReplyMatches(const uint8_t* Reply, size_t Len, uint16_t Id, const std::string& HostName, uint16_t QType) {
  if (!Reply || Len < sizeof(TDNSHeader)) return false;
  TDNSHeader h;
  std::memcpy(&h, Reply, sizeof h);
  if (h.Id != Id || (h.Param0 & PARAM0_QR) == 0 || Swap16(h.RequestCount) != 1) return false;
  TDNSReader r{Reply, Len, false, false};
  size_t p = sizeof(TDNSHeader);
  const std::string name = GetResourceName(r, p);
  uint16_t type = 0, cls = 0;
  if (!ReadWord(r, p, type) || !ReadWord(r, p, cls) || r.Bad) return false;
  return type == QType && cls == DNS_CLASS_IN && UpperCase(name) == UpperCase(StripTrailingDot(HostName));
}

bool DNS_StartQuery(TDNSQuery& Q, TIPAddress Server, const std::string& HostName, uint16_t QType) {
  Q = TDNSQuery{};
  Q.Name = StripTrailingDot(HostName);
  if (!DNS_ValidHostName(Q.Name) || Server == 0) return false;
  Q.Server = Server;
  Q.QType = QType;
  Q.CheckRoom = QType == DNS_TYPE_A;
  Q.Id = uint16_t(IP_Random32());
  Q.Packet = DNS_BuildQuery(Q.Id, Q.Name, QType);
  Q.Sock = UDP_Socket(AF_INET, SOCK_DGRAM, 0);
  if (!Q.Sock) return false;
  TInetSockAddr local = InetAddr(INADDR_ANY, RandomSourcePort());
  TInetSockAddr remote = InetAddr(Server, DNS_Port);
  if (local.Port == 0 || !UDP_Bind(Q.Sock, local, sizeof local) || !UDP_Connect(Q.Sock, remote, sizeof remote) ||
      !SendQuery(Q)) {
    DNS_EndQuery(Q);
    return false;
  }
  Q.State = dqWaiting;
  return true;
}

void DNS_StepQuery(TDNSQuery& Q) {
  if (Q.State != dqWaiting) return;
  PUDPSocketRec sock = static_cast<PUDPSocketRec>(Q.Sock);
  while (Q.State == dqWaiting && sock->BufferCount > 0)
    if (TakeReply(Q)) Q.State = dqAnswered;
  if (Q.State != dqWaiting || GetMSCounter() <= Q.Deadline) return;
  if (Q.Sent >= DNS_ATTEMPTS || !SendQuery(Q)) Q.State = dqFailed;
}

void DNS_EndQuery(TDNSQuery& Q) {
  if (Q.Sock) UDP_Close(Q.Sock);
  Q.Sock = nullptr;
}

void DNS_Startup() {
  for (TDNSCacheEntry& e : Cache) e = TDNSCacheEntry{};
  DNS_IP = 0;
  DNS_Port = 0;
}

void DNS_Shutdown() {
  for (TDNSCacheEntry& e : Cache) e = TDNSCacheEntry{};
}

// Port is stored as given, so it must come in network order: 53 is passed as 0x3500.
void SetDNSServer(TIPAddress ServerIP, uint16_t Port) {
  DNS_IP = ServerIP;
  DNS_Port = Port;
}

const TDNSCacheEntry& DNS_CacheEntry(int Index) { return Cache[Index]; }

bool Cache_GetHostByName(const std::string& HostName, TIPAddress& IPAddress) {
  std::string name = UpperCase(HostName);
  int64_t now = GetMSCounter();
  for (const TDNSCacheEntry& e : Cache) {
    if (!e.HostName.empty() && e.HostName == name && e.Expires > now) {
      IPAddress = e.IPAddress;
      return true;
    }
  }
  return false;
}

void Cache_AddHostByName(const std::string& HostName, TIPAddress IPAddress) {
  TIPAddress known;
  if (HostName.empty() || Cache_GetHostByName(HostName, known)) return;
  std::string name = UpperCase(HostName);
  int64_t now = GetMSCounter();
  for (TDNSCacheEntry& e : Cache)
    if (!e.HostName.empty() && e.Expires < now) e = TDNSCacheEntry{};
  int slot = -1;
  for (int i = 0; i < DNS_CACHE_SIZE && slot < 0; ++i)
    if (Cache[i].HostName.empty()) slot = i;
  if (slot < 0) slot = int(IP_RandomInRange(0, DNS_CACHE_SIZE - 1));
  Cache[slot].HostName = name;
  Cache[slot].IPAddress = IPAddress;
  Cache[slot].Expires = now + DNS_CACHE_LIFE_MS;
}

bool DNS_ValidHostName(const std::string& S) {
  std::string name = StripTrailingDot(S);
  // The wire form is 2 bytes longer than the text, for the length byte in front and the zero at
  // the end. Only lengths are checked, not characters.
  if (name.empty() || name.size() > DNS_MAX_NAME - 2) return false;
  size_t labelLen = 0;
  for (char c : name) {
    if (c == '.') {
      if (labelLen == 0) return false;
      labelLen = 0;
    } else if (++labelLen > DNS_MAX_LABEL) {
      return false;
    }
  }
  return labelLen > 0;
}

std::string MakeResourceName(const std::string& S) {
  std::string result = "." + S;
  size_t dot = 0;
  while (dot < result.size()) {
    size_t next = result.find('.', dot + 1);
    size_t end = next == std::string::npos ? result.size() : next;
    result[dot] = char(end - dot - 1);
    dot = end;
  }
  return result;
}

std::string DNS_BuildQuery(uint16_t Id, const std::string& HostName, uint16_t QType) {
  TDNSHeader header{};
  header.Id = Id;
  header.Param0 = DNS_PARAM0_RD;
  header.RequestCount = Swap16(1);
  std::string query(reinterpret_cast<const char*>(&header), sizeof header);
  query.reserve(QUERY_FIXED_SIZE + HostName.size());
  query += MakeResourceName(HostName);
  query += '\0';
  query += char(QType >> 8);
  query += char(QType & 0xFF);
  query += char(DNS_CLASS_IN >> 8);
  query += char(DNS_CLASS_IN & 0xFF);
  return query;
}

// Reads the name at P and leaves P just after it in the record. An empty result can be the root
// name or a failure, and only R.Bad tells them apart.
std::string GetResourceName(TDNSReader& R, size_t& P) {
  std::string result;
  size_t pos = P;
  bool jumped = false;
  int pointers = 0;
  while (!R.Bad) {
    if (pos >= R.Len) break;
    uint8_t len = R.Org[pos];
    if (len == 0) {
      if (!jumped) P = pos + 1;
      return result;
    }
    if ((len & DNS_LABEL_POINTER) == DNS_LABEL_POINTER) {
      // The number of pointers is limited because two pointers aimed at each other would otherwise
      // loop forever.
      if (pos + 1 >= R.Len || ++pointers > DNS_MAX_POINTERS) break;
      // The low 6 bits and the next byte form an offset from the message start: C0 0C leads to 12,
      // the first byte after the header.
      size_t target = size_t(len & ~DNS_LABEL_POINTER) << 8 | R.Org[pos + 1];
      // Only the first pointer moves P, past its 2 bytes; what follows is read elsewhere in the
      // message.
      if (!jumped) P = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // 0x40 and 0x80 are label types this resolver does not know.
    if ((len & DNS_LABEL_POINTER) != 0 || R.Len - pos - 1 < len) break;
    if (!result.empty()) result += '.';
    result.append(reinterpret_cast<const char*>(R.Org + pos + 1), len);
    if (result.size() > DNS_MAX_NAME) break;
    pos += 1 + size_t(len);
  }
  Fail(R);
  return std::string();
}

void ProcessReq(TDNSReader& R, size_t& P) {
  GetResourceName(R, P);
  Skip(R, P, QUESTION_TAIL_SIZE);
}

void ProcessAns(TDNSReader& R, TDNSServers& DNSServers, std::string& CanonicalName, size_t& P) {
  std::string name = GetResourceName(R, P);
  uint16_t type = 0, dataLen = 0;
  if (!ReadWord(R, P, type) || !Skip(R, P, RECORD_FIXED_SIZE - 4) || !ReadWord(R, P, dataLen)) return;
  size_t data = P;
  // P moves past the data before the data is looked at, so the next record is found whatever the
  // type. Names inside it are read through at.
  if (!Skip(R, P, dataLen)) return;
  size_t at = data;
  switch (type) {
    case DNS_TYPE_A:
      if (dataLen == A_DATA_SIZE && R.Apply) {
        TIPAddress address;
        std::memcpy(&address, R.Org + data, sizeof address);
        Cache_AddHostByName(name, address);
      }
      break;
    case DNS_TYPE_NS: {
      std::string server = GetResourceName(R, at);
      if (R.Apply && !R.Bad && DNSServers.Count < DNS_MAX_SERVERS) DNSServers.Server[DNSServers.Count++] = server;
      break;
    }
    case DNS_TYPE_CNAME: {
      std::string canonical = GetResourceName(R, at);
      if (R.Apply && !R.Bad) CanonicalName = canonical;
      break;
    }
    default:
      break;
  }
}

namespace {
// One walk over the whole message; false when it is malformed.
bool WalkReply(TDNSReader& R, TDNSServers& DNSServers, std::string& CanonicalName) {
  const TDNSHeader* header = reinterpret_cast<const TDNSHeader*>(R.Org);
  size_t P = sizeof(TDNSHeader);
  for (uint32_t i = 0; i < Swap16(header->RequestCount) && !R.Bad; ++i) ProcessReq(R, P);
  // The three sections are treated alike, so addresses sent along for the name servers reach the
  // cache too, where GetHostByName looks for them. The sum is 32-bit, as three counts can pass
  // 65535.
  uint32_t records = uint32_t(Swap16(header->AnswerCount)) + Swap16(header->AuthCount) + Swap16(header->AdditCount);
  for (uint32_t i = 0; i < records && !R.Bad; ++i) ProcessAns(R, DNSServers, CanonicalName, P);
  return !R.Bad;
}
}  // namespace

bool ProcessDNSRequest(const TDNSHeader* P, size_t Len, TDNSServers& DNSServers, std::string& CanonicalName) {
  if (!P || Len < sizeof(TDNSHeader)) return false;
  // The first walk changes nothing and only proves the message well formed. Without it, a reply
  // broken in its last record would already have left entries in the cache.
  TDNSReader check{reinterpret_cast<const uint8_t*>(P), Len, false, false};
  if (!WalkReply(check, DNSServers, CanonicalName)) return false;
  TDNSReader apply{reinterpret_cast<const uint8_t*>(P), Len, false, true};
  return WalkReply(apply, DNSServers, CanonicalName);
}

bool QueryDNSServers(TIPAddress NS_IP, const std::string& HostName, TDNSServers& DNSServers) {
  std::string ignored;
  Exchange(NS_IP, HostName, DNS_TYPE_NS, DNSServers, ignored);
  return DNSServers.Count > 0;
}

bool QueryHostAddress(TIPAddress NS_IP, const std::string& HostName, std::string& CanonicalName) {
  TDNSServers scratch;
  CanonicalName.clear();
  if (!Exchange(NS_IP, HostName, DNS_TYPE_A, scratch, CanonicalName)) return false;
  TIPAddress address;
  // A taken reply may hold nothing useful, so success needs an alias or a cached address for the
  // name.
  return !CanonicalName.empty() || Cache_GetHostByName(StripTrailingDot(HostName), address);
}

bool GetHostByName(const std::string& HostName, TIPAddress& IPAddress) {
  std::string name = StripTrailingDot(HostName);
  if (Cache_GetHostByName(name, IPAddress)) return true;
  if (!DNS_ValidHostName(name)) return false;
  TDNSServers servers;
  // Without a configured server there is nobody to ask (a datagram to 0.0.0.0
  // would take the default route).
  if (DNS_IP == 0) return false;
  QueryDNSServers(DNS_IP, name, servers);
  std::string canonicalName, searchName = name;
  TIPAddress found = 0;
  int restarts = 0;
  // Round 0 asks DNS_IP and round i asks Server[i - 1], skipping servers whose address is not
  // cached. An address that arrives in one round ends the loop at the next test.
  for (int i = 0; !Cache_GetHostByName(searchName, found) && i <= servers.Count; ++i) {
    TIPAddress server = 0;
    if (i == 0) {
      server = DNS_IP;
    } else if (!Cache_GetHostByName(servers.Server[i - 1], server)) {
      server = 0;
    }
    if (server == 0) continue;
    // The question is always the name asked for, also after an alias was learned.
    if (QueryHostAddress(server, name, canonicalName) && !canonicalName.empty() &&
        UpperCase(canonicalName) != UpperCase(searchName)) {
      // A new alias becomes the name looked up in the cache, and the loop's ++i makes the next
      // round start at Server[0]. The limit ends aliases that lead in circles.
      if (++restarts > DNS_MAX_RESTARTS) break;
      searchName = canonicalName;
      i = 0;
    }
  }
  if (!Cache_GetHostByName(searchName, found)) return false;
  IPAddress = found;
  // Stored under the asked name as well, so the next lookup of an alias needs no query.
  Cache_AddHostByName(name, IPAddress);
  return true;
}
