#include "pc/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iterator>

#include "pc/idle.h"

// ---------------------------------------------------------------------------
// Key decoder
// ---------------------------------------------------------------------------
namespace {
using TState = TKeyDecoder::TState;

constexpr char kCsiIntro = '[';
constexpr char kSs3Intro = 'O';

void PutExtended(std::string& keys, uint8_t scan) {
  keys.push_back(char(CON_KEY_EXTENDED));
  keys.push_back(char(scan));
}

bool IsParamByte(uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool IsIntermediateByte(uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool IsFinalByte(uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// Keys named by the final letter (CSI A, SS3 P, CSI 1;5A ...). 0: none.
uint8_t ScanOfLetter(char final) {
  switch (final) {
    case 'A': return CON_SCAN_UP;
    case 'B': return CON_SCAN_DOWN;
    case 'C': return CON_SCAN_RIGHT;
    case 'D': return CON_SCAN_LEFT;
    case 'H': return CON_SCAN_HOME;
    case 'F': return CON_SCAN_END;
    case 'P': return CON_SCAN_F1;
    case 'Q': return CON_SCAN_F1 + 1;
    case 'R': return CON_SCAN_F1 + 2;
    case 'S': return CON_SCAN_F1 + 3;
    default: return 0;
  }
}

// Keys named by the number of CSI n ~ (vt220 / xterm). 0: none.
uint8_t ScanOfTildeCode(int code) {
  switch (code) {
    case 1: case 7: return CON_SCAN_HOME;
    case 2: return CON_SCAN_INS;
    case 3: return CON_SCAN_DEL;
    case 4: case 8: return CON_SCAN_END;
    case 5: return CON_SCAN_PGUP;
    case 6: return CON_SCAN_PGDN;
    case 11: case 12: case 13: case 14: case 15: return uint8_t(CON_SCAN_F1 + (code - 11));
    case 17: case 18: case 19: case 20: case 21: return uint8_t(CON_SCAN_F1 + 5 + (code - 17));
    case 23: return CON_SCAN_F11;
    case 24: return CON_SCAN_F12;
    default: return 0;
  }
}

// The first parameter (digits before any ';'); -1 when there is none or it
// starts with a private marker. Modifiers after ';' are ignored: Ctrl-Up is Up.
int FirstParam(const TKeyDecoder& d) {
  int value = -1;
  for (size_t i = 0; i < d.ParamLen && d.Params[i] != ';'; ++i) {
    char c = d.Params[i];
    if (c < '0' || c > '9') return -1;
    value = (value < 0 ? 0 : value) * 10 + (c - '0');
    if (value > 9999) return -1;
  }
  return value;
}

bool HasPrivateMarker(const TKeyDecoder& d) {
  for (size_t i = 0; i < d.ParamLen; ++i)
    if (d.Params[i] == '<' || d.Params[i] == '=' || d.Params[i] == '>' || d.Params[i] == '?') return true;
  return false;
}

uint8_t ScanOfSequence(const TKeyDecoder& d, char final) {
  if (d.Overflow || d.Intermediate || HasPrivateMarker(d)) return 0;
  if (d.State == TState::Csi && final == '~') return ScanOfTildeCode(FirstParam(d));
  if (d.State == TState::Csi && final == 'Z') return CON_SCAN_SHIFT_TAB;
  return ScanOfLetter(final);
}

void Reset(TKeyDecoder& d) { d = TKeyDecoder{}; }

void FeedGround(TKeyDecoder& d, uint8_t b, std::string& keys) {
  if (b == CON_KEY_ESC) d.State = TState::Esc;
  else if (b == 0) PutExtended(keys, CON_SCAN_CTRL_AT);  // keeps every 0 paired with a scan code
  else keys.push_back(char(b));
}

void FeedByte(TKeyDecoder& d, uint8_t b, std::string& keys) {
  switch (d.State) {
    case TState::Ground:
      FeedGround(d, b, keys);
      return;
    case TState::Esc:
      if (b == kCsiIntro) d.State = TState::Csi;
      else if (b == kSs3Intro) d.State = TState::Ss3;
      else {
        keys.push_back(char(CON_KEY_ESC));  // the Esc key, then whatever follows it
        Reset(d);
        FeedGround(d, b, keys);
      }
      return;
    case TState::LinuxFn:  // linux console: ESC [ [ A..E are F1..F5
      Reset(d);
      if (b >= 'A' && b <= 'E') PutExtended(keys, uint8_t(CON_SCAN_F1 + (b - 'A')));
      else if (!IsFinalByte(b)) FeedGround(d, b, keys);
      return;
    case TState::Csi:
    case TState::Ss3:
      if (d.State == TState::Csi && d.ParamLen == 0 && !d.Overflow && b == kCsiIntro) {
        d.State = TState::LinuxFn;
      } else if (IsParamByte(b)) {
        if (d.ParamLen < TKeyDecoder::MaxParams) d.Params[d.ParamLen++] = char(b);
        else d.Overflow = true;
      } else if (IsIntermediateByte(b)) {
        d.Intermediate = true;
      } else if (IsFinalByte(b)) {
        uint8_t scan = ScanOfSequence(d, char(b));
        Reset(d);
        if (scan != 0) PutExtended(keys, scan);
      } else {
        // A control byte inside a sequence: the sequence is broken; the byte
        // itself (a new Esc, a CR) still counts.
        Reset(d);
        FeedGround(d, b, keys);
      }
      return;
  }
}
}  // namespace

void CON_DecoderFeed(TKeyDecoder& d, std::string_view bytes, std::string& keys) {
  for (char c : bytes) FeedByte(d, uint8_t(c), keys);
}

void CON_DecoderFlush(TKeyDecoder& d, std::string& keys) {
  bool justIntro = d.ParamLen == 0 && !d.Overflow && !d.Intermediate;
  switch (d.State) {
    case TState::Ground: break;
    case TState::Esc: keys.push_back(char(CON_KEY_ESC)); break;
    case TState::Csi:
    case TState::Ss3:
      if (justIntro) {
        keys.push_back(char(CON_KEY_ESC));
        keys.push_back(d.State == TState::Csi ? kCsiIntro : kSs3Intro);
      }
      break;
    case TState::LinuxFn: break;
  }
  Reset(d);
}

std::string CON_DecodeKeys(std::string_view bytes) {
  TKeyDecoder d;
  std::string keys;
  CON_DecoderFeed(d, bytes, keys);
  CON_DecoderFlush(d, keys);
  return keys;
}

// ---------------------------------------------------------------------------
// The console device
// ---------------------------------------------------------------------------
namespace {
using TSteadyClock = std::chrono::steady_clock;

// Keys waiting beyond this stop the reading of input until the program takes
// some: nothing is lost, and memory stays bounded whatever is piped in.
constexpr size_t kMaxQueuedKeys = 4096;
constexpr size_t kReadChunk = 256;
// A program that does not take its keys can still be interrupted: this many
// signals not yet taken as keys end the process the default way.
constexpr int kSignalsBeforeForce = 3;
// A key check looks at the input at most this often (a keyboard scan): a
// program that checks for a key on every pass of its loop would otherwise
// spend a system call per pass on it. Signals are seen at every check.
constexpr auto kKeyScanInterval = std::chrono::milliseconds(1);

const int kKeySignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT};
constexpr size_t kKeySignalCount = sizeof kKeySignals / sizeof kKeySignals[0];
constexpr size_t kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

struct TConsole {
  bool Running = false;
  int In = -1;
  int Out = 1;
  bool OutIsTerminal = false;
  bool InputEnded = true;
  int EpollFd = -1;     // what the idle call waits on: the signal pipe, the input, NewKeysFd
  int NewKeysFd = -1;   // eventfd: keys were taken in while the idle call looked
  bool NewKeysSet = false;  // NewKeysFd is signalled
  bool InputWatched = false;  // the input fd is in the epoll set
  int SignalPipe[2] = {-1, -1};
  std::deque<uint8_t> Keys;
  TKeyDecoder Decoder;
  TSteadyClock::time_point LastByte{};
  TSteadyClock::time_point LastScan{};  // when a key check last read the input
  struct sigaction OldKey[kKeySignalCount] = {};
  bool KeyHandled[kKeySignalCount] = {};
  struct sigaction OldFatal[kFatalSignalCount] = {};
  bool FatalHandled = false;
};
TConsole gCon;

// State the signal handlers read: plain values set before the handlers go in.
std::atomic<int> gSignalWriteFd{-1};
std::atomic<int> gUnreadSignals{0};
std::atomic<int> gStopSignal{0};  // the first key signal since the console started
std::atomic<int> gUnreadStops{0};  // key signals not yet taken as Esc (the forced end counts them)
std::atomic<bool> gHangupKeepsRunning{false};
std::atomic<int> gHangups{0};  // SIGHUPs not yet taken by the program, when it keeps running on them
constexpr char kHangupByte = 'H';  // wakes the idle wait; not a key
volatile sig_atomic_t gRawActive = 0;
int gRawFd = -1;
struct termios gSavedTermios;
bool gAtExitRegistered = false;

void RestoreTerminal() {
  if (!gRawActive) return;
  tcsetattr(gRawFd, TCSANOW, &gSavedTermios);
  gRawActive = 0;
}

// A byte into the signal pipe, counted so the pipe is read.
void WakeWith(char byte) {
  gUnreadSignals.fetch_add(1);
  int fd = gSignalWriteFd.load();
  if (fd >= 0) {
    ssize_t n = write(fd, &byte, 1);
    (void)n;
  }
}

void OnKeySignal(int sig) {
  int saved = errno;
  if (sig == SIGHUP && gHangupKeepsRunning.load()) {
    gHangups.fetch_add(1);
    WakeWith(kHangupByte);
    errno = saved;
    return;
  }
  int none = 0;
  gStopSignal.compare_exchange_strong(none, sig);
  if (gUnreadStops.fetch_add(1) + 1 >= kSignalsBeforeForce) {
    RestoreTerminal();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns
  } else {
    WakeWith(char(CON_KEY_ESC));
  }
  errno = saved;
}

// A fatal signal: the terminal back as it was, then the previous handling
// (the default, or a sanitizer's report) when the handler returns.
void OnFatalSignal(int sig) {
  RestoreTerminal();
  for (size_t i = 0; i < kFatalSignalCount; ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &gCon.OldFatal[i], nullptr);
  raise(sig);
}

void InstallKeySignals() {
  for (size_t i = 0; i < kKeySignalCount; ++i) {
    struct sigaction old{};
    sigaction(kKeySignals[i], nullptr, &old);
    gCon.KeyHandled[i] = false;
    // A signal ignored at start (nohup, a background job) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa{};
    sa.sa_handler = OnKeySignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kKeySignals[i], &sa, &gCon.OldKey[i]);
    gCon.KeyHandled[i] = true;
  }
}

void RemoveKeySignals() {
  for (size_t i = 0; i < kKeySignalCount; ++i)
    if (gCon.KeyHandled[i]) sigaction(kKeySignals[i], &gCon.OldKey[i], nullptr);
  std::fill(std::begin(gCon.KeyHandled), std::end(gCon.KeyHandled), false);
}

void InstallFatalSignals() {
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    struct sigaction sa{};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kFatalSignals[i], &sa, &gCon.OldFatal[i]);
  }
  gCon.FatalHandled = true;
}

