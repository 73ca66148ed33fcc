// The emulated PC core: vectors and stubs in memory, real-mode execution,
// the DPMI host (with injected failures), DOS memory, the BIOS tick.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/dpmi.h"
#include "pc/memory.h"
#include "pc/realmode.h"
#include "support/pc_fixture.h"

namespace {
class PCCoreTest : public PCTest {};

// Leaves two marks: AX grows by the int behind ctx, which tells that this routine ran, and carry
// is set, which tells how the stub returned. The int must outlive every call made through the
// stub.
void SetCarryAndAX(TRealRegs& r, void* ctx) {
  r.SetAX(uint16_t(r.AX() + *static_cast<int*>(ctx)));
  r.SetCarry(true);
}

// The routine is reached only through the vector table, as a real interrupt would be. AX goes in
// as 10 and comes back as 10 + 5 = 15.
TEST_F(PCCoreTest, InterruptRunsTheRoutineItsVectorPointsAt) {
  int add = 5;
  TRealPtr at = PC_AddRomRoutine(SetCarryAndAX, &add, TNativeReturn::RetfKeepFlags);
  PC_SetVector(0x61, at);
  // The vector is in the table at 0000:0184, offset first.
  EXPECT_EQ(PC_ReadWord(0x61 * 4), at.Offset);
  EXPECT_EQ(PC_ReadWord(0x61 * 4 + 2), at.Segment);
  TRealRegs r{};
  r.SetAX(10);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(0x61, r));
  EXPECT_EQ(r.AX(), 15);
  EXPECT_TRUE(r.Carry());  // kept by the RETF 2 of the stub
  EXPECT_EQ(r.SS, 0);      // the host's stack was used and hidden again
}

TEST_F(PCCoreTest, IretStubRestoresTheCallersFlags) {
  int add = 1;
  // An IRET pops the flags pushed at entry, so the carry set by the routine is lost while its AX
  // survives. A driver that reports errors in carry needs the other kind of return.
  PC_SetVector(0x62, PC_AddRomRoutine(SetCarryAndAX, &add, TNativeReturn::Iret));
  TRealRegs r{};
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(0x62, r));
  EXPECT_EQ(r.AX(), 1);
  EXPECT_FALSE(r.Carry());
}

TEST_F(PCCoreTest, HandlerThatJumpsOverASignatureRuns) {
  // The shape of a resident driver: a short jump over "PKT DRVR" to the code.
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(4, seg));
  int add = 2;
  uint16_t number = PC_AddCallback(SetCarryAndAX, &add);
  // EB 0A jumps 10 bytes past its own two, to offset 12, where the stub is written below. The
  // signature takes offsets 3 to 10 and a zero follows at 11. Moving the stub or changing the
  // length of the head needs a new jump distance.
  uint8_t head[12] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
  PC_WriteBlock(PC_Linear(seg, 0), head, sizeof head);
  PC_WriteNativeStub(PC_Linear(seg, 12), number, TNativeReturn::RetfKeepFlags);
  PC_SetVector(0x60, TRealPtr{0, seg});
  char sig[9] = {};
  // The signature is found by reading 3 bytes past the address in the vector, which works only
  // because the vector points at the jump. The ninth byte of sig stays zero and ends the string.
  PC_ReadBlock(PC_Linear(PC_GetVector(0x60)) + 3, sig, 8);
  EXPECT_STREQ(sig, "PKT DRVR");
  TRealRegs r{};
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(0x60, r));
  EXPECT_EQ(r.AX(), 2);
}

TEST_F(PCCoreTest, UnusedVectorIsAnIret) {
  TRealRegs r{};
  r.SetAX(0x1234);
  // Carry is set beforehand to show that the IRET gives back the caller's flags and does not
  // merely clear them.
  r.SetCarry(true);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(0x7F, r));
  EXPECT_EQ(r.AX(), 0x1234);
  EXPECT_TRUE(r.Carry());
}

