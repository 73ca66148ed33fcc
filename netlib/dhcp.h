// Module dhcp: the DHCP client. Builds DHCP messages (the BOOTP layout with
// DHCP options) in dhcp.cpp; dhcplease.cpp keeps the leases of the addresses
// IP_Init made with DHCP on: acquisition, renewal, rebinding, expiry and
// release as a state machine with deadlines, driven from the loop (a timer
// procedure), with RFC 2131's retransmission and back-off. Nothing in it
// waits: a program that wants its first lease before it goes on waits in a
// loop around it (DHCP_WaitForLease).
//
// Replies are checked before they count: a BOOTP reply with the magic
// cookie, the transaction number of the message in flight (a keyed random
// number), the client's hardware address, and the message type (an offer
// for a discover, an acknowledgement for a request; a negative
// acknowledgement ends the request).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/tunables.h"

constexpr size_t DHCP_FIXED_SIZE = 236;  // the BOOTP part before the options
constexpr size_t DHCP_VSPEC_SIZE = 1025;

#pragma pack(push, 1)
struct TDHCPRec {
  uint8_t OP;        // 1 request, 2 reply
  uint8_t HType;     // 1 Ethernet
  uint8_t HLen;      // 6
  uint8_t Hops;
  uint32_t XID;      // transaction number, echoed by the server
  uint16_t Secs;
  uint16_t Flags;    // network byte order; DHCP_FLAG_BROADCAST
  TIPAddress CIAddr;
  TIPAddress YIAddr;
  TIPAddress SIAddr;
  TIPAddress GIAddr;
  uint8_t CHAddr[16];
  uint8_t SName[64];
  uint8_t CFile[128];
  uint8_t VSpec[DHCP_VSPEC_SIZE];  // magic cookie, then the options
};
#pragma pack(pop)
static_assert(sizeof(TDHCPRec) == 1261);
static_assert(offsetof(TDHCPRec, XID) == 4);
static_assert(offsetof(TDHCPRec, Secs) == 8);
static_assert(offsetof(TDHCPRec, Flags) == 10);
static_assert(offsetof(TDHCPRec, CIAddr) == 12);
static_assert(offsetof(TDHCPRec, YIAddr) == 16);
static_assert(offsetof(TDHCPRec, SIAddr) == 20);
static_assert(offsetof(TDHCPRec, GIAddr) == 24);
static_assert(offsetof(TDHCPRec, CHAddr) == 28);
static_assert(offsetof(TDHCPRec, SName) == 44);
static_assert(offsetof(TDHCPRec, CFile) == 108);
static_assert(offsetof(TDHCPRec, VSpec) == DHCP_FIXED_SIZE);

constexpr uint8_t DHCP_OP_REQUEST = 1;
constexpr uint8_t DHCP_OP_REPLY = 2;
constexpr uint8_t DHCP_HTYPE_ETHERNET = 1;
constexpr uint8_t DHCP_HLEN_ETHERNET = 6;
// The BROADCAST bit (0x8000 on the wire) as the field holds it: a client
// without an address cannot hear unicast replies, so it asks for broadcasts.
constexpr uint16_t DHCP_FLAG_BROADCAST = 0x0080;
constexpr uint8_t DHCP_MAGIC_COOKIE[4] = {99, 130, 83, 99};

constexpr uint8_t DHCP_OPT_PAD = 0;
constexpr uint8_t DHCP_OPT_SUBNET_MASK = 1;
constexpr uint8_t DHCP_OPT_ROUTER = 3;
constexpr uint8_t DHCP_OPT_DNS = 6;
constexpr uint8_t DHCP_OPT_REQUESTED_IP = 50;
constexpr uint8_t DHCP_OPT_LEASE_TIME = 51;
constexpr uint8_t DHCP_OPT_MESSAGE_TYPE = 53;
constexpr uint8_t DHCP_OPT_SERVER_ID = 54;
constexpr uint8_t DHCP_OPT_PARAM_REQUEST = 55;
constexpr uint8_t DHCP_OPT_RENEWAL_TIME = 58;    // T1, seconds
constexpr uint8_t DHCP_OPT_REBINDING_TIME = 59;  // T2, seconds
constexpr uint8_t DHCP_OPT_CLIENT_ID = 61;
constexpr uint8_t DHCP_OPT_END = 255;

