// Module dhcp: the message side of the DHCP client. Builds DHCP messages (the
// BOOTP layout with DHCP options), exchanges them with a server over a UDP
// socket of the socket interface, and returns the values the IP module's
// lease upkeep needs. Every exchange blocks while it polls the network.
//
// Replies are checked before they count: the transaction number, a BOOTP
// reply with the magic cookie, and the message type (an offer for a discover,
// an acknowledgement for a request; a negative acknowledgement fails the
// exchange at once).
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
constexpr uint8_t DHCP_OPT_REQUESTED_IP = 50;
constexpr uint8_t DHCP_OPT_LEASE_TIME = 51;
constexpr uint8_t DHCP_OPT_MESSAGE_TYPE = 53;
constexpr uint8_t DHCP_OPT_SERVER_ID = 54;
constexpr uint8_t DHCP_OPT_PARAM_REQUEST = 55;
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
constexpr uint32_t DHCP_MAX_XID = 0x8FFFFFF;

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
void DHCP_BuildDiscover(TDHCPRec& Rec, const TEthernetAddress& HAddress);
void DHCP_BuildRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress RequestedIP,
                       TIPAddress DHCPServer, bool Renew);
void DHCP_BuildInfoRequest(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                           TIPAddress DHCPServer, uint8_t Option);
void DHCP_BuildRelease(TDHCPRec& Rec, const TEthernetAddress& HAddress, TIPAddress IPAddress,
                       TIPAddress ServerAddress);

// Sends Rec on the socket up to 3 times and waits 1800 ms after each for the
// reply with the same transaction number and the message type Expected (none
// awaited when EsperarRespuesta is false). The reply replaces Rec.
bool SendReceive(int32_t hSocket, TDHCPRec& Rec, bool EsperarRespuesta, uint8_t Expected = DHCPACK);

bool DHCP_Discover(const TEthernetAddress& HAddress, TIPAddress& IPAddress, TIPAddress& Netmask,
                   TIPAddress& ServerAddress);
bool DHCP_Request(const TEthernetAddress& HAddress, TIPAddress RequestedIP, TIPAddress DHCPServer, bool Renew,
                  uint32_t& Timeout);

// The exchanges of the lease upkeep.
bool DHCP_ConfigAdapter(TNetworkAdapter* Adapter, TIPAddress& IPAddress, TIPAddress& Netmask,
                        TIPAddress& DHCPServer, uint32_t& Timeout);
bool DHCP_RenewIP(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress ServerAddress, uint32_t& Timeout);
bool DHCP_GetInfo(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress DHCPServer, uint8_t Option,
                  void* Buffer, int32_t& BuffLen);
bool DHCP_Release(TNetworkAdapter* Adapter, TIPAddress IPAddress, TIPAddress ServerAddress);

// The lease upkeep (dhcplease.cpp): registers its keeper with the IP module
// and its idle procedure; the kit runs it after IP_Startup.
extern bool CheckingDHCP;
void DHCP_Startup();
void DHCP_Shutdown();
void IP_CheckDHCP();
bool IP_GetDHCPOption(uint8_t Option, void* Buffer, int32_t& BuffLen);
