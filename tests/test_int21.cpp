// DOS interrupt 21h in register form and the running of 16-bit programs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "support/console_capture.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/dpmi.h"
#include "pc/int21.h"
#include "pc/machine.h"
#include "tests/support/temp_dir.h"

namespace {
// Carries the file handle out of a program: INT21_Exec returns just the exit code, and the tests
// use the handle after the program has ended.
TDosHandle gProgramFile = 0;

// Each test owns a block of 0x100 paragraphs (4096 bytes) at seg_, which serves as data area and
// stack together. Tests put their data at fixed offsets from 0x100 up, while the stack grows down
// from the top.
class Int21Test : public ConsoleCaptureTest {
 protected:
  void SetUp() override {
    ConsoleCaptureTest::SetUp();
    ASSERT_TRUE(PC_DosAlloc(0x100, seg_));
  }
  // Runs one DOS function on a copy of the registers and returns the copy as the interrupt left
  // it. SS:SP is overwritten whatever the caller set; 0x0FFE is the last word of the block, so
  // data must stay well below it.
  TRealRegs Dos(uint8_t ah, TRealRegs r = {}) {
    r.SetAH(ah);
    r.SS = seg_;
    r.SP = 0x0FFE;
    PC_RunInterrupt(DOS_INT, r);
    return r;
  }
  uint16_t seg_ = 0;
};

TEST_F(Int21Test, VectorsSetAndGet) {
  TRealRegs r{};
  r.SetAL(0x65);
  r.DS = 0x1234;
  r.SetDX(0x5678);
  Dos(DOS_SET_VECTOR, r);
  EXPECT_TRUE(PC_GetVector(0x65) == (TRealPtr{0x5678, 0x1234}));
  // Cleared so that the ES:BX checked below can come from the get call alone, not from values left
  // by the set call.
  r = TRealRegs{};
  r.SetAL(0x65);
  r = Dos(DOS_GET_VECTOR, r);
  EXPECT_EQ(r.ES, 0x1234);
  EXPECT_EQ(r.BX(), 0x5678);
}

TEST_F(Int21Test, WritesToHandlesAndConsole) {
  // The 16 bytes serve two calls: the handle write takes 6 from offset 0x100, and the string write
  // starts at 0x106 and stops at the '$', which is not printed, nor is the tail after it.
  PC_WriteBlock(PC_Linear(seg_, 0x100), "hello\nworld$tail", 16);
  TRealRegs r{};
  r.SetBX(DOS_STDOUT);
  r.SetCX(6);
  r.DS = seg_;
  r.SetDX(0x100);
  r = Dos(DOS_WRITE_HANDLE, r);
  EXPECT_FALSE(r.Carry());
  EXPECT_EQ(r.AX(), 6);
  r = TRealRegs{};
  r.DS = seg_;
  r.SetDX(0x106);
  Dos(DOS_WRITE_STRING, r);
  r = TRealRegs{};
  r.SetDL('!');
  Dos(DOS_WRITE_CHAR, r);
  EXPECT_EQ(Output(), "hello\nworld!");

  // Standard error is captured apart from Output(), which shows that the handle selects the
  // stream.
  testing::internal::CaptureStderr();
  r = TRealRegs{};
  r.SetBX(DOS_STDERR);
  r.SetCX(5);
  r.DS = seg_;
  r.SetDX(0x100);
  r = Dos(DOS_WRITE_HANDLE, r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello");
  EXPECT_EQ(r.AX(), 5);
}

TEST_F(Int21Test, BadHandleAndUnknownFunctionFail) {
  for (uint16_t handle : {0, 3, 0xFFFF}) {
    TRealRegs r{};
    r.SetBX(handle);
    r.SetCX(1);
    r = Dos(DOS_WRITE_HANDLE, r);
    EXPECT_TRUE(r.Carry());
    EXPECT_EQ(r.AX(), DOS_ERROR_INVALID_HANDLE);
  }
  TRealRegs r = Dos(0x99);
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.AX(), DOS_ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Output(), "");
}

// --- Files on drive C: (a temporary directory) ----------------------------------

class Int21FileTest : public Int21Test {
 protected:
  // Maps C: to tmp_, a member of this class, so it has to be called after construction is
  // complete.
  void Configure(TMachineOptions& options) override { options.Drives = {{'C', tmp_.Path()}}; }

