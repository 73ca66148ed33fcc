// tavrin against a fake packet driver: installation and its messages, the
// interrupt 0x65 service, the 20 slots and the upcall; and tavcall, its client,
// in the same session.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/console_capture.h"
#include "pc/dpmi.h"
#include "pc/int21.h"
#include "pc/machine.h"
#include "tests/support/fake_pktdrvr.h"
#include "tools/tavrin/tavrin.h"

namespace {
const std::string BANNER = std::string(TAV_BANNER) + "\r\n";
// What a successful first start prints, in full: the banner, the installed message, then one line
// joining the attached message and the fake driver's name, each closed by CR LF.
const std::string INSTALLED = BANNER + TAV_MSG_INSTALLED + "\r\n" + TAV_MSG_ATTACHED + FAKE_DRIVER_NAME + "\r\n";
// Packet driver function numbers. They index the fake's Fail table and are the values its Calls
// list is compared with.
constexpr uint8_t FN_DRIVER_INFO = 1, FN_ACCESS_TYPE = 2, FN_RELEASE_TYPE = 3, FN_SEND_PKT = 4,
                  FN_SET_RCV_MODE = 20;

// Byte i is the seed XORed with i * 13, cut to 8 bits: with seed 7, byte 1 is 7 ^ 13 = 10. Two
// different seeds differ at every index, so a comparison also tells which frame came back, not
// just that its length fits.
std::vector<uint8_t> Frame(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(seed ^ (i * 13));
  return f;
}

// Plays the program that calls the service. It owns one DOS block, caller_, which holds both the
// stack and the buffers of the interrupt calls, while driver_ stands behind tavrin as its packet
// driver. Call is the one way into interrupt 0x65; Take and the tests' own calls go through it,
// and Buffer reads back what a call wrote into the block.
class TavrinTest : public ConsoleCaptureTest {
 protected:
  void SetUp() override {
    ConsoleCaptureTest::SetUp();
    // The caller's own memory: a stack and buffers for the service calls.
    ASSERT_TRUE(PC_DosAlloc(0x400, caller_));
  }

  int Run() { return INT21_Exec(TAV_Main, TAV_PARAGRAPHS, {"tavrin"}); }
  // The fake has to be in place before Run, because tavrin looks for a driver as it starts. A
  // failing ASSERT in here leaves only this helper; the test that called it goes on.
  void Install() {
    FAKE_Install(driver_, 0x60);
    ASSERT_EQ(Run(), 0);
    ASSERT_TRUE(INT21_LastStayedResident());
    ASSERT_EQ(Output(), INSTALLED);
  }

  // A call of interrupt 0x65 from the caller's block.
  TRealRegs Call(uint16_t function, TRealRegs r = {}) {
    // The registers are a copy, so a test can reuse its input for a second call. AX is set here
    // and overrides whatever the caller put there.
    r.SetAX(function);
    // The block is 0x400 paragraphs of 16 bytes, 0x4000 bytes, so SP 0x3FFE is its last word. The
    // stack grows down from there, far above a 1600-byte buffer at 0x0100, which ends at 0x0740.
    r.SS = caller_;
    r.SP = 0x3FFE;
    PC_RunInterrupt(TAV_SERVICE_INT, r);
    return r;
  }
  TRealRegs Take(uint16_t offset = BUF) {
    TRealRegs r{};
    r.DS = caller_;
    r.SetSI(offset);
    return Call(TAV_FN_TAKE, r);
  }
  std::vector<uint8_t> Buffer(size_t n, uint16_t offset = BUF) {
    std::vector<uint8_t> b(n);
    PC_ReadBlock(PC_Linear(caller_, offset), b.data(), n);
    return b;
  }
  // The interrupt vector points into the resident copy, so its segment is the block that copy
  // lives in.
  uint16_t ResidentSegment() { return PC_GetVector(TAV_SERVICE_INT).Segment; }

