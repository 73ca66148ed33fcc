// Module icmp: answers echo requests and lets an application ping a host.
// Only echo request and echo reply are handled; every other ICMP message is
// ignored, and no ICMP error message is ever sent. An echo request to a
// broadcast or multicast address is not answered.
#pragma once
#include <cstddef>
#include <cstdint>

#include "netlib/ip.h"

constexpr uint8_t ICMP_PINGREQ = 8;
constexpr uint8_t ICMP_PINGANS = 0;
constexpr uint16_t ICMP_PING_ID = 1;
constexpr uint16_t ICMP_FIRST_SECUENCE = 2200;  // the first request carries this plus one
constexpr size_t ICMP_PING_DATA_SIZE = 32;

#pragma pack(push, 1)
struct TICMPPingHeader {
  uint8_t _Type;
  uint8_t Code;
  uint16_t Checksum;
  uint16_t ID;         // in the machine's byte order
  uint16_t Secuence;   // in the machine's byte order
};

struct TPingRec {
  TICMPPingHeader Hdr;
  char Data[ICMP_PING_DATA_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(TICMPPingHeader) == 8);
static_assert(offsetof(TICMPPingHeader, Checksum) == 2);
static_assert(offsetof(TICMPPingHeader, ID) == 4);
static_assert(offsetof(TICMPPingHeader, Secuence) == 6);
static_assert(sizeof(TPingRec) == 40);

extern uint16_t PingSecuence;  // sequence number of the last request sent
extern bool PingAnswer;        // set when any echo reply arrives

// Module state back to its start values; the kit runs it before ICMP_Init.
void ICMP_Reset();
bool ICMP_Init();    // registers the processor for IPPROTO_ICMP
bool ICMP_Deinit();  // removes it
// 0 when a reply arrived within Timeout ms, WSAETIMEDOUT when none did, or
// the error of IP_Send when the request could not be sent.
int32_t ICMP_Ping(TIPAddress TargetIP, uint16_t Timeout);
// The processor of protocol 1.
void ICMP_ProcessIP(TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen);