constexpr uint8_t DHCPDISCOVER = 1;
constexpr uint8_t DHCPOFFER = 2;
constexpr uint8_t DHCPREQUEST = 3;
constexpr uint8_t DHCPACK = 5;
constexpr uint8_t DHCPNAK = 6;
constexpr uint8_t DHCPRELEASE = 7;

constexpr uint16_t DHCP_CLIENT_PORT = 68;
constexpr uint16_t DHCP_SERVER_PORT = 67;

// Message helpers.
void InitRec(TDHCPRec& Rec, uint8_t Op, const TEthernetAddress& HAddr);
// Appends an option before the end option; false when it does not fit.
bool AddOption(TDHCPRec& Rec, uint8_t OpType, const std::string& Data);
// The data of the first option OpType, or the empty string.
std::string ReadOption(const TDHCPRec& Rec, uint8_t OpType);
// Bytes of the message up to and including its end option.
size_t CalcSize(const TDHCPRec& Rec);
std::string GetClientID(const TEthernetAddress& HAddress);

// The messages as they are sent (the transaction number is set when sent).
// Discover and requests ask for the mask, router, name server and lease time.
void DHCP_BuildDiscover(TDHCPRec& Rec, const TEthernetAddress& HAddress);
void DHCP_BuildRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress RequestedIP,
                       TIPAddress DHCPServer, bool Renew);
void DHCP_BuildRelease(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                       TIPAddress ServerAddress);

// The message type of Reply (Len bytes arrived) when it answers transaction
// XID of the client HAddress; 0 when it is no such reply.
uint8_t DHCP_ReplyType(const TDHCPRec& Reply, size_t Len, uint32_t XID, const TEthernetAddress& HAddress);
// The address, mask and server of an offer or acknowledgement the host can
// use; false for one it cannot (no mask or server, an address that is no
// host's, a mask that is none).
bool DHCP_UsableOffer(const TDHCPRec& Reply, TIPAddress& Address, TIPAddress& NetMask, TIPAddress& Server);
bool DHCP_ReadAddressOption(const TDHCPRec& Rec, uint8_t OpType, TIPAddress& IP);
// The lease time named, DHCP_DEFAULT_LEASE_S when none (or 0) is.
uint32_t DHCP_LeaseSeconds(const TDHCPRec& Reply);

// The lease of a DHCP address as a program shows it. Address 0: no lease
// (yet, or any more). Change grows by one with every new lease, every
// change of its values and every loss.
struct TDHCPLease {
  TIPAddress Address = 0;
  TIPAddress NetMask = 0;
  TIPAddress Gateway = 0;    // 0: the server named none (or several)
  TIPAddress Server = 0;
  TIPAddress NameServer = 0; // the first the server named; 0: none
  uint32_t LeaseSeconds = 0;
  uint32_t Change = 0;
};

// The lease upkeep: registers its keeper with the IP module and its timer
// procedure; the kit runs it after IP_Startup.
void DHCP_Startup();
void DHCP_Shutdown();
// One step of every lease: replies taken, deadlines acted on (the timer procedure).
void DHCP_Timers();
// False when IPHandle names no DHCP address.
bool DHCP_GetLease(uint32_t IPHandle, TDHCPLease& Lease);
// "address A, mask M, gateway G, server S, lease N s" ("gateway none" when there is none).
std::string DHCP_LeaseText(const TDHCPLease& Lease);
// Polls the network until the address has a lease or TimeoutMs passes; true
// when it has one.
bool DHCP_WaitForLease(uint32_t IPHandle, int64_t TimeoutMs);
// The wait before the retransmission that follows `Sent` transmissions of a
// discover or selecting request (1: the first retransmission): 4 s doubled
// each time up to DHCP_BACKOFF_CAP_MS, plus or minus a second at random.
int64_t DHCP_Backoff(int Sent);