  static constexpr uint16_t BUF = 0x0100;
  uint16_t caller_ = 0;
  TFakeDriver driver_;
};

// --- Installation ---------------------------------------------------------------

TEST_F(TavrinTest, InstallsResidentWithSignature) {
  // Measured before the start, so that the memory the resident block keeps shows up as a smaller
  // largest free block.
  uint16_t unusedBefore = PC_DosLargestFree();
  Install();
  TRealPtr entry = PC_GetVector(TAV_SERVICE_INT);
  EXPECT_EQ(entry.Offset, TAV_ENTRY);
  uint8_t head[17];
  PC_ReadBlock(PC_Linear(entry), head, sizeof head);
  // A short jump counts its distance from the end of its own two bytes: 2 + 42 = 44, the offset of
  // the service code. The signature at offset 10 lies in the area jumped over, and 10 + 7 bytes
  // make the 17 read here.
  EXPECT_EQ(head[0], 0xEB);
  EXPECT_EQ(head[1], 42);  // over the data area to the service code 44 bytes on
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 10), 7), std::string("TAVRIN\0", 7));
  EXPECT_LT(PC_DosLargestFree(), unusedBefore) << "the block stays allocated";
  EXPECT_EQ(driver_.ModesSet, std::vector<uint16_t>{3});
  ASSERT_EQ(driver_.OpenHandles.size(), 1u);
  EXPECT_EQ(driver_.AccessRegs.AL(), 1) << "the class driver_info reported";
  // In the packet driver interface, type 0xFFFF stands for any interface of the class, and a type
  // length of 0 in CX asks for frames of every packet type.
  EXPECT_EQ(driver_.AccessRegs.BX(), 0xFFFF);
  EXPECT_EQ(driver_.AccessRegs.DL(), 0);
  EXPECT_EQ(driver_.AccessRegs.CX(), 0);
  EXPECT_EQ(driver_.Receiver.Segment, entry.Segment);
}

TEST_F(TavrinTest, SecondStartFindsFirstCopy) {
  Install();
  TRealPtr entry = PC_GetVector(TAV_SERVICE_INT);
  std::vector<uint8_t> frame = Frame(60, 0x55);
  // This frame waits in a slot during the second start. Getting it back afterwards shows that the
  // second copy left the first one's data alone.
  ASSERT_TRUE(FAKE_Deliver(driver_, frame));
  size_t callsBefore = driver_.Calls.size();
  // Drops the installation's messages, so that the comparison below sees the second start's output
  // alone.
  ClearOutput();

  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(INT21_LastStayedResident());
  EXPECT_EQ(Output(), BANNER + TAV_MSG_LOADED + "\r\n");
  EXPECT_EQ(driver_.Calls.size(), callsBefore) << "the second copy never calls the driver";
  EXPECT_TRUE(PC_GetVector(TAV_SERVICE_INT) == entry);
  // The first copy still serves, with its frame.
  EXPECT_EQ(Call(TAV_FN_CHECK).AX(), TAV_INSTALLED);
  EXPECT_EQ(Take().BL(), TAV_OK);
  EXPECT_EQ(Buffer(60), frame);
  ASSERT_TRUE(FAKE_Deliver(driver_, frame)) << "the driver still reaches the first copy's upcall";
}

