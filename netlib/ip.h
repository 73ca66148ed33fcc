// Module ip: the IP layer. Local addresses bound to adapters (known by IP
// handles; ip.cpp), the neighbour cache and ARP resolution (ipneigh.cpp), the
// cost-ordered routing table (iproute.cpp), datagram input and output with
// fragmentation and the table of protocol processors (ipdgram.cpp), and
// fragment reassembly (ipreasm.cpp). The lease upkeep of DHCP addresses is
// the dhcp module's: it registers a keeper that IP_Init and IP_Deinit call.
// The transports register themselves in the processor table after
// IP_Startup (the kit starts them); this module knows none of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "netlib/network.h"
#include "netlib/socketsh.h"  // addresses and error codes of the socket interface
#include "netlib/tunables.h"

// An IPv4 address in network order in memory: the first octet of the dotted
// form is the lowest-addressed byte (127.0.0.1 is the bytes 7F 00 00 01).
// Compared and masked as it stands, never converted to host order.
using TIPAddress = uint32_t;

// The IP EtherType 0x0800 as stored (the two wire bytes read little-endian).
constexpr uint16_t TYPELEN_IP = 8;

constexpr TIPAddress IP_LOOPBACK_NET = 0x0000007Fu;   // 127.0.0.0
constexpr TIPAddress IP_LOOPBACK_MASK = 0x000000FFu;  // 255.0.0.0
constexpr TIPAddress IP_HOST_MASK = 0xFFFFFFFFu;      // 255.255.255.255
constexpr int32_t IP_DEFAULT_ROUTE_COST = 9999;
constexpr uint32_t IP_MULTICAST_FIRST_OCTET = 224;  // 224.0.0.0 to 239.255.255.255
constexpr uint32_t IP_MULTICAST_LAST_OCTET = 239;


constexpr uint16_t IP_MAXDATA = 1480;  // data bytes per frame: 1500 - 20, a multiple of 8
constexpr uint16_t IP_HEADER_SIZE = 20;
constexpr uint16_t IP_FRAME_LEN = 1514;  // the largest IP frame: a header and IP_MAXDATA bytes
constexpr uint32_t IP_MAX_DATAGRAM = 65535;
// The most data one datagram can carry: its total length field counts the header too.
constexpr uint32_t IP_MAX_PAYLOAD = IP_MAX_DATAGRAM - IP_HEADER_SIZE;

constexpr uint8_t IP_VERSION = 4;
constexpr uint8_t IP_VERSHLEN = 0x45;  // version 4, 5 words of header
constexpr uint8_t IP_FLAG_MORE_FRAGMENTS = 0x20;  // in FlagsFrag1
constexpr uint8_t IP_FRAG1_OFFSET_MASK = 0x1F;    // high bits of the offset in FlagsFrag1
constexpr uint16_t IP_FRAG_UNIT = 8;              // fragment offsets count 8-byte units

// Reassembly table.

struct TIPAdapterConfig {
  bool DHCP = false;
  TIPAddress IPAddress = 0;
  TIPAddress NetMask = 0;
  TIPAddress Gateway = 0;  // 0: none
};

struct TAddressEntry {
  TIPAddress IPAddress = 0;  // 0 while a DHCP address has no lease
  TNetworkAdapter* Adapter = nullptr;
  bool DhcpInUse = false;
  TIPAddress DhcpServer = 0;
  int64_t DhcpT1 = 0;  // renewal, on the GetMSCounter clock
  int64_t DhcpT2 = 0;  // rebinding
  int64_t DhcpT3 = 0;  // expiry, or the next acquisition attempt
  TIPAddress NetMask = 0;  // of a static address; its directed broadcast is a broadcast
  uint32_t Handle = 0;     // the IP handle that designates this entry; never 0
};

struct TCacheEntry {
  int64_t Expires = 0;  // GetMSCounter time after which the entry is void
  TIPAddress IPAddress = 0;
  TEthernetAddress EthernetAddress{};
};

struct TRouteEntry {
  TIPAddress Destination;  // 0.0.0.0 marks a default route
  TIPAddress Mask;
  TIPAddress Gateway;  // equal to LocalIP: the network is directly attached
  TIPAddress LocalIP;  // 127.0.0.1: delivery inside the host
  int32_t Cost;        // lower first
};

