// Module util: the millisecond clock over the BIOS tick, byte order and the
// text helpers.
#include <gtest/gtest.h>

#include "netlib/util.h"
#include "pc/clock.h"
#include "pc/memory.h"
#include "support/pc_fixture.h"

namespace {
// Starts each test with a clock that has not been read yet, so the first GetMSCounter() of the
// test becomes its zero point.
class ClockTest : public PCTest {
 protected:
  void SetUp() override {
    PCTest::SetUp();
    Util_ResetClockForTests();
  }
};

// The first reading only fixes the start, here tick 1000. Tick 1003 is three ticks later and gives
// 3 * 55 = 165.
TEST_F(ClockTest, CountsFiftyFiveMillisecondsPerTickFromZero) {
  CLOCK_SetTicks(1000);
  EXPECT_EQ(GetMSCounter(), 0);
  CLOCK_SetTicks(1001);
  EXPECT_EQ(GetMSCounter(), 55);
  CLOCK_SetTicks(1003);
  EXPECT_EQ(GetMSCounter(), 165);
  EXPECT_EQ(GetMSCounter(), 165);  // no tick, no change
}

TEST_F(ClockTest, MidnightAddsTheTicksOnBothSides) {
  // The last tick before midnight. Reaching tick 2 of the next day takes one tick up to midnight
  // and two after it, hence 165 and not a negative difference.
  CLOCK_SetTicks(0x1800AF);
  EXPECT_EQ(GetMSCounter(), 0);
  CLOCK_SetTicks(uint64_t(CLOCK_TICKS_PER_DAY) + 2);
  EXPECT_EQ(GetMSCounter(), 165);
}

TEST_F(ClockTest, NeverGoesBackwards) {
  CLOCK_SetTicks(5);
  int64_t last = GetMSCounter();
  for (int i = 0; i < 200; ++i) {
    // Steps of 0 to 78 ms: some are shorter than a tick and may leave the reading unchanged, so
    // equal values are allowed and only a smaller one fails.
    CLOCK_AdvanceMs(uint64_t(i % 7) * 13);
    int64_t now = GetMSCounter();
    EXPECT_GE(now, last);
    EXPECT_EQ(now % 55, 0);
    last = now;
  }
}

TEST(SwapDWordTest, ReversesTheFourBytes) {
  EXPECT_EQ(SwapDWord(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapDWord(SwapDWord(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(TextHelpersTest, PadAndCut) {
  // Padding also cuts. PadL keeps the right end ("12345" to 3 gives "345") and PadR the left end.
  // IStr shows 0 as blanks, and its width 0 means no padding. Negative or too large counts are
  // clamped to nothing or to the whole text.
  struct Case {
    std::string got, want;
  } cases[] = {
      {PadL("12345", 3, '0'), "345"}, {PadL("7", 3, '0'), "007"},   {PadR("ab", 4, '.'), "ab.."},
      {PadR("abcdef", 4, '.'), "abcd"}, {PadL("abc", 0, ' '), ""},   {PadR("abc", 0, ' '), ""},
      {PadL("", 2, '*'), "**"},       {StrRight("abc", 5), "abc"},   {StrRight("abc", 0), ""},
      {StrRight("abc", 2), "bc"},     {StrLeft("abc", -1), ""},      {StrLeft("abc", 2), "ab"},
      {StrLeft("abc", 9), "abc"},     {Replicate('x', 3), "xxx"},    {Replicate('x', 0), ""},
      {Space(2), "  "},               {PadC("ab", 6, '-'), "--ab--"}, {IStr(42, 5), "   42"},
      {IStr(0, 3), "   "},            {IStr(-7, 0), "-7"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextHelpersTest, IValTakesTheLeadingDecimalNumber) {
  // Letters after the digits are ignored, but a fraction, an inner minus or a leading plus makes
  // the result 0. So does a number beyond 32 bits, which must not wrap; INT32_MIN itself still
  // fits.
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {" 42 ", 42}, {"42abc", 42}, {"-7", -7}, {"12.5", 0}, {"5-3", 0}, {"+5", 0}, {"abc", 0}, {"", 0},
      {"0", 0}, {"2147483648", 0}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"-", 0},
      {"--5", 0}, {"\t9\r\n", 9}, {"99999999999999999999", 0},
  };
  for (auto& c : cases) EXPECT_EQ(IVal(c.text), c.want) << "'" << c.text << "'";
}

TEST(TextHelpersTest, ParseParamByNumberPicksTrimmedFields) {
  // Fields count from 1 and empty ones count too: field 2 of "a,,b" is "". With a blank as
  // separator, two blanks in a row still give "anna" as field 2. An empty separator makes the
  // whole text field 1.
  struct Case {
    const char* text;
    int32_t n;
    const char* sep;
    const char* want;
  } cases[] = {
      {"10, 20,30", 1, ",", "10"}, {"10, 20,30", 2, ",", "20"}, {"10, 20,30", 3, ",", "30"},
      {"10, 20,30", 4, ",", ""},   {"a,,b", 2, ",", ""},        {"a,,b", 3, ",", "b"},
      {"1,2,3,4,5,6", 6, ",", "6"}, {"1,2,3,4,5,6", 7, ",", ""}, {"a,b", 0, ",", ""},
      {"a,b", -1, ",", ""},        {" whole text ", 1, "", "whole text"}, {"x", 2, "", ""},
      {"USER  anna\r\n", 2, " ", "anna"}, {"a::b::c", 2, "::", "b"},
  };
  for (auto& c : cases) EXPECT_EQ(ParseParamByNumber(c.text, c.n, c.sep), c.want) << c.text << " #" << c.n;
}

TEST(TextHelpersTest, NumberHelpers) {
  EXPECT_EQ(HexToInt("1aF"), 0x1AFu);
  EXPECT_EQ(HexToInt(""), 0u);
  // One bad digit spoils the whole number; the valid start 0x12 is not returned.
  EXPECT_EQ(HexToInt("12G"), 0u);
  EXPECT_EQ(DigitoHexa('z'), -1);
  EXPECT_EQ(Max(3, 9), 9);
  EXPECT_EQ(Power(2, 10), 1024);
  EXPECT_EQ(Power(5, 0), 1);
  EXPECT_EQ(Power(5, -1), 0);
}

class UtilStartupTest : public PCTest {};

TEST_F(UtilStartupTest, VideoBaseFollowsTheEquipmentList) {
  Util_Startup();
  EXPECT_EQ(VideoBase, 0xB800);
  // The video base is set only by Util_Startup(), so the changed equipment word takes effect with
  // the second call.
  PC_WriteWord(PC_BDA_EQUIPMENT, 0x0030);  // 80x25 monochrome
  Util_Startup();
  EXPECT_EQ(VideoBase, 0xB000);
}
}  // namespace