// Sizes and segments both count paragraphs of 16 bytes, so 128 is 2048 bytes and also the least
// distance between the two segments. The free space falls by exactly 256, with no overhead per
// block, and returns to its first value once all is freed.
TEST_F(PCCoreTest, DosMemoryBlocksAreDistinctAndComeBack) {
  uint16_t largest = PC_DosLargestFree();
  uint16_t seg1 = 0, sel1 = 0, seg2 = 0, sel2 = 0;
  ASSERT_TRUE(DPMI_AllocDOSMemory(128, seg1, sel1));  // 2048 bytes
  ASSERT_TRUE(DPMI_AllocDOSMemory(128, seg2, sel2));
  EXPECT_GE(seg2, seg1 + 128);
  // Conventional memory ends at 0xA0000, which is 640 KiB.
  EXPECT_LT(uint32_t(seg2) * 16, 0xA0000u);
  EXPECT_EQ(PC_DosLargestFree(), largest - 256);
  EXPECT_TRUE(DPMI_FreeDOSMemory(sel1));
  EXPECT_FALSE(DPMI_FreeDOSMemory(sel1));  // not twice
  uint16_t seg3 = 0, sel3 = 0;
  ASSERT_TRUE(DPMI_AllocDOSMemory(64, seg3, sel3));
  EXPECT_EQ(seg3, seg1);  // first fit reuses the hole
  EXPECT_TRUE(DPMI_FreeDOSMemory(sel2));
  EXPECT_TRUE(DPMI_FreeDOSMemory(sel3));
  EXPECT_EQ(PC_DosLargestFree(), largest);
  EXPECT_FALSE(DPMI_AllocDOSMemory(0xFFFF, seg3, sel3));  // more than 640 KiB
}

// A callback routine as a DPMI program writes it: simulate the far return.
uint32_t gSeenStack = 0;
// Does by hand what RETF does: stack is the linear address of the return address, offset word
// first and segment word after it, and SP moves up by the four bytes taken. BX gets twice AX, so
// that the caller can see the register block come back.
void FarReturningRoutine(uint32_t stack, TRealRegs* regs) {
  gSeenStack = stack;
  regs->SetBX(uint16_t(regs->AX() * 2));
  regs->IP = PC_ReadWord(stack);
  regs->CS = PC_ReadWord(stack + 2);
  regs->SP = uint16_t(regs->SP + 4);
}

// Leaves CS:IP where it was, so the call never gets back to its caller.
void ForgetfulRoutine(uint32_t, TRealRegs*) {}

// Returns to the right address but leaves the four bytes of that address on the stack.
void LeavesStackUnbalanced(uint32_t stack, TRealRegs* regs) {
  regs->IP = PC_ReadWord(stack);
  regs->CS = PC_ReadWord(stack + 2);
}

TEST_F(PCCoreTest, RealModeCallbackThatSimulatesTheFarReturnReturnsToItsCaller) {
  TRealRegs block{};
  TRealPtr cb{};
  ASSERT_TRUE(DPMI_AllocRealModeCallback(FarReturningRoutine, &block, cb));
  EXPECT_EQ(DPMI_CallbacksInUse(), 1);
  TRealRegs r{};
  // PC_RunFarCall is used directly here, so the test provides the stack itself.
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  r.SetAX(21);
  PC_RunFarCall(cb, r, false);
  EXPECT_EQ(r.BX(), 42);
  EXPECT_EQ(r.SP, PC_STACK_TOP);
  // The far call pushed segment and offset, four bytes, so the routine sees the stack at the top
  // less 4.
  EXPECT_EQ(gSeenStack, PC_Linear(PC_IRQ_STACK_SEG, PC_STACK_TOP - 4));
  // Called the way a driver calls at interrupt time (flags pushed first): also fine.
  PC_RunFarCall(cb, r, true);
  // The routine pops only the return address in this case too, so the pushed flags word is taken
  // off outside it.
  EXPECT_EQ(r.SP, PC_STACK_TOP);
  EXPECT_TRUE(DPMI_FreeRealModeCallback(cb));
  EXPECT_EQ(DPMI_CallbacksInUse(), 0);
}

using PCCoreDeathTest = PCCoreTest;