  // Function `ah` with the NUL-terminated `path` at DS:DX (offset 0x200).
  TRealRegs PathCall(uint8_t ah, const std::string& path, uint16_t cx = 0) {
    // One byte more than the length is copied so that the terminating NUL, which marks the end of
    // the path for DOS, reaches memory.
    PC_WriteBlock(PC_Linear(seg_, 0x200), path.c_str(), path.size() + 1);
    TRealRegs r{};
    r.DS = seg_;
    r.SetDX(0x200);
    r.SetCX(cx);
    return Dos(ah, r);
  }
  // The length travels in CX, so data may hold NUL bytes. It lies at 0x400, above the path at
  // 0x200, and must end below the stack at the top of the block.
  TRealRegs Write(uint16_t handle, const std::string& data) {
    PC_WriteBlock(PC_Linear(seg_, 0x400), data.data(), data.size());
    TRealRegs r{};
    r.SetBX(handle);
    r.SetCX(uint16_t(data.size()));
    r.DS = seg_;
    r.SetDX(0x400);
    return Dos(DOS_WRITE_HANDLE, r);
  }
  TRealRegs Close(uint16_t handle) {
    TRealRegs r{};
    r.SetBX(handle);
    return Dos(DOS_CLOSE_HANDLE, r);
  }

