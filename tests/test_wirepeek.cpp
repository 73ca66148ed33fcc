// wirepeek against a fake packet driver: the dump format, the receiver's
// hand-over and refusals, the search for a driver and the receive mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/console_capture.h"
#include "pc/clock.h"
#include "pc/dpmi.h"
#include "pc/int21.h"
#include "pc/machine.h"
#include "tests/support/fake_pktdrvr.h"
#include "tests/support/temp_dir.h"
#include "tools/wirepeek/pktdrvr.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
// The bytes grow by 7 and wrap at 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, any 256 bytes
// in a row are all different, so a shifted or repeated piece shows up in a comparison. Frames are
// told apart by seed and length.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(seed + i * 7);
  return f;
}

// Splits without keeping the line ends. A text ending in a newline gives no empty last line, so
// the size of the result is the number of lines shown, and a last piece without a newline still
// counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// Reads the dump back into frames: a line with offset 0000 starts a frame.
std::vector<std::vector<uint8_t>> ParseDump(const std::string& text) {
  std::vector<std::vector<uint8_t>> frames;
  for (const std::string& line : Lines(text)) {
    // Too short to reach the character column, so not a line of a dump.
    if (line.size() < WP_CHAR_COLUMN) continue;
    if (line.compare(0, 4, "0000") == 0) frames.emplace_back();
    // Anything before the first line with offset 0000 belongs to no frame.
    if (frames.empty()) continue;
    for (int i = 0; i < WP_BYTES_PER_LINE; ++i) {
      // Each byte takes three columns, two digits and a blank.
      std::string digits = line.substr(WP_HEX_COLUMN + 3 * i, 2);
      // A short last line is filled with blanks up to the character column, so the first blank
      // pair marks its end.
      if (digits == "  ") break;
      frames.back().push_back(uint8_t(std::stoi(digits, nullptr, 16)));
    }
  }
  return frames;
}

// Runs the whole program on the simulated PC. A test sets which poll of the keyboard finds a key
// and may hook each poll with OnPoll, which is how frames arrive while the program is in its main
// loop.
class WirepeekTest : public ConsoleCaptureTest {
 protected:
  void SetUp() override {
    ConsoleCaptureTest::SetUp();
    // Comes after the base class has started the PC. The fake is used in place, not copied: tests
    // change keyboard_ afterwards, or assign a new one to it, and the program sees that.
    FAKE_InstallKeyboard(keyboard_);
  }

  int Run() { return INT21_Exec(WP_Main, WP_PARAGRAPHS, {"wirepeek"}); }

  // Not installed by SetUp(). Each test does that itself, so it can first set the mode or a
  // failure, or have no driver at all.
  TFakeDriver driver_;
  TFakeKeyboard keyboard_;
};

// --- The line format ------------------------------------------------------------

TEST(WirepeekFormat, FullLineColumns) {
  const char* text = "ABCDEFGHIJKLMNOP";
  char line[WP_LINE_AREA];
  // The returned length bounds the text, so the test doesn't depend on a terminating zero.
  int len = fmtline(0x1230, reinterpret_cast<const uint8_t*>(text), 16, line);
  EXPECT_EQ(std::string(line, size_t(len)),
            "1230  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n");
}

TEST(WirepeekFormat, ShortLineKeepsCharacterColumn) {
  std::vector<uint8_t> bytes = Pattern(12, 0x30);
  char line[WP_LINE_AREA];
  int len = fmtline(0x0030, bytes.data(), 12, line);
  // Characters start at column 55: 4 digits of offset, 2 blanks, 16 times 3 columns and one more
  // blank. Then come the 12 characters and the newline.
  ASSERT_EQ(len, 55 + 12 + 1);
  std::string s(line, size_t(len));
  EXPECT_EQ(s.substr(0, 6), "0030  ");
  // Twelve bytes end at column 42, so 13 blanks have to fill the gap up to column 55.
  EXPECT_EQ(s.substr(6 + 3 * 12, 55 - (6 + 3 * 12)), std::string(55 - (6 + 3 * 12), ' '));
  EXPECT_EQ(s[55], char(0x30));
  EXPECT_EQ(s.back(), '\n');
}