#pragma pack(push, 1)
struct TIPHeader {
  uint8_t VersHLen;     // version in the high 4 bits, header words in the low 4
  uint8_t ServiceType;
  uint16_t TotalLength;  // network order
  uint16_t ID;           // as it stands on the wire
  uint8_t FlagsFrag1;    // flags in the top 3 bits, high 5 bits of the offset
  uint8_t Frag2;         // low 8 bits of the offset
  uint8_t Lifetime;
  uint8_t Protocol;
  uint16_t Checksum;
  TIPAddress SourceIP;
  TIPAddress TargetIP;
};

// The send buffer of one frame.
struct TTrama {
  TEthernetHeader EthHeader;
  TIPHeader IPHeader;
  uint8_t IPData[IP_MAXDATA];
};
#pragma pack(pop)
static_assert(sizeof(TIPHeader) == IP_HEADER_SIZE);
static_assert(offsetof(TIPHeader, TotalLength) == 2);
static_assert(offsetof(TIPHeader, ID) == 4);
static_assert(offsetof(TIPHeader, FlagsFrag1) == 6);
static_assert(offsetof(TIPHeader, Frag2) == 7);
static_assert(offsetof(TIPHeader, Lifetime) == 8);
static_assert(offsetof(TIPHeader, Protocol) == 9);
static_assert(offsetof(TIPHeader, Checksum) == 10);
static_assert(offsetof(TIPHeader, SourceIP) == 12);
static_assert(offsetof(TIPHeader, TargetIP) == 16);
static_assert(sizeof(TTrama) == IP_FRAME_LEN);
static_assert(offsetof(TTrama, IPHeader) == 14);
static_assert(offsetof(TTrama, IPData) == 34);
static_assert(IP_MAXDATA % IP_FRAG_UNIT == 0);

// A protocol processor: Data is the datagram's data after the IP header; it
// may be modified and is valid only during the call.
using TIP_Routine = void (*)(TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen);

struct TIPProcessors {
  uint8_t Protocol = 0;
  TIP_Routine Routine = nullptr;  // set: the slot is in use
};

// One stored piece of a datagram being reassembled.
struct TFragment {
  uint16_t Offset = 0;  // in 8-byte units, as received
  uint8_t* Data = nullptr;
  uint16_t DataLen = 0;
};

struct TDatagram {
  TIPAddress SourceIP = 0;
  TIPAddress TargetIP = 0;
  uint16_t ID = 0;
  uint8_t Protocol = 0;
  uint8_t FragCount = 0;       // 0: slot free
  uint32_t TotalLength = 0;    // 0 until the last piece arrives
  uint32_t ReceivedLength = 0; // sum of the stored pieces' lengths
  int64_t Timeout = 0;
  TFragment Fragments[IP_MAX_FRAGMENTS];  // sorted by Offset
};

extern TCollection<TAddressEntry*>* AddressList;
extern TCollection<TRouteEntry*>* RouteList;

void IP_Startup();
void IP_Shutdown();
// The timer procedure IP_Startup registers: neighbour resolutions, then the
// datagrams sent inside the host since the last pass.
void IP_Timers();
void IP_DeliverLoopback();

// Addresses and text.
TIPAddress IP_StringToAddr(const std::string& StrAddr);  // 0 when not four numbers 0..255
std::string IP_AddrToString(TIPAddress IP);

// Local addresses. IP_Init returns an IP handle, 0 on failure.
uint32_t IP_Init(TNetworkAdapter* Adapter, const TIPAdapterConfig& Config);
bool IP_Deinit(uint32_t IPHandle);
TIPAddress IP_GetIPByHandle(uint32_t IPHandle);
TNetworkAdapter* GetAdapterFromAddress(TIPAddress IPAddress);
bool BindAdapter(TNetworkAdapter* Adapter);

// Neighbour cache and ARP.
bool GetEthernetAddress(TIPAddress IPAddress, TEthernetAddress& EthernetAddress);
// Adds or updates a mapping (and sends what waited for it).
void SetEthernetAddress(TIPAddress IPAddress, const TEthernetAddress& EthernetAddress);
// Sends the datagram to NextHop on Adapter when its hardware address is
// known; otherwise keeps it on the neighbour's queue, asks ARP at once and
// returns 0 without waiting. WSAEHOSTDOWN when the neighbour did not answer
// its last requests (for IP_ARP_HOLD_MS) or no request could go.
int32_t IP_SendToNeighbour(TNetworkAdapter* Adapter, TIPAddress LocalIP, TIPAddress NextHop, uint8_t Protocol,
                           TIPAddress TargetIP, const void* Data, uint16_t DataLen);
