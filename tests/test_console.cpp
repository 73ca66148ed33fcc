// The console: key decoding from a byte stream, keys from a pipe (and its
// end), signals as Esc, the terminal's raw mode and its restoring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pc/console.h"

namespace {
using namespace std::string_literals;

std::string Ext(uint8_t scan) { return std::string(1, '\0') + char(scan); }

struct TDecodeCase {
  std::string Bytes;
  std::string Keys;
};

const TDecodeCase kDecodeCases[] = {
    {"abc\r", "abc\r"},
    {"\xe9\x7f\t", "\xe9\x7f\t"},
    {"\x1b[A", Ext(CON_SCAN_UP)},
    {"\x1b[B", Ext(CON_SCAN_DOWN)},
    {"\x1b[C", Ext(CON_SCAN_RIGHT)},
    {"\x1b[D", Ext(CON_SCAN_LEFT)},
    {"\x1bOA\x1bOD", Ext(CON_SCAN_UP) + Ext(CON_SCAN_LEFT)},
    {"\x1b[H\x1b[F\x1bOH\x1bOF", Ext(CON_SCAN_HOME) + Ext(CON_SCAN_END) + Ext(CON_SCAN_HOME) + Ext(CON_SCAN_END)},
    {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", Ext(CON_SCAN_HOME) + Ext(CON_SCAN_END) + Ext(CON_SCAN_HOME) + Ext(CON_SCAN_END)},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", Ext(CON_SCAN_INS) + Ext(CON_SCAN_DEL) + Ext(CON_SCAN_PGUP) + Ext(CON_SCAN_PGDN)},
    {"\x1bOP\x1bOQ\x1bOR\x1bOS", Ext(0x3B) + Ext(0x3C) + Ext(0x3D) + Ext(0x3E)},
    {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", Ext(0x3B) + Ext(0x3C) + Ext(0x3D) + Ext(0x3E) + Ext(0x3F)},
    {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", Ext(0x40) + Ext(0x41) + Ext(0x42) + Ext(0x43) + Ext(0x44)},
    {"\x1b[23~\x1b[24~", Ext(CON_SCAN_F11) + Ext(CON_SCAN_F12)},
    {"\x1b[[A\x1b[[E", Ext(0x3B) + Ext(0x3F)},                     // linux console F1, F5
    {"\x1b[1;5A\x1b[15;2~", Ext(CON_SCAN_UP) + Ext(0x3F)},         // modifiers ignored
    {"\x1b[Z", Ext(CON_SCAN_SHIFT_TAB)},
    // Esc on its own
    {"\x1b", "\x1b"},
    {"a\x1b", "a\x1b"},
    {"\x1b\x1b[A", "\x1b" + Ext(CON_SCAN_UP)},
    {"\x1bx", "\x1bx"},
    {"\x1b\r", "\x1b\r"},
    // cut short by the end of input
    {"\x1b[", "\x1b["},
    {"\x1bO", "\x1bO"},
    {"ab\x1b[1", "ab"},
    // unknown or malformed: dropped, the bytes around them kept
    {"a\x1b[99~b", "ab"},
    {"a\x1b[?25hb", "ab"},
    {"a\x1b[200~b", "ab"},
    {"a\x1b[ qb", "ab"},
    {"a\x1b[Eb\x1bOzc", "abc"},
    {"\x1b[" + std::string(40, '1') + "~x", "x"},
    {"\x1b[" + std::string(40, '1') + "A", ""},
    {"\x1b[1\r", "\r"},
    {"\x1b[1\x1b[A", Ext(CON_SCAN_UP)},
    {"\x1b[[\x1b[B", Ext(CON_SCAN_DOWN)},
    // a NUL byte is Ctrl-@, so a 0 is always followed by its scan code
    {"a\0b"s, "a"s + Ext(CON_SCAN_CTRL_AT) + "b"},
};

TEST(ConsoleDecoder, ByteStreamsBecomeKeys) {
  for (const auto& c : kDecodeCases) EXPECT_EQ(CON_DecodeKeys(c.Bytes), c.Keys) << "bytes: " << testing::PrintToString(c.Bytes);
}

TEST(ConsoleDecoder, SplitAcrossReadsDecodesTheSame) {
  for (const auto& c : kDecodeCases) {
    for (size_t cut = 0; cut <= c.Bytes.size(); ++cut) {
      TKeyDecoder d;
      std::string keys;
      CON_DecoderFeed(d, std::string_view(c.Bytes).substr(0, cut), keys);
      CON_DecoderFeed(d, std::string_view(c.Bytes).substr(cut), keys);
      CON_DecoderFlush(d, keys);
      EXPECT_EQ(keys, c.Keys) << "bytes: " << testing::PrintToString(c.Bytes) << " cut at " << cut;
    }
    TKeyDecoder d;
    std::string keys;
    for (char b : c.Bytes) CON_DecoderFeed(d, std::string_view(&b, 1), keys);
    CON_DecoderFlush(d, keys);
    EXPECT_EQ(keys, c.Keys) << "bytes one at a time: " << testing::PrintToString(c.Bytes);
  }
}

TEST(ConsoleDecoder, WaitingEscIsPendingUntilFlushed) {
  TKeyDecoder d;
  std::string keys;
  CON_DecoderFeed(d, "\x1b", keys);
  EXPECT_TRUE(CON_DecoderPending(d));
  EXPECT_EQ(keys, "");
  CON_DecoderFlush(d, keys);  // no further byte in time
  EXPECT_EQ(keys, "\x1b");
  CON_DecoderFeed(d, "[A", keys);  // what comes later is plain text
  EXPECT_EQ(keys, "\x1b[A");
}

// --- the device ------------------------------------------------------------

bool Readable(int fd, int timeoutMs) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

// Waits, bounded, for a key the way a program's idle loop does.
bool WaitKey(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!CON_KeyPressed()) {
    if (std::chrono::steady_clock::now() > end) return false;
    int fd = CON_WaitFd();
    if (fd >= 0) Readable(fd, 10);
    else usleep(10000);
  }
  return true;
}

std::string ReadKeys(size_t count) {
  std::string keys;
  while (keys.size() < count && WaitKey(2000)) keys.push_back(char(CON_ReadKey()));
  return keys;
}

void WriteFd(int fd, std::string_view bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

class ConsolePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(In), 0);
    ASSERT_EQ(pipe(Out), 0);
    fcntl(Out[0], F_SETFL, O_NONBLOCK);
    CON_Start(In[0], Out[1]);
  }
  void TearDown() override {
    CON_Stop();
    for (int fd : {In[0], In[1], Out[0], Out[1]})
      if (fd >= 0) close(fd);
  }
  void EndInput() {
    close(In[1]);
    In[1] = -1;
  }
  std::string Output() {
    char buf[256];
    ssize_t n = read(Out[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  int In[2] = {-1, -1};
  int Out[2] = {-1, -1};
};

TEST_F(ConsolePipeTest, BytesAreKeysUntilTheInputEnds) {
  EXPECT_FALSE(CON_KeyPressed());
  ASSERT_GE(CON_WaitFd(), 0);
  EXPECT_FALSE(Readable(CON_WaitFd(), 0));  // nothing there: the idle call may sleep
  WriteFd(In[1], "ab\x1b[A");
  EXPECT_TRUE(Readable(CON_WaitFd(), 1000));
  EXPECT_EQ(ReadKeys(4), "ab" + Ext(CON_SCAN_UP));
  EndInput();
  EXPECT_FALSE(WaitKey(100));  // the end of input is not a key
  EXPECT_EQ(CON_WaitFd(), -1);
  EXPECT_FALSE(CON_KeyPressed());
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);  // no key can come: a waiting program is not stuck
}

TEST_F(ConsolePipeTest, EscBeforeTheEndOfInputIsAKey) {
  WriteFd(In[1], "q\x1b");
  EndInput();
  EXPECT_EQ(ReadKeys(2), "q\x1b");
  EXPECT_FALSE(CON_KeyPressed());
}

TEST_F(ConsolePipeTest, LoneEscComesAfterAShortWait) {
  WriteFd(In[1], "\x1b");
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);  // blocks only for the Esc wait
  WriteFd(In[1], "\x1b[B");
  EXPECT_EQ(ReadKeys(2), Ext(CON_SCAN_DOWN));
}

TEST_F(ConsolePipeTest, InjectedKeysFollowWaitingOnes) {
  WriteFd(In[1], "x");
  ASSERT_TRUE(WaitKey(1000));
  const std::string injected = Ext(CON_SCAN_F1).append(1, char(CON_KEY_ESC));
  CON_InjectKeys(injected);
  EXPECT_EQ(ReadKeys(4), std::string("x").append(injected));
}

TEST_F(ConsolePipeTest, InputNotYetTakenStopsAtABoundAndIsNotLost) {
  const std::string data(10000, 'k');
  WriteFd(In[1], data);
  for (int i = 0; i < 200; ++i) CON_WaitFd();  // idle passes of a program that takes no keys
  EXPECT_FALSE(Readable(CON_WaitFd(), 0));       // so the idle call does not spin
  EXPECT_EQ(ReadKeys(data.size()), data);
}

TEST_F(ConsolePipeTest, ClearScreenWritesNothingWhenNotATerminal) {
  CON_ClrScr();
  CON_Write("hello\r\n");
  EXPECT_EQ(Output(), "hello\r\n");
}

TEST_F(ConsolePipeTest, TerminatingSignalsArriveAsEsc) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    raise(sig);
    EXPECT_TRUE(Readable(CON_WaitFd(), 1000)) << sig;  // wakes the idle call
    ASSERT_TRUE(CON_KeyPressed()) << sig;
    EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC) << sig;
    EXPECT_FALSE(CON_KeyPressed()) << sig;
  }
  CON_Stop();
  struct sigaction sa{};
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);  // handlers go with the console
}

