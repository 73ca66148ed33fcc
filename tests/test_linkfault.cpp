// Faults on the wire: the fault link around another link, its option text,
// and the machine option that puts it under the card.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pc/card.h"
#include "pc/dpmi.h"
#include "pc/link/fault.h"
#include "pc/link/hub.h"
#include "pc/memory.h"
#include "support/pc_fixture.h"

namespace {
using TFrame = std::vector<uint8_t>;

// A link that keeps what is sent and lets the test play arriving frames.
std::vector<TFrame> gWire;
// Both vectors hold copies, since Send and Arrive are only lent their bytes for the call.
std::vector<TFrame> gArrived;
TLinkReceive gDeliver = nullptr;

// Stands in for the wire under the fault link. Start keeps the callback it is given in gDeliver,
// so a test plays an arriving frame by calling gDeliver; Send copies the outgoing frame to gWire.
// gDeliver is null before Start and after Stop, so it may be called only while the link runs.
class TRecordingLink : public TLink {
 public:
  bool Start(TLinkReceive receive, std::string&) override {
    gDeliver = receive;
    return true;
  }
  void Stop() override { gDeliver = nullptr; }
  bool Send(const uint8_t* frame, size_t len) override {
    gWire.emplace_back(frame, frame + len);
    return true;
  }
};

// The receiver that Open gives to the outer link: gArrived therefore holds what came through the
// faults, not what the test fed in.
void Arrive(const uint8_t* frame, size_t len) { gArrived.emplace_back(frame, frame + len); }

// All sixty bytes carry n, so the first byte alone names the frame. Values repeat after 256
// frames, so only short runs can tell each frame apart.
TFrame Numbered(uint8_t n) { return TFrame(60, n); }

class LinkFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWire.clear();
    gArrived.clear();
  }
  void TearDown() override { delete Link; }

  // Overwrites Link without deleting it, so a test that opens a second link must delete the first
  // one before.
  void Open(const char* text) {
    TLinkFaults f;
    std::string error;
    ASSERT_TRUE(LINK_ParseFaults(text, f, error)) << error;
    Link = LINK_WrapFaults(new TRecordingLink, f);
    ASSERT_TRUE(Link->Start(Arrive, error)) << error;
  }
  // Frames 1..n through both directions; the first byte of what came out.
  void Pass(int n, std::vector<int>& sent, std::vector<int>& received) {
    // Sends and arrivals alternate over the same frames, so sent and received can differ only by
    // what the faults did in each direction. Send must return true for a dropped frame too: the
    // drop=1 row passes through here.
    for (int i = 1; i <= n; ++i) {
      TFrame f = Numbered(uint8_t(i));
      EXPECT_TRUE(Link->Send(f.data(), f.size()));
      gDeliver(f.data(), f.size());
    }
    for (const TFrame& f : gWire) sent.push_back(f[0]);
    for (const TFrame& f : gArrived) received.push_back(f[0]);
  }

  TLink* Link = nullptr;
};