void RemoveFatalSignals() {
  if (!gCon.FatalHandled) return;
  for (size_t i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i], &gCon.OldFatal[i], nullptr);
  gCon.FatalHandled = false;
}

// Raw mode: no echo, no line editing, CR as the terminal sends it. Ctrl-C
// still raises SIGINT (and so arrives as Esc); output keeps its newline
// translation so text lines show as written.
bool EnterRawMode(int fd) {
  if (!isatty(fd)) return false;
  pid_t foreground = tcgetpgrp(fd);  // -1 when it is not our controlling terminal
  if (foreground >= 0 && foreground != getpgrp()) return false;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  gSavedTermios = t;
  gRawFd = fd;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (!gAtExitRegistered) {
    std::atexit(RestoreTerminal);
    gAtExitRegistered = true;
  }
  InstallFatalSignals();
  gRawActive = 1;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    gRawActive = 0;
    RemoveFatalSignals();
    return false;
  }
  return true;
}

void WatchInput(bool on) {
  if (gCon.EpollFd < 0 || gCon.In < 0 || on == gCon.InputWatched) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = gCon.In;
  // Regular files cannot be watched; poll() treats them as always readable.
  if (epoll_ctl(gCon.EpollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, gCon.In, &ev) == 0 || !on)
    gCon.InputWatched = on;
}