TEST_F(PCCoreDeathTest, CallbackThatForgetsTheFarReturnIsAFault) {
  TRealRegs block{};
  TRealPtr cb{};
  ASSERT_TRUE(DPMI_AllocRealModeCallback(ForgetfulRoutine, &block, cb));
  TRealRegs r{};
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  // The statement runs in a child process, so the fault ends that process and not the test
  // program. The text must match part of what it prints.
  EXPECT_DEATH(PC_RunFarCall(cb, r, false), "without simulating the far return");
}

TEST_F(PCCoreDeathTest, CallbackThatLeavesTheStackUnbalancedIsAFault) {
  TRealRegs block{};
  TRealPtr cb{};
  ASSERT_TRUE(DPMI_AllocRealModeCallback(LeavesStackUnbalanced, &block, cb));
  TRealRegs r{};
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  EXPECT_DEATH(PC_RunFarCall(cb, r, false), "stack unbalanced");
}

// Once freed, the address no longer leads to the routine: execution stops there with an opcode
// fault, and the old routine is not run.
TEST_F(PCCoreDeathTest, CallingAFreedCallbackIsAFault) {
  TRealRegs block{};
  TRealPtr cb{};
  ASSERT_TRUE(DPMI_AllocRealModeCallback(FarReturningRoutine, &block, cb));
  ASSERT_TRUE(DPMI_FreeRealModeCallback(cb));
  TRealRegs r{};
  r.SS = PC_IRQ_STACK_SEG;
  r.SP = PC_STACK_TOP;
  EXPECT_DEATH(PC_RunFarCall(cb, r, false), "opcode");
}

TEST_F(PCCoreTest, EveryDPMIFunctionCanBeMadeToFailOnce) {
  uint16_t seg = 0, sel = 0;
  TRealPtr vec{}, cb{};
  TRealRegs regs{}, block{};
  int region = 0;
  // This block and the callback below are what the last two rows free, so those rows have
  // something real to release.
  ASSERT_TRUE(DPMI_AllocDOSMemory(1, seg, sel));
  ASSERT_TRUE(DPMI_AllocRealModeCallback(FarReturningRoutine, &block, cb));
  // The order of the rows matters. The second call of each row does its work, so the region is
  // locked before it is unlocked, and cb and sel are freed last.
  struct Case {
    uint16_t function;
    std::function<bool()> call;
  } cases[] = {
      {DPMI_ALLOC_DOS_MEMORY, [&] { uint16_t s, l; return DPMI_AllocDOSMemory(1, s, l); }},
      {DPMI_GET_REAL_MODE_VECTOR, [&] { return DPMI_GetRealModeVector(0x60, vec); }},
      {DPMI_SIMULATE_REAL_MODE_INTERRUPT, [&] { return DPMI_SimulateRealModeInterrupt(0x7F, regs); }},
      {DPMI_ALLOC_REAL_MODE_CALLBACK, [&] { TRealPtr p; return DPMI_AllocRealModeCallback(ForgetfulRoutine, &block, p); }},
      {DPMI_LOCK_LINEAR_REGION, [&] { return DPMI_LockLinearRegion(&region, sizeof region); }},
      {DPMI_UNLOCK_LINEAR_REGION, [&] { return DPMI_UnlockLinearRegion(&region, sizeof region); }},
      {DPMI_FREE_REAL_MODE_CALLBACK, [&] { return DPMI_FreeRealModeCallback(cb); }},
      {DPMI_FREE_DOS_MEMORY, [&] { return DPMI_FreeDOSMemory(sel); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Arms one failure for this function alone. For the two freeing rows, the success that follows
    // also shows that the failed call had released nothing, since a block cannot be freed twice.
    DPMI_FailNext(c.function);
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());  // only once
  }
}

// The count is the dword at 0040:006C. 100 + 18.2 ticks reads as 118, so the fraction is cut off.
// At midnight the count wraps: a day's ticks plus 2 reads as 2.
TEST_F(PCCoreTest, TickCountFollowsTheVirtualClockWhenRead) {
  CLOCK_SetTicks(100);
  uint32_t ticks = 0;
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x6C, 4, &ticks);
  EXPECT_EQ(ticks, 100u);
  CLOCK_AdvanceMs(1000);  // 18.2 ticks
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x6C, 4, &ticks);
  EXPECT_EQ(ticks, 118u);
  // Midnight: the count starts again at 0 and the flag at 0040:0070 is set.
  CLOCK_SetTicks(CLOCK_TICKS_PER_DAY + 2);
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x6C, 4, &ticks);
  EXPECT_EQ(ticks, 2u);
  EXPECT_EQ(PC_ReadByte(PC_BDA_MIDNIGHT), 1);
}

