// Module tcpopt: segment header options.
#include "netlib/tcpopt.h"

bool TCPOpt_FindMSS(const uint8_t* Options, size_t Len, uint16_t& Mss) {
  if (!Options) return false;
  size_t i = 0;
  while (i < Len) {
    uint8_t kind = Options[i];
    if (kind == TCPOPT_END) return false;
    if (kind == TCPOPT_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= Len) return false;  // no room for the length byte
    uint8_t length = Options[i + 1];
    if (length < 2 || length > Len - i) return false;
    if (kind == TCPOPT_MSS) {
      if (length != TCPOPT_MSS_LENGTH) return false;
      Mss = uint16_t((Options[i + 2] << 8) | Options[i + 3]);
      return true;
    }
    i += length;
  }
  return false;
}

size_t TCPOpt_PutMSS(uint8_t* Out, uint16_t Mss) {
  Out[0] = TCPOPT_MSS;
  Out[1] = TCPOPT_MSS_LENGTH;
  Out[2] = uint8_t(Mss >> 8);
  Out[3] = uint8_t(Mss & 0xFF);
  return TCPOPT_MSS_LENGTH;
}

uint16_t TCPOpt_SendMSS(bool Announced, uint16_t PeerMss) {
  uint16_t mss = Announced ? PeerMss : TCPOPT_DEFAULT_MSS;
  if (mss < TCPOPT_SMALLEST_MSS) mss = TCPOPT_SMALLEST_MSS;
  if (mss > TCPOPT_ETHERNET_MSS) mss = TCPOPT_ETHERNET_MSS;
  return mss;
}
