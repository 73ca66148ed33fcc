/*
 * Builds and removes the test network by running ip, sysctl and tcpdump as child processes, and
 * moves the calling thread in and out of it with setns. LAB_Create fills the TLab that the other
 * calls work from; LAB_Enter parks the thread's own namespace descriptor there until LAB_Leave
 * takes it back. Programs started by LAB_Spawn are children of the test, so they have to be reaped
 * through LAB_Stop or LAB_Wait. A capture combines these parts: spawn tcpdump, poll its log until
 * it listens, then poll its file, stop it and parse the frames. LabTest runs create, enter and PC
 * start in that order.
 */
#include "lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {
constexpr const char* NETNS_DIR = "/run/netns";
constexpr const char* NS_PREFIX = "kitlab-";
constexpr int SETUP_SECONDS = 20;
// Numbers both labs and captures, so a lab's numbers may have gaps; they need only be unique
// within the process, as the pid in the names separates processes.
std::atomic<int> gLabCounter{0};

// Makes one shell word of any text: a quote inside closes the word, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command on the host, bounded by coreutils' timeout.
int Shell(const std::string& command, int seconds, std::string* output) {
  // A command that ignores the first signal is killed 2 seconds later, so a call can last that
  // much longer than asked.
  std::string full = "timeout -k 2 " + std::to_string(seconds) + " sh -c " + Quote(command) + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Read to the end even when nobody wants the output: closing the pipe early could end a
  // talkative command with SIGPIPE and change its status.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (output) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes labs whose creating process has gone (a test that crashed).
void SweepStaleLabs() {
  std::error_code ec;
  // With the error code, a missing directory gives an empty loop instead of an exception; no
  // namespace was made yet.
  for (const auto& entry : std::filesystem::directory_iterator(NETNS_DIR, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(NS_PREFIX, 0) != 0) continue;
    // kitlab-<tag>-<pid>-<n>
    size_t last = name.rfind('-');
    if (last == std::string::npos || last == 0) continue;
    // Searching from the right finds the pid whatever the tag holds: in kitlab-ftp-4321-0 it is
    // the text between the last two dashes, 4321.
    size_t before = name.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    long pid = std::strtol(name.substr(before + 1, last - before - 1).c_str(), nullptr, 10);
    // Signal 0 only probes. ESRCH alone proves the process gone; EPERM means it exists under
    // another user. Text that is no number parses as 0 and is skipped, since kill would take 0 as
    // the caller's own process group.
    if (pid <= 0 || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    Shell("ip netns del " + name, SETUP_SECONDS, nullptr);
  }
}

// Keeps letters and digits only, in lower case, so the name can stand unquoted in shell commands:
// Ftp_Login/2 gives ftplogin2. A tag with nothing left becomes "lab".
std::string CleanTag(const std::string& tag) {
  std::string out;
  for (char c : tag)
    if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out.empty() ? "lab" : out.substr(0, 20);
}
}  // namespace

TKitOptions LAB_KitOptions() {
  TKitOptions kit;
  kit.HandleFile = false;
  kit.Address.IPAddress = IP_StringToAddr(LAB_KIT_ADDR);
  kit.Address.NetMask = IP_StringToAddr("255.255.255.0");
  kit.Address.Gateway = IP_StringToAddr(LAB_HOST_ADDR);
  return kit;
}

// A failed script clears lab.Namespace, so a later LAB_Destroy has nothing to delete.
bool LAB_Create(TLab& lab, const std::string& tag, std::string& error) {
  if (geteuid() != 0) {
    error = "lab tests need root (they create a network namespace and a TAP device)";
    return false;
  }
  SweepStaleLabs();
  int n = gLabCounter++;
  std::string pid = std::to_string(getpid());
  lab.Namespace = NS_PREFIX + CleanTag(tag) + "-" + pid + "-" + std::to_string(n);
  // The tag is left out because Linux limits interface names to 15 characters; pid 4194304 with
  // number 12 gives kt4194304n12, which is 12.
  lab.Tap = "kt" + pid + "n" + std::to_string(n);
  lab.SavedNetNs = -1;
  const std::string ns = lab.Namespace, tap = lab.Tap;
  std::string out;
  // set -e turns the first failing step into the script's status. Only the sysctl step is excused
  // by || true, so a kernel without IPv6 still gets a lab.
  std::string script = "set -e; ip netns add " + ns + "; ip -n " + ns + " link set lo up; " +
                       "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 " +
                       "net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true; " +
                       "ip -n " + ns + " tuntap add dev " + tap + " mode tap; " +
                       "ip -n " + ns + " addr add " + LAB_HOST_ADDR + "/" + std::to_string(LAB_PREFIX_LEN) +
                       " dev " + tap + "; ip -n " + ns + " link set " + tap + " up";
  if (Shell(script, SETUP_SECONDS, &out) != 0) {
    error = "cannot create lab namespace " + ns + ": " + out;
    // The script may have stopped after adding the namespace, so it is deleted here; if it was
    // never added, this fails without effect.
    Shell("ip netns del " + ns, SETUP_SECONDS, nullptr);
    lab.Namespace.clear();
    return false;
  }
  return true;
}

// Leaves first because a thread still inside would keep the namespace alive after its name is
// gone. The cleared name makes a second call do nothing.
void LAB_Destroy(TLab& lab) {
  LAB_Leave(lab);
  if (lab.Namespace.empty()) return;
  Shell("ip netns del " + lab.Namespace, SETUP_SECONDS, nullptr);
  lab.Namespace.clear();
}

// A second entry must not save again: it would record the lab as the thread's own namespace and
// lose the way back. setns moves only the calling thread, so LAB_Leave has to run on the same
// thread.
bool LAB_Enter(TLab& lab, std::string& error) {
  if (lab.SavedNetNs >= 0) return true;
  int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open((std::string(NETNS_DIR) + "/" + lab.Namespace).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    error = "cannot enter lab namespace " + lab.Namespace;
    if (own >= 0) close(own);
    if (target >= 0) close(target);
    return false;
  }
  // Membership now holds the namespace open, but the thread's old one is reachable only through
  // the descriptor kept in SavedNetNs.
  close(target);
  lab.SavedNetNs = own;
  return true;
}

void LAB_Leave(TLab& lab) {
  if (lab.SavedNetNs < 0) return;
  if (setns(lab.SavedNetNs, CLONE_NEWNET) != 0) std::perror("lab: cannot return to the original namespace");
  close(lab.SavedNetNs);
  lab.SavedNetNs = -1;
}

// The command is quoted here for the inner shell and again by Shell for the outer one, so its
// pipes and redirections take effect inside the namespace.
int LAB_Run(const TLab& lab, const std::string& command, int seconds, std::string* output) {
  // Through "ip netns exec" even when this thread is inside: the command also
  // gets the namespace's own /sys.
  return Shell("ip netns exec " + lab.Namespace + " sh -c " + Quote(command), seconds, output);
}

// ip netns exec replaces itself with the program, so the returned pid is the program's own and
// signals sent to it arrive there.
pid_t LAB_Spawn(const TLab& lab, const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<std::string> full = {"ip", "netns", "exec", lab.Namespace};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = fork();
  // The parent returns here, also with -1 when fork failed; the rest runs in the child.
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from the
  // test process, which would otherwise run or print twice.
  _exit(127);
}

// False means either time-out or no such child, for example one already reaped. The child is
// checked before the deadline, so a timeout of 0 still looks once.
bool LAB_Wait(pid_t pid, int timeoutMs, int& status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int LAB_Stop(pid_t pid, int timeoutMs) {
  int status = 0;
  // kill would take 0 or a negative pid as a group of processes, so a failed LAB_Spawn result
  // stops here.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  if (LAB_Wait(pid, timeoutMs, status)) return status;
  kill(pid, SIGKILL);
  LAB_Wait(pid, 5000, status);
  return status;
}

// The condition is tested at least once and is not interrupted, so a slow one can overrun the
// deadline by its own length.
bool LAB_WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LAB_StartCapture(const TLab& lab, const std::string& filter, TLabCapture& capture, std::string& error) {
  std::string base = "/tmp/" + lab.Namespace + "-capture" + std::to_string(gLabCounter++);
  capture.File = base + ".pcap";
  capture.Log = base + ".log";
  // -U and --immediate-mode get packets into the file as they arrive, which LAB_StopCapture relies
  // on when it counts frames in a file still being written.
  std::vector<std::string> argv = {"tcpdump", "-i", lab.Tap, "-U", "--immediate-mode", "-n", "-s", "65535", "-w", capture.File};
  if (!filter.empty()) argv.push_back(filter);
  capture.Pid = LAB_Spawn(lab, argv, capture.Log);
  if (capture.Pid < 0) {
    error = "cannot start tcpdump";
    return false;
  }
  // tcpdump announces itself on standard error, which LAB_Spawn sends to the log. Returning before
  // that line appears could lose the first frames.
  auto listening = [&] {
    FILE* f = std::fopen(capture.Log.c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return n > 0 && std::string(buf).find("listening on") != std::string::npos;
  };
  if (!LAB_WaitFor(listening, 30000)) {
    // The log is read before LAB_StopCapture, which deletes it.
    std::string log;
    Shell("cat " + Quote(capture.Log), SETUP_SECONDS, &log);
    LAB_StopCapture(capture);
    error = "tcpdump did not start listening on " + lab.Tap + ": " + log;
    return false;
  }
  return true;
}

namespace {
// Can read a file that is still growing: a record cut off at the end stops the loop and the whole
// frames before it are returned. A missing file gives an empty list.
std::vector<std::vector<uint8_t>> ReadPcap(const std::string& file) {
  std::vector<std::vector<uint8_t>> frames;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f) {
    constexpr size_t PCAP_HEADER = 24, RECORD_HEADER = 16, MAX_RECORD = 262144;
    uint8_t header[PCAP_HEADER];
    if (std::fread(header, 1, PCAP_HEADER, f) == PCAP_HEADER) {
      uint8_t rec[RECORD_HEADER];
      while (std::fread(rec, 1, RECORD_HEADER, f) == RECORD_HEADER) {
        // The captured length is at offset 8 of the record header, read as little-endian: 3C 00 00
        // 00 is 60 bytes.
        uint32_t len = uint32_t(rec[8]) | uint32_t(rec[9]) << 8 | uint32_t(rec[10]) << 16 | uint32_t(rec[11]) << 24;
        if (len > MAX_RECORD) break;
        std::vector<uint8_t> frame(len);
        if (std::fread(frame.data(), 1, len, f) != len) break;
        frames.push_back(std::move(frame));
      }
    }
    std::fclose(f);
  }
  return frames;
}
}  // namespace

std::vector<std::vector<uint8_t>> LAB_StopCapture(TLabCapture& capture, size_t expectFrames) {
  if (capture.Pid > 0) {
    // With expectFrames 0 this holds at the first poll. Too few frames is no error, only a
    // 30-second wait, so the caller must check the count.
    LAB_WaitFor([&] { return ReadPcap(capture.File).size() >= expectFrames; }, 30000);
    LAB_Stop(capture.Pid, 5000);
  }
  capture.Pid = -1;
  // Read again after the stop, as more frames may have been written since the last poll.
  std::vector<std::vector<uint8_t>> frames = ReadPcap(capture.File);
  std::remove(capture.File.c_str());
  std::remove(capture.Log.c_str());
  return frames;
}

// Without KIT_BIN the program is looked for in the current directory.
std::string KitBin(const std::string& program) {
  const char* dir = std::getenv("KIT_BIN");
  return std::string(dir ? dir : ".") + "/" + program;
}

TMachineOptions LabTest::LabOptions() {
  TMachineOptions options = DefaultOptions();
  options.VirtualClock = false;  // real peers keep real time
  return options;
}

// PCTest::SetUp is not called, as it would start a PC without the link. The thread must be inside
// the namespace before StartPC, or the TAP would be looked up in the wrong one.
void LabTest::SetUp() {
  std::string error;
  ASSERT_TRUE(LAB_Create(Lab, ::testing::UnitTest::GetInstance()->current_test_info()->name(), error)) << error;
  ASSERT_TRUE(LAB_Enter(Lab, error)) << error;
  TMachineOptions options = LabOptions();
  options.Link = "tap:" + Lab.Tap;
  StartPC(options);
}

// The PC stops while the TAP still exists; only then does the namespace go.
void LabTest::TearDown() {
  PC_Stop();
  LAB_Destroy(Lab);
}
