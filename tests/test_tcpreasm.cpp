// Module tcpreasm: data ahead of a gap is kept within the limit and taken,
// trimmed, once the gap fills; what is kept is told as SACK blocks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "netlib/tcpreasm.h"

namespace {
const uint8_t* Bytes(const std::string& S) { return reinterpret_cast<const uint8_t*>(S.data()); }

bool Hold(TTCPHeldList& held, uint32_t expected, uint32_t seq, const std::string& data, uint32_t limit) {
  return TCPReasm_Hold(held, expected, seq, Bytes(data), uint16_t(data.size()), limit);
}

TEST(TCPReassemblyTest, KeepsOnlyWhatLiesAheadWithinTheLimit) {
  struct Case {
    const char* what;
    uint32_t seq;
    uint16_t len;
    bool kept;
  } cases[] = {
      {"just ahead", 101, 10, true},      {"at the expected number", 100, 10, false},
      {"ending at the limit", 190, 10, true}, {"ending past the limit", 191, 10, false},
      {"behind", 90, 5, false},           {"empty", 110, 0, false},
  };
  for (const Case& c : cases) {
    TTCPHeldList held;
    EXPECT_EQ(Hold(held, 100, c.seq, std::string(c.len, 'x'), 100), c.kept) << c.what;
  }
}

TEST(TCPReassemblyTest, TotalStaysWithinTheLimitAndRepeatsAreNotKeptTwice) {
  TTCPHeldList held;
  EXPECT_TRUE(Hold(held, 0, 10, std::string(40, 'a'), 100));
  EXPECT_TRUE(Hold(held, 0, 10, std::string(40, 'a'), 100));  // already kept: once
  EXPECT_EQ(held.size(), 1u);
  EXPECT_TRUE(Hold(held, 0, 50, std::string(40, 'b'), 100));
  EXPECT_FALSE(Hold(held, 0, 90, std::string(10, 'c'), 85));  // 80 kept + 10 > 85
  EXPECT_EQ(TCPReasm_Bytes(held), 80u);
}

TEST(TCPReassemblyTest, GapFilledTakesEverythingInOrderTrimmingOverlaps) {
  // Segments of a 64 KiB window arriving in reverse, one overlapping its neighbour.
  TTCPHeldList held;
  const uint32_t base = 0xFFFFF000u;  // across the wrap of the numbers
  std::string stream_want;
  for (int i = 0; i < 44; ++i) stream_want += std::string(1460, char('A' + i % 26));
  for (int i = 43; i >= 1; --i)
    ASSERT_TRUE(Hold(held, base, base + uint32_t(i) * 1460, stream_want.substr(size_t(i) * 1460, 1460), 65535));
  ASSERT_TRUE(Hold(held, base, base + 1460 + 100, stream_want.substr(1560, 500), 65535));
  std::string stream = stream_want.substr(0, 1460);  // the gap arrives
  EXPECT_EQ(TCPReasm_Take(held, base + 1460, stream), 43u * 1460);
  EXPECT_EQ(stream, stream_want);
  EXPECT_TRUE(held.empty());
}

TEST(TCPReassemblyTest, NothingTakenWhileTheGapIsOpen) {
  TTCPHeldList held;
  ASSERT_TRUE(Hold(held, 0, 20, "later", 100));
  std::string stream;
  EXPECT_EQ(TCPReasm_Take(held, 10, stream), 0u);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(TCPReasm_Take(held, 30, stream), 0u);  // the stream passed it: dropped, nothing appended
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(stream.empty());
}

TEST(TCPReassemblyTest, KeptDataMakesSackBlocksThatLeadWithTheLatest) {
  // Kept at 1100..1300 (two touching pieces), 1500..1600 and 1800..1900,
  // numbers that wrap past zero; 1000 is expected.
  const uint32_t base = 0xFFFFFC00;
  TTCPHeldList held;
  for (uint32_t at : {1500u, 1100u, 1200u, 1800u}) ASSERT_TRUE(Hold(held, base + 1000, base + at, std::string(100, 'x'), 4000));
  struct Case {
    const char* what;
    uint32_t latest;
    uint8_t most;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {"latest in the middle range", 1550, 4, {{1500, 1600}, {1100, 1300}, {1800, 1900}}},
      {"latest in the joined range", 1200, 4, {{1100, 1300}, {1500, 1600}, {1800, 1900}}},
      {"latest no longer kept", 1000, 4, {{1100, 1300}, {1500, 1600}, {1800, 1900}}},
      {"room for two", 1850, 2, {{1800, 1900}, {1100, 1300}}},
  };
  for (const Case& c : cases) {
    TTCPSackBlock b[4];
    uint8_t n = TCPReasm_SackBlocks(held, base + 1000, base + c.latest, b, c.most);
    ASSERT_EQ(n, c.want.size()) << c.what;
    for (uint8_t i = 0; i < n; ++i) {
      EXPECT_EQ(b[i].Left, base + c.want[i].first) << c.what;
      EXPECT_EQ(b[i].Right, base + c.want[i].second) << c.what;
    }
  }
  // The stream has passed the first range: it is no longer reported.
  TTCPSackBlock b[4];
  EXPECT_EQ(TCPReasm_SackBlocks(held, base + 1300, base + 1550, b, 4), 2);
  EXPECT_EQ(b[0].Left, base + 1500);
}

}  // namespace