TEST(LinkFaultTextTest, OptionTextCases) {
  // A row with Ok false stops after the message check, so its numbers are never compared. A seed
  // that is not given is 1, and the 0x prefix is taken, so 0x10 reads as 16.
  struct Case {
    const char* Text;
    bool Ok;
    double Drop, Dup, Reorder;
    uint64_t Seed;
  } cases[] = {
      {"", true, 0, 0, 0, 1},
      {"drop=0.05", true, 0.05, 0, 0, 1},
      {"drop=0.01,dup=0.02,reorder=0.03,seed=9", true, 0.01, 0.02, 0.03, 9},
      {"seed=0x10,reorder=1", true, 0, 0, 1, 16},
      {"drop", false, 0, 0, 0, 0},
      {"drop=", false, 0, 0, 0, 0},
      {"drop=1.5", false, 0, 0, 0, 0},
      {"drop=-0.1", false, 0, 0, 0, 0},
      {"dup=lots", false, 0, 0, 0, 0},
      {"loss=0.1", false, 0, 0, 0, 0},
      {"seed=-3", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TLinkFaults f;
    std::string error;
    EXPECT_EQ(LINK_ParseFaults(c.Text, f, error), c.Ok) << c.Text;
    if (!c.Ok) {
      EXPECT_NE(error.find("--link-faults"), std::string::npos) << c.Text;
      continue;
    }
    EXPECT_DOUBLE_EQ(f.Drop, c.Drop) << c.Text;
    EXPECT_DOUBLE_EQ(f.Duplicate, c.Dup) << c.Text;
    EXPECT_DOUBLE_EQ(f.Reorder, c.Reorder) << c.Text;
    EXPECT_EQ(f.Seed, c.Seed) << c.Text;
  }
}

// With every rate at zero the wrapper returns the inner link itself, so the one delete below frees
// the only object there is.
TEST(LinkFaultTextTest, NoFaultsLeavesTheLinkAsItIs) {
  TLink* inner = new TRecordingLink;
  TLink* link = LINK_WrapFaults(inner, TLinkFaults{});
  EXPECT_EQ(link, inner);
  delete link;
}

// A rate of 1 takes chance out, so the exact output can be listed. For reorder=1, frame 1 is held,
// 2 goes out and 1 after it, then 3 is held, 4 goes out and 3 after it. The frame that releases a
// held one is thus not held itself, and four frames leave nothing waiting.
TEST_F(LinkFaultTest, CertainFaultsInBothDirections) {
  struct Case {
    const char* Text;
    std::vector<int> Out;
  } cases[] = {
      {"drop=1", {}},
      {"dup=1", {1, 1, 2, 2, 3, 3, 4, 4}},
      // Each held frame follows the next one.
      {"reorder=1", {2, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    // Clears the two vectors for the next row, as the fixture lives for the whole loop. It leaves
    // Link alone; on the first row that is null and the delete does nothing.
    SetUp();
    delete Link;
    Open(c.Text);
    std::vector<int> sent, received;
    Pass(4, sent, received);
    EXPECT_EQ(sent, c.Out) << c.Text;
    EXPECT_EQ(received, c.Out) << c.Text;
  }
}

TEST_F(LinkFaultTest, OneSeedOnePatternAndRatesAsAsked) {
  std::vector<int> sentA, recvA, sentB, recvB, sentC, recvC;
  Open("drop=0.1,dup=0.1,reorder=0.1,seed=42");
  Pass(200, sentA, recvA);
  delete Link;
  SetUp();
  Open("drop=0.1,dup=0.1,reorder=0.1,seed=42");
  Pass(200, sentB, recvB);
  EXPECT_EQ(sentA, sentB);
  EXPECT_EQ(recvA, recvB);
  EXPECT_NE(sentA, recvA);  // each direction has its own generator
  delete Link;
  SetUp();
  Open("drop=0.1,seed=43");
  Pass(200, sentC, recvC);
  EXPECT_NE(sentA, sentC);

  delete Link;
  SetUp();
  Open("drop=0.05,dup=0.02,reorder=0.03,seed=7");
  constexpr int FRAMES = 10000;
  // Only the send direction is used here. That Frames equals 10000 also shows the counts start
  // afresh with a new link, since the three runs above passed frames too.
  for (int i = 0; i < FRAMES; ++i) {
    TFrame f = Numbered(uint8_t(i));
    Link->Send(f.data(), f.size());
  }
  TLinkFaultCounts n = LINK_FaultCounts();
  EXPECT_EQ(n.Frames, uint64_t(FRAMES));
  // The standard deviation of the drop rate is about sqrt(0.05 * 0.95 / 10000) = 0.0022, so 0.01
  // leaves over four of them. The fixed seed makes the outcome repeatable as well.
  EXPECT_NEAR(double(n.Dropped) / FRAMES, 0.05, 0.01);
  // A dropped frame is not duplicated, so the rate applies to the 95 percent that survive: 0.02 *
  // 0.95 = 0.019.
  EXPECT_NEAR(double(n.Duplicated) / FRAMES, 0.02 * 0.95, 0.01);
  EXPECT_GT(n.Reordered, 0u);
  // What went out: every frame not dropped, plus the copies, minus at most
  // the one still held.
  int64_t expected = int64_t(FRAMES - n.Dropped + n.Duplicated);
  EXPECT_LE(int64_t(gWire.size()), expected);
  EXPECT_GE(int64_t(gWire.size()), expected - 1);
}

// The link's receive thread and the main flow's sends run at once: each
// direction keeps its own generator and held frame.
TEST_F(LinkFaultTest, SendAndReceiveAtOnceTsan) {
  Open("drop=0.1,dup=0.1,reorder=0.1,seed=3");
  constexpr int FRAMES = 2000;
  // This thread fills only gArrived and the loop below only gWire, so the vectors need no lock.
  std::thread wire([] {
    for (int i = 0; i < FRAMES; ++i) {
      TFrame f = Numbered(uint8_t(i));
      gDeliver(f.data(), f.size());
    }
  });
  for (int i = 0; i < FRAMES; ++i) {
    TFrame f = Numbered(uint8_t(i));
    Link->Send(f.data(), f.size());
  }
  // The counts and both vectors may be read only once the other thread has ended.
  wire.join();
  TLinkFaultCounts n = LINK_FaultCounts();
  EXPECT_EQ(n.Frames, uint64_t(2 * FRAMES));
  EXPECT_LE(gWire.size() + gArrived.size(), size_t(2 * FRAMES - n.Dropped + n.Duplicated));
  // Each direction may still hold one frame, hence the two.
  EXPECT_GE(gWire.size() + gArrived.size() + 2, size_t(2 * FRAMES - n.Dropped + n.Duplicated));
}

// The machine option puts the faults under the card.
class LinkFaultMachineTest : public PCTest {
 protected:
  // Keeps PCTest::SetUp from running, so that each Start call can choose its own fault text.
  void SetUp() override {}
  void Start(const char* faults) {
    TMachineOptions o = DefaultOptions();
    o.Link = "hub";
    o.LinkFaults = faults;
    StartPC(o);
  }
  bool SendFrame() {
    TFrame f(60, 0xA5);
    for (int i = 0; i < 6; ++i) f[i] = 0xFF;
    uint16_t seg = 0;
    // 1514 / 16 + 1 is 95 paragraphs, or 1520 bytes: room for a full Ethernet frame, though 60
    // bytes are used.
    if (!PC_DosAlloc(1514 / 16 + 1, seg)) return false;
    PC_WriteBlock(PC_Linear(seg, 0), f.data(), f.size());
    TRealRegs r{};
    // The packet driver takes the frame at DS:SI, its length in CX and the function in AH, and
    // reports an error by setting carry. Success needs both the simulated interrupt and a clear
    // carry.
    r.DS = seg;
    r.SetSI(0);
    r.SetCX(uint16_t(f.size()));
    r.SetAH(PD_SEND_PKT);
    return DPMI_SimulateRealModeInterrupt(0x60, r) && !r.Carry();
  }
};

TEST_F(LinkFaultMachineTest, OptionComesOffTheCommandLineAndReachesTheWire) {
  std::vector<std::string> args{"portico", "--link-faults", "drop=0.01,seed=5", "--link=hub", "x"};
  TMachineOptions o;
  std::string error;
  ASSERT_TRUE(PC_TakeMachineOptions(args, o, error)) << error;
  EXPECT_EQ(args, (std::vector<std::string>{"portico", "x"}));
  EXPECT_EQ(o.LinkFaults, "drop=0.01,seed=5");
  std::vector<std::string> bad{"portico", "--link-faults", "drop=7"};
  EXPECT_FALSE(PC_TakeMachineOptions(bad, o, error));
  EXPECT_NE(error.find("--link-faults"), std::string::npos);

  Start("dup=1");
  ASSERT_TRUE(SendFrame());
  EXPECT_EQ(HUB_TakeSent().size(), 2u);
  Start("drop=1");
  ASSERT_TRUE(SendFrame());  // the card cannot tell: the wire lost it
  EXPECT_EQ(HUB_TakeSent().size(), 0u);
  EXPECT_EQ(LINK_FaultCounts().Dropped, 1u);
  Start("");
  ASSERT_TRUE(SendFrame());
  EXPECT_EQ(HUB_TakeSent().size(), 1u);
}
}  // namespace