TEST_F(TavrinTest, DriverSignatureSearch) {
  // At interrupt 0x60 a signature at offset 9 is still found and one at offset 10 no longer is. A
  // driver at 0x61 goes unnoticed even with its signature at offset 3.
  struct Case {
    uint8_t IntNo;
    uint16_t SigOffset;
    bool Found;
  } cases[] = {{0x60, 3, true}, {0x60, 9, true}, {0x60, 10, false}, {0x61, 3, false}};
  for (const Case& c : cases) {
    // Each case needs a machine without a resident copy, or the next start would only report that
    // tavrin is loaded. Tearing down first keeps the calls paired with those the test framework
    // makes around the test body.
    TearDown();
    SetUp();
    TFakeDriver d;
    FAKE_Install(d, c.IntNo, c.SigOffset);
    TRealPtr before = PC_GetVector(TAV_SERVICE_INT);
    EXPECT_EQ(Run(), 0);
    if (c.Found) {
      EXPECT_TRUE(INT21_LastStayedResident());
      EXPECT_EQ(Output(), BANNER + TAV_MSG_INSTALLED + "\r\n" + TAV_MSG_ATTACHED + FAKE_DRIVER_NAME + "\r\n");
    } else {
      EXPECT_FALSE(INT21_LastStayedResident());
      EXPECT_EQ(Output(), BANNER + TAV_MSG_NO_DRIVER + "\r\n") << int(c.IntNo) << " " << c.SigOffset;
      EXPECT_TRUE(PC_GetVector(TAV_SERVICE_INT) == before);
      EXPECT_TRUE(d.Calls.empty());
    }
  }
}

// Each step of attaching fails once. The expected call list shows where tavrin stops, and that it
// undoes what it had done: when set_rcv_mode fails, the handle from access_type already exists and
// is given back with release_type.
TEST_F(TavrinTest, AttachFailures) {
  struct Case {
    uint8_t Failing;
    std::vector<uint8_t> Calls;
  } cases[] = {
      {FN_DRIVER_INFO, {FN_DRIVER_INFO}},
      {FN_ACCESS_TYPE, {FN_DRIVER_INFO, FN_ACCESS_TYPE}},
      {FN_SET_RCV_MODE, {FN_DRIVER_INFO, FN_ACCESS_TYPE, FN_SET_RCV_MODE, FN_RELEASE_TYPE}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    TFakeDriver d;
    d.Fail[c.Failing] = FAKE_ERR_BAD_COMMAND;
    FAKE_Install(d, 0x60);
    TRealPtr before = PC_GetVector(TAV_SERVICE_INT);
    // Taken after the fake is installed, so that only memory tavrin itself fails to give back can
    // change the figure.
    uint16_t freeBefore = PC_DosLargestFree();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Output(), BANNER + TAV_MSG_NO_ATTACH + "\r\n") << int(c.Failing);
    EXPECT_FALSE(INT21_LastStayedResident());
    EXPECT_EQ(d.Calls, c.Calls) << int(c.Failing);
    EXPECT_TRUE(d.OpenHandles.empty()) << "no handle left pointing at the freed block";
    EXPECT_TRUE(PC_GetVector(TAV_SERVICE_INT) == before);
    EXPECT_EQ(PC_DosLargestFree(), freeBefore);
  }
}

TEST_F(TavrinTest, LongDriverNameIsCut) {
  FAKE_Install(driver_, 0x60);
  std::string name(300, 'n');
  // Overwrites the fake's name in its own memory after the installation; the extra byte written is
  // the terminating zero.
  PC_WriteBlock(PC_Linear(driver_.Segment, FAKE_NAME_AT), name.c_str(), name.size() + 1);
  EXPECT_EQ(Run(), 0);
  std::string out = Output();
  size_t at = out.find(TAV_MSG_ATTACHED);
  ASSERT_NE(at, std::string::npos);
  std::string shown = out.substr(at + strlen(TAV_MSG_ATTACHED));
  // Of the 300 characters 255 are shown, and CR LF follows them: 257 in all.
  EXPECT_EQ(shown.size(), 255u + 2);
}

// --- The service -----------------------------------------------------------------