void EndInput() {
  std::string keys;
  CON_DecoderFlush(gCon.Decoder, keys);
  gCon.Keys.insert(gCon.Keys.end(), keys.begin(), keys.end());
  WatchInput(false);
  gCon.InputEnded = true;
}

// A key signal counts itself before it writes its Esc to the pipe, so the
// pipe is read only when the count says something came (a key check costs no
// system call otherwise), and what was read is taken off the count.
void TakeSignals() {
  if (gCon.SignalPipe[0] < 0 || gUnreadSignals.load() == 0) return;
  char buf[64];
  ssize_t n;
  while ((n = read(gCon.SignalPipe[0], buf, sizeof buf)) > 0) {
    gUnreadSignals.fetch_sub(int(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != char(CON_KEY_ESC)) continue;  // a hangup only woke the wait
      gUnreadStops.fetch_sub(1);
      gCon.Keys.push_back(CON_KEY_ESC);
    }
  }
}

void ReadInputOnce() {
  pollfd p{gCon.In, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  if ((p.revents & POLLNVAL)) {
    EndInput();
    return;
  }
  char buf[kReadChunk];
  ssize_t n = read(gCon.In, buf, sizeof buf);
  if (n > 0) {
    std::string keys;
    CON_DecoderFeed(gCon.Decoder, std::string_view(buf, size_t(n)), keys);
    gCon.Keys.insert(gCon.Keys.end(), keys.begin(), keys.end());
    gCon.LastByte = TSteadyClock::now();
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    EndInput();  // end of input, or a terminal hung up
  }
}

bool EscWaitOver() {
  return TSteadyClock::now() - gCon.LastByte >= std::chrono::milliseconds(CON_ESC_WAIT_MS);
}

// Everything that has arrived, into the key queue; never blocks. The input
// is read only when `readInput`.
void Pump(bool readInput = true) {
  TakeSignals();
  if (!gCon.InputEnded && readInput) {
    bool full = gCon.Keys.size() >= kMaxQueuedKeys;
    if (!full) ReadInputOnce();
    if (!gCon.InputEnded) WatchInput(gCon.Keys.size() < kMaxQueuedKeys);
  }
  if (CON_DecoderPending(gCon.Decoder) && EscWaitOver()) {
    std::string keys;
    CON_DecoderFlush(gCon.Decoder, keys);
    gCon.Keys.insert(gCon.Keys.end(), keys.begin(), keys.end());
  }
}

// Waits until input or a signal arrives, at most timeoutMs (-1: no limit).
void WaitForInput(int timeoutMs) {
  pollfd fds[2] = {{gCon.SignalPipe[0], POLLIN, 0}, {gCon.InputEnded ? -1 : gCon.In, POLLIN, 0}};
  poll(fds, 2, timeoutMs);
}

int MsLeftOfEscWait() {
  auto left = std::chrono::milliseconds(CON_ESC_WAIT_MS) - (TSteadyClock::now() - gCon.LastByte);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : int(ms);
}

void AddToEpoll(int fd) {
  if (gCon.EpollFd < 0 || fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(gCon.EpollFd, EPOLL_CTL_ADD, fd, &ev);
}

// Only the main flow's idle call sets and clears it: clearing what is not
// set costs no system call.
void SetNewKeys(bool on) {
  if (gCon.NewKeysFd < 0 || on == gCon.NewKeysSet) return;
  gCon.NewKeysSet = on;
  uint64_t value = 1;
  ssize_t n = on ? write(gCon.NewKeysFd, &value, sizeof value) : read(gCon.NewKeysFd, &value, sizeof value);
  (void)n;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= size_t(n);
  }
}
}  // namespace