// The first signal is kept for a runner of several programs; a new console
// starts without one.
TEST_F(ConsolePipeTest, FirstTerminatingSignalIsKeptUntilTheNextStart) {
  EXPECT_EQ(CON_StopSignal(), 0);
  raise(SIGHUP);
  raise(SIGTERM);
  EXPECT_EQ(CON_StopSignal(), SIGHUP);
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);
  EXPECT_EQ(CON_StopSignal(), SIGHUP) << "taking the key does not forget the signal";
  CON_Start(In[0], Out[1]);
  EXPECT_EQ(CON_StopSignal(), 0);
}

// A program that keeps running on SIGHUP: the hangup wakes the idle call,
// is counted once, and becomes no key; SIGTERM still stops it.
TEST_F(ConsolePipeTest, HangupWakesAndIsCountedWhenTheProgramKeepsRunning) {
  CON_KeepRunningOnHangup(true);
  EXPECT_EQ(CON_TakeHangups(), 0);
  raise(SIGHUP);
  raise(SIGHUP);
  raise(SIGHUP);  // three: more than a stop may go unread before the forced end
  EXPECT_TRUE(Readable(CON_WaitFd(), 1000)) << "wakes the idle call";
  EXPECT_FALSE(CON_KeyPressed()) << "no key";
  EXPECT_EQ(CON_TakeHangups(), 3);
  EXPECT_EQ(CON_TakeHangups(), 0);
  EXPECT_EQ(CON_StopSignal(), 0);
  raise(SIGTERM);
  ASSERT_TRUE(CON_KeyPressed());
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);
  EXPECT_EQ(CON_StopSignal(), SIGTERM);
  CON_KeepRunningOnHangup(false);
  raise(SIGHUP);
  ASSERT_TRUE(CON_KeyPressed()) << "a stop key again";
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);
  EXPECT_EQ(CON_TakeHangups(), 0);
}

