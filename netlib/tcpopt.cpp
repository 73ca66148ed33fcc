// Module tcpopt: segment header options.
#include "netlib/tcpopt.h"

namespace {
constexpr size_t SACK_BLOCK_SIZE = 8;
constexpr size_t KIND_AND_LENGTH = 2;

// Assembled byte by byte from network order, because an option can start at an odd address.
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}

void Put32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

// The first option of Kind among the Len bytes: true with Body pointing
// after its kind and length bytes and BodyLen the bytes that follow them.
// Every length is checked against what is left, so nothing past Len is read.
bool FindOption(const uint8_t* Options, size_t Len, uint8_t Kind, const uint8_t*& Body, size_t& BodyLen) {
  if (!Options) return false;
  size_t i = 0;
  while (i < Len) {
    uint8_t kind = Options[i];
    // The end marker closes the list even when bytes follow it.
    if (kind == TCPOPT_END) return false;
    if (kind == TCPOPT_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= Len) return false;  // no room for the length byte
    uint8_t length = Options[i + 1];
    // The length counts its own two bytes. A 0 would leave i in place and loop forever, and a 1
    // would land on the length byte. Since i is below Len, the subtraction cannot wrap: with Len 6
    // and i 4, a length of 4 exceeds the 2 bytes left and ends the search.
    if (length < KIND_AND_LENGTH || length > Len - i) return false;
    if (kind == Kind) {
      Body = Options + i + KIND_AND_LENGTH;
      BodyLen = length - KIND_AND_LENGTH;
      return true;
    }
    i += length;
  }
  return false;
}
}  // namespace

bool TCPOpt_FindMSS(const uint8_t* Options, size_t Len, uint16_t& Mss) {
  const uint8_t* body = nullptr;
  size_t bodyLen = 0;
  // The body must be exactly two bytes before body[1] is read; otherwise Mss keeps the caller's
  // value.
  if (!FindOption(Options, Len, TCPOPT_MSS, body, bodyLen) || bodyLen != TCPOPT_MSS_LENGTH - KIND_AND_LENGTH)
    return false;
  Mss = uint16_t((body[0] << 8) | body[1]);
  return true;
}

size_t TCPOpt_PutMSS(uint8_t* Out, uint16_t Mss) {
  Out[0] = TCPOPT_MSS;
  Out[1] = TCPOPT_MSS_LENGTH;
  Out[2] = uint8_t(Mss >> 8);
  Out[3] = uint8_t(Mss & 0xFF);
  return TCPOPT_MSS_LENGTH;
}

uint16_t TCPOpt_SendMSS(bool Announced, uint16_t PeerMss) {
  // PeerMss counts only when Announced is set. An announced 0 becomes 64, 9000 becomes 1460, and
  // no announcement gives 536.
  uint16_t mss = Announced ? PeerMss : TCPOPT_DEFAULT_MSS;
  if (mss < TCPOPT_SMALLEST_MSS) mss = TCPOPT_SMALLEST_MSS;
  if (mss > TCPOPT_ETHERNET_MSS) mss = TCPOPT_ETHERNET_MSS;
  return mss;
}

bool TCPOpt_FindSackPermitted(const uint8_t* Options, size_t Len) {
  const uint8_t* body = nullptr;
  size_t bodyLen = 0;
  return FindOption(Options, Len, TCPOPT_SACK_PERMITTED, body, bodyLen) &&
         bodyLen == TCPOPT_SACK_PERMITTED_LENGTH - KIND_AND_LENGTH;
}

size_t TCPOpt_PutSackPermitted(uint8_t* Out) {
  Out[0] = TCPOPT_NOP;
  Out[1] = TCPOPT_NOP;
  Out[2] = TCPOPT_SACK_PERMITTED;
  Out[3] = TCPOPT_SACK_PERMITTED_LENGTH;
  return TCPOPT_SACK_PERMITTED_SPACE;
}

uint8_t TCPOpt_FindSackBlocks(const uint8_t* Options, size_t Len, TTCPSackBlock* Blocks, uint8_t Most) {
  const uint8_t* body = nullptr;
  size_t bodyLen = 0;
  if (!Blocks || !FindOption(Options, Len, TCPOPT_SACK, body, bodyLen)) return 0;
  // An option length of 18 leaves 16 body bytes, two blocks; a body of 12 is refused whole rather
  // than read as one block and a half.
  if (bodyLen == 0 || bodyLen % SACK_BLOCK_SIZE != 0) return 0;
  uint8_t count = 0;
  // Blocks past Most are dropped, so the caller's array needs room for Most entries.
  for (size_t at = 0; at < bodyLen && count < Most; at += SACK_BLOCK_SIZE) {
    Blocks[count].Left = Get32(body + at);
    Blocks[count].Right = Get32(body + at + 4);
    ++count;
  }
  return count;
}

size_t TCPOpt_PutSackBlocks(uint8_t* Out, const TTCPSackBlock* Blocks, uint8_t Count) {
  // Four blocks take 36 bytes with the NOPs, within the 40 a header allows; a fifth would need 44.
  if (Count > TCPOPT_SACK_MOST_BLOCKS) Count = TCPOPT_SACK_MOST_BLOCKS;
  Out[0] = TCPOPT_NOP;
  Out[1] = TCPOPT_NOP;
  Out[2] = TCPOPT_SACK;
  // The length byte leaves out the two NOPs, while the returned count includes them: three blocks
  // give 26 here and 28 returned, a whole number of words.
  Out[3] = uint8_t(KIND_AND_LENGTH + Count * SACK_BLOCK_SIZE);
  for (uint8_t i = 0; i < Count; ++i) {
    Put32(Out + 4 + i * SACK_BLOCK_SIZE, Blocks[i].Left);
    Put32(Out + 8 + i * SACK_BLOCK_SIZE, Blocks[i].Right);
  }
  return 4 + Count * SACK_BLOCK_SIZE;
}