TEST(WirepeekFormat, CharacterColumnTable) {
  // The character is chosen after the top bit is dropped: 0xC1 shows as 0x41, 'A', and 0xA0 as a
  // blank. What is then below 0x20 or equal to 0x7F becomes a dot, as 0x9F and 0xFF do. The hex
  // column shows the byte unchanged.
  struct Case {
    uint8_t Byte;
    const char* Hex;
    char Shown;
  } cases[] = {
      {0x00, "00", '.'}, {0x1F, "1f", '.'}, {0x20, "20", ' '}, {0x41, "41", 'A'}, {0x7E, "7e", '~'},
      {0x7F, "7f", '.'}, {0x80, "80", '.'}, {0x9F, "9f", '.'}, {0xA0, "a0", ' '}, {0xC1, "c1", 'A'},
      {0xFE, "fe", '~'}, {0xFF, "ff", '.'},
  };
  for (const Case& c : cases) {
    char line[WP_LINE_AREA];
    fmtline(0, &c.Byte, 1, line);
    EXPECT_EQ(std::string(line + WP_HEX_COLUMN, 2), c.Hex) << int(c.Byte);
    EXPECT_EQ(line[WP_CHAR_COLUMN], c.Shown) << int(c.Byte);
  }
}

TEST(WirepeekFormat, OffsetHighByteFirst) {
  uint8_t b = 0;
  char line[WP_LINE_AREA];
  fmtline(0x05F0, &b, 1, line);
  EXPECT_EQ(std::string(line, 4), "05f0");
  // Exactly two characters and no room for a terminator, since ctohex() writes only the digits.
  char two[2];
  ctohex(two, 0xAB);
  EXPECT_EQ(std::string(two, 2), "ab");
}

// --- The program --------------------------------------------------------------

TEST_F(WirepeekTest, SixtyByteFrameIsFourLines) {
  FAKE_Install(driver_, 0x60);
  std::vector<uint8_t> frame = Pattern(60, 0x41);
  bool taken = false;
  // The key comes two polls after the frame, which leaves the main loop time to show it before the
  // program ends.
  keyboard_.KeyAtPoll = 3;
  keyboard_.OnPoll = [&](int poll) {
    // The hook stands in for the interrupt: the receiver runs in the middle of the program's
    // keyboard poll.
    if (poll == 1) taken = FAKE_Deliver(driver_, frame);
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(taken);
  std::vector<std::string> lines = Lines(Output());
  ASSERT_EQ(lines.size(), 4u);
  const char* offsets[] = {"0000", "0010", "0020", "0030"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[size_t(i)].substr(0, 4), offsets[i]);
  EXPECT_EQ(lines[0].size(), 55u + 16);
  // 60 bytes leave 12 for the fourth line. Lines() has removed the newline, so it isn't counted.
  EXPECT_EQ(lines[3].size(), 55u + 12);
  auto frames = ParseDump(Output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);
}

TEST_F(WirepeekTest, ReceiverRefusesOversizedFrame) {
  FAKE_Install(driver_, 0x60);
  // 1514 bytes is the largest Ethernet frame without its checksum: 14 of header and 1500 of data.
  // One byte more is the smallest that must be refused.
  std::vector<uint8_t> largest = Pattern(1514, 3), oversized = Pattern(1515, 9);
  // Both start with the opposite of what is expected, so the test fails if the hook is not
  // reached.
  bool tookOversized = true, tookLargest = false;
  TRealRegs refused{};
  keyboard_.KeyAtPoll = 4;
  keyboard_.OnPoll = [&](int poll) {
    if (poll == 1) {
      tookOversized = FAKE_Deliver(driver_, oversized);
      // Copied at once, because the next delivery overwrites the registers kept in the driver.
      refused = driver_.Upcall0Out;
    }
    if (poll == 2) tookLargest = FAKE_Deliver(driver_, largest);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "1 frames were lost.\n");
  EXPECT_FALSE(tookOversized);
  // Refusing means answering the driver's request for a buffer with a null ES:DI.
  EXPECT_TRUE(PC_IsNull(TRealPtr{refused.DI(), refused.ES}));
  EXPECT_TRUE(tookLargest);
  auto frames = ParseDump(Output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], largest);
  EXPECT_EQ(Lines(Output()).size(), 95u);  // 94 full lines and one of 10 bytes
}