  TTempDir tmp_;
};

TEST_F(Int21FileTest, CreateWriteCloseMakesTheFile) {
  // The old file is longer than the 14 bytes written later, so leftovers would show if it were not
  // truncated. It is then created as old.dat, which must find OLD.DAT.
  tmp_.Write("OLD.DAT", "earlier contents, longer than the new");
  TRealRegs r = PathCall(DOS_CREATE_FILE, "C:\\old.dat");
  ASSERT_FALSE(r.Carry()) << r.AX();
  uint16_t handle = r.AX();
  EXPECT_GT(handle, DOS_STDERR);
  r = Write(handle, "first ");
  EXPECT_FALSE(r.Carry());
  EXPECT_EQ(r.AX(), 6);
  // The explicit length 8 keeps the NUL and the 0xFF in the string, which would otherwise end
  // after "second".
  EXPECT_EQ(Write(handle, std::string("second\0\xff", 8)).AX(), 8);
  r = Close(handle);
  EXPECT_FALSE(r.Carry());
  EXPECT_EQ(tmp_.Read("OLD.DAT"), std::string("first second\0\xff", 14)) << "created anew: truncated";
  r = Write(handle, "x");
  EXPECT_TRUE(r.Carry()) << "a closed handle";
  EXPECT_EQ(r.AX(), DOSERR_INVALID_HANDLE);
  EXPECT_TRUE(Close(handle).Carry());
  EXPECT_EQ(Output(), "");
}

TEST_F(Int21FileTest, CreateFailuresTable) {
  struct Case {
    std::string Path;
    uint16_t Error;
  } cases[] = {
      {"C:\\NODIR\\X.PCAP", DOSERR_PATH_NOT_FOUND},
      {"Q:\\X.PCAP", DOSERR_PATH_NOT_FOUND},  // a drive not mapped
      {"C:\\" + std::string(DOS_MAX_PATH - 3, 'A'), DOSERR_PATH_NOT_FOUND},  // no NUL within the longest path
  };
  // The third path has 3 + (DOS_MAX_PATH - 3) characters, so its NUL falls just past the limit.
  // The accepted path after this loop is one character shorter, and its NUL takes the last place.
  for (const Case& c : cases) {
    TRealRegs r = PathCall(DOS_CREATE_FILE, c.Path);
    EXPECT_TRUE(r.Carry()) << c.Path;
    EXPECT_EQ(r.AX(), c.Error) << c.Path;
  }
  // On drive C: (the test's own directory), never in the current directory of the test run.
  TRealRegs r = PathCall(DOS_CREATE_FILE, "C:\\" + std::string(DOS_MAX_PATH - 4, 'A'));
  EXPECT_FALSE(r.Carry()) << "the longest path that ends within the limit: " << r.AX();
  Close(r.AX());
}

// A program that creates the file named in args[1], publishes the handle and ends without closing
// it, staying resident if args[2] is "keep".
void LeavesAFileOpen(TDosProgram& p, const std::vector<std::string>& args) {
  // The path goes just behind the 256-byte prefix at the start of the program's segment. DS is not
  // set here, so p.Regs must already point it at that segment.
  PC_WriteBlock(PC_Linear(p.Segment, 0x100), args.at(1).c_str(), args.at(1).size() + 1);
  TRealRegs r = p.Regs;
  r.SetAH(DOS_CREATE_FILE);
  r.SetCX(0);
  r.SetDX(0x100);
  PC_RunInterrupt(DOS_INT, r);
  gProgramFile = r.AX();
  r = p.Regs;
  r.SetAH(args.at(2) == "keep" ? DOS_KEEP_RESIDENT : DOS_EXIT);
  // For the resident case DX tells how many paragraphs to keep; here it is the whole block.
  r.SetDX(p.Paragraphs);
  PC_RunInterrupt(DOS_INT, r);
}

TEST_F(Int21FileTest, FilesLeftOpenAreClosedAtTheEndUnlessResident) {
  ASSERT_EQ(INT21_Exec(LeavesAFileOpen, 0x40, {"p", "C:\\A.TXT", "exit"}), 0);
  uint32_t done = 0;
  EXPECT_EQ(DOS_Write(gProgramFile, "x", 1, done), DOSERR_INVALID_HANDLE);
  ASSERT_EQ(INT21_Exec(LeavesAFileOpen, 0x40, {"p", "C:\\B.TXT", "keep"}), 0);
  EXPECT_EQ(DOS_Write(gProgramFile, "x", 1, done), DOS_OK) << "a resident program keeps its files";
  // Nothing else closes a resident program's file, so the test does it before reading the contents
  // back.
  EXPECT_EQ(DOS_Close(gProgramFile), DOS_OK);
  EXPECT_EQ(tmp_.Read("B.TXT"), "x");
}

// --- The date -------------------------------------------------------------------

TEST_F(Int21Test, DateIsTheClocksFirstDayAndFollowsTheTickCount) {
  using namespace std::chrono;
  // Day 400 lies more than a leap year ahead, so the year changes whatever the first day is. The
  // 10 extra ticks must not affect the date.
  for (uint64_t day : {0, 1, 400}) {
    CLOCK_SetTicks(day * CLOCK_TICKS_PER_DAY + 10);
    TRealRegs r = Dos(DOS_GET_DATE);
    sys_days expected{days{CLOCK_FirstDay() + int64_t(day)}};
    year_month_day ymd{expected};
    EXPECT_EQ(r.CX(), int(ymd.year())) << day;
    EXPECT_EQ(r.DH(), unsigned(ymd.month())) << day;
    EXPECT_EQ(r.DL(), unsigned(ymd.day())) << day;
    EXPECT_EQ(r.AL(), weekday{expected}.c_encoding()) << day;
    EXPECT_FALSE(r.Carry());
  }
}

// Programs: exit code, block and native routines given back unless resident.
uint16_t gProgramCallback = 0;

// Takes a callback number, then ends with the exit code in args[2]. The number is published so
// that the test can see whether it is handed out again.
void Quits(TDosProgram& p, const std::vector<std::string>& args) {
  gProgramCallback = INT21_AddProgramCallback([](TRealRegs&, void*) {}, nullptr);
  TRealRegs r = p.Regs;
  r.SetAH(args.at(1) == "keep" ? DOS_KEEP_RESIDENT : DOS_EXIT);
  r.SetAL(uint8_t(std::stoi(args.at(2))));
  r.SetDX(p.Paragraphs);
  PC_RunInterrupt(DOS_INT, r);
}

TEST_F(Int21Test, ExitFreesResidentKeeps) {
  uint16_t freeBefore = PC_DosLargestFree();
  EXPECT_EQ(INT21_Exec(Quits, 0x80, {"q", "exit", "7"}), 7);
  EXPECT_FALSE(INT21_LastStayedResident());
  EXPECT_EQ(PC_DosLargestFree(), freeBefore);
  // The lowest free number is handed out first: the program's is free again.
  uint16_t probe = PC_AddCallback([](TRealRegs&, void*) {}, nullptr);
  EXPECT_EQ(probe, gProgramCallback);
  // Given back so that the probe does not hold a number while the next program runs.
  PC_RemoveCallback(probe);

  EXPECT_EQ(INT21_Exec(Quits, 0x80, {"q", "keep", "0"}), 0);
  EXPECT_TRUE(INT21_LastStayedResident());
  EXPECT_EQ(PC_DosLargestFree(), freeBefore - 0x80);
  probe = PC_AddCallback([](TRealRegs&, void*) {}, nullptr);
  EXPECT_NE(probe, gProgramCallback) << "a resident program keeps its routines";
}

// Checks the registers and prefix a program starts with, then returns without calling DOS to end.
// With 0x40 paragraphs SP must be 1024 - 2 = 1022, the last word of the block.
void ReturnsOnly(TDosProgram& p, const std::vector<std::string>&) {
  EXPECT_EQ(p.Regs.CS, p.Segment);
  EXPECT_EQ(p.Regs.SS, p.Segment);
  EXPECT_EQ(p.Regs.SP, p.Paragraphs * 16 - 2);
  EXPECT_EQ(PC_ReadWord(PC_Linear(p.Segment, 0)), 0x20CD) << "the prefix starts with INT 20h";
  // Nested start while a program runs is refused.
  EXPECT_EQ(INT21_Exec(ReturnsOnly, 0x40, {"x"}), -1);
}

TEST_F(Int21Test, ProgramWithoutExitEndsWithZero) {
  EXPECT_EQ(INT21_Exec(ReturnsOnly, 0x40, {"x"}), 0);
  EXPECT_EQ(INT21_Exec(ReturnsOnly, 16, {"x"}), -1) << "too small for a prefix and a stack";
  EXPECT_EQ(INT21_Exec(ReturnsOnly, 0xFFF0, {"x"}), -1) << "more than conventional memory";
}
}  // namespace
