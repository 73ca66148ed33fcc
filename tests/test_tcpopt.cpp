// Module tcpopt: the MSS and SACK options are found among other options,
// malformed lists yield nothing and are never read past their length.
#include <gtest/gtest.h>

#include <vector>

#include "netlib/tcpopt.h"

namespace {

// A list is walked option by option: kinds 0 and 1 are single bytes, every other kind carries a
// length that counts its own kind and length bytes. The timestamp 8, 10 therefore spans ten bytes,
// and the MSS behind it is read high byte first: 0x02, 0x18 is 2 * 256 + 24 = 536. A length of
// zero would leave the walk on the same option for ever, so it has to end the search.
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
    // The value is compared only on success; what a failed search leaves in mss is not pinned down
    // here.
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

// A peer that sent no option gets the default, while one that announced 0 is raised to the
// smallest size, so the two cases must stay distinct.
TEST(TCPOptionsTest, SendSizeIsThePeersWithinOneFrame) {
  EXPECT_EQ(TCPOpt_SendMSS(false, 0), TCPOPT_DEFAULT_MSS);
  EXPECT_EQ(TCPOpt_SendMSS(true, 1200), 1200);
  EXPECT_EQ(TCPOpt_SendMSS(true, 9000), TCPOPT_ETHERNET_MSS);
  EXPECT_EQ(TCPOpt_SendMSS(true, 0), TCPOPT_SMALLEST_MSS);
}

TEST(TCPOptionsTest, FindsSackPermissionAndBlocksOrNothing) {
  // A SACK block is two four-byte numbers, left edge first, so a valid length is 2 + 8 * n: 10
  // holds one block, 18 two, and 9 none. The block {0xFFFFFFF0, 5} wraps past zero and must come
  // back unchanged.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool permitted;
    std::vector<TTCPSackBlock> blocks;
  } cases[] = {
      {"permission after the MSS", {2, 4, 0x05, 0xB4, 1, 1, 4, 2}, true, {}},
      {"permission with a length of 3", {4, 3, 0}, false, {}},
      {"one block", {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, false, {{1, 2}}},
      {"two blocks", {5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 5}, false, {{1, 2}, {0xFFFFFFF0, 5}}},
      {"no block", {5, 2}, false, {}},
      {"length not of whole blocks", {5, 9, 0, 0, 0, 1, 0, 0, 0}, false, {}},
      {"block cut short by the list", {5, 10, 0, 0, 0, 1, 0, 0}, false, {}},
      {"length running past", {5, 34, 0, 0, 0, 1, 0, 0, 0, 2}, false, {}},
      {"after the end of the list", {0, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> exact(c.bytes);
    EXPECT_EQ(TCPOpt_FindSackPermitted(exact.data(), exact.size()), c.permitted) << c.what;
    TTCPSackBlock got[TCPOPT_SACK_MOST_BLOCKS];
    uint8_t n = TCPOpt_FindSackBlocks(exact.data(), exact.size(), got, TCPOPT_SACK_MOST_BLOCKS);
    // A wrong count has to end the test here, since the loop below uses n to index both got and
    // c.blocks.
    ASSERT_EQ(n, c.blocks.size()) << c.what;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].Left, c.blocks[i].Left) << c.what;
      EXPECT_EQ(got[i].Right, c.blocks[i].Right) << c.what;
    }
  }
  // Never more blocks than asked for, whatever the option holds.
  std::vector<uint8_t> four = {5, 34};
  // Length 34 is 2 + 4 * 8, a well-formed option of four blocks, so only the last argument keeps
  // the writes inside two.
  for (uint8_t i = 0; i < 32; ++i) four.push_back(i);
  TTCPSackBlock two[2];
  EXPECT_EQ(TCPOpt_FindSackBlocks(four.data(), four.size(), two, 2), 2);
}

TEST(TCPOptionsTest, SackOptionsWrittenAreReadBack) {
  // The writers take no buffer size, so out must fit the larger result; the second write starts at
  // its beginning again.
  uint8_t out[TCPOPT_SACK_PERMITTED_SPACE + 4 + 8 * TCPOPT_SACK_MOST_BLOCKS];
  ASSERT_EQ(TCPOpt_PutSackPermitted(out), size_t(TCPOPT_SACK_PERMITTED_SPACE));
  EXPECT_TRUE(TCPOpt_FindSackPermitted(out, TCPOPT_SACK_PERMITTED_SPACE));
  const TTCPSackBlock blocks[] = {{100, 200}, {0xFFFFFF00, 0x10}, {300, 400}};
  size_t n = TCPOpt_PutSackBlocks(out, blocks, 3);
  // Three blocks need 2 + 3 * 8 = 26 bytes, so padding must fill the last word, and the search has
  // to step over it.
  EXPECT_EQ(n % 4, 0u);  // whole words
  TTCPSackBlock got[TCPOPT_SACK_MOST_BLOCKS];
  ASSERT_EQ(TCPOpt_FindSackBlocks(out, n, got, TCPOPT_SACK_MOST_BLOCKS), 3);
  EXPECT_EQ(got[1].Left, 0xFFFFFF00u);
  EXPECT_EQ(got[2].Right, 400u);
}

}  // namespace