TEST_F(TavrinTest, CheckAndUnknownFunctions) {
  Install();
  struct Case {
    uint16_t Function;
    bool Check;
  } cases[] = {{TAV_FN_CHECK, true}, {0, false}, {5, false}, {0x0103, false}, {0xFFFF, false}};
  for (const Case& c : cases) {
    // Every register the service must preserve gets its own value, so a lost or swapped one shows.
    // BX is not compared as a whole because BL carries the status.
    TRealRegs in{};
    in.SetBX(0x7700);
    in.SetDX(0x1111);
    in.DS = 0x2222;
    in.SetSI(0x3333);
    in.ES = 0x4444;
    in.SetDI(0x5555);
    in.SetCarry(true);
    TRealRegs out = Call(c.Function, in);
    if (c.Check) EXPECT_EQ(out.AX(), TAV_INSTALLED);
    else EXPECT_EQ(out.BL(), TAV_UNKNOWN_FUNCTION) << c.Function;
    EXPECT_EQ(out.DX(), 0x1111);
    EXPECT_EQ(out.DS, 0x2222);
    EXPECT_EQ(out.SI(), 0x3333);
    EXPECT_EQ(out.ES, 0x4444);
    EXPECT_EQ(out.DI(), 0x5555);
    EXPECT_TRUE(out.Carry()) << "the caller's own flags come back";
  }
}

TEST_F(TavrinTest, TakeWithoutFrameLeavesBuffer) {
  Install();
  // The marker covers more than the 1517 bytes a take writes, so a write past that end would be
  // seen as well.
  PC_FillBlock(PC_Linear(caller_, BUF), 0xAA, 1600);
  TRealRegs r = Take();
  EXPECT_EQ(r.BL(), TAV_NO_FRAME);
  EXPECT_EQ(Buffer(1600), std::vector<uint8_t>(1600, 0xAA));
}

TEST_F(TavrinTest, TakeCopies1517BytesAndFreesSlot) {
  Install();
  std::vector<uint8_t> frame = Frame(1514, 7);
  ASSERT_TRUE(FAKE_Deliver(driver_, frame));
  PC_FillBlock(PC_Linear(caller_, BUF), 0xAA, 1600);
  TRealRegs in{};
  in.DS = caller_;
  in.SetSI(BUF);
  in.SetDX(0x1234);
  TRealRegs out = Call(TAV_FN_TAKE, in);
  EXPECT_EQ(out.BL(), TAV_OK);
  EXPECT_EQ(out.CX(), 1514) << "the frame's length";
  EXPECT_EQ(out.SI(), BUF);
  EXPECT_EQ(out.DX(), 0x1234);
  std::vector<uint8_t> got = Buffer(1600);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
  // The slot's bytes behind the 1514-byte frame, 1514 to 1516, are copied too and must be zero.
  EXPECT_EQ(got[1514], 0);
  EXPECT_EQ(got[1516], 0);
  EXPECT_EQ(got[1517], 0xAA) << "exactly 1517 bytes are written";
  EXPECT_EQ(Take().BL(), TAV_NO_FRAME) << "the slot is free again";
}

// A short frame in a slot that held a longer one: the length comes back in
// CX and nothing of the earlier frame follows it in the buffer.
TEST_F(TavrinTest, TakeGivesLengthAndNoStaleBytes) {
  Install();
  struct Case {
    // The pair 200 and 199 is the narrowest case: only byte 199 could be left over from the first
    // frame.
    size_t First, Second;
  } cases[] = {{1514, 60}, {1514, 14}, {200, 199}, {60, 1514}};
  for (const Case& c : cases) {
    ASSERT_TRUE(FAKE_Deliver(driver_, Frame(c.First, 0x5A)));
    ASSERT_EQ(Take().BL(), TAV_OK);
    std::vector<uint8_t> second = Frame(c.Second, 0x21);
    ASSERT_TRUE(FAKE_Deliver(driver_, second)) << "the same slot again";
    PC_FillBlock(PC_Linear(caller_, BUF), 0xAA, TAV_TAKE_SIZE);
    TRealRegs out = Take();
    ASSERT_EQ(out.BL(), TAV_OK);
    EXPECT_EQ(out.CX(), c.Second) << c.First << " then " << c.Second;
    std::vector<uint8_t> expected = second;
    // The rest of the buffer must be zero. As it was filled with 0xAA just before, those zeros can
    // only come from the take itself.
    expected.resize(TAV_TAKE_SIZE, 0);
    EXPECT_EQ(Buffer(TAV_TAKE_SIZE), expected) << c.First << " then " << c.Second;
  }
}