// Starts resolving the next hop toward TargetIP when its address is not
// known, with nothing queued (a peer that will be needed soon).
void IP_ResolveAhead(TIPAddress TargetIP);
// Requests again and gives up resolutions whose deadline passed (IP_Timers).
void IP_NeighbourTimers();
// Datagrams waiting for NextHop's address (tests).
size_t IP_NeighbourQueueLength(TIPAddress NextHop);
void ProcessARP(TNetworkAdapter* Adapter, TEthernetAddress SourceEtherAddr, uint16_t Operation, uint8_t PLen,
                TEthernetAddress SenderHA, const uint8_t* SenderPA, TEthernetAddress TargetHA,
                const uint8_t* TargetPA);

// The keeper of DHCP addresses: Start when IP_Init has made one, Release
// before IP_Deinit removes one (neither may wait). Null: none (DHCP
// addresses then stay without an address).
struct TIPLeaseKeeper {
  void (*Start)(TAddressEntry* Entry);
  void (*Release)(TAddressEntry* Entry);
};
void IP_SetLeaseKeeper(const TIPLeaseKeeper* Keeper);

// Routing.
bool IP_AddRoute(TIPAddress Destination, TIPAddress Mask, TIPAddress Gateway, TIPAddress LocalIP, int32_t Cost);
bool IP_GetRouteForTarget(TIPAddress TargetIP, TIPAddress& LocalIP, TIPAddress& Gateway);
bool IP_CompareNetwork(TIPAddress IP1, TIPAddress IP2, TIPAddress NetMask);
// The table as text for a program to show (code page 437 bytes, CR LF line ends).
std::string IP_FormatRoutes();

// Datagrams.
uint16_t IP_Checksum(const void* Data, uint16_t DataCnt, const void* PIP, uint16_t PIPCnt);
// The checksum of a transport's Len bytes behind the pseudo-header (source,
// destination, 0, Protocol, Len). Over a message whose checksum field holds
// its right value the result is 0.
uint16_t IP_TransportChecksum(TIPAddress SourceIP, TIPAddress DestIP, uint8_t Protocol, const void* Data,
                              uint16_t Len);
bool IP_AddProcessor(uint8_t Protocol, TIP_Routine Routine);
bool IP_RemoveProcessor(uint8_t Protocol);
// Never waits: 0 when the datagram went, waits for its neighbour's address
// or for the loop (to an address of this host); WSAENETUNREACH (no local
// address or no route), WSAEHOSTDOWN (the next hop did not answer ARP
// lately, or there is no adapter to ask through), or WSAEMSGSIZE (more data
// than one datagram carries).
int32_t IP_Send(TIPAddress TargetIP, uint8_t Protocol, const void* Data, uint16_t DataLen);
int32_t IP_Snd(TNetworkAdapter* Adapter, const TEthernetAddress& DestEth, uint8_t Protocol, TIPAddress LocalIP,
               TIPAddress TargetIP, const void* Data, int32_t DataLen);
// The frame handler: Length is the frame's length as it arrived. A datagram
// is handed on only when its header and total length lie inside the frame
// and its header checksum is right; bytes after the total length (Ethernet
// padding) are ignored.
void IP_ProcessPacket(TNetworkAdapter* Adapter, PEthernetPacket Packet, uint16_t Length);
void IP_ProcessDatagram(uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen);
uint8_t* GetPacketData(TIPHeader* P, uint16_t& DataLen);
// 255.255.255.255, or the directed broadcast of a network a static local
// address lies in (its host bits all ones).
bool IP_IsBroadcast(TIPAddress TargetIP);
bool IP_IsMulticast(TIPAddress IP);
// The source and destination addresses a datagram that IP_Send sends to
// TargetIP carries (127.0.0.1 for both when it is delivered inside the host),
// for a transport's pseudo-header. False when there is no route, or when a
// broadcast leaves from several local addresses.
bool IP_DatagramAddresses(TIPAddress TargetIP, TIPAddress& SourceIP, TIPAddress& DestIP);

// Reassembly.
void IP_ProcessFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                        uint16_t DataLen, uint16_t Offset, bool Last);
void IP_AddFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                    uint16_t DataLen, uint16_t Offset, bool Last);
void IP_CheckDatagrams();
