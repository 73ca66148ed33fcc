// Module dns: the name resolver. Asks a configured name server over UDP port
// 53 (each query a state machine with a deadline; the blocking
// GetHostByName is a loop around it), follows the name servers and canonical names that replies mention, and
// keeps a 20-entry cache of names and addresses that live 40 s each.
//
// Replies are hostile input: the parser reads only inside the received
// datagram, follows at most DNS_MAX_POINTERS compression pointers per name,
// and a reply that breaks these limits is dropped whole (nothing of it is
// cached or kept).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "netlib/ip.h"
#include "netlib/tunables.h"

#pragma pack(push, 1)
struct TDNSHeader {
  uint16_t Id;            // query identifier, only echoed by the server
  uint8_t Param0;         // QR, opcode, AA, TC, RD
  uint8_t Param1;         // RA, reserved, response code
  uint16_t RequestCount;  // network byte order
  uint16_t AnswerCount;
  uint16_t AuthCount;
  uint16_t AdditCount;
};
#pragma pack(pop)
using PDNSHeader = TDNSHeader*;
static_assert(sizeof(TDNSHeader) == 12);
static_assert(offsetof(TDNSHeader, Param0) == 2);
static_assert(offsetof(TDNSHeader, RequestCount) == 4);
static_assert(offsetof(TDNSHeader, AnswerCount) == 6);
static_assert(offsetof(TDNSHeader, AuthCount) == 8);
static_assert(offsetof(TDNSHeader, AdditCount) == 10);

constexpr uint16_t DNS_SERVER_PORT = 53;
constexpr size_t DNS_MAX_NAME = 255;   // longest name in dotted form
constexpr size_t DNS_MAX_LABEL = 63;

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_NS = 2;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr uint8_t DNS_PARAM0_RD = 0x01;     // recursion desired
constexpr uint8_t DNS_LABEL_POINTER = 0xC0;  // top two bits of a compression pointer

struct TDNSServers {
  int32_t Count = 0;                     // names held, 0 to 20
  std::string Server[DNS_MAX_SERVERS];   // Server[0] is the first
};

struct TDNSCacheEntry {
  std::string HostName;   // upper case; empty marks a free entry
  TIPAddress IPAddress = 0;
  int64_t Expires = 0;    // GetMSCounter reading after which the entry is void
};

// A received message and the parser's position limits. Bad is set when a read
// would leave the message or a name is malformed; once set, the parse stops.
// With Apply false the records are only checked, nothing is stored.
struct TDNSReader {
  const uint8_t* Org = nullptr;
  size_t Len = 0;
  bool Bad = false;
  bool Apply = true;
};

// One query to a name server as a state machine: DNS_StartQuery sends it,
// DNS_StepQuery (never waiting) takes its reply or sends it again when its
// deadline passed, up to DNS_ATTEMPTS times; DNS_EndQuery closes its socket.
// The identifier and the source port are keyed random numbers, and a reply
// counts only from the server asked, from its port, with the identifier and
// the question asked (RFC 5452).
enum TDNSQueryState { dqWaiting, dqAnswered, dqFailed };
struct TDNSQuery {
  TDNSQueryState State = dqFailed;
  void* Sock = nullptr;   // the UDP record
  uint16_t Id = 0;
  TIPAddress Server = 0;
  std::string Name;       // without trailing dot
  uint16_t QType = 0;
  std::string Packet;
  int Sent = 0;
  int64_t Deadline = 0;
  bool CheckRoom = false; // an address query: a reply must leave heap free
  TDNSServers Servers;    // what the reply taught
  std::string CanonicalName;
};
bool DNS_StartQuery(TDNSQuery& Q, TIPAddress Server, const std::string& HostName, uint16_t QType);
void DNS_StepQuery(TDNSQuery& Q);
void DNS_EndQuery(TDNSQuery& Q);
// A response (Len bytes) to query Id whose one question is HostName, QType, class IN.
bool DNS_ReplyMatches(const uint8_t* Reply, size_t Len, uint16_t Id, const std::string& HostName, uint16_t QType);

void DNS_Startup();
void DNS_Shutdown();

void SetDNSServer(TIPAddress ServerIP, uint16_t Port);
// Resolves a host name (not a dotted address) through the cache and the name
// server. False when it cannot be resolved or the name has no valid form.
bool GetHostByName(const std::string& HostName, TIPAddress& IPAddress);

bool Cache_GetHostByName(const std::string& HostName, TIPAddress& IPAddress);
void Cache_AddHostByName(const std::string& HostName, TIPAddress IPAddress);
// Tests: the cache entry number Index (0 to 19).
const TDNSCacheEntry& DNS_CacheEntry(int Index);

// A plain host name in label form, without the final zero byte. The name
// must be valid (DNS_ValidHostName).
std::string MakeResourceName(const std::string& S);
// Labels of 1 to 63 bytes joined by ".", at most 253 bytes in all; one
// trailing dot is allowed.
bool DNS_ValidHostName(const std::string& S);
// The query of 18 + n bytes for HostName (valid, without trailing dot).
std::string DNS_BuildQuery(uint16_t Id, const std::string& HostName, uint16_t QType);

std::string GetResourceName(TDNSReader& R, size_t& P);
void ProcessReq(TDNSReader& R, size_t& P);
void ProcessAns(TDNSReader& R, TDNSServers& DNSServers, std::string& CanonicalName, size_t& P);
// Takes in a whole reply of Len bytes. A malformed reply changes nothing and
// gives false.
bool ProcessDNSRequest(const TDNSHeader* P, size_t Len, TDNSServers& DNSServers, std::string& CanonicalName);

bool QueryDNSServers(TIPAddress NS_IP, const std::string& HostName, TDNSServers& DNSServers);
bool QueryHostAddress(TIPAddress NS_IP, const std::string& HostName, std::string& CanonicalName);