TEST_F(TavrinTest, TwentySlotsThenDrop) {
  Install();
  // The seed is the order of arrival, so frame 0 goes to slot 1 and frame 19 to slot 20.
  for (int i = 0; i < TAV_SLOT_COUNT; ++i) ASSERT_TRUE(FAKE_Deliver(driver_, Frame(60, uint8_t(i)))) << i;
  EXPECT_FALSE(FAKE_Deliver(driver_, Frame(60, 20))) << "the 21st frame is dropped";
  // A receiver refuses a frame by answering the driver's first upcall with the null address 0:0 in
  // ES:DI.
  EXPECT_EQ(driver_.Upcall0Out.ES, 0);
  EXPECT_EQ(driver_.Upcall0Out.DI(), 0);
  ASSERT_EQ(Take().BL(), TAV_OK);
  EXPECT_EQ(Buffer(60), Frame(60, 0));
  ASSERT_TRUE(FAKE_Deliver(driver_, Frame(60, 99))) << "one taken: room for one";
  EXPECT_FALSE(FAKE_Deliver(driver_, Frame(60, 100)));
  // The newest frame went to slot 1, the lowest free, and comes out first.
  ASSERT_EQ(Take().BL(), TAV_OK);
  EXPECT_EQ(Buffer(60), Frame(60, 99));
  // Takes go by slot number, not by age: slots 2 to 20 still hold the frames with seeds 1 to 19.
  for (int i = 1; i < TAV_SLOT_COUNT; ++i) {
    ASSERT_EQ(Take().BL(), TAV_OK);
    EXPECT_EQ(Buffer(60), Frame(60, uint8_t(i)));
  }
  EXPECT_EQ(Take().BL(), TAV_NO_FRAME);
}

TEST_F(TavrinTest, UpcallRefusesFrameLargerThanSlot) {
  Install();
  EXPECT_FALSE(FAKE_Deliver(driver_, Frame(1519, 1)));
  EXPECT_EQ(Take().BL(), TAV_NO_FRAME) << "a refused frame takes no slot";
  EXPECT_TRUE(FAKE_Deliver(driver_, Frame(1518, 2)));
  ASSERT_EQ(Take().BL(), TAV_OK);
  std::vector<uint8_t> largest = Frame(1518, 2);
  // A take writes 1517 bytes, one fewer than the largest frame accepted, so the expected bytes are
  // cut to the same size.
  largest.resize(TAV_TAKE_SIZE);
  EXPECT_EQ(Buffer(TAV_TAKE_SIZE), largest);
}

TEST_F(TavrinTest, UpcallPreservesAXDXDS) {
  Install();
  ASSERT_TRUE(FAKE_Deliver(driver_, Frame(60, 1)));
  // The driver calls up twice per frame: first for a buffer, then to say that the frame has been
  // copied there. Both calls must give the driver its registers back and leave its stack pointer
  // balanced.
  for (const auto& [in, out] : {std::pair{driver_.Upcall0In, driver_.Upcall0Out},
                                std::pair{driver_.Upcall1In, driver_.Upcall1Out}}) {
    EXPECT_EQ(out.AX(), in.AX());
    EXPECT_EQ(out.DX(), in.DX());
    EXPECT_EQ(out.DS, in.DS);
    EXPECT_EQ(out.SP, in.SP);
  }
  EXPECT_EQ(driver_.Upcall0Out.ES, ResidentSegment());
  // The address handed out is that of the frame bytes inside the first slot, past the fields that
  // precede them.
  EXPECT_EQ(driver_.Upcall0Out.DI(), TAV_SLOTS + offsetof(TReceiveSlot, Frame));
}

