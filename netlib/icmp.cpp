#include "netlib/icmp.h"

#include <cstring>

#include "netlib/drops.h"
#include "netlib/network.h"
#include "netlib/util.h"

uint16_t PingSecuence = ICMP_FIRST_SECUENCE;
bool PingAnswer = false;

namespace {
const char PingData[ICMP_PING_DATA_SIZE + 1] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr uint8_t ICMP_PROTOCOL = uint8_t(IPPROTO_ICMP);

// The answer is the request itself, turned round in place: exactly the
// DataLen bytes that arrived, never more.
void AnswerRequest(TIPAddress SourceIP, uint8_t* Data, uint16_t DataLen) {
  TICMPPingHeader hdr;
  std::memcpy(&hdr, Data, sizeof hdr);
  hdr._Type = ICMP_PINGANS;
  // The checksum field lies inside the summed bytes, so it must be zero in Data before the sum is
  // taken; hence the header is written back twice.
  hdr.Checksum = 0;
  std::memcpy(Data, &hdr, sizeof hdr);
  hdr.Checksum = IP_Checksum(Data, DataLen, nullptr, 0);
  std::memcpy(Data, &hdr, sizeof hdr);
  IP_Send(SourceIP, ICMP_PROTOCOL, Data, DataLen);
}
}  // namespace

void ICMP_Reset() {
  PingSecuence = ICMP_FIRST_SECUENCE;
  PingAnswer = false;
}

bool ICMP_Init() { return IP_AddProcessor(ICMP_PROTOCOL, ICMP_ProcessIP); }

bool ICMP_Deinit() { return IP_RemoveProcessor(ICMP_PROTOCOL); }

void ICMP_ProcessIP(TIPAddress SourceIP, TIPAddress TargetIP, uint8_t* Data, uint16_t DataLen) {
  if (DataLen < sizeof(TICMPPingHeader)) {  // not even an echo header
    NET_CountDrop(dropICMPLength);
    return;
  }
  // The checksum covers the whole message: over a sound one it comes out 0.
  if (IP_Checksum(Data, DataLen, nullptr, 0) != 0) {
    NET_CountDrop(dropICMPChecksum);
    return;
  }
  switch (Data[offsetof(TICMPPingHeader, _Type)]) {
    case ICMP_PINGANS:
      PingAnswer = true;
      break;
    case ICMP_PINGREQ:
      // A request to a broadcast or multicast address gets no answer (RFC
      // 1122 3.2.2.6 permits it): one datagram must not bring one answer
      // from every host.
      if (!IP_IsBroadcast(TargetIP) && !IP_IsMulticast(TargetIP)) AnswerRequest(SourceIP, Data, DataLen);
      break;
    default:
      break;
  }
}

int32_t ICMP_Ping(TIPAddress TargetIP, uint16_t Timeout) {
  PingSecuence = PingSecuence == 0xFFFF ? 0 : uint16_t(PingSecuence + 1);
  TPingRec rec;
  rec.Hdr._Type = ICMP_PINGREQ;
  rec.Hdr.Code = 0;
  rec.Hdr.Checksum = 0;
  rec.Hdr.ID = ICMP_PING_ID;
  rec.Hdr.Secuence = PingSecuence;
  std::memcpy(rec.Data, PingData, ICMP_PING_DATA_SIZE);
  rec.Hdr.Checksum = IP_Checksum(&rec, sizeof rec, nullptr, 0);
  // Cleared before the send, so an answer left from an earlier ping does not count and one
  // arriving during IP_Send is not lost.
  PingAnswer = false;
  const int32_t r = IP_Send(TargetIP, ICMP_PROTOCOL, &rec, sizeof rec);
  if (r != 0) return r;
  const int64_t deadline = GetMSCounter() + Timeout;
  // With a Timeout of 0 the deadline is already reached, so the result is WSAETIMEDOUT without a
  // poll.
  while (GetMSCounter() < deadline) {
    Net_Work_Low();
    if (PingAnswer) return 0;
  }
  return WSAETIMEDOUT;
}
