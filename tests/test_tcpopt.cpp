// Module tcpopt: the MSS option is found among other options, malformed
// lists yield nothing and are never read past their length.
#include <gtest/gtest.h>

#include <vector>

#include "netlib/tcpopt.h"

namespace {

TEST(TCPOptionsTest, FindsTheSegmentSizeOrNothing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool found;
    uint16_t mss;
  } cases[] = {
      {"alone", {2, 4, 0x05, 0xB4}, true, 1460},
      {"after NOPs and a timestamp", {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x02, 0x18}, true, 536},
      {"after the end of the list", {0, 0, 2, 4, 0x05, 0xB4}, false, 0},
      {"cut short", {2, 4, 0x05}, false, 0},
      {"wrong length", {2, 3, 0x05, 0xB4}, false, 0},
      {"length running past", {8, 200, 2, 4, 0x05, 0xB4}, false, 0},
      {"zero length", {9, 0, 2, 4, 0x05, 0xB4}, false, 0},
      {"kind without length byte", {1, 1, 1, 9}, false, 0},
      {"none", {}, false, 0},
  };
  for (const Case& c : cases) {
    // Exactly the bytes of the case on the heap, so that a read past them is caught.
    std::vector<uint8_t> exact(c.bytes);
    uint16_t mss = 0;
    EXPECT_EQ(TCPOpt_FindMSS(exact.data(), exact.size(), mss), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(mss, c.mss) << c.what;
    }
  }
}

TEST(TCPOptionsTest, PutWritesWhatFindReads) {
  uint8_t out[TCPOPT_MSS_LENGTH];
  EXPECT_EQ(TCPOpt_PutMSS(out, TCPOPT_ETHERNET_MSS), size_t(TCPOPT_MSS_LENGTH));
  uint16_t mss = 0;
  ASSERT_TRUE(TCPOpt_FindMSS(out, sizeof out, mss));
  EXPECT_EQ(mss, TCPOPT_ETHERNET_MSS);
}

TEST(TCPOptionsTest, SendSizeIsThePeersWithinOneFrame) {
  EXPECT_EQ(TCPOpt_SendMSS(false, 0), TCPOPT_DEFAULT_MSS);
  EXPECT_EQ(TCPOpt_SendMSS(true, 1200), 1200);
  EXPECT_EQ(TCPOpt_SendMSS(true, 9000), TCPOPT_ETHERNET_MSS);
  EXPECT_EQ(TCPOpt_SendMSS(true, 0), TCPOPT_SMALLEST_MSS);
}

}  // namespace