TEST_F(TavrinTest, SendThroughDriver) {
  Install();
  std::vector<uint8_t> frame = Frame(42, 3);
  PC_WriteBlock(PC_Linear(caller_, BUF), frame.data(), frame.size());
  TRealRegs in{};
  in.DS = caller_;
  in.SetSI(BUF);
  in.SetCX(42);
  in.ES = 0x4444;
  EXPECT_EQ(Call(TAV_FN_SEND, in).BL(), TAV_OK);
  ASSERT_EQ(driver_.Sent.size(), 1u);
  EXPECT_EQ(driver_.Sent[0], frame);
  // The driver's own error code has to reach the caller in BL unchanged, with ES and SI still
  // restored on this path.
  driver_.Fail[FN_SEND_PKT] = FAKE_ERR_CANT_SEND;
  TRealRegs out = Call(TAV_FN_SEND, in);
  EXPECT_EQ(out.BL(), FAKE_ERR_CANT_SEND);
  EXPECT_EQ(out.ES, 0x4444);
  EXPECT_EQ(out.SI(), BUF);
}

TEST_F(TavrinTest, ReadAddress) {
  Install();
  TRealRegs in{};
  in.ES = caller_;
  in.SetDI(BUF);
  // CX goes in as the size of the buffer and comes back as the length of the address, 6.
  in.SetCX(16);
  TRealRegs out = Call(TAV_FN_ADDRESS, in);
  EXPECT_EQ(out.CX(), 6);
  EXPECT_EQ(out.BX(), driver_.OpenHandles.at(0));
  EXPECT_EQ(out.DI(), BUF);
  EXPECT_EQ(Buffer(6), std::vector<uint8_t>(driver_.Mac, driver_.Mac + 6));
  // A failing get_address is not reported: CX as the driver left it.
  in.SetCX(2);
  out = Call(TAV_FN_ADDRESS, in);
  EXPECT_EQ(out.CX(), 2);
}

// --- tavcall in the same session ----------------------------------------------

TEST_F(TavrinTest, TavcallSendsAndTakesTheAnswer) {
  Install();
  ClearOutput();
  // Ethernet header, then the frame filled up to 42 bytes.
  auto frame = [](std::initializer_list<uint8_t> header, uint8_t fill) {
    std::vector<uint8_t> f(42, fill);
    std::copy(header.begin(), header.end(), f.begin());
    return f;
  };
  std::vector<uint8_t> request = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 2, 0x17, 0x08, 0x06}, 0x11);
  std::vector<uint8_t> answer = frame({2, 0, 0, 0, 2, 0x17, 2, 0, 0, 0, 1, 0x00, 0x08, 0x06}, 0x22);
  std::vector<uint8_t> broadcast = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 1, 0x00, 0x08, 0x06}, 0x33);
  // Both frames arrive while the send call is still running, the broadcast first. It lands in the
  // lower slot, so tavcall takes it before the answer and has to go on past it.
  driver_.OnSend = [&](const std::vector<uint8_t>&) {
    FAKE_Deliver(driver_, broadcast);
    FAKE_Deliver(driver_, answer);
  };
  std::string hex;
  for (uint8_t b : request) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(INT21_Exec(TAVCALL_Main, TAVCALL_PARAGRAPHS, {"tavcall", hex}), 0);
  ASSERT_EQ(driver_.Sent.size(), 1u) << "answered at once: sent once";
  EXPECT_EQ(driver_.Sent[0], request);
  std::string out = Output();
  EXPECT_NE(out.find("Interface address: 02:00:00:00:02:17\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sent 42 bytes.\n"), std::string::npos);
  EXPECT_NE(out.find("Frame: 020000000217020000000100080622222222"), std::string::npos) << out;
  // Behind the 14-byte header the answer has 28 bytes of 0x22, printed as 56 digits.
  EXPECT_NE(out.find(std::string(28 * 2, '2') + " (42 bytes)\n"), std::string::npos) << "the length the service gave";
  EXPECT_NE(out.find("Frame: ffffffffffff"), std::string::npos) << "the broadcast frame taken on the way";
}