TEST_F(ConsolePipeTest, SignalAfterTheEndOfInputIsStillAnEsc) {
  EndInput();
  EXPECT_FALSE(WaitKey(50));
  raise(SIGTERM);
  EXPECT_TRUE(CON_KeyPressed());
  EXPECT_EQ(CON_ReadKey(), CON_KEY_ESC);
}

// --- a terminal --------------------------------------------------------------

class ConsoleTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(Slave, &Before), 0);
    ASSERT_TRUE(Before.c_lflag & ICANON);
    DevNull = open("/dev/null", O_WRONLY);
  }
  void TearDown() override {
    CON_Stop();
    close(Master);
    close(Slave);
    close(DevNull);
  }
  void ExpectRestored() {
    struct termios now;
    ASSERT_EQ(tcgetattr(Slave, &now), 0);
    EXPECT_EQ(now.c_lflag, Before.c_lflag);
    EXPECT_EQ(now.c_iflag, Before.c_iflag);
    EXPECT_EQ(now.c_oflag, Before.c_oflag);
    EXPECT_EQ(now.c_cc[VMIN], Before.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], Before.c_cc[VTIME]);
  }
  int Master = -1, Slave = -1, DevNull = -1;
  struct termios Before;
};

TEST_F(ConsoleTerminalTest, RawWhileRunningAndRestoredOnStop) {
  CON_Start(Slave, DevNull);
  struct termios raw;
  ASSERT_EQ(tcgetattr(Slave, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_FALSE(raw.c_iflag & ICRNL);
  EXPECT_TRUE(raw.c_lflag & ISIG);  // Ctrl-C still signals, and so arrives as Esc
  WriteFd(Master, "x\r\x1b[A\x1b[24~");
  EXPECT_EQ(ReadKeys(6), "x\r" + Ext(CON_SCAN_UP) + Ext(CON_SCAN_F12));
  CON_Stop();
  ExpectRestored();
}

TEST_F(ConsoleTerminalTest, ClearScreenOnATerminal) {
  CON_Start(Slave, Slave);
  CON_ClrScr();
  char buf[64];
  ASSERT_TRUE(Readable(Master, 1000));
  ssize_t n = read(Master, buf, sizeof buf);
  EXPECT_NE(std::string(buf, size_t(n > 0 ? n : 0)).find("\x1b[2J"), std::string::npos);
}

// How a process with the terminal in raw mode ends, without CON_Stop.
enum class TEnding { Exit, Abort, Segv, ThreeUnreadSignals };

TEST_F(ConsoleTerminalTest, RestoredHoweverTheProcessEnds) {
  for (TEnding ending : {TEnding::Exit, TEnding::Abort, TEnding::Segv, TEnding::ThreeUnreadSignals}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(DevNull, 2);  // a sanitizer's report of the crash is expected here
      CON_Start(Slave, DevNull);
      struct termios raw;
      tcgetattr(Slave, &raw);
      if (raw.c_lflag & ICANON) _exit(99);  // not raw: nothing to show
      switch (ending) {
        case TEnding::Exit: std::exit(0);
        case TEnding::Abort: std::abort();
        case TEnding::Segv: raise(SIGSEGV); break;
        case TEnding::ThreeUnreadSignals:
          for (int i = 0; i < 3; ++i) raise(SIGTERM);
          break;
      }
      _exit(98);  // should not get here
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 98) << int(ending) << " status " << status;
    if (ending == TEnding::ThreeUnreadSignals) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    ExpectRestored();
  }
}
}  // namespace