// Three rounds of frames: the first more than the ring holds, the later ones
// wrapping round it from where the first left off. Every frame kept is shown
// in the order it came; the refused ones are counted once at the end.
TEST_F(WirepeekTest, RingKeepsArrivalOrderAndCountsFramesWithoutABuffer) {
  FAKE_Install(driver_, 0x60);
  std::vector<std::vector<uint8_t>> rounds[3];
  // The lengths differ as well as the seeds, so a frame shown with the length of its neighbour in
  // the ring would not match.
  for (int i = 0; i < WP_SLOTS + 3; ++i) rounds[0].push_back(Pattern(size_t(60 + i), uint8_t(i)));
  for (int i = 0; i < 20; ++i) rounds[1].push_back(Pattern(size_t(100 + i), uint8_t(0x40 + i)));
  // Lengths from 1500 to 1514 fill the buffers nearly or entirely, so a write beyond one would
  // damage the next frame.
  for (int i = 0; i < 20; ++i) rounds[2].push_back(Pattern(size_t(1500 + i % 15), uint8_t(0x80 + i)));
  const int roundAt[3] = {1, 2 * WP_SLOTS, 4 * WP_SLOTS};  // each after the ring has drained
  std::vector<bool> taken[3];
  TRealRegs refused{};
  // Must lie well after the last round so that those frames are shown too.
  keyboard_.KeyAtPoll = 6 * WP_SLOTS;
  keyboard_.OnPoll = [&](int poll) {
    for (int k = 0; k < 3; ++k) {
      if (poll != roundAt[k]) continue;
      for (const auto& f : rounds[k]) {
        // A whole round goes in within one poll, with no chance for the main flow to empty a
        // buffer. The first round therefore fills the ring exactly and has its last three refused,
        // while a round of 20 needs a ring of at least that size.
        taken[k].push_back(FAKE_Deliver(driver_, f));
        if (!taken[k].back()) refused = driver_.Upcall0Out;
      }
    }
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "3 frames were lost.\n");
  EXPECT_EQ(std::count(taken[0].begin(), taken[0].begin() + WP_SLOTS, true), WP_SLOTS);
  EXPECT_EQ(std::count(taken[0].begin() + WP_SLOTS, taken[0].end(), true), 0) << "the ring was full";
  EXPECT_TRUE(PC_IsNull(TRealPtr{refused.DI(), refused.ES}));
  EXPECT_EQ(std::count(taken[1].begin(), taken[1].end(), true), 20);
  EXPECT_EQ(std::count(taken[2].begin(), taken[2].end(), true), 20);
  // The three refused frames are left out here. The rest must appear round after round, with no
  // gap where they would have been.
  std::vector<std::vector<uint8_t>> expected(rounds[0].begin(), rounds[0].begin() + WP_SLOTS);
  expected.insert(expected.end(), rounds[1].begin(), rounds[1].end());
  expected.insert(expected.end(), rounds[2].begin(), rounds[2].end());
  EXPECT_EQ(ParseDump(Output()), expected);
}

