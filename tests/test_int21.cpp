// DOS interrupt 21h in register form and the running of 16-bit programs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/console_capture.h"
#include "pc/dpmi.h"
#include "pc/int21.h"
#include "pc/machine.h"

namespace {
class Int21Test : public ConsoleCaptureTest {
 protected:
  void SetUp() override {
    ConsoleCaptureTest::SetUp();
    ASSERT_TRUE(PC_DosAlloc(0x100, seg_));
  }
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
  r = TRealRegs{};
  r.SetAL(0x65);
  r = Dos(DOS_GET_VECTOR, r);
  EXPECT_EQ(r.ES, 0x1234);
  EXPECT_EQ(r.BX(), 0x5678);
}

TEST_F(Int21Test, WritesToHandlesAndConsole) {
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

// Programs: exit code, block and native routines given back unless resident.
uint16_t gProgramCallback = 0;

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
  PC_RemoveCallback(probe);

  EXPECT_EQ(INT21_Exec(Quits, 0x80, {"q", "keep", "0"}), 0);
  EXPECT_TRUE(INT21_LastStayedResident());
  EXPECT_EQ(PC_DosLargestFree(), freeBefore - 0x80);
  probe = PC_AddCallback([](TRealRegs&, void*) {}, nullptr);
  EXPECT_NE(probe, gProgramCallback) << "a resident program keeps its routines";
}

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