TEST_F(PCCoreTest, IdleCallOnTheVirtualClockAdvancesOneTick) {
  CLOCK_SetTicks(7);
  DPMI_ReleaseTimeSlice();
  EXPECT_EQ(CLOCK_Ticks(), 8u);
}

TEST_F(PCCoreTest, EquipmentListReportsColourText) {
  TRealRegs r{};
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(0x11, r));
  // Bits 4 and 5 hold the initial video mode, and binary 10 there means 80 by 25 colour.
  EXPECT_EQ(r.AX() & 0x30, 0x20);
}

// The write starts two bytes below the top, so 1 and 2 land there and 3 and 4 at addresses 0 and
// 1. Addresses wrap the same way: FFFF:0010 is 0xFFFF0 + 0x10 = 0x100000, which becomes 0.
TEST(PCMemoryTest, BlockAccessPastTheTopWrapsInsteadOfOverrunning) {
  uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
  PC_WriteBlock(PC_MEMORY_SIZE - 2, in, 4);
  EXPECT_EQ(PC_ReadByte(0), 3);
  PC_ReadBlock(PC_MEMORY_SIZE - 2, out, 4);
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  EXPECT_EQ(PC_Linear(0xFFFF, 0x0010), 0u);
}

TEST(PCMachineOptionsTest, OptionsComeOffTheCommandLine) {
  // Values come both as a separate word and after an equals sign. --link-offload takes no value,
  // so the 23 behind it must stay as an ordinary argument.
  std::vector<std::string> args{"client", "--link", "tap:kit0", "host", "--mac=02:11:22:33:44:55",
                                "--pktdrv-int", "0x61", "--link-offload", "23"};
  TMachineOptions o;
  EXPECT_FALSE(o.LinkOffload);
  std::string error;
  ASSERT_TRUE(PC_TakeMachineOptions(args, o, error)) << error;
  EXPECT_EQ(args, (std::vector<std::string>{"client", "host", "23"}));
  EXPECT_EQ(o.Link, "tap:kit0");
  EXPECT_TRUE(o.LinkOffload);
  EXPECT_EQ(o.Mac[1], 0x11);
  EXPECT_EQ(o.PktDrvInt, 0x61);
}

TEST(PCMachineOptionsTest, BadOptionsAreRefusedWithAMessage) {
  // Each pair breaks one rule: an unknown link kind, five address bytes, a digit that is not hex,
  // an interrupt number out of range, trailing text after a number, a missing directory, a drive
  // without a path, and a tap without a name.
  const char* bad[][2] = {{"--link", "eth0"}, {"--mac", "02:11:22:33:44"}, {"--mac", "zz:11:22:33:44:55"},
                          {"--pktdrv-int", "0x81"}, {"--pktdrv-int", "96x"}, {"--drive", "C=/no/such/dir"},
                          {"--drive", "C"}, {"--link", "tap:"}};
  for (auto& b : bad) {
    std::vector<std::string> args{"prog", b[0], b[1]};
    TMachineOptions o;
    std::string error;
    EXPECT_FALSE(PC_TakeMachineOptions(args, o, error)) << b[0] << " " << b[1];
    EXPECT_FALSE(error.empty());
  }
  // An option at the very end has no word left for its value and must be refused without reading
  // past the list.
  std::vector<std::string> args{"prog", "--mac"};
  TMachineOptions o;
  std::string error;
  EXPECT_FALSE(PC_TakeMachineOptions(args, o, error));
}
}  // namespace