// Frames still in the ring when the key comes are shown before the end.
TEST_F(WirepeekTest, FramesWaitingAtTheKeyAreStillShown) {
  FAKE_Install(driver_, 0x60);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(Pattern(64, uint8_t(i)));
  // The five frames arrive at poll 1 and the key at poll 2, so the main loop has hardly begun to
  // show them when it ends.
  keyboard_.KeyAtPoll = 2;
  keyboard_.OnPoll = [&](int poll) {
    if (poll == 1) {
      for (const auto& f : sent) EXPECT_TRUE(FAKE_Deliver(driver_, f));
    }
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was lost";
  EXPECT_EQ(ParseDump(Output()), sent);
  EXPECT_TRUE(driver_.OpenHandles.empty());
}

TEST_F(WirepeekTest, ReceiverKeepsRegistersButESDI) {
  FAKE_Install(driver_, 0x60);
  keyboard_.KeyAtPoll = 2;
  keyboard_.OnPoll = [&](int poll) {
    if (poll == 1) FAKE_Deliver(driver_, Pattern(60, 0));
  };
  EXPECT_EQ(Run(), 0);
  // The driver calls the receiver twice for each frame, first to ask for a buffer and then to say
  // that it has been filled. Both calls must return the registers as they came, since the
  // interrupted driver goes on using them.
  for (const auto& [in, out] : {std::pair{driver_.Upcall0In, driver_.Upcall0Out},
                                std::pair{driver_.Upcall1In, driver_.Upcall1Out}}) {
    EXPECT_EQ(out.AX(), in.AX());
    EXPECT_EQ(out.BX(), in.BX());
    EXPECT_EQ(out.CX(), in.CX());
    EXPECT_EQ(out.DX(), in.DX());
    EXPECT_EQ(out.SI(), in.SI());
    EXPECT_EQ(out.DS, in.DS);
    EXPECT_EQ(out.SP, in.SP);
    EXPECT_EQ(out.SS, in.SS);
  }
  // Only the first call answers in ES:DI. The second has nothing to return, so there DI must
  // survive as well.
  EXPECT_EQ(driver_.Upcall1Out.DI(), driver_.Upcall1In.DI());
}

TEST_F(WirepeekTest, NoDriverEndsWithCodeOne) {
  testing::internal::CaptureStderr();
  int code = Run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // The message ends without a newline.
  EXPECT_EQ(err, "No packet driver found");
  EXPECT_EQ(Output(), "");
  // The program gave up before its main loop, so it never asked for a key.
  EXPECT_EQ(keyboard_.Polls, 0);
}

TEST_F(WirepeekTest, DriverSearchTable) {
  // The signature is expected 3 bytes into the handler. Interrupts 0x60 and 0x80 are both
  // searched, and a signature at offset 4 or 10 doesn't count.
  struct Case {
    uint8_t IntNo;
    uint16_t SigOffset;
    bool Found;
  } cases[] = {{0x60, 3, true}, {0x6A, 3, true}, {0x80, 3, true}, {0x60, 10, false}, {0x60, 0 + 4, false}};
  for (const Case& c : cases) {
    // The framework has already set the fixture up. Ending it and starting it again gives each
    // case a fresh PC without the driver of the case before, and the framework's own TearDown()
    // matches the last SetUp().
    TearDown();
    SetUp();
    TFakeDriver d;
    FAKE_Install(d, c.IntNo, c.SigOffset);
    // Clears the poll counter and the hook left by the previous case; the installed keyboard is
    // this same object.
    keyboard_ = TFakeKeyboard{};
    keyboard_.KeyAtPoll = 1;
    testing::internal::CaptureStderr();
    int code = Run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.Found ? 0 : 1) << int(c.IntNo) << " " << c.SigOffset;
    EXPECT_EQ(err.find("No packet driver found") == std::string::npos, c.Found) << err;
    EXPECT_EQ(d.OpenHandles.empty(), true);
    // A handler that was not recognised must not be called at all, as it may belong to something
    // else.
    EXPECT_EQ(d.Calls.empty(), !c.Found);
  }
}

TEST_F(WirepeekTest, ReceiveModeRestored) {
  for (uint16_t before : {1, 2, 3, 5, 6}) {
    TearDown();
    SetUp();
    TFakeDriver d;
    d.Mode = before;
    FAKE_Install(d, 0x60);
    uint16_t during = 0;
    keyboard_ = TFakeKeyboard{};
    keyboard_.KeyAtPoll = 2;
    // Overwritten at each poll, so it ends up with the mode of the last poll before the program
    // finishes.
    keyboard_.OnPoll = [&](int) { during = d.Mode; };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(during, WP_MODE_PROMISCUOUS);
    EXPECT_EQ(d.Mode, before);
    // Exactly two changes are allowed, to mode 6 and back. A driver that was in mode 6 already is
    // still set twice.
    EXPECT_EQ(d.ModesSet, (std::vector<uint16_t>{6, before}));
    EXPECT_TRUE(d.OpenHandles.empty()) << "handle released";
    EXPECT_EQ(keyboard_.KeysRead, 1);
    EXPECT_EQ(d.AccessRegs.AL(), PKTDRVR_CLASS_DIX);
    EXPECT_EQ(d.AccessRegs.BX(), PKTDRVR_ANY_TYPE);
    EXPECT_EQ(d.AccessRegs.DL(), 0);
    // A type length of 0 asks the driver for packets of every type.
    EXPECT_EQ(d.AccessRegs.CX(), 0);
  }
}