TEST_F(TavrinTest, TavcallWithoutTavrinOrAnswer) {
  FAKE_Install(driver_, 0x60);
  testing::internal::CaptureStderr();
  EXPECT_EQ(INT21_Exec(TAVCALL_Main, TAVCALL_PARAGRAPHS, {"tavcall"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAVRIN is not loaded.\n");
  ASSERT_EQ(Run(), 0);
  testing::internal::CaptureStderr();
  // The header is 28 digits, 14 bytes, and 28 zero bytes follow: a valid 42-byte frame, so the
  // call fails for want of an answer and not over its argument.
  std::string frame = "ffffffffffff0200000002170806" + std::string(28 * 2, '0');
  EXPECT_EQ(INT21_Exec(TAVCALL_Main, TAVCALL_PARAGRAPHS, {"tavcall", frame}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No answer.\n");
  EXPECT_EQ(driver_.Sent.size(), size_t(TAVCALL_SENDS)) << "sent again while no answer came";
  // Not hexadecimal, an odd number of digits, and 4 bytes where at least 14 are needed.
  for (const char* bad : {"zz", "123", "00112233"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(INT21_Exec(TAVCALL_Main, TAVCALL_PARAGRAPHS, {"tavcall", bad}), PC_EXIT_USAGE) << bad;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("tavcall: FRAME takes 14 to 1514 bytes in hexadecimal, not '") + bad + "'\n");
  }
}

// --- Interrupt time ------------------------------------------------------------

// Frames arrive from another thread while the main flow takes them: each
// frame taken is whole, and every frame is either taken or dropped.
TEST_F(TavrinTest, TakeWhileReceivingTsan) {
  Install();
  constexpr int FRAMES = 400;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::atomic<int> takenSoFar{0};
  std::thread irq([&] {
    for (int i = 0; i < FRAMES; ++i) {
      // Keep a little ahead of the taker, so that slots fill, overflow and empty.
      for (int spin = 0; spin < 1000000 && i - takenSoFar.load() > TAV_SLOT_COUNT + 5; ++spin)
        std::this_thread::yield();
      std::vector<uint8_t> f = Frame(60 + size_t(i % 1400), uint8_t(i));
      // The first two bytes carry the frame's number, low byte first, so the taker can rebuild the
      // whole expected frame from what it received. Number 300 gives 0x2C and 0x01, a length of
      // 360 and seed 0x2C.
      f[0] = uint8_t(i);
      f[1] = uint8_t(i >> 8);
      if (FAKE_Deliver(driver_, f)) accepted.fetch_add(1);
    }
    done.store(true);
  });
  int taken = 0;
  bool whole = true;
  for (int spins = 0; spins < 10000000 && whole; ++spins) {
    // Read before the take, not after it. Otherwise a last frame delivered between an empty take
    // and this read would stay in its slot uncounted, and the totals at the end would differ.
    bool finished = done.load();
    TRealRegs r = Take();
    if (r.BL() == TAV_NO_FRAME) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    std::vector<uint8_t> got = Buffer(TAV_TAKE_SIZE);
    int i = got[0] | (got[1] << 8);
    std::vector<uint8_t> f = Frame(60 + size_t(i % 1400), uint8_t(i));
    f[0] = uint8_t(i);
    f[1] = uint8_t(i >> 8);
    whole = r.BL() == TAV_OK && i < FRAMES && std::equal(f.begin(), f.end(), got.begin());
    EXPECT_TRUE(whole) << "frame " << i;
    takenSoFar.store(++taken);
  }
  // If the loop ended early, the sender may still be waiting for the taker. With this value its
  // wait condition can no longer hold, so the join does not have to sit out the remaining spins.
  takenSoFar.store(FRAMES);
  irq.join();
  // Every frame the upcall accepted came out exactly once. More taken than there are slots means
  // that slots were used again while both threads ran.
  EXPECT_EQ(taken, accepted.load());
  EXPECT_GT(taken, TAV_SLOT_COUNT);
}
}  // namespace