void CON_Start(int inputFd, int outputFd) {
  if (gCon.Running) CON_Stop();
  gCon.In = inputFd;
  gCon.Out = outputFd;
  gCon.OutIsTerminal = isatty(outputFd);
  gCon.Keys.clear();
  gCon.Decoder = TKeyDecoder{};
  gCon.InputEnded = inputFd < 0;
  gCon.InputWatched = false;
  gUnreadSignals.store(0);
  gUnreadStops.store(0);
  gStopSignal.store(0);
  gHangups.store(0);

  if (pipe2(gCon.SignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) gCon.SignalPipe[0] = gCon.SignalPipe[1] = -1;
  gCon.EpollFd = epoll_create1(EPOLL_CLOEXEC);
  gCon.NewKeysFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gCon.NewKeysSet = false;
  AddToEpoll(gCon.SignalPipe[0]);
  AddToEpoll(gCon.NewKeysFd);
  gSignalWriteFd.store(gCon.SignalPipe[1]);
  InstallKeySignals();

  if (!gCon.InputEnded && isatty(inputFd) && !EnterRawMode(inputFd)) {
    // A terminal we may not take (a background job): reading it would stop
    // the process, so it gives no keys, as if input had ended.
    gCon.InputEnded = true;
  }
  if (!gCon.InputEnded) WatchInput(true);
  gCon.Running = true;
}

void CON_Stop() {
  if (!gCon.Running) return;
  RestoreTerminal();
  RemoveFatalSignals();
  RemoveKeySignals();
  gSignalWriteFd.store(-1);
  CloseFd(gCon.SignalPipe[0]);
  CloseFd(gCon.SignalPipe[1]);
  PC_IdleForgetConsole(gCon.EpollFd);
  CloseFd(gCon.EpollFd);
  CloseFd(gCon.NewKeysFd);
  gCon.InputWatched = false;
  gCon.InputEnded = true;
  gCon.Running = false;
}

void CON_Write(std::string_view text) { WriteAll(gCon.Out, text.data(), text.size()); }

void CON_ClrScr() {
  static constexpr char kHomeAndClear[] = "\x1b[H\x1b[2J";
  if (gCon.OutIsTerminal) WriteAll(gCon.Out, kHomeAndClear, sizeof kHomeAndClear - 1);
}

bool CON_KeyPressed() {
  if (!gCon.Keys.empty()) return true;
  if (!gCon.Running) return false;
  TSteadyClock::time_point now = TSteadyClock::now();
  bool scan = now - gCon.LastScan >= kKeyScanInterval;
  if (scan) gCon.LastScan = now;
  Pump(scan);
  return !gCon.Keys.empty();
}

uint8_t CON_ReadKey() {
  while (gCon.Keys.empty()) {
    if (!gCon.Running) return CON_KEY_ESC;
    Pump();
    if (!gCon.Keys.empty()) break;
    if (gCon.InputEnded) return CON_KEY_ESC;  // no key can ever come
    WaitForInput(CON_DecoderPending(gCon.Decoder) ? MsLeftOfEscWait() : -1);
  }
  uint8_t k = gCon.Keys.front();
  gCon.Keys.pop_front();
  return k;
}

int CON_StopSignal() { return gStopSignal.load(); }

void CON_KeepRunningOnHangup(bool keep) { gHangupKeepsRunning.store(keep); }

int CON_TakeHangups() {
  TakeSignals();
  return gHangups.exchange(0);
}

int CON_WaitFd(bool inputMayHaveCome) {
  if (!gCon.Running || gCon.InputEnded) return -1;
  // Take in what is already there, so that input the program has not asked
  // for keeps the idle call from waiting only while it is new: keys taken in
  // now wake the idle call once, then it waits for the next arrival.
  SetNewKeys(false);
  size_t before = gCon.Keys.size();
  Pump(inputMayHaveCome);
  // A hangup the program has not taken yet keeps the idle call awake too.
  if (gCon.Keys.size() > before || gHangups.load() > 0) SetNewKeys(true);
  if (gCon.InputEnded) return -1;
  return gCon.EpollFd;
}

void CON_InjectKeys(std::string_view bytes) { gCon.Keys.insert(gCon.Keys.end(), bytes.begin(), bytes.end()); }