TEST_F(WirepeekTest, FailedAccessTypeShowsNothingAndEndsCleanly) {
  // Set before the run, so the program meets the failure when it registers its receiver. It then
  // shows nothing but still waits for the key and ends with code 0.
  driver_.Fail[PKTDRVR_ACCESS_TYPE] = FAKE_ERR_BAD_COMMAND;
  FAKE_Install(driver_, 0x60);
  keyboard_.KeyAtPoll = 3;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Output(), "");
  // Mode 3 is what the fake starts with, so it has not been changed.
  EXPECT_EQ(driver_.Mode, 3);
  EXPECT_EQ(keyboard_.KeysRead, 1);
}

TEST_F(WirepeekTest, ProgramBlockReturnedAtExit) {
  FAKE_Install(driver_, 0x60);
  // Compared before and after the run: a block the program kept would make the largest free one
  // smaller.
  uint16_t before = PC_DosLargestFree();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(PC_DosLargestFree(), before);
  EXPECT_FALSE(INT21_LastStayedResident());
}

// --- The capture file ------------------------------------------------------------

uint32_t Le32(const std::string& b, size_t at) {
  // Goes through uint8_t because a plain char may be negative, and the sign would then fill the
  // upper bits of the sum. The four bytes from `at` on must lie within the string.
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

struct TRecord {
  uint32_t Seconds, Micros;
  std::vector<uint8_t> Frame;
};

// The records of a pcap file, each checked to be whole (kept length = wire length).
std::vector<TRecord> Records(const std::string& file) {
  std::vector<TRecord> records;
  // Stops when fewer bytes are left than a record header needs, so a header that was cut off is
  // passed over in silence and gives no record.
  for (size_t at = PCAP_FILE_HEADER_SIZE; at + PCAP_RECORD_HEADER_SIZE <= file.size();) {
    // A record header holds seconds, microseconds, the length kept and the length on the wire, 4
    // bytes each.
    uint32_t kept = Le32(file, at + 8);
    EXPECT_EQ(Le32(file, at + 12), kept);
    // Reported but not fatal, since the function returns a value.
    EXPECT_LE(at + PCAP_RECORD_HEADER_SIZE + kept, file.size()) << "a record cut short";
    const char* data = file.data() + at + PCAP_RECORD_HEADER_SIZE;
    records.push_back(TRecord{Le32(file, at), Le32(file, at + 4), std::vector<uint8_t>(data, data + kept)});
    at += PCAP_RECORD_HEADER_SIZE + kept;
  }
  return records;
}

// The pcap time of BIOS tick `ticks` on day `day` of the clock.
std::pair<uint32_t, uint32_t> TimeOf(int64_t day, uint64_t ticks) {
  // The timer chip counts at 1193182 Hz and a tick is 65536 counts, about 54925 microseconds.
  // Multiplying before dividing keeps the rounding error from growing with the ticks; a whole day
  // comes to about 1.03e17, which fits into 64 bits.
  uint64_t us = ticks * 65536ull * 1000000ull / 1193182ull;
  // The day is added apart from the ticks, so the time within a day is counted from its own
  // midnight.
  return {uint32_t((CLOCK_FirstDay() + day) * 86400 + int64_t(us / 1000000)), uint32_t(us % 1000000)};
}

class WirepeekCaptureTest : public WirepeekTest {
 protected:
  void Configure(TMachineOptions& options) override { options.Drives = {{'C', tmp_.Path()}}; }
  int Capture(const std::string& name) { return INT21_Exec(WP_Main, WP_PARAGRAPHS, {"wirepeek", name}); }
  // Belongs to the fixture object, so it survives a test that calls TearDown() and SetUp() itself
  // to start another PC.
  TTempDir tmp_;
};

// A frame that came just before midnight and is written just after keeps its
// own day; one after midnight gets the next.
TEST_F(WirepeekCaptureTest, FileHoldsEveryFrameShownWithItsArrivalTime) {
  FAKE_Install(driver_, 0x60);
  const std::vector<uint8_t> a = Pattern(60, 1), b = Pattern(1514, 2), c = Pattern(342, 3);
  const uint64_t aTick = CLOCK_TICKS_PER_DAY - 5, bTick = 7, cTick = 1000;
  keyboard_.KeyAtPoll = 3;
  keyboard_.OnPoll = [&](int poll) {
    if (poll != 1) return;
    // The clock is set before each delivery, all within one poll. Nothing is written until the
    // hook returns, when the clock already stands at tick 1000 of the next day. The right times
    // can therefore come only from what the receiver noted on arrival.
    CLOCK_SetTicks(aTick);
    FAKE_Deliver(driver_, a);
    CLOCK_SetTicks(CLOCK_TICKS_PER_DAY + bTick);
    FAKE_Deliver(driver_, b);
    CLOCK_SetTicks(CLOCK_TICKS_PER_DAY + cTick);
    FAKE_Deliver(driver_, c);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Capture("C:\\CAP.PCAP"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string file = tmp_.Read("CAP.PCAP");
  ASSERT_GE(file.size(), size_t(PCAP_FILE_HEADER_SIZE));
  // The length 24 is passed because the literal contains zero bytes, at which a plain string would
  // end.
  EXPECT_EQ(file.substr(0, PCAP_FILE_HEADER_SIZE),
            std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xea\x05\0\0\x01\0\0\0", 24));
  std::vector<TRecord> records = Records(file);
  ASSERT_EQ(records.size(), 3u);
  // The first frame belongs to day 0 and the other two to day 1, though all three are written on
  // day 1.
  const std::pair<uint32_t, uint32_t> times[] = {TimeOf(0, aTick), TimeOf(1, bTick), TimeOf(1, cTick)};
  const std::vector<uint8_t>* frames[] = {&a, &b, &c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].Frame, *frames[i]) << i;
    EXPECT_EQ(std::pair(records[i].Seconds, records[i].Micros), times[i]) << i;
  }
  EXPECT_EQ(ParseDump(Output()), (std::vector<std::vector<uint8_t>>{a, b, c})) << "the dump is as without FILE";
}

TEST_F(WirepeekCaptureTest, FileThatCannotBeCreatedEndsBeforeTheModeChanges) {
  // A directory that doesn't exist and a name too long for DOS; both must end in DOS error 3.
  for (const std::string& name : {std::string("C:\\NODIR\\CAP.PCAP"), std::string(DOS_MAX_PATH, 'A')}) {
    TearDown();
    SetUp();
    TFakeDriver d;
    FAKE_Install(d, 0x60);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Capture(name), WP_EXIT_CAPTURE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot create the capture file " + name + " (DOS error 3)\n");
    // Changing the mode affects everyone who uses the driver, so it must not happen before the
    // file is known to exist.
    EXPECT_TRUE(d.ModesSet.empty());
    EXPECT_TRUE(d.OpenHandles.empty()) << "the handle is given back";
    EXPECT_EQ(keyboard_.Polls, 0);
    EXPECT_EQ(Output(), "");
  }
}

// Files may grow only a little (RLIMIT_FSIZE): the console writes to a pipe
// instead, which no such limit stops.
class WirepeekFullDiskTest : public WirepeekCaptureTest {
 protected:
  void Configure(TMachineOptions& options) override {
    // Keeps drive C: in the temporary directory; only the console is different.
    WirepeekCaptureTest::Configure(options);
    ASSERT_EQ(pipe(console_), 0);
    options.ConsoleOut = console_[1];
  }
  void TearDown() override {
    // The PC goes first, as it holds the writing end of the pipe as its console.
    WirepeekCaptureTest::TearDown();
    close(console_[0]);
    close(console_[1]);
  }
  // Call it after the program has written something. The writing end is still open, so reading an
  // empty pipe would wait and not report an end.
  std::string Console() {
    std::string text(65536, '\0');
    // One read is enough for this test: frames of 60 and 200 bytes make 4 and 13 dump lines,
    // little more than a thousand characters. Nobody reads during the run, so the pipe has to hold
    // all the output.
    ssize_t n = read(console_[0], text.data(), text.size());
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
  }
  int console_[2] = {-1, -1};
};

// The file may grow to the header and one frame: the dump goes on, the file
// ends with the last whole frame and the end says so.
TEST_F(WirepeekFullDiskTest, FileThatCannotGrowStopsAndIsReported) {
  FAKE_Install(driver_, 0x60);
  const std::vector<uint8_t> a = Pattern(60, 1), b = Pattern(200, 2);
  keyboard_.KeyAtPoll = 3;
  keyboard_.OnPoll = [&](int poll) {
    if (poll == 1) FAKE_Deliver(driver_, a);
    if (poll == 2) FAKE_Deliver(driver_, b);
  };
  struct sigaction ignore{}, old{};
  // Growing a file beyond the limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write fails instead, and the program gets an error it can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  rlimit small = before;
  // Room for the file header, the first record and 10 bytes more, which is less than the header of
  // a second record. The write of the second frame thus fails partway.
  small.rlim_cur = PCAP_FILE_HEADER_SIZE + PCAP_RECORD_HEADER_SIZE + a.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  int code = Capture("C:\\CAP.PCAP");
  std::string err = testing::internal::GetCapturedStderr();
  // The limit and the signal apply to the whole process, so both are put back before any check can
  // end the test early.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(code, WP_EXIT_CAPTURE_FAILED);
  EXPECT_EQ(err, "Cannot write the capture file C:\\CAP.PCAP: it holds the first 1 frames\n");
  // The dump must hold both frames: losing the file doesn't stop the display.
  EXPECT_EQ(ParseDump(Console()), (std::vector<std::vector<uint8_t>>{a, b}));
  std::vector<TRecord> records = Records(tmp_.Read("CAP.PCAP"));  // a header cut short is no record
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Frame, a);
  EXPECT_TRUE(driver_.OpenHandles.empty());
}

// --- pktdrvr routines ---------------------------------------------------------

TEST_F(WirepeekTest, PktdrvrRoutines) {
  FAKE_Install(driver_, 0x62);
  uint16_t seg = 0;
  // 64 paragraphs are 1024 bytes. They serve as the stack and as the buffers at 0x200 and 0x300.
  ASSERT_TRUE(PC_DosAlloc(64, seg));
  TRealRegs cpu{};
  cpu.SS = seg;
  // The stack starts at the top of the block, offset 0x3FE, and grows down towards the buffers.
  cpu.SP = 64 * 16 - 2;
  cpu.DS = cpu.ES = cpu.CS = seg;
  // Hands over the registers and the stack that the routines below use, so it comes before any of
  // them.
  PktDrvr_Startup(cpu);
  EXPECT_EQ(test_for_pd(0x62), 1);
  EXPECT_EQ(test_for_pd(0x63), 0);
  int version = -1, cls = -1, type = -1, number = -1, basic = -1;
  EXPECT_EQ(driver_info(0x62, 0, &version, &cls, &type, &number, &basic), 0);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(cls, 1);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(basic, 1);
  // A caller may leave out the values it doesn't want by passing null.
  EXPECT_EQ(driver_info(0x62, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(get_mtu(0x62), FAKE_MTU);
  // Offset 0x100 is given as the receiver, but the block holds no code there. The test therefore
  // must not deliver a frame.
  int h = access_type(0x62, 1, 0xFFFF, 0, TRealPtr{0, 0}, 0, TRealPtr{0x100, seg});
  ASSERT_GE(h, 1);
  EXPECT_EQ(get_address(0x62, h, TRealPtr{0x200, seg}, 6), 0);
  uint8_t mac[6];
  PC_ReadBlock(PC_Linear(seg, 0x200), mac, 6);
  EXPECT_EQ(0, memcmp(mac, driver_.Mac, 6));
  // The address has 6 bytes. A buffer of 2 is refused with -1, and the reason is left in Derr.
  EXPECT_EQ(get_address(0x62, h, TRealPtr{0x200, seg}, 2), -1);
  EXPECT_EQ(Derr, FAKE_ERR_NO_SPACE);
  PC_WriteBlock(PC_Linear(seg, 0x300), "abcdefghijklmnop", 16);
  EXPECT_EQ(send_pkt(0x62, TRealPtr{0x300, seg}, 16), 0);
  ASSERT_EQ(driver_.Sent.size(), 1u);
  EXPECT_EQ(std::string(driver_.Sent[0].begin(), driver_.Sent[0].end()), "abcdefghijklmnop");
  // On success the result is the mode that was set before, which is how the program knows what to
  // restore.
  EXPECT_EQ(set_mode(0x62, h, 6), 3);
  EXPECT_EQ(set_mode(0x62, h, 9), -1);
  EXPECT_EQ(Derr, FAKE_ERR_BAD_MODE);
  // No such handle is open, so the mode must not be changed through it.
  EXPECT_EQ(set_mode(0x62, h + 5, 3), -1);
  EXPECT_EQ(Derr, FAKE_ERR_BAD_HANDLE);
  EXPECT_EQ(release_type(0x62, h), 0);
  // The handle became invalid with the first release.
  EXPECT_EQ(release_type(0x62, h), -1);
  // Planted only now, so that the successful get_mtu() above is not affected.
  driver_.Fail[PKTDRVR_GET_PARAMETERS] = FAKE_ERR_BAD_COMMAND;
  EXPECT_EQ(get_mtu(0x62), -1);
  EXPECT_EQ(Derr, FAKE_ERR_BAD_COMMAND);
  PktDrvr_Shutdown();
}

TEST_F(WirepeekTest, PktinfoShowsWhatTheDriverReports) {
  // Not the fake's usual mode 3, so the last line of the output must have been read from the
  // driver.
  driver_.Mode = 5;
  FAKE_Install(driver_, 0x64);
  EXPECT_EQ(INT21_Exec(PKTINFO_Main, PKTINFO_PARAGRAPHS, {"pktinfo"}), 0);
  EXPECT_EQ(Output(),
            "Packet driver at int 0x64: class 1, type 1, number 0, version 1, functionality 1\n"
            "Largest frame: 1514\n"
            "Address: 02:00:00:00:02:17\n"
            "Receive mode: 5\n");
  EXPECT_TRUE(driver_.OpenHandles.empty());
  EXPECT_TRUE(driver_.ModesSet.empty()) << "only reads the mode";
}

// --- Interrupt time ------------------------------------------------------------

// Frames arrive from another thread while the main flow dumps them: every
// frame shown is one that was sent, whole, and in the order sent; every frame
// the receiver took is shown, and the others are the count reported lost.
TEST_F(WirepeekTest, ReceiverHandOverTsan) {
  FAKE_Install(driver_, 0x60);
  constexpr int FRAMES = 300;
  std::vector<std::vector<uint8_t>> sent;
  // Lengths run from 60 to 1514. The seed repeats after 256 frames but the length does not repeat
  // with it: frames 0 and 256 share seed 0 and have 60 and 802 bytes, so each frame can be
  // recognised.
  for (int i = 0; i < FRAMES; ++i) sent.push_back(Pattern(size_t(60 + (i * 37) % 1455), uint8_t(i)));
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread irq;
  int doneAt = 0;
  // So far off that it isn't reached; the hook brings it nearer once all frames have been
  // delivered.
  keyboard_.KeyAtPoll = 1 << 30;
  keyboard_.OnPoll = [&](int poll) {
    // The thread starts from the first poll, when the receiver is already registered with the
    // driver.
    if (poll == 1) {
      irq = std::thread([&] {
        // Alternately one frame at a time and bursts longer than the ring.
        for (size_t i = 0; i < sent.size(); ++i) {
          if (FAKE_Deliver(driver_, sent[i])) accepted.fetch_add(1);
          // One group of WP_SLOTS frames in three gives way after each frame. The others go out as
          // fast as they can, so that both a nearly empty and a full ring come up.
          if ((i / WP_SLOTS) % 3 == 0) std::this_thread::yield();
        }
        // Set after the last delivery, so a main flow that sees it knows that no frame is still to
        // come.
        done.store(true);
      });
    }
    if (doneAt == 0 && done.load()) {
      // Marks that the key has been set, so later polls don't push it further away.
      doneAt = poll;
      keyboard_.KeyAtPoll = poll + 1;  // frames still waiting are shown after the key
    }
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The thread must have ended before its counter is read and before the data it uses goes away.
  // It was not started if the program never polled the keyboard.
  if (irq.joinable()) irq.join();
  auto frames = ParseDump(Output());
  EXPECT_EQ(int(frames.size()), accepted.load()) << "every frame kept is shown";
  // Each frame was either taken or refused, so this must equal the number the receiver counted
  // itself.
  int lost = FRAMES - accepted.load();
  EXPECT_EQ(err, lost ? std::to_string(lost) + " frames were lost.\n" : "");
  EXPECT_GE(frames.size(), 1u);
  // Walks through the sent frames just once. Lost ones are skipped, and the search goes on behind
  // each match, so a frame shown twice or too late finds no partner and runs off the end.
  size_t next = 0;
  for (const auto& f : frames) {
    while (next < sent.size() && sent[next] != f) ++next;
    ASSERT_LT(next, sent.size()) << "a frame shown that was not sent (or out of order)";
    ++next;
  }
}
}  // namespace
