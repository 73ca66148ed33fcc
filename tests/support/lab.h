// The lab: a network namespace of its own with a TAP device whose host side
// is 128.128.1.100/24, so that the kit meets the Linux kernel's stack and
// Debian's programs as real peers. Needs root. Names carry the pid, so tests
// running in parallel never meet; everything is removed at the end, and labs
// left behind by a process that no longer exists are swept at the next
// LAB_Create.
//
// Kit in this process (the usual case for tests/lab_*.cpp):
//
//   class MyLab : public LabTest {};          // fixture: lab made, thread entered,
//   TEST_F(MyLab, Something) {                // PC started with --link tap:<Lab.Tap>
//     // the kit runs here; peers run inside the namespace:
//     std::string out;
//     EXPECT_EQ(LAB_Run(Lab, "ping -c1 -W2 128.128.1.217", 10, &out), 0) << out;
//   }
//
// The fixture calls LAB_Enter, which moves the calling thread into the
// namespace (setns), so the card opens the TAP there; the link's receive
// thread, created afterwards, inherits it. Override LabOptions() to change
// the machine options (drives, MAC, virtual clock).
//
// Kit as a program (the programs in KIT_BIN):
//
//   TLab lab; std::string error;
//   ASSERT_TRUE(LAB_Create(lab, "ftp", error)) << error;
//   pid_t kit = LAB_Spawn(lab, {KitBin("portico"), "--link", "tap:" + lab.Tap}, "/tmp/x.log");
//   ... LAB_WaitFor([&]{ return LAB_Run(lab, "nc -z -w1 128.128.1.217 21", 5) == 0; }, 10000);
//   LAB_Stop(kit, 5000);  LAB_Destroy(lab);
//
// Frames on the wire: LAB_StartCapture / LAB_StopCapture (tcpdump on the TAP).
//
// Every call is bounded: LAB_Run has a time limit, LAB_WaitFor and LAB_Stop a deadline.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netlib/kit.h"
#include "pc_fixture.h"

constexpr const char* LAB_HOST_ADDR = "128.128.1.100";  // the namespace's side of the TAP
constexpr const char* LAB_KIT_ADDR = "128.128.1.217";   // the kit's address
constexpr int LAB_PREFIX_LEN = 24;

// The kit on the lab's wire: its address on the /24 with the namespace's
// side as gateway, and no handle file in the working directory.
TKitOptions LAB_KitOptions();

struct TLab {
  std::string Namespace;  // kitlab-<tag>-<pid>-<n>
  std::string Tap;        // kt<pid>n<n>
  int SavedNetNs = -1;    // the thread's own namespace while it is entered
};

// Creates the namespace with loopback up, IPv6 off and the TAP device (persistent,
// so the kit can open it by name) with 128.128.1.100/24, up.
bool LAB_Create(TLab& lab, const std::string& tag, std::string& error);
// Leaves it (when entered) and deletes the namespace, which removes the TAP.
void LAB_Destroy(TLab& lab);
// Moves the calling thread into the namespace, and back.
bool LAB_Enter(TLab& lab, std::string& error);
void LAB_Leave(TLab& lab);

// Runs a shell command inside the namespace, at most `seconds` long (then it is
// killed); returns its exit status (124 on time-out, -1 when it could not run).
// Standard output and error go to *output when given.
int LAB_Run(const TLab& lab, const std::string& command, int seconds, std::string* output = nullptr);
// Starts a program inside the namespace in the background, output to `logFile`,
// standard input from /dev/null. Returns its pid (-1 on failure).
pid_t LAB_Spawn(const TLab& lab, const std::vector<std::string>& argv, const std::string& logFile);
// Waits at most timeoutMs for the program to end; true with its wait status.
bool LAB_Wait(pid_t pid, int timeoutMs, int& status);
// SIGTERM, a bounded wait, then SIGKILL; returns the wait status.
int LAB_Stop(pid_t pid, int timeoutMs);
// Polls `condition` every 20 ms until it holds or timeoutMs passed.
bool LAB_WaitFor(const std::function<bool()>& condition, int timeoutMs);

// tcpdump on the lab's TAP, writing every frame that matches `filter` (a pcap
// filter, may be empty) to a file; LAB_StartCapture returns once tcpdump listens.
struct TLabCapture {
  pid_t Pid = -1;
  std::string File;
  std::string Log;
};
bool LAB_StartCapture(const TLab& lab, const std::string& filter, TLabCapture& capture, std::string& error);
// Stops tcpdump (once the file holds expectFrames frames, or after 30 s) and
// returns the captured frames byte for byte, in order.
std::vector<std::vector<uint8_t>> LAB_StopCapture(TLabCapture& capture, size_t expectFrames = 0);

// The path of a program in KIT_BIN.
std::string KitBin(const std::string& program);

// Fixture: a lab entered by the test thread and a PC whose card is on its TAP.
class LabTest : public PCTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual TMachineOptions LabOptions();
  TLab Lab;
};
