// Module ftpsrv: the session's state table, the command parser and its
// replies, the login rule, paths, the listing line, transfers block by block,
// ABOR, the idle time-out and the server's pass. The far end of every
// connection is the test, through a stream transport registered in the socket
// dispatch table (support/fake_stream).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "netlib/dossock.h"
#include "netlib/ftpsrv.h"
#include "netlib/ftptime.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "support/fake_stream.h"
#include "support/pc_fixture.h"

namespace {
// The address the fixture's clients connect from by default. The PORT tests spell it out as
// 10,0,0,5, and the two must agree, because the server refuses a PORT that names another address
// than that of the control connection.
constexpr uint32_t CLIENT_ADDR = FAKE_Addr(10, 0, 0, 5);
// Port 21 in network byte order, as the socket address holds it: 21 is 0x0015, and with its two
// bytes swapped 0x1500.
constexpr uint16_t FTP_PORT_NET = 0x1500;
constexpr int64_t TICK_MS = 55;  // the millisecond counter moves in steps of one timer tick

// The kit with the FTP module and no transport of its own: the stream
// transport is the test's (support/fake_stream), and there is no card.
TKitOptions FTPKit() {
  TKitOptions kit;
  kit.ICMP = kit.UDP = kit.TCP = false;
  kit.PacketDriver = false;
  kit.FTPServer = true;
  return kit;
}

// The program's verifier as the server sees it: anna with "secret".
bool AnnaWithSecret(const std::string& UserName, const std::string& Password) {
  // Both comparisons are exact. The server hands the name over in upper case, so "anna" typed in
  // any case matches here, while the password arrives as typed, so "Secret" is refused.
  return UserName == "ANNA" && Password == "secret";
}

// The base fixture: an emulated PC, the fake stream transport and one started server. Nothing runs
// in the background for the sessions: a test puts bytes into a fake connection, moves the virtual
// clock if it needs to, calls Work for one pass and takes what the server wrote. Subclasses add a
// drive, a log or a passive port range.
class FTPTest : public PCTest {
 protected:
  // The order matters: the options go to the machine before it starts, the clock moves before the
  // kit takes its first reading, and the fake transport is registered before Start asks for a
  // listening socket.
  void SetUp() override {
    // An anonymous file in memory takes the console output, so a test can read back what an
    // operator would have seen.
    ConsoleFd = memfd_create("console", 0);
    ASSERT_GE(ConsoleFd, 0);
    TMachineOptions o = DefaultOptions();
    o.ConsoleOut = ConsoleFd;
    Options(o);
    StartPC(o);
    // The millisecond counter takes its first reading as its origin; a reading
    // of tick 0 would count as no reading at all, so time starts one tick in.
    CLOCK_AdvanceTicks(1);
    Kit_Startup(FTPKit());
    FAKE_StartStream();
    Server = new TFTPServer;
    Server->SetVerifier(AnnaWithSecret);
    ASSERT_TRUE(Server->Start(0, FTP_PORT_NET, "C:\\"));
  }
  // Called from SetUp before the machine starts, so that a subclass can still change the options,
  // as the file tests do to map a drive.
  virtual void Options(TMachineOptions&) {}
  // The kit goes down while the fake transport is still there to close sockets through, and the
  // machine stops after both. The server is not deleted here, so a test that destroys it itself
  // sets the pointer to null.
  void TearDown() override {
    Kit_Shutdown();
    FAKE_StopStream();
    PC_Stop();
    close(ConsoleFd);
  }

  // Reads everything written so far from the start on. pread carries its own offset, so the file
  // position that the console writes at stays where it is and a test may call this in the middle
  // of a conversation.
  std::string Console() {
    std::string s;
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(ConsoleFd, buf, sizeof buf, pos)) > 0) {
      s.append(buf, size_t(n));
      pos += n;
    }
    return s;
  }

  // A client connects; one pass accepts it and greets it.
  TFakeConn* Connect() {
    // The greeting is taken and thrown away, so that the next Take holds only answers to what the
    // test sends. Clients made here share port 40000, so two of them cannot be told apart by
    // SessionOf; tests with several reach them by index or connect from ports of their own.
    TFakeConn* c = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40000));
    Server->Work();
    c->Take();
    return c;
  }
  // A client from Addr connects; one pass accepts it; what it was told.
  TFakeConn* ConnectFrom(uint32_t Addr, uint16_t Port, std::string* Told = nullptr) {
    // Unlike Connect, this gives each client its own address and port, and hands back the first
    // text, which is the greeting for an admitted client and a 421 line for one turned away.
    TFakeConn* c = FakeStream->Request(Addr, FAKE_Port(Port));
    Server->Work();
    std::string t = c->Take();
    if (Told) *Told = t;
    return c;
  }
  // PASS sent, and the passes of the clock until it is answered (bounded).
  std::string PassAnswered(TFakeConn* c, const std::string& Password, int64_t* Waited = nullptr) {
    // If the answer comes in the pass of the PASS itself, the loop in Answered does not run and
    // Waited is 0.
    return Answered(c, Say(c, "PASS " + Password + "\r\n"), Waited);
  }
  // Moves the virtual clock tick by tick until a reply shows up. The bound of 2000 passes of 55 ms
  // is 110 seconds of virtual time; when it runs out, the empty reply is returned and the caller's
  // comparison fails instead of the test hanging.
  std::string Answered(TFakeConn* c, std::string reply, int64_t* Waited = nullptr) {
    int64_t start = GetMSCounter();
    for (int i = 0; i < 2000 && reply.empty(); ++i) {
      CLOCK_AdvanceMs(TICK_MS);
      Server->Work();
      WhilePasswordChecked();
      reply = c->Take();
    }
    if (Waited) *Waited = GetMSCounter() - start;
    return reply;
  }
  // Finds a client's session by address and port, both in network order, since the position in the
  // list says nothing about who it belongs to. Returns null once the session has ended, so callers
  // that expect one check first.
  TFTPConnection* SessionOf(TFakeConn* c) {
    for (int i = 0; i < Server->FConnections->Count(); ++i)
      if (Session(i)->FRemotePeer.Port == c->Peer.Port && Session(i)->FRemotePeer.Addr == c->Peer.Addr)
        return Session(i);
    return nullptr;
  }
  // The pointer is good only while the session lives; tests ask again after a pass that may have
  // ended it.
  TFTPConnection* Session(int i = 0) { return Server->FConnections->At(i); }
  bool AnyPasswordPending() {
    for (int i = 0; i < Server->FConnections->Count(); ++i)
      if (Session(i)->PasswordPending()) return true;
    return false;
  }
  // Passes until no session checks a password (bounded by wall time).
  void WhilePasswordChecked() {
    // The helper thread that checks a password runs in real time, which the virtual clock does not
    // measure, hence the steady clock for the bound. Each round is a server pass, because it is in
    // a pass that the session picks up the answer.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (AnyPasswordPending() && std::chrono::steady_clock::now() < end) Server->Work();
  }

  // Text arrives in one read; one pass (and the passes until a password
  // check on its helper thread is done); what the server answered.
  std::string Say(TFakeConn* c, const std::string& text) {
    // The text is appended, so bytes the server has not read yet stay ahead of it. Since this
    // waits for a running check, tests that want to look at a session during its check write to
    // ToProgram and call Work themselves.
    c->ToProgram += text;
    Server->Work();
    WhilePasswordChecked();
    return c->Take();
  }
  // A failed PASS: nothing in its own pass; the reply comes once its delay
  // has passed.
  std::string SayFailing(TFakeConn* c, const std::string& text) {
    // The empty answer is itself part of the check: a refusal must not show before its delay. One
    // tick more than the delay is added, because the counter moves in steps of 55 ms and could
    // otherwise stop just short.
    EXPECT_EQ(Say(c, text), "") << text;
    CLOCK_AdvanceMs(FTP_LOGIN_FAILURE_DELAY + TICK_MS);
    Server->Work();
    return c->Take();
  }
  // Relies on a verifier that accepts anna with "secret" at once. The expected 230 also makes a
  // failed login show up here rather than in whatever the test does next.
  TFakeConn* LoggedIn() {
    TFakeConn* c = Connect();
    Say(c, "USER anna\r\n");
    EXPECT_EQ(Say(c, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
    return c;
  }

  int ConsoleFd = -1;
  TFTPServer* Server = nullptr;
};

// ---------------------------------------------------------------------------
// Greeting, parser and replies.

TEST_F(FTPTest, GreetingAndFirstCommandInOnePass) {
  // The request is made by hand because Connect would swallow the greeting. SYST is already
  // waiting when the connection is accepted, so one pass has to accept, greet, read and answer, in
  // that order.
  TFakeConn* c = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40000));
  c->ToProgram = "SYST\r\n";
  Server->Work();
  EXPECT_EQ(c->Take(),
            "220-Brisca/DOS FTP Server ready.\r\n"
            "220-Written by the netkit developers.\r\n"
            "220 Version 2.0, September 2001 Thanks to everyone who tried it on real networks.\r\n"
            "215 UNIX Type: L8\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

// The verb ends at the first blank. A leading blank therefore gives an empty verb, and a tab does
// not separate, so "USER\tanna" is one unknown verb, shown in upper case. What follows the blank
// after SYST is an argument that the command ignores.
TEST_F(FTPTest, ParserCases) {
  struct Case {
    const char* Text;
    const char* Reply;
  } cases[] = {
      {"\r\n", "502 Command \"\" not implemented yet.\r\n"},
      {" USER anna\r\n", "502 Command \"\" not implemented yet.\r\n"},
      {"USER\tanna\r\n", "502 Command \"USER\tANNA\" not implemented yet.\r\n"},
      {"xyzzy plugh\r\n", "502 Command \"XYZZY\" not implemented yet.\r\n"},
      {"noop\r\n", "200 Ok.\r\n"},
      {"NOOP\n", "200 Ok.\r\n"},  // a bare LF ends a line too
      {"syst   \t\r\n", "215 UNIX Type: L8\r\n"},
  };
  TFakeConn* c = Connect();
  for (const Case& k : cases) EXPECT_EQ(Say(c, k.Text), k.Reply) << k.Text;
  // None of these lines has moved the session on, not even the two that contain USER.
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

// The 331 comes without asking the verifier: whether the name is known shows only after the PASS,
// and then just as a failed login.
TEST_F(FTPTest, LowerCaseUserShowsNameInUpperCase) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "user anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingPassword);
  EXPECT_EQ(Session()->FUserName, "ANNA");
}

// ---------------------------------------------------------------------------
// Control lines: commands are lines, whatever pieces the bytes arrive in.

TEST_F(FTPTest, CommandsInOneSegmentAreAnsweredOneByOneInOrder) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "PWD\r\nNOOP\r\nSYST\n"),
            "530 You are not logged in. Use USER and PASS commands first.\r\n200 Ok.\r\n215 UNIX Type: L8\r\n");
  // Many at once: each one answered, none lost or merged.
  const int count = 10000;
  // 60000 bytes wait at once. The loop does not assume how many a pass takes; it runs until they
  // are read, with one pass allowed per command at most. The pass after it answers lines that were
  // read but still held in the session's line buffer.
  std::string many;
  for (int i = 0; i < count; ++i) many += "NOOP\r\n";
  c->ToProgram = many;
  std::string replies;
  for (int pass = 0; pass < count && !c->ToProgram.empty(); ++pass) {
    Server->Work();
    replies += c->Take();
  }
  Server->Work();
  replies += c->Take();
  std::string expected;
  for (int i = 0; i < count; ++i) expected += "200 Ok.\r\n";
  // Comparing the whole text finds a lost, doubled or merged command as well as a reply that
  // differs.
  EXPECT_EQ(replies, expected);
}

TEST_F(FTPTest, CommandInPiecesWaitsForItsLineEnd) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "US"), "");
  EXPECT_EQ(Say(c, "ER an"), "");
  EXPECT_EQ(Say(c, "na\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  // CR and LF in two segments: still one line end.
  EXPECT_EQ(Say(c, "NOOP\r"), "");
  // The LF ends the NOOP whose CR came in the piece before, and the SYST behind it is a line of
  // its own: two replies from this one piece.
  EXPECT_EQ(Say(c, "\nSYST\r\n"), "200 Ok.\r\n215 UNIX Type: L8\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingPassword);
  std::string con = Console();
  const std::string tag = "[1 10.0.0.5:40000] ";
  // The line break ahead of the tag proves that the command starts a console line, so nothing of
  // its earlier pieces was printed before it.
  EXPECT_NE(con.find("\n" + tag + "USER anna\r\n" + tag + "331 "), std::string::npos) << con;  // shown once, whole
  // "US" was the first piece; followed by a line end it would mean that a fragment had been shown
  // as a command.
  EXPECT_EQ(con.find("US\r\n"), std::string::npos) << con;
}

// Only a whole command line restarts the idle time: a line that comes in
// pieces is answered when its end comes, but the bytes before it keep
// nothing open.
TEST_F(FTPTest, IdleTimeRestartsOnlyOnWholeLines) {
  // The deadline is 300 s after the last whole line. NOOP is begun here and finished one second
  // before that time, which puts the deadline off; the "NO" behind it starts a line that gets no
  // end.
  TFakeConn* c = LoggedIn();
  EXPECT_EQ(Say(c, "NOO"), "");
  CLOCK_AdvanceMs(FTP_CLOSE_TIMEOUT - 1000);
  EXPECT_EQ(Say(c, "P\r\nNO"), "200 Ok.\r\n");
  // A byte every minute, never a line end: the session ends 300 s after the NOOP.
  for (int64_t waited = 0; waited + 60000 < FTP_CLOSE_TIMEOUT; waited += 60000) {
    CLOCK_AdvanceMs(60000);
    EXPECT_EQ(Say(c, "O"), "");
    ASSERT_EQ(Server->FConnections->Count(), 1) << waited;
  }
  CLOCK_AdvanceMs(60000 + TICK_MS);
  Say(c, "O");
  EXPECT_EQ(Server->FConnections->Count(), 0);
  // An idle session ends without a word to the client.
  EXPECT_EQ(c->Take(), "");
}

TEST_F(FTPTest, EndlessLineIsRefusedOnceAndTheNextLineAnswered) {
  // The lengths work out as follows: 4 for the verb, the bound less 6 in blanks and 2 for CR LF
  // make exactly the bound. With the bound less 5 in blanks the line is one byte over it.
  TFakeConn* c = Connect();
  // A line of exactly the bound, its CR LF included, is still a command.
  EXPECT_EQ(Say(c, "NOOP" + std::string(FTP_MAX_LINE - 6, ' ') + "\r\n"), "200 Ok.\r\n");
  // One byte more is too long; what hides at its end is never run.
  EXPECT_EQ(Say(c, "NOOP" + std::string(FTP_MAX_LINE - 5, ' ') + "\r\n"), "500 Command line too long.\r\n");
  // The refusal costs only the long line. The USER behind it in the same segment is run, and
  // leaves the session waiting for the password that the end of this test sends.
  EXPECT_EQ(Say(c, "USER " + std::string(FTP_MAX_LINE, 'x') + "\r\nUSER anna\r\n"),
            "500 Command line too long.\r\n331 User ANNA accepted. Password needed.\r\n");
  // Megabytes without a line end: one reply, and the session holds no more than the bound.
  std::string replies;
  // Three million bytes in 3000 pieces, all of them one line. The 500 comes when the bound is
  // first passed, and the pieces after it are dropped silently.
  const std::string chunk(1000, 'A');
  for (int i = 0; i < 3000; ++i) {
    replies += Say(c, chunk);
    // What is held has to be checked after every piece, as a buffer that grew and was emptied
    // later would not show at the end.
    ASSERT_LT(Session()->FLines.Partial(), FTP_MAX_LINE);
  }
  EXPECT_EQ(replies, "500 Command line too long.\r\n");
  // The first PASS is still the tail of the endless line and is dropped with it. Only the second
  // stands on a line of its own, and it is the one that logs in, so a single 230 is expected.
  EXPECT_EQ(Say(c, "AAAA PASS secret\r\nPASS secret\r\n"), "230 User ANNA logged in.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
}

// The PASS is read in the same pass as the USER and must find the state that USER has just set;
// handled out of order it would be answered with 503.
TEST_F(FTPTest, UserAndPassInOneSegmentAreTwoCommands) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "USER anna\r\nPASS secret\r\n"),
            "331 User ANNA accepted. Password needed.\r\n230 User ANNA logged in.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  // Nothing shows the password: no reply, no echo.
  EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
  std::string con = Console();
  // The first letter is left out, so that this finds "secret" as well as "Secret"; the next check
  // does the same for a password turned to upper case.
  EXPECT_EQ(con.find("ecret"), std::string::npos) << con;
  EXPECT_EQ(con.find("ECRET"), std::string::npos) << con;
  const std::string tag = "[1 10.0.0.5:40000] ";
  // The console shows the PASS command by its verb alone, and each reply is followed by an empty
  // line without a tag.
  EXPECT_NE(con.find(tag + "USER anna\r\n" + tag + "331 User ANNA accepted. Password needed.\r\n\r\n" + tag +
                     "PASS\r\n" + tag + "230 "),
            std::string::npos)
      << con;
}

TEST_F(FTPTest, HelpTextExactAndSiteHelp) {
  // The verbs stand in alphabetical order. PASV and EPSV are missing because this server has no
  // passive port range; the passive tests look for them in the same text.
  const char* help =
      "214-Valid commands are:\r\n"
      "214-\r\n"
      "214-   ABOR    APPE    CDUP    CWD     DELE    EPRT    FEAT    HELP\r\n"
      "214-   LIST    MDTM    MFMT    MKD     MLSD    MLST    NLST    NOOP\r\n"
      "214-   OPTS    PASS    PORT    PWD     QUIT    REST    RETR    RMD\r\n"
      "214-   RNFR    RNTO    SITE    SIZE    STAT    STOR    SYST    TYPE\r\n"
      "214    USER    XCUP    XCWD    XMKD    XPWD    XRMD\r\n";
  TFakeConn* c = Connect();
  // HELP ignores its argument and needs no login. The same text through SITE does need one.
  EXPECT_EQ(Say(c, "HELP me\r\n"), help);
  EXPECT_EQ(Say(c, "SITE help\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  EXPECT_EQ(Say(c, "SITE help extra\r\n"), help);
  // An unknown SITE command is quoted with its parameters as typed, whereas an unknown verb is
  // shown alone and in upper case.
  EXPECT_EQ(Say(c, "SITE chmod 644 x\r\n"), "502 Command \"SITE chmod 644 x\" not implemented yet.\r\n");
}

// ---------------------------------------------------------------------------
// Login rule and the state table.

TEST_F(FTPTest, LoginRule) {
  // One session takes the whole list, so a refused command must leave the state as it was for the
  // next. TYPE and PORT are among the commands accepted before login, since they only set what a
  // later transfer will use.
  TFakeConn* c = Connect();
  const char* notLogged = "530 You are not logged in. Use USER and PASS commands first.\r\n";
  for (const char* cmd : {"PWD\r\n", "XPWD\r\n", "CWD /\r\n", "CDUP\r\n", "MKD a\r\n", "RMD a\r\n", "RNFR a\r\n",
                          "RNTO b\r\n", "LIST\r\n", "NLST\r\n", "STOR a\r\n", "DELE a\r\n", "RETR a\r\n",
                          "SIZE a\r\n", "SITE help\r\n"})
    EXPECT_EQ(Say(c, cmd), notLogged) << cmd;
  // Accepted before login.
  EXPECT_EQ(Say(c, "SYST\r\n"), "215 UNIX Type: L8\r\n");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
  EXPECT_EQ(Say(c, "TYPE i\r\n"), "200 Type set to I.\r\n");
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  // Commands that are accepted early bring the session no nearer to a login.
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

TEST_F(FTPTest, UserAndPassStates) {
  TFakeConn* c = Connect();
  // PASS is judged by the state: 503 before a USER, a password check after one, and 550 once
  // logged in.
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "503 You are not logged in. Use USER command first.\r\n");
  EXPECT_EQ(Say(c, "USER anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  // A second name is refused between USER and PASS too, and the first name stays.
  EXPECT_EQ(Say(c, "USER bob\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
  EXPECT_EQ(Session()->FUserName, "ANNA");
  // A wrong password starts over; the next USER is accepted.
  EXPECT_EQ(SayFailing(c, "PASS Secret\r\n"), "530 Login incorrect.\r\n");
  // After a failure both the state and the name are cleared, so the client has to send USER again
  // before another PASS.
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
  EXPECT_EQ(Session()->FUserName, "");
  EXPECT_EQ(Say(c, "USER AnNa\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Say(c, "USER anna\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
}

// An unknown name gets as far as the password, and a PASS without an argument is checked as an
// empty password. Neither has a reply of its own that would tell it from a wrong password.
TEST_F(FTPTest, UnknownUserAndEmptyPasswordFail) {
  TFakeConn* c = Connect();
  Say(c, "USER bob\r\n");
  EXPECT_EQ(SayFailing(c, "PASS secret\r\n"), "530 Login incorrect.\r\n");
  Say(c, "USER anna\r\n");
  EXPECT_EQ(SayFailing(c, "PASS\r\n"), "530 Login incorrect.\r\n");
}

// A check the test decides: pending until Decide.
struct TManualCheck : TFTPLoginCheck {
  // The test changes this through its own pointer; the session asks Answer again in later passes
  // for as long as it says laPending.
  TFTPLoginAnswer FAnswer = laPending;
  TFTPLoginAnswer Answer() override { return FAnswer; }
};

// A PASS whose check takes time: in the passes while it runs the other
// sessions are served as usual, and the session's own later commands wait
// for its answer, in their order.
TEST_F(FTPTest, APasswordCheckHoldsOnlyItsOwnSession) {
  // A plain pointer for looking in from outside. The session owns the check, so the pointer must
  // not be used once the answer has been picked up.
  TManualCheck* check = nullptr;
  Server->SetLoginChecker([&](const std::string&, const std::string&) {
    auto c = std::make_unique<TManualCheck>();
    check = c.get();
    return std::unique_ptr<TFTPLoginCheck>(std::move(c));
  });
  TFakeConn* a = Connect();
  // Made by hand with a port of its own, as Connect would give it the first client's.
  TFakeConn* b = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  Server->Work();
  b->Take();
  Say(a, "USER anna\r\n");
  // Written straight to the connection: Say would go on making passes until the check ended, and
  // this one ends only when the test says so. The NOOP behind the PASS shows whether later
  // commands overtake it.
  a->ToProgram += "PASS secret\r\nNOOP\r\n";
  b->ToProgram += "NOOP\r\n";
  Server->Work();
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(Session(0)->PasswordPending());
  EXPECT_TRUE(Server->Busy());  // the answer is picked up without waiting for a segment
  EXPECT_EQ(a->Take(), "");
  EXPECT_EQ(b->Take(), "200 Ok.\r\n");
  // A second pass with the check still open must not let the NOOP through either.
  Server->Work();
  EXPECT_EQ(a->Take(), "");
  // The next pass finds the answer, finishes the login and then goes on with the line that waited,
  // so both replies come out together and in the order of the commands.
  check->FAnswer = laAccepted;
  Server->Work();
  EXPECT_FALSE(Session(0)->PasswordPending());
  EXPECT_EQ(a->Take(), "230 User ANNA logged in.\r\n200 Ok.\r\n");
}

// A session that ends while its check runs lets go of the check.
TEST_F(FTPTest, ASessionEndingDuringItsCheckReleasesIt) {
  // Set by the destructor of the check, which makes the release visible after the session and the
  // check are both gone.
  bool released = false;
  struct TWatchedCheck : TManualCheck {
    bool* FReleased;
    explicit TWatchedCheck(bool* Released) : FReleased(Released) {}
    ~TWatchedCheck() override { *FReleased = true; }
  };
  Server->SetLoginChecker([&](const std::string&, const std::string&) {
    return std::unique_ptr<TFTPLoginCheck>(new TWatchedCheck(&released));
  });
  TFakeConn* c = Connect();
  Say(c, "USER anna\r\n");
  c->ToProgram += "PASS secret\r\n";  // the check never decides
  Server->Work();
  ASSERT_TRUE(Session()->PasswordPending());
  // The far end closes while the answer is still laPending. One pass has to end the session
  // without waiting for the check.
  c->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
  EXPECT_TRUE(released);
}

TEST_F(FTPTest, WithoutAVerifierNobodyLogsIn) {
  // Two ways of having no verifier: no checker at all, and a checker that is an empty function.
  // Calling an empty std::function throws, so the second must be noticed before the call.
  const TFTPLoginChecker empty;
  for (const TFTPLoginChecker* checker : {static_cast<const TFTPLoginChecker*>(nullptr), &empty}) {
    // This session belongs to no server and has no socket. The test sets the state past the
    // greeting and calls the two command procedures directly instead of sending lines.
    TFTPConnection* s = new TFTPConnection(0, TInetSockAddr{}, "C:\\", checker);
    s->FStatus = stWaitingUser;
    s->Proc_USER("anna");
    s->Proc_PASS("secret");
    // The refused login has gone back to waiting for a name.
    EXPECT_EQ(s->FStatus, stWaitingUser);
    s->FStatus = stDone;
    s->Destroy();
  }
}

TEST_F(FTPTest, TheVerifierGetsTheNameInUpperCaseAndThePasswordUnchanged) {
  // The verifier may run on the session's helper thread. The list is read only after Say has
  // returned, and Say waits for the check to finish.
  std::vector<std::pair<std::string, std::string>> asked;
  Server->SetVerifier([&](const std::string& UserName, const std::string& Password) {
    asked.emplace_back(UserName, Password);
    return Password == "Pass Word";
  });
  TFakeConn* c = Connect();
  Say(c, "USER Anna\r\n");
  // The password holds a blank: the argument is the rest of the line, not its next word.
  EXPECT_EQ(Say(c, "PASS Pass Word\r\n"), "230 User ANNA logged in.\r\n");
  // Asked exactly once for one PASS, so one attempt cannot count as two.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("ANNA"), std::string("Pass Word")));
}

TEST_F(FTPTest, QuitSaysGoodbyeAndEndsSessionInSamePass) {
  TFakeConn* c = Connect();
  // The session ends with the 221, and the NOOP that came in the same segment is dropped with it.
  // The socket is closed and the session gone from the list by the time the pass returns.
  EXPECT_EQ(Say(c, "QUIT\r\nNOOP\r\n"), "221 Goodbye.\r\n");  // nothing after QUIT is handled
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

TEST_F(FTPTest, ClosedControlConnectionEndsSessionSilently) {
  TFakeConn* c = Connect();
  // The server learns of the close in its next read, and there is nobody left to send a goodbye
  // to.
  c->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(c->Take(), "");
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

TEST_F(FTPTest, IdleTimeoutAtExactly300000ms) {
  TFakeConn* c = LoggedIn();
  TFTPConnection* s = Session();
  int64_t start = GetMSCounter();
  // The login took no virtual time, so the deadline is exactly the full period away from the
  // counter as it stands.
  EXPECT_EQ(s->FCloseTimeout - start, FTP_CLOSE_TIMEOUT);
  // The counter moves in steps of 55 ms; the last step not past the deadline.
  while (GetMSCounter() + 55 <= s->FCloseTimeout) CLOCK_AdvanceTicks(1);
  // The loop has made 5454 steps of 55 ms, 299970 ms in all. The deadline lies 30 ms further,
  // between two ticks, so the session must still be there.
  Server->Work();
  ASSERT_EQ(Server->FConnections->Count(), 1);
  // The counter standing exactly at the deadline keeps the session.
  s->FCloseTimeout = GetMSCounter();
  Server->Work();
  ASSERT_EQ(Server->FConnections->Count(), 1);
  CLOCK_AdvanceTicks(1);
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
  EXPECT_EQ(c->Take(), "");  // no reply
  EXPECT_TRUE(c->ClosedByProgram);
}

TEST_F(FTPTest, ActivityPushesTimeoutForward) {
  TFakeConn* c = LoggedIn();
  // 400 s pass in all before the second check, but just 200 s since the NOOP, so the session
  // lives. Another 100.1 s take it past the 300 s after the NOOP.
  CLOCK_AdvanceMs(200000);
  Say(c, "NOOP\r\n");
  CLOCK_AdvanceMs(200000);
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 1);
  CLOCK_AdvanceMs(100100);
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

// ---------------------------------------------------------------------------
// The console.

TEST_F(FTPTest, ConsoleShowsConversationButNoPassword) {
  TFakeConn* c = Connect();
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  // A tab does not end the verb, so the password is part of an unknown command here. Such a line
  // is normally quoted, and still the console must not show it.
  Say(c, "PASS\tsecret\r\n");  // a verb of its own, answered with 502
  // An escape sequence that would retitle a terminal. On the console its control characters must
  // appear as readable text such as \x1b, so that the operator's screen does not act on it.
  Say(c, "NOOP\x1b]0;owned\x07\r\n");
  std::string con = Console();
  // Every line but the empty one after each reply names the session and its client.
  const std::string tag = "[1 10.0.0.5:40000] ";
  EXPECT_NE(con.find(tag + "USER anna\r\n" + tag + "331 User ANNA accepted. Password needed.\r\n\r\n"),
            std::string::npos)
      << con;
  EXPECT_NE(con.find(tag + "PASS\r\n" + tag + "230 User ANNA logged in.\r\n\r\n"), std::string::npos) << con;
  EXPECT_NE(con.find(tag + "220-Brisca/DOS FTP Server ready.\r\n" + tag + "220-"), std::string::npos) << con;
  EXPECT_EQ(con.find("ecret"), std::string::npos) << con;
  EXPECT_EQ(con.find("ECRET"), std::string::npos) << con;
  EXPECT_EQ(con.find('\x1b'), std::string::npos);
  EXPECT_NE(con.find("\\x1b]0;owned\\x07"), std::string::npos) << con;
}

TEST_F(FTPTest, NewSessionStartsAtRoot) {
  // The root is trimmed of blanks and given a closing backslash, and its case is kept. The current
  // directory starts out equal to it.
  TFTPConnection* s = new TFTPConnection(7, TInetSockAddr{}, " C:\\FTP ", nullptr);
  EXPECT_EQ(s->FRootPath, "C:\\FTP\\");
  EXPECT_EQ(s->FCurrentPath, "C:\\FTP\\");
  EXPECT_EQ(s->FStatus, stBanner);
  EXPECT_EQ(s->FDataSocket, 0);
  // The 7 given above is no socket of the fake transport, so it is cleared before the session is
  // destroyed.
  s->FCtrlSocket = 0;
  s->FStatus = stDone;
  s->Destroy();
}

// ---------------------------------------------------------------------------
// The listing line.

uint32_t PackTime(int year, int month, int day, int hour, int minute, int second) {
  // The packed DOS form: years from 1980 above bit 9, the month from bit 5, then the day; the hour
  // from bit 11, the minute from bit 5, then the seconds halved. 5 January 2001, 9:07 gives the
  // date 0x2A25 and the time 0x48E0. Odd seconds are lost: 59 is stored as 29 and comes back as
  // 58.
  uint32_t date = uint32_t(((year - 1980) << 9) | (month << 5) | day);
  uint32_t time = uint32_t((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

// Attribute 0x10 marks a directory and 0x01 read-only, so 0x11 gives "dr--r--r--"; 0x20, the
// archive bit, shows nowhere. Sizes are right-aligned to the same column up to the twelve digits
// tried here, and the hour is padded with a blank but the minute with a zero.
TEST_F(FTPTest, ListLineCases) {
  struct Case {
    uint8_t Attr;
    int64_t Size;
    uint32_t Time;
    const char* Name;
    const char* Line;
  } cases[] = {
      {0x20, 1234, PackTime(2001, 1, 5, 9, 7, 0), "README.TXT",
       "-rw-rw-rw-   1 owner    group            1234 Jan  5  9:07 readme.txt\r\n"},
      {0x21, 0, PackTime(1999, 12, 31, 0, 5, 58), "RO.DAT",
       "-r--r--r--   1 owner    group               0 Dec 31  0:05 ro.dat\r\n"},
      {0x10, 0, PackTime(2026, 6, 15, 23, 59, 0), "Pub",
       "drw-rw-rw-   1 owner    group               0 Jun 15 23:59 pub\r\n"},
      {0x11, 5242880, PackTime(2010, 10, 1, 12, 0, 0), "sub",
       "dr--r--r--   1 owner    group         5242880 Oct  1 12:00 sub\r\n"},
      {0x20, 123456789012LL, PackTime(2020, 2, 29, 1, 2, 0), "big",
       "-rw-rw-rw-   1 owner    group    123456789012 Feb 29  1:02 big\r\n"},
      {0x20, 1, 0, "nodate", "-rw-rw-rw-   1 owner    group               1 Jan  0  0:00 nodate\r\n"},
  };
  for (const Case& k : cases) {
    TDosSearchRec r;
    r.Attr = k.Attr;
    r.Size = k.Size;
    // The packed value is split as DOS keeps it, the date in the upper 16 bits and the time in the
    // lower.
    r.Date = uint16_t(k.Time >> 16);
    r.Time = uint16_t(k.Time & 0xFFFF);
    r.Name = k.Name;
    EXPECT_EQ(FTP_ListLine(r), k.Line) << k.Name;
  }
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(std::strlen(FTP_MonthName(m)), 3u);
  // The month field has four bits, so a damaged or missing date can hold 0 or 13 to 15. These give
  // "Jan" instead of reading beyond the names.
  EXPECT_STREQ(FTP_MonthName(0), "Jan");
  EXPECT_STREQ(FTP_MonthName(13), "Jan");
  EXPECT_STREQ(FTP_MonthName(15), "Jan");
}

// ---------------------------------------------------------------------------
// PORT and TYPE.

TEST_F(FTPTest, PortCases) {
  const char* bad = "501 Bad PORT command. Usage: PORT n,n,n,n, n,n.\r\n";
  TFakeConn* c = Connect();
  TFTPConnection* s = Session();
  // The address must be that of the control connection, so that the server cannot be told to
  // connect to a third host.
  EXPECT_EQ(Say(c, "PORT 10,0,0,6,4,1\r\n"), bad);  // not the client's address
  EXPECT_EQ(Say(c, "PORT 0,0,0,0,4,1\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,0,0\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0,256,4,1\r\n"), bad);
  // Exactly six decimal numbers from 0 to 255, nothing else, and no port below 1024.
  for (const char* param : {"10,0,0,5,1,300", "10,0,0,5,-1,5", "10,0,0,5,99999999999,1", "10,0,0,5,4",
                            "10,0,0,5,4,1,7", "10,0,0,5,4,1,7,8,9", "10,0,0,5,4,25abc", "10,0,0,5,4,",
                            "10,0,0,5,4,1,", ",10,0,0,5,4", "10,0,0,5,4,,1", "10,0,0,5,+4,1", "10,0,0,5,4 1,1",
                            "0x0a,0,0,5,4,1", "10.0.0.5,4,1", "10,0,0,5,0,21", "10,0,0,5,0,25", "10,0,0,5,0,80",
                            "10,0,0,5,3,255"})
    EXPECT_EQ(Say(c, std::string("PORT ") + param + "\r\n"), bad) << param;
  // Twenty and more refused commands have stored nothing; a half-parsed address or port would show
  // here.
  EXPECT_EQ(s->FDataPort.Addr, 0u);
  EXPECT_EQ(s->FDataPort.Port, 0u);
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(s->FDataPort.Addr, CLIENT_ADDR);
  // The last two numbers are the port's high and low byte: 4 * 256 + 1 is 1025.
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(1025));
  // 1024 is the lowest port accepted; 3,255 in the list above is 1023 and is refused.
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,0\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(1024));
  // A blank after a comma is passed over, while "4 1" with a blank inside a number was refused.
  // The port is 200 * 256 + 10, that is 51210.
  EXPECT_EQ(Say(c, "PORT 10, 0, 0, 5, 200, 10\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(200 * 256 + 10));
  // A bad PORT leaves the accepted one in place.
  EXPECT_EQ(Say(c, "PORT 10,0,0,9,1,1\r\n"), bad);
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(200 * 256 + 10));
}

// The cases run in one session and in this order, which gives the refused ones their meaning: "A
// N" comes after "image" and must leave binary set, and the two at the end come after "ascii" and
// must leave it clear.
TEST_F(FTPTest, TypeCases) {
  struct Case {
    const char *Text, *Reply;
    bool Binary;
  } cases[] = {
      {"TYPE i\r\n", "200 Type set to I.\r\n", true},
      {"TYPE A\r\n", "200 Type set to A.\r\n", false},
      {"TYPE image\r\n", "200 Type set to IMAGE.\r\n", true},
      {"TYPE A N\r\n", "501 Unknown data type \"A N\".\r\n", true},
      {"TYPE text\r\n", "200 Type set to TEXT.\r\n", false},
      {"TYPE binary\r\n", "200 Type set to BINARY.\r\n", true},
      {"TYPE ascii\r\n", "200 Type set to ASCII.\r\n", false},
      {"TYPE\r\n", "501 Unknown data type \"\".\r\n", false},
      {"TYPE E\r\n", "501 Unknown data type \"E\".\r\n", false},
  };
  TFakeConn* c = Connect();
  for (const Case& k : cases) {
    EXPECT_EQ(Say(c, k.Text), k.Reply) << k.Text;
    // ftpBinary is the number of a bit in FFlags, not a mask, hence the shift.
    EXPECT_EQ((Session()->FFlags & (1u << ftpBinary)) != 0, k.Binary) << k.Text;
  }
}

// ---------------------------------------------------------------------------
// The server's pass and the module.

TEST_F(FTPTest, EveryWaitingClientIsAcceptedInOrderInOnePass) {
  // Both requests wait before the single pass. The order is checked through the second session's
  // address, as the two clients come from different hosts.
  TFakeConn* a = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  TFakeConn* b = FakeStream->Request(FAKE_Addr(10, 0, 0, 6), FAKE_Port(40002));
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 2);
  EXPECT_NE(a->Take(), "");
  EXPECT_NE(b->Take(), "");
  EXPECT_EQ(Session(1)->FRemotePeer.Addr, FAKE_Addr(10, 0, 0, 6));
}

TEST_F(FTPTest, AClientBeyondTheSessionLimitIsToldAndClosed) {
  // The limit is lowered on the running server and is looked at when a client is accepted. The
  // third client is accepted, told why, and closed at once without becoming a session, rather than
  // left waiting in the listening queue.
  Server->FMaxSessions = 2;
  TFakeConn* a = Connect();
  TFakeConn* b = Connect();
  TFakeConn* c = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40009));
  Server->Work();
  EXPECT_EQ(c->Take(), "421 Too many connections.\r\n");
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 2);
  EXPECT_FALSE(a->ClosedByProgram);
  EXPECT_FALSE(b->ClosedByProgram);
  // QUIT removes its session within its own pass, so the next client finds a free place.
  Say(a, "QUIT\r\n");
  TFakeConn* d = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40010));
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 2);  // room again after a session ended
  EXPECT_FALSE(d->ClosedByProgram);
}

// The middle session is taken out of the list while the pass walks through it. An index that
// simply moved on would skip the session behind it, and the third client's NOOP would get no
// answer in this pass.
TEST_F(FTPTest, QuitInTheMiddleKeepsOthersServedInTheSamePass) {
  TFakeConn* a = Connect();
  TFakeConn* b = Connect();
  TFakeConn* c = Connect();
  a->ToProgram = "NOOP\r\n";
  b->ToProgram = "QUIT\r\n";
  c->ToProgram = "NOOP\r\n";
  Server->Work();
  EXPECT_EQ(a->Take(), "200 Ok.\r\n");
  EXPECT_EQ(b->Take(), "221 Goodbye.\r\n");
  EXPECT_EQ(c->Take(), "200 Ok.\r\n");
  EXPECT_EQ(Server->FConnections->Count(), 2);
  EXPECT_TRUE(b->ClosedByProgram);
}

TEST_F(FTPTest, SecondStartFailsAndFirstSocketStays) {
  // A started server refuses to start again before it touches anything: the socket it listens on
  // and its root stay those of the first Start, not D:.
  int32_t first = Server->FSocket;
  EXPECT_FALSE(Server->Start(0, FTP_PORT_NET, "D:\\"));
  EXPECT_EQ(Server->FSocket, first);
  EXPECT_EQ(Server->FRootPath, "C:\\");
}

TEST_F(FTPTest, FailedStartLeavesServerListedAndAcceptingNothing) {
  // Makes the transport refuse to create a socket, the first thing Start needs from it.
  FakeStream->SocketFails = true;
  TFTPServer* other = new TFTPServer;
  EXPECT_FALSE(other->Start(0, FTP_PORT_NET, "C:\\"));
  EXPECT_EQ(other->FSocket, 0);
  // A server enters the list when it is created, not when it starts, so a failed Start does not
  // take it out.
  EXPECT_EQ(ServerList->Count(), 2);
  FakeStream->SocketFails = false;
  FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  other->Work();
  EXPECT_EQ(other->FConnections->Count(), 0);
  // The request is still waiting: without a listening socket the pass of this server takes
  // nothing.
  EXPECT_EQ(FakeStream->Pending.size(), 1u);
}

TEST_F(FTPTest, FTPWorkServesEveryServerOnce) {
  // The second server listens on another port of the same transport and joins the list that the
  // module's idle work goes through.
  TFTPServer* other = new TFTPServer;
  ASSERT_TRUE(other->Start(0, FAKE_Port(2121), "C:\\"));
  TFakeConn* a = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  TFakeConn* b = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40002));
  Net_Work();  // the idle procedure: each server accepts one
  // Only the sum is checked, since it does not matter which server took which client.
  EXPECT_EQ(Server->FConnections->Count() + other->FConnections->Count(), 2);
  EXPECT_NE(a->Take(), "");
  EXPECT_NE(b->Take(), "");
}

TEST_F(FTPTest, ShutdownSaysGoodbyeToEveryOpenSession) {
  TFakeConn* a = Connect();
  TFakeConn* b = LoggedIn();
  TFTPServer* other = new TFTPServer;
  ASSERT_TRUE(other->Start(0, FAKE_Port(2121), "C:\\"));
  // Takes down both servers at once. One session has not logged in and the other has, and both are
  // told goodbye before their sockets close.
  FTP_Shutdown();
  EXPECT_EQ(a->Take(), "221 Goodbye.\r\n");
  EXPECT_EQ(b->Take(), "221 Goodbye.\r\n");
  EXPECT_TRUE(a->ClosedByProgram);
  EXPECT_TRUE(b->ClosedByProgram);
  EXPECT_EQ(ServerList, nullptr);
  EXPECT_EQ(FakeStream->OpenCount(), 0);
  FTP_Startup();  // for TearDown
}

}  // namespace

// ---------------------------------------------------------------------------
// Files: drive C: is a temporary host directory, the root of the server.

namespace fs = std::filesystem;

// Adds a drive to the base fixture. The server's root is a directory inside another temporary one,
// so tests can put files beside the root and see that no path reaches them.
class FTPFilesTest : public FTPTest {
 protected:
  void Options(TMachineOptions& o) override {
    // mkdtemp replaces the six X in place, so the string holds the real name afterwards; that is
    // why it is given writable storage.
    std::string tmpl = (fs::temp_directory_path() / "ftpsrv_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    Top = tmpl;
    Root = Top + "/root";
    fs::create_directory(Root);
    o.Drives.push_back(TDriveMapping{'C', Root});
  }
  // The machine is stopped first, so that no file is still open in it. Then write and search
  // rights are restored, as a test may have taken them away and the removal would fail. Links are
  // skipped because chmod follows them and would change their target, which may lie above the
  // root.
  void TearDown() override {
    FTPTest::TearDown();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    fs::remove_all(Top, ec);
  }

  // Writes on the host behind the server's back, replacing the content of a file that exists. The
  // name is relative to the served root.
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(Root + "/" + rel, std::ios::binary) << data;
  }
  // A missing file reads as an empty string, so tests that need to tell the two apart ask Exists
  // too.
  std::string Read(const std::string& rel) {
    std::ifstream in(Root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) { return fs::exists(Root + "/" + rel); }

  // Repeatable bytes from a simple generator that starts from the same number each time: equal
  // lengths give equal content, and a shorter result is the beginning of a longer one. Unlike a
  // constant fill, a block that is lost, doubled or out of place changes the result.
  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) c = char((x = x * 1103515245u + 12345u) >> 16);
    return s;
  }

  // PORT to the client's port 1025; the data connection the server opens.
  void Port(TFakeConn* c) { ASSERT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "200 PORT command successful.\r\n"); }
  // The connection the server opened last, also when it is closed by now, or null before the
  // first. It belongs to the fake transport, and after a refused transfer it is still the one from
  // the transfer before.
  TFakeConn* Data() { return FakeStream->Connected.empty() ? nullptr : FakeStream->Connected.back(); }

  // The lines of a listing in sorted order (the order of a directory is the host's).
  static std::string Sorted(const std::string& Listing) {
    std::vector<std::string> lines;
    // Each line keeps its line end, so joining the sorted lines gives back the same bytes in
    // another order. A last part without a line end is kept as it is.
    for (size_t start = 0; start < Listing.size();) {
      size_t end = Listing.find('\n', start);
      end = end == std::string::npos ? Listing.size() : end + 1;
      lines.push_back(Listing.substr(start, end - start));
      start = end;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
  }

  std::string Top, Root;
};

TEST_F(FTPFilesTest, PwdCwdCdup) {
  fs::create_directories(Root + "/a/b");
  Write("file.txt", "x");
  TFakeConn* c = LoggedIn();
  // The free space depends on the host, so the pattern takes any number there and only the quoted
  // path is compared.
  std::regex pwd(R"re(257 "([^"]*)" is the current directory \((\d+) Mb free\)\.\r\n)re");
  std::smatch m;
  // Returns the path, or a text with the whole reply when it does not match, so that a failed
  // comparison shows what the server really said.
  auto dir = [&](const std::string& reply) {
    return std::regex_match(reply, m, pwd) ? m[1].str() : "no PWD reply: " + reply;
  };
  EXPECT_EQ(dir(Say(c, "PWD\r\n")), "/");
  EXPECT_EQ(dir(Say(c, "XPWD ignored\r\n")), "/");
  // CWD and CDUP answer 250 with the new current directory; PWD says it again.
  std::regex cwd(R"re(250 "([^"]*)" is the current directory\.\r\n)re");
  // Checks two replies in one: the path in the 250 and the path of a PWD sent right after it must
  // be the same.
  auto changed = [&](const std::string& reply) {
    if (!std::regex_match(reply, m, cwd)) return "no CWD reply: " + reply;
    std::string to = m[1].str();
    return dir(Say(c, "PWD\r\n")) == to ? to : "PWD differs from " + to;
  };
  // ".." at the root stays at the root and counts as a success. Below, a CWD without an argument
  // also succeeds and stays where it is.
  EXPECT_EQ(changed(Say(c, "CWD ..\r\n")), "/");
  EXPECT_EQ(changed(Say(c, "CWD A\r\n")), "/a");
  EXPECT_EQ(changed(Say(c, "CWD\r\n")), "/a");
  EXPECT_EQ(changed(Say(c, "XCWD b\r\n")), "/a/b");
  EXPECT_EQ(changed(Say(c, "CDUP whatever\r\n")), "/a");
  EXPECT_EQ(changed(Say(c, "CWD ../../..\r\n")), "/");
  EXPECT_EQ(changed(Say(c, "CWD /a/b/\r\n")), "/a/b");
  EXPECT_EQ(changed(Say(c, "XCUP\r\n")), "/a");
  EXPECT_EQ(changed(Say(c, "CWD /\r\n")), "/");
  // A missing path is 550; a name DOS does not allow, 553.
  EXPECT_EQ(Say(c, "CWD nothere\r\n"), "550 Path /nothere does not exist or cannot be accessed.\r\n");
  EXPECT_EQ(Say(c, "CWD file.txt\r\n"), "550 Path /file.txt does not exist or cannot be accessed.\r\n");
  // The name is "d:", so the second colon belongs to the message. A drive letter is treated as a
  // name below the root, and one that DOS does not allow.
  EXPECT_EQ(Say(c, "CWD d:\r\n"), "553 /d:: file name not allowed.\r\n");
  // Three failed changes have left the current directory alone.
  EXPECT_EQ(Session()->FCurrentPath, "c:\\");
  // CWD writes nothing: no probe file, no directory's modification time changes.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root + "/a/b"), fs::directory_iterator()), 0);
  // Every directory on the way gets a time far in the past, so that creating and removing a probe
  // file, which updates the time of its directory, could not go unnoticed.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* d : {"", "/a", "/a/b"}) ASSERT_EQ(utimensat(AT_FDCWD, (Root + d).c_str(), old, 0), 0);
  for (const char* cmd : {"CWD /a\r\n", "CWD b\r\n", "CDUP\r\n", "CWD /a/b\r\n", "CWD /\r\n", "CWD a\r\n"})
    EXPECT_EQ(Say(c, cmd).rfind("250 ", 0), 0u) << cmd;
  for (const char* d : {"", "/a", "/a/b"}) {
    struct stat st{};
    ASSERT_EQ(stat((Root + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << d;
  }
}

TEST_F(FTPTest, QuotedPathDoublesQuotes) {
  // Inside the quoted path a quote is written twice, so a client can find the end of the path even
  // if a name holds quotes.
  EXPECT_EQ(FTP_QuotedPath("/"), "\"/\"");
  EXPECT_EQ(FTP_QuotedPath("/a \"b\"/c"), "\"/a \"\"b\"\"/c\"");
  EXPECT_EQ(FTP_QuotedPath(""), "\"\"");
}

TEST_F(FTPFilesTest, MkdRmdDele) {
  TFakeConn* c = LoggedIn();
  EXPECT_EQ(Say(c, "MKD NewDir\r\n"), "257 \"/newdir\" created.\r\n");
  EXPECT_TRUE(fs::is_directory(Root + "/newdir"));
  // XMKD is the same command under another verb. It does not treat an existing directory as a
  // success.
  EXPECT_EQ(Say(c, "XMKD newdir\r\n"), "550 Cannot create /newdir.\r\n");
  Write("newdir/f", "data");
  // The directory exists but is not empty. It gets the same reply as a missing one, and its file
  // must still be there for the DELE further down.
  EXPECT_EQ(Say(c, "RMD newdir\r\n"), "550 Path /newdir does not exist or cannot be accessed.\r\n");
  EXPECT_EQ(Say(c, "RMD gone\r\n"), "550 Path /gone does not exist or cannot be accessed.\r\n");
  EXPECT_EQ(Say(c, "MKD bad|name\r\n"), "553 /bad|name: file name not allowed.\r\n");
  EXPECT_EQ(Say(c, "DELE newdir/f\r\n"), "250 File /newdir/f deleted.\r\n");
  EXPECT_EQ(Say(c, "DELE newdir/f\r\n"), "550 Cannot delete file /newdir/f.\r\n");
  // DELE does not remove directories and RMD is needed for that, even now that the directory is
  // empty.
  EXPECT_EQ(Say(c, "DELE newdir\r\n"), "550 Cannot delete file /newdir.\r\n");
  EXPECT_EQ(Say(c, "XRMD /newdir/\r\n"), "250 Directory /newdir removed.\r\n");
  EXPECT_FALSE(Exists("newdir"));
}

TEST_F(FTPFilesTest, RenameAndSize) {
  Write("a.txt", "hello");
  Write("empty", "");
  fs::create_directory(Root + "/dir");
  TFakeConn* c = LoggedIn();
  // Without an RNFR there is no old name, which leaves two blanks in the message.
  EXPECT_EQ(Say(c, "RNTO b.txt\r\n"), "550 Cannot rename  to /b.txt.\r\n");
  EXPECT_EQ(Say(c, "RNFR nothere\r\n"), "550 Cannot open /nothere.\r\n");
  // The RNFR that failed has not stored its name, so the message is the same as with none at all.
  EXPECT_EQ(Say(c, "RNTO b.txt\r\n"), "550 Cannot rename  to /b.txt.\r\n");
  EXPECT_EQ(Say(c, "RNFR A.TXT\r\n"), "350 File /a.txt exists. Issue RNTO next.\r\n");
  // A rename may move the file into another directory. The reply shows both names as full paths of
  // the client.
  EXPECT_EQ(Say(c, "RNTO dir/b.txt\r\n"), "250 File /a.txt renamed to /dir/b.txt.\r\n");
  EXPECT_EQ(Read("dir/b.txt"), "hello");
  EXPECT_FALSE(Exists("a.txt"));
  // A second RNTO tries the old name again, which is gone.
  EXPECT_EQ(Say(c, "RNTO c.txt\r\n"), "550 Cannot rename /a.txt to /c.txt.\r\n");
  EXPECT_EQ(Say(c, "SIZE dir/b.txt\r\n"), "213 5\r\n");
  EXPECT_EQ(Say(c, "SIZE empty\r\n"), "213 0\r\n");
  // SIZE is for files; a directory gets the same refusal as a missing name, while an empty file is
  // a plain 0.
  EXPECT_EQ(Say(c, "SIZE dir\r\n"), "550 Cannot open /dir.\r\n");
  EXPECT_EQ(Say(c, "SIZE nothere\r\n"), "550 Cannot open /nothere.\r\n");
}

TEST_F(FTPFilesTest, PathsNeverLeaveTheRoot) {
  std::ofstream(Top + "/outside.txt") << "secret";
  // The link points from inside the root to the directory above it. Resolving ".." in the path
  // text cannot catch this, so the host side has to refuse it.
  fs::create_symlink(Top, Root + "/link");
  TFakeConn* c = LoggedIn();
  // The ".." is dropped at the root, so the server looks for outside.txt in the root itself, where
  // there is none; the reply names that path.
  EXPECT_EQ(Say(c, "SIZE ../outside.txt\r\n"), "550 Cannot open /outside.txt.\r\n");
  EXPECT_EQ(Say(c, "SIZE link/outside.txt\r\n"), "550 Cannot open /link/outside.txt.\r\n");
  // The same rule with a command that writes: the directory is created, but inside the root.
  EXPECT_EQ(Say(c, "MKD ../../escaped\r\n"), "257 \"/escaped\" created.\r\n");
  EXPECT_TRUE(fs::is_directory(Root + "/escaped"));
  EXPECT_FALSE(fs::exists(Top + "/escaped"));
  EXPECT_EQ(Say(c, "MKD link/evil\r\n").rfind("550 ", 0), 0u);
  EXPECT_FALSE(fs::exists(Top + "/evil"));
  // A component with a drive letter or wildcards is a name below the root,
  // never a drive, and one that DOS does not allow.
  EXPECT_EQ(Say(c, "DELE d:\\outside.txt\r\n"), "553 /d:/outside.txt: file name not allowed.\r\n");
  EXPECT_EQ(Say(c, "DELE *.*\r\n"), "553 /*.*: file name not allowed.\r\n");
  EXPECT_TRUE(fs::exists(Top + "/outside.txt"));
}

TEST_F(FTPFilesTest, RetrBlockByBlock) {
  // 5000 bytes are two blocks of 2048 and one of 904. The third pass sends the short block, sees
  // by it that the file is at its end, and finishes the transfer, so no fourth pass is needed.
  std::string content = Bytes(5000);
  Write("big.bin", content);
  TFakeConn* c = LoggedIn();
  Port(c);
  EXPECT_EQ(Say(c, "RETR big.bin\r\n"), "150 Opening data connection.\r\n");
  TFakeConn* d = Data();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Peer.Addr, CLIENT_ADDR);
  EXPECT_EQ(d->Peer.Port, FAKE_Port(1025));
  EXPECT_EQ(d->Peer.Family, AF_INET);
  EXPECT_EQ(Session()->FStatus, stSendingFile);
  EXPECT_EQ(d->FromProgram.size(), 0u);  // the first block goes in the next pass
  Server->Work();
  EXPECT_EQ(d->FromProgram.size(), 2048u);
  // One pass makes one send, which keeps a long download from holding up the other sessions.
  EXPECT_EQ(d->SendCalls, 1);
  Server->Work();
  EXPECT_EQ(d->FromProgram.size(), 4096u);
  EXPECT_EQ(c->Take(), "");
  EXPECT_FALSE(d->ClosedByProgram);
  Server->Work();
  EXPECT_EQ(d->Take(), content);
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_TRUE(d->ClosedByProgram);
  // After the end nothing of the transfer is left: the data connection is closed, the file handle
  // is 0 and the session takes commands again.
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FDataSocket, 0);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  // The data port stays for the next transfer.
  EXPECT_EQ(Say(c, "RETR big.bin\r\n"), "150 Opening data connection.\r\n");
  // The second RETR had no new PORT and still opened a second connection to the same address.
  EXPECT_EQ(FakeStream->Connected.size(), 2u);
}

TEST_F(FTPFilesTest, RetrSizesAtBlockEdges) {
  struct Case {
    size_t Size;
    int Steps;  // passes after the RETR pass until 226
  } cases[] = {{0, 1}, {1, 1}, {2047, 1}, {2048, 2}, {2049, 2}, {4096, 3}};
  // A transfer ends with the first block shorter than 2048 bytes, so it takes size / 2048 + 1
  // passes. 2047 bytes end in the first pass; 2048 fill a block and need a second, empty one to
  // find the end; 4096 need three.
  TFakeConn* c = LoggedIn();
  Port(c);
  for (const Case& k : cases) {
    std::string content = Bytes(k.Size);
    Write("f", content);
    ASSERT_EQ(Say(c, "RETR f\r\n"), "150 Opening data connection.\r\n");
    TFakeConn* d = Data();
    int steps = 0;
    std::string reply;
    // Counts passes until the reply, with a bound so that a transfer that does not end fails the
    // test instead of hanging it.
    while (reply.empty() && steps < 10) {
      Server->Work();
      ++steps;
      reply = c->Take();
    }
    EXPECT_EQ(reply, "226 Transfer completed.\r\n") << k.Size;
    EXPECT_EQ(steps, k.Steps) << k.Size;
    EXPECT_EQ(d->Take(), content) << k.Size;
    EXPECT_TRUE(d->ClosedByProgram);
  }
}

TEST_F(FTPFilesTest, RetrWithoutPortUsesControlConnection) {
  Write("small.txt", "line one\r\nline two\r\n");
  TFakeConn* c = LoggedIn();
  // With no data port given, the file goes over the control connection itself: 125 instead of 150,
  // and the content arrives between the two replies.
  EXPECT_EQ(Say(c, "RETR small.txt\r\n"), "125 Already connected. Starting Transfer.\r\n");
  Server->Work();
  EXPECT_EQ(c->Take(), "line one\r\nline two\r\n226 Transfer completed.\r\n");
  // A data connection is closed at the end of a transfer, but this one is also the control
  // connection and must stay open. The NOOP below shows that it still works.
  EXPECT_FALSE(c->ClosedByProgram);
  EXPECT_EQ(Session()->FDataSocket, Session()->FCtrlSocket);
  EXPECT_TRUE(FakeStream->Connected.empty());
  EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
}

TEST_F(FTPFilesTest, RefusedPortIsNeverConnectedAndProperPortIs) {
  Write("small.txt", "abc");
  TFakeConn* c = LoggedIn();
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,0,25\r\n"), "501 Bad PORT command. Usage: PORT n,n,n,n, n,n.\r\n");
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,1,300\r\n"), "501 Bad PORT command. Usage: PORT n,n,n,n, n,n.\r\n");
  // The refused commands have left no data port, so the transfer falls back to the control
  // connection; the file has no line end, which puts the 226 straight behind "abc".
  EXPECT_EQ(Say(c, "RETR small.txt\r\n"), "125 Already connected. Starting Transfer.\r\n");
  Server->Work();
  EXPECT_EQ(c->Take(), "abc226 Transfer completed.\r\n");
  EXPECT_TRUE(FakeStream->Connected.empty());
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,3\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(Say(c, "RETR small.txt\r\n"), "150 Opening data connection.\r\n");
  Server->Work();
  ASSERT_EQ(FakeStream->Connected.size(), 1u);
  EXPECT_EQ(Data()->Peer.Addr, CLIENT_ADDR);
  // 4 * 256 + 3 is 1027.
  EXPECT_EQ(Data()->Peer.Port, FAKE_Port(1027));
  EXPECT_EQ(Data()->Take(), "abc");
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
}

TEST_F(FTPFilesTest, RetrFailures) {
  Write("f", Bytes(10000));
  TFakeConn* c = LoggedIn();
  // The file is opened before any data connection is made, so a missing one is refused without the
  // 150.
  EXPECT_EQ(Say(c, "RETR nothere\r\n"), "550 Cannot open /nothere.\r\n");
  Port(c);
  FakeStream->ConnectSucceeds = false;
  // The 150 goes out before the connection is tried, which is why the 425 follows it in the same
  // pass. The file that was already open must be closed again.
  EXPECT_EQ(Say(c, "RETR f\r\n"), "150 Opening data connection.\r\n425 Cannot open data connection.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  EXPECT_EQ(Session()->FDataSocket, 0);
  EXPECT_TRUE(Data()->ClosedByProgram);
  // The client closes the data connection in the middle of a download.
  FakeStream->ConnectSucceeds = true;
  EXPECT_EQ(Say(c, "RETR f\r\n"), "150 Opening data connection.\r\n");
  // The client takes 3000 bytes and no more. The first block of 2048 fits, the second does not,
  // and the failed send ends the transfer with 426 in the second pass.
  Data()->SendLimit = 3000;
  Server->Work();
  Server->Work();
  EXPECT_EQ(c->Take(), "426 Connection closed. Transfer aborted.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  EXPECT_TRUE(Data()->ClosedByProgram);
}

TEST_F(FTPFilesTest, StorBlockByBlock) {
  std::string content = Bytes(5000);
  TFakeConn* c = LoggedIn();
  Port(c);
  // The file is created when the command is accepted, before any data arrives, under the name in
  // lower case.
  EXPECT_EQ(Say(c, "STOR Up.Bin\r\n"), "150 Opening data connection.\r\n");
  EXPECT_EQ(Session()->FStatus, stReceivingFile);
  EXPECT_TRUE(Exists("up.bin"));
  TFakeConn* d = Data();
  d->ToProgram = content;  // more than one step may take
  Server->Work();
  // A pass receives one block at most, 2048 bytes, and leaves the other 2952 waiting.
  EXPECT_EQ(d->ToProgram.size(), 5000u - 2048u);
  Server->Work();
  Server->Work();
  EXPECT_TRUE(d->ToProgram.empty());
  // All 5000 bytes are in, but there is no reply: in a stream the end of the file is the client's
  // close, and nothing else can announce it.
  EXPECT_EQ(c->Take(), "");
  d->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_EQ(Read("up.bin"), content);
  EXPECT_TRUE(d->ClosedByProgram);
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileName, "");
}

TEST_F(FTPFilesTest, StorEmptyAndOverwrite) {
  Write("old", "previous content");
  TFakeConn* c = LoggedIn();
  Port(c);
  // Without a REST before it, STOR empties an existing file at once. The upload that follows
  // brings no byte, so the old content is gone.
  EXPECT_EQ(Say(c, "STOR old\r\n"), "150 Opening data connection.\r\n");
  Data()->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_EQ(Read("old"), "");
  // The file cannot be created, so this ends before a data connection is tried and there is no
  // 150.
  EXPECT_EQ(Say(c, "STOR nodir/x\r\n"), "550 Cannot create /nodir/x.\r\n");
  FakeStream->ConnectSucceeds = false;
  EXPECT_EQ(Say(c, "STOR new\r\n"), "150 Opening data connection.\r\n425 Cannot open data connection.\r\n");
  EXPECT_TRUE(Exists("new"));  // the created empty file stays
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
}

// A client that breaks the data connection off (reset) has not sent the
// whole file: the server says so and keeps nothing of it, even the bytes
// that had arrived before the reset.
TEST_F(FTPFilesTest, StorCutOffByResetFailsAndDeletesPartialFile) {
  TFakeConn* c = LoggedIn();
  Port(c);
  ASSERT_EQ(Say(c, "STOR cut.bin\r\n"), "150 Opening data connection.\r\n");
  TFakeConn* d = Data();
  d->ToProgram = Bytes(3000);
  d->PeerClosed = true;
  // This flag turns the close into a broken connection. With PeerClosed alone the same bytes would
  // have been a complete upload and answered with 226.
  d->PeerReset = true;
  Server->Work();
  EXPECT_EQ(c->Take(), "");  // what had arrived is written first
  Server->Work();
  EXPECT_EQ(c->Take(), "426 Connection closed. Transfer aborted.\r\n");
  EXPECT_FALSE(Exists("cut.bin"));
  EXPECT_TRUE(d->ClosedByProgram);
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
}

TEST_F(FTPFilesTest, StorDiskFullDeletesPartialFile) {
  TFakeConn* c = LoggedIn();
  Port(c);
  ASSERT_EQ(Say(c, "STOR full\r\n"), "150 Opening data connection.\r\n");
  // The disk is made to look full by a limit on the size of a file. The first block of 2048 bytes
  // is within the 3000; the second would end at 4096, so it cannot be written whole and the upload
  // fails with 552.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 3000;
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // reports an error instead, and that is what the server has to deal with.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  Data()->ToProgram = Bytes(5000);
  Server->Work();
  std::string first = c->Take();
  Server->Work();
  std::string second = c->Take();
  // The limit holds for the whole process, so it is lifted before the first check, whose output
  // may itself go to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "552 Error writing file /full. Transfer aborted.\r\n");
  EXPECT_FALSE(Exists("full"));
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_TRUE(Data()->ClosedByProgram);
}

TEST_F(FTPFilesTest, AborCases) {
  Write("keep.txt", "keep me");
  TFakeConn* c = Connect();
  // With nothing to abort the answer is still 226, and in none of the three states before and
  // after login does it change the state.
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
  Say(c, "USER anna\r\n");
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingPassword);
  Say(c, "PASS secret\r\n");
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  // ABOR during an upload removes the partial file, and only that file,
  // even after an RNFR named another one.
  Port(c);
  Say(c, "STOR part\r\n");
  Data()->ToProgram = "partial data";
  Server->Work();
  // RNFR is accepted while the upload runs and stores a second file name in the session. The ABOR
  // has to delete the upload's file and not the one named last.
  EXPECT_EQ(Say(c, "RNFR keep.txt\r\n"), "350 File /keep.txt exists. Issue RNTO next.\r\n");
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_FALSE(Exists("part"));
  EXPECT_EQ(Read("keep.txt"), "keep me");
  EXPECT_TRUE(Data()->ClosedByProgram);
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  // ABOR during a download keeps the file.
  Write("dl", Bytes(9000));
  Say(c, "RETR dl\r\n");
  Server->Work();
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_TRUE(Exists("dl"));
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  // One more pass shows that the aborted download sends nothing and brings no late reply.
  Server->Work();
  EXPECT_EQ(c->Take(), "");
}

TEST_F(FTPFilesTest, SecondTransferIsRefusedAndFirstRunsOn) {
  // Five refused commands and the NOOP take six passes, each of which moves a full block as well.
  // The last 100 bytes are still to go after them, so the transfer is running during every one of
  // the commands.
  std::string content = Bytes(6 * 2048 + 100);
  Write("a", content);
  TFakeConn* c = LoggedIn();
  Port(c);
  Say(c, "RETR a\r\n");  // six blocks; each command below takes one pass
  TFakeConn* d = Data();
  const char* busy = "450 Transfer in progress. Wait for it to end or send ABOR.\r\n";
  // PORT is refused too, since it would change the data address under a running transfer. No
  // refused command opens a connection or creates a file.
  for (const char* cmd : {"RETR a\r\n", "STOR b\r\n", "LIST\r\n", "NLST\r\n", "PORT 10,0,0,5,4,2\r\n"})
    EXPECT_EQ(Say(c, cmd), busy) << cmd;
  EXPECT_FALSE(Exists("b"));
  EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
  while (Session()->FStatus == stSendingFile) Server->Work();
  EXPECT_EQ(d->Take(), content);
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_EQ(FakeStream->Connected.size(), 1u);
}

TEST_F(FTPFilesTest, ListAndNlst) {
  fs::create_directories(Root + "/sub/inner");
  Write("README.TXT", "1234");
  Write("sub/x.dat", "xx");
  Write(".hidden", "h");
  TFakeConn* c = LoggedIn();
  Port(c);
  // Sends one listing command, runs it to its end and returns the bytes of its data connection,
  // with the control replies in the second argument. A connection left open gives a text that no
  // expected listing matches. The PORT above serves every call, as the data address is kept
  // between transfers.
  auto listing = [&](const std::string& cmd, std::string& replies) {
    replies = Say(c, cmd);
    std::string data;
    for (int i = 0; i < 20 && Session()->FStatus != stWaitingCommand; ++i) Server->Work();
    replies += c->Take();
    if (Data() && !Data()->ClosedByProgram) return std::string("(data connection left open)");
    return Data() ? Data()->Take() : std::string();
  };
  std::string replies;
  // Kept for later: "LIST /" must give exactly the same text.
  std::string root = listing("LIST\r\n", replies);
  EXPECT_EQ(replies, "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_NE(root.find(" readme.txt\r\n"), std::string::npos) << root;
  EXPECT_NE(root.find("drw-rw-rw-   1 owner    group               0 "), std::string::npos) << root;
  EXPECT_EQ(root.find("hidden"), std::string::npos) << root;
  EXPECT_NE(root.find("            4 "), std::string::npos) << root;
  // NLST puts the directory part in front of each name just as the client typed it, with its
  // backslash here and with slashes below, so that each line can be used in a RETR.
  std::string names = listing("NLST sub\\*.*\r\n", replies);
  EXPECT_EQ(replies, "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_EQ(Sorted(names), "sub\\inner\r\nsub\\x.dat\r\n");  // neither "." nor ".."
  // A directory named lists its content; NLST gives names that can be fetched as they are.
  EXPECT_EQ(Sorted(listing("NLST sub\r\n", replies)), "sub/inner\r\nsub/x.dat\r\n");
  EXPECT_EQ(Sorted(listing("NLST /sub/\r\n", replies)), "/sub/inner\r\n/sub/x.dat\r\n");
  EXPECT_EQ(Sorted(listing("NLST -1 sub/x.dat\r\n", replies)), "sub/x.dat\r\n");
  std::string own = listing("LIST -la sub\r\n", replies);
  // Two line ends for the two entries, so neither "." nor ".." is listed as a third.
  EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 2) << own;
  EXPECT_NE(own.find(" x.dat\r\n"), std::string::npos) << own;
  EXPECT_NE(own.find(" inner\r\n"), std::string::npos) << own;
  EXPECT_EQ(listing("LIST /\r\n", replies), root);
  // From here on the session is in /sub, and the plain listing of it is what the variants with
  // options and paths are compared with.
  Say(c, "CWD sub\r\n");
  std::string sub = listing("LIST\r\n", replies);
  EXPECT_EQ(sub.find(" .\r\n"), std::string::npos) << sub;
  EXPECT_EQ(sub.find(" ..\r\n"), std::string::npos) << sub;
  EXPECT_NE(sub.find(" x.dat\r\n"), std::string::npos) << sub;
  // Options are no names: "-a", "-l", "-la" and "-1" ahead of the path are passed over.
  for (const char* cmd : {"LIST -a\r\n", "LIST -l -a\r\n", "LIST -la .\r\n", "LIST -la /sub\r\n"})
    EXPECT_EQ(listing(cmd, replies), sub) << cmd;
  EXPECT_EQ(Sorted(listing("NLST -1\r\n", replies)), "inner\r\nx.dat\r\n");
  EXPECT_EQ(Sorted(listing("NLST ..\r\n", replies)), "../readme.txt\r\n../sub\r\n");
  // A hidden file is left out of listings, and asking for it by name does not reveal it either.
  EXPECT_EQ(Say(c, "LIST /.hidden\r\n"), "550 Path /.hidden does not exist or cannot be accessed.\r\n");
  // The option is passed over in the message as well: it names the path alone.
  EXPECT_EQ(Say(c, "LIST -la nothere\r\n"), "550 Path /sub/nothere does not exist or cannot be accessed.\r\n");
  EXPECT_EQ(Say(c, "NLST nothing*\r\n"), "550 Path /sub/nothing* does not exist or cannot be accessed.\r\n");
}

TEST_F(FTPFilesTest, EmptyDirectoriesListNothing) {
  fs::create_directories(Root + "/empty");
  TFakeConn* c = LoggedIn();
  for (const char* cmd : {"NLST empty\r\n", "LIST -la /empty/\r\n"}) {
    Port(c);
    EXPECT_EQ(Say(c, cmd), "150 Opening data connection.\r\n") << cmd;
    // An empty listing still uses a data connection, which is opened and closed without a byte, so
    // the client sees a normal end.
    for (int i = 0; i < 5 && Session()->FStatus != stWaitingCommand; ++i) Server->Work();
    EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n") << cmd;
    EXPECT_EQ(Data()->Take(), "") << cmd;
    EXPECT_TRUE(Data()->ClosedByProgram) << cmd;
  }
  fs::remove(Root + "/empty");
  // The root has no "." entry: empty, it is still a directory that lists nothing.
  Port(c);
  // Here both replies come in the pass of the command.
  EXPECT_EQ(Say(c, "LIST\r\n"), "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_EQ(Data()->Take(), "");
  EXPECT_TRUE(Data()->ClosedByProgram);
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  // A pattern that matches nothing is an error, unlike a directory that exists and is empty.
  EXPECT_EQ(Say(c, "NLST *.txt\r\n"), "550 Path /*.txt does not exist or cannot be accessed.\r\n");
}

TEST_F(FTPFilesTest, ListShowsHourWithSpaceAndMinuteWithZero) {
  Write("early", "");
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 0;
  t.tm_min = 5;
  // -1 lets mktime find out whether daylight saving time applied on that day. The listing shows
  // the host's local time, so the stamp has to be built from local time too.
  t.tm_isdst = -1;
  utimbuf times{std::mktime(&t), std::mktime(&t)};
  ASSERT_EQ(utime((Root + "/early").c_str(), &times), 0);
  TFakeConn* c = LoggedIn();
  Port(c);
  Say(c, "LIST early\r\n");
  Server->Work();
  // The hour 0 is padded with a blank and the minute 5 with a zero, and the day is padded like the
  // hour.
  EXPECT_EQ(Data()->Take(), "-rw-rw-rw-   1 owner    group               0 Mar  7  0:05 early\r\n");
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
}

TEST_F(FTPFilesTest, StalledUploadEndsByIdleTimeoutAndKeepsWhatArrived) {
  TFakeConn* c = LoggedIn();
  Port(c);
  Say(c, "STOR stall\r\n");
  Data()->ToProgram = "some";
  Server->Work();
  // The upload has been silent for longer than the idle time. This end is not a failed transfer:
  // the session closes without a reply, and the partial file stays, whereas a reset or an ABOR
  // deletes a file that the upload created.
  CLOCK_AdvanceMs(FTP_CLOSE_TIMEOUT + 100);
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
  EXPECT_EQ(c->Take(), "");
  EXPECT_EQ(Read("stall"), "some");
  // Control connection, data connection and file are all released by the one pass.
  EXPECT_EQ(FakeStream->OpenCount(), 1);  // only the listening socket
}

TEST_F(FTPFilesTest, ShutdownDuringTransferSaysGoodbyeAndReleasesAll) {
  Write("dl", Bytes(9000));
  TFakeConn* c = LoggedIn();
  Port(c);
  Say(c, "RETR dl\r\n");
  Server->Work();
  TFakeConn* d = Data();
  // Stops the module in the middle of the file. The client is told first that its transfer was cut
  // short and then goodbye, so it does not take the closed data connection for the end of the
  // file.
  FTP_Shutdown();
  EXPECT_EQ(c->Take(), "426 Server stopping. Transfer aborted.\r\n221 Goodbye.\r\n") << "the transfer's end first";
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_TRUE(d->ClosedByProgram);
  EXPECT_EQ(FakeStream->OpenCount(), 0);
  FTP_Startup();
}

TEST_F(FTPFilesTest, RunningTransferKeepsThePollingLoopFromSleeping) {
  Write("dl", Bytes(5 * 2048));
  TFakeConn* c = LoggedIn();
  Port(c);
  // The ticks of the virtual clock tell whether a pass slept: an idle pass of Net_Work gives its
  // time slice away and the clock moves on, while a busy one returns at once and the clock stands
  // still.
  uint64_t before = CLOCK_Ticks();
  Net_Work();  // nothing to do: the pass gives its time slice away
  EXPECT_GT(CLOCK_Ticks(), before);
  c->ToProgram = "RETR dl\r\n";
  Net_Work();
  before = CLOCK_Ticks();
  Net_Work();  // a block moves, and the next pass follows at once
  Net_Work();
  EXPECT_EQ(CLOCK_Ticks(), before);
  // Two passes have moved one block each without any time going by.
  EXPECT_EQ(Data()->FromProgram.size(), 2u * 2048u);
  while (Session()->FStatus == stSendingFile) Net_Work();
  Net_Work();
  before = CLOCK_Ticks();
  Net_Work();  // done: idle again
  EXPECT_GT(CLOCK_Ticks(), before);
}

// ---------------------------------------------------------------------------
// Resume, machine listings and times, EPRT, arguments as they come.

class FTPProtocolTest : public FTPFilesTest {
 protected:
  // Passes until the control connection has a final reply (bounded); the
  // replies, and in Data the bytes the data connection carried.
  std::string Finish(TFakeConn* c, std::string Preliminary = "") {
    // A final reply is found by a line that starts with 2, 4 or 5, so the 150 does not end the
    // loop. The search needs a line break in front of the digit, which is why callers put one
    // ahead of the first reply and cut its two characters off again.
    std::string replies = Preliminary;
    for (int pass = 0; pass < 50 && replies.find("\r\n2") == std::string::npos &&
                       replies.find("\r\n4") == std::string::npos && replies.find("\r\n5") == std::string::npos;
         ++pass) {
      Server->Work();
      replies += c->Take();
    }
    return replies;
  }
  // A download after REST Offset (none for a negative one): the bytes and the replies.
  std::string Download(TFakeConn* c, const std::string& Name, int64_t Offset, std::string& Replies) {
    if (Offset >= 0) {
      EXPECT_EQ(Say(c, "REST " + std::to_string(Offset) + "\r\n").substr(0, 4), "350 ");
    }
    // A refused command opens no data connection. Comparing the count before and after tells this
    // apart from a transfer that started, where Data would otherwise return the connection of an
    // earlier one.
    size_t before = FakeStream->Connected.size();
    std::string first = Say(c, "RETR " + Name + "\r\n");
    if (FakeStream->Connected.size() == before) {
      Replies = first;
      return "";
    }
    TFakeConn* d = Data();
    Replies = Finish(c, "\r\n" + first).substr(2);
    return d->Take();
  }
  // An upload of Bytes with Verb (STOR or APPE) after REST Offset (none for a negative one).
  std::string Upload(TFakeConn* c, const std::string& Verb, const std::string& Name, int64_t Offset,
                     const std::string& Bytes) {
    if (Offset >= 0) {
      EXPECT_EQ(Say(c, "REST " + std::to_string(Offset) + "\r\n").substr(0, 4), "350 ");
    }
    // Decided as for a download: with no new connection the first reply is the refusal and is
    // returned as it is.
    size_t before = FakeStream->Connected.size();
    std::string first = Say(c, Verb + " " + Name + "\r\n");
    if (FakeStream->Connected.size() == before) return first;
    TFakeConn* d = Data();
    d->ToProgram = Bytes;
    // The bytes and the close are both in place before the next pass; the server reads what there
    // is and then takes the close as the end of the file.
    d->PeerClosed = true;
    return Finish(c, "\r\n" + first).substr(2);
  }
};

TEST_F(FTPProtocolTest, RestThenRetrStartsAtTheOffset) {
  std::string content = Bytes(5000);
  Write("f.bin", content);
  TFakeConn* c = LoggedIn();
  Port(c);
  // An offset equal to the size is valid and sends nothing, which is what a client gets that
  // already has the whole file. One byte further is refused.
  for (int64_t offset : {0, 1, 2500, 4999, 5000}) {
    std::string replies;
    EXPECT_EQ(Download(c, "f.bin", offset, replies), content.substr(size_t(offset))) << offset;
    EXPECT_EQ(replies, "150 Opening data connection.\r\n226 Transfer completed.\r\n") << offset;
  }
  std::string replies;
  EXPECT_EQ(Download(c, "f.bin", 5001, replies), "");
  // Refused before a data connection is opened, and the file opened to learn its size is closed
  // again.
  EXPECT_EQ(replies, "554 Restart offset 5001 is beyond the end of /f.bin (5000 bytes).\r\n");
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  // The refused RETR used the offset up: the next one sends the whole file.
  EXPECT_EQ(Download(c, "f.bin", -1, replies), content);
}

// REST then STOR keeps what is before the offset; APPE appends, and a REST
// before it must name the file's end.
TEST_F(FTPProtocolTest, RestThenStorOrAppe) {
  struct Case {
    const char* Verb;
    int64_t Offset;     // -1: no REST
    const char* After;  // the file after "0123456789" and an upload of "abc"
    const char* Reply;
  } cases[] = {
      {"STOR", 0, "abc", "226 Transfer completed.\r\n"},
      {"STOR", 4, "0123abc", "226 Transfer completed.\r\n"},
      {"STOR", 10, "0123456789abc", "226 Transfer completed.\r\n"},
      {"STOR", 11, "0123456789", "554 Restart offset 11 is beyond the end of /f.txt (10 bytes).\r\n"},
      {"APPE", -1, "0123456789abc", "226 Transfer completed.\r\n"},
      {"APPE", 0, "0123456789abc", "226 Transfer completed.\r\n"},
      {"APPE", 10, "0123456789abc", "226 Transfer completed.\r\n"},
      {"APPE", 4, "0123456789", "554 Restart offset 4 is not the end of /f.txt (10 bytes): APPE appends.\r\n"},
      {"APPE", 11, "0123456789", "554 Restart offset 11 is not the end of /f.txt (10 bytes): APPE appends.\r\n"},
  };
  // The file is written afresh for each case, so no case sees what the one before has left. APPE
  // accepts a REST 0 as if there had been none.
  TFakeConn* c = LoggedIn();
  Port(c);
  for (const Case& k : cases) {
    Write("f.txt", "0123456789");
    std::string replies = Upload(c, k.Verb, "f.txt", k.Offset, "abc");
    // Takes the last line of the replies. The search starts three characters from the end and so
    // passes over the final CR LF. For a single line it finds nothing, and npos + 1 is 0, which
    // gives the whole text.
    EXPECT_EQ(replies.substr(replies.find_last_of('\n', replies.size() - 3) + 1), k.Reply) << k.Verb << k.Offset;
    EXPECT_EQ(Read("f.txt"), k.After) << k.Verb << k.Offset;
  }
  // A resumed upload needs the file: REST 3 then STOR of a new name is beyond its end.
  EXPECT_EQ(Upload(c, "STOR", "new.txt", 3, "abc"), "554 Restart offset 3 is beyond the end of /new.txt (0 bytes).\r\n");
  // The refused upload has not left an empty file behind.
  EXPECT_FALSE(Exists("new.txt"));
  EXPECT_EQ(Upload(c, "APPE", "made.txt", -1, "xyz"), "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_EQ(Read("made.txt"), "xyz");
}

// An upload into an existing file that breaks off keeps the file and what
// arrived (the client resumes from there); only a file the upload created goes.
TEST_F(FTPProtocolTest, AFailedResumeOrAppendKeepsTheFile) {
  TFakeConn* c = LoggedIn();
  Port(c);
  for (const char* verb : {"APPE", "STOR"}) {
    Write("keep.txt", "0123456789");
    // REST 10 points at the end of the ten bytes, so this STOR continues the file as APPE does.
    // Without it STOR would have emptied the file first.
    if (std::string(verb) == "STOR") Say(c, "REST 10\r\n");
    ASSERT_EQ(Say(c, std::string(verb) + " keep.txt\r\n"), "150 Opening data connection.\r\n");
    TFakeConn* d = Data();
    d->ToProgram = "abc";
    d->PeerClosed = true;
    d->PeerReset = true;
    EXPECT_EQ(Finish(c, "\r\n").substr(2), "426 Connection closed. Transfer aborted.\r\n") << verb;
    EXPECT_EQ(Read("keep.txt"), "0123456789abc") << verb;
  }
  Write("keep.txt", "0123456789");
  ASSERT_EQ(Say(c, "APPE keep.txt\r\n"), "150 Opening data connection.\r\n");
  // ABOR before any byte arrived: the file existed before the upload, so it must be neither
  // deleted nor shortened.
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_EQ(Read("keep.txt"), "0123456789");
}

TEST_F(FTPProtocolTest, RestIsForTheNextCommandOnly) {
  std::string content = Bytes(100);
  Write("f.bin", content);
  TFakeConn* c = LoggedIn();
  Port(c);
  std::string replies;
  // Any command in between uses the offset up, even one that is unknown or has nothing to do with
  // files, so the whole file comes each time.
  for (const char* between : {"NOOP\r\n", "TYPE I\r\n", "SIZE f.bin\r\n", "PWD\r\n", "XYZZY\r\n"}) {
    Say(c, "REST 40\r\n");
    Say(c, between);
    EXPECT_EQ(Download(c, "f.bin", -1, replies), content) << between;
  }
  Say(c, "REST 40\r\n");
  EXPECT_EQ(Download(c, "f.bin", 60, replies), content.substr(60));  // the last REST counts
  // The argument must be digits and nothing else. The second blank in "REST  5" belongs to the
  // argument, and the last number is refused for its length although it would fit into 64 bits.
  for (const char* bad : {"REST\r\n", "REST -1\r\n", "REST 1x\r\n", "REST  5\r\n", "REST 1234567890123456789\r\n"})
    EXPECT_EQ(Say(c, bad), "501 Bad REST parameter: a byte offset is needed.\r\n") << bad;
  EXPECT_EQ(Say(c, "REST 7\r\n"), "350 Restarting at 7. Send STOR or RETR to start the transfer.\r\n");
}

// Machine listings of a file, a directory and an empty directory, with the
// time in UTC; OPTS MLST chooses the facts.
TEST_F(FTPProtocolTest, MlstAndMlsdFacts) {
  // An odd number of seconds on purpose: DOS stores them halved, so 31 comes back as 30. The leap
  // day checks the calendar as well.
  constexpr time_t STAMP = 1709251171;  // 2024-02-29 23:59:31 UTC
  Write("a.txt", "hello");
  fs::create_directory(Root + "/sub");
  Write("sub/in.bin", "12");
  fs::create_directory(Root + "/empty");
  Write("ro.txt", "r");
  // A file without write permission on the host is read-only for DOS, and its listing then offers
  // only reading: perm=r.
  chmod((Root + "/ro.txt").c_str(), 0444);
  struct timespec times[2] = {{STAMP, 0}, {STAMP, 0}};
  // The times are set last, because creating sub/in.bin updates the time of /sub.
  for (const char* f : {"/a.txt", "/sub", "/empty", "/ro.txt", "/sub/in.bin"})
    ASSERT_EQ(utimensat(AT_FDCWD, (Root + f).c_str(), times, 0), 0);
  tm local{};
  time_t at = STAMP;
  localtime_r(&at, &local);
  // The DOS time is the host's local time, and the server takes its zone in minutes ahead of UTC.
  // Taking the offset that applied at this very moment makes the test independent of the host's
  // zone and of daylight saving time.
  Server->FZoneMinutes = int(local.tm_gmtoff / 60);
  const std::string modify = "modify=20240229235930;";  // DOS keeps even seconds
  TFakeConn* c = LoggedIn();
  EXPECT_EQ(Say(c, "MLST a.txt\r\n"),
            "250-Listing /a.txt\r\n type=file;size=5;" + modify + "perm=adfrw; /a.txt\r\n250 End\r\n");
  EXPECT_EQ(Say(c, "MLST /sub\r\n"), "250-Listing /sub\r\n type=dir;" + modify + "perm=cdeflmp; /sub\r\n250 End\r\n");
  EXPECT_EQ(Say(c, "MLST empty\r\n"), "250-Listing /empty\r\n type=dir;" + modify + "perm=cdeflmp; /empty\r\n250 End\r\n");
  EXPECT_EQ(Say(c, "MLST ro.txt\r\n"), "250-Listing /ro.txt\r\n type=file;size=1;" + modify + "perm=r; /ro.txt\r\n250 End\r\n");
  // The root has no directory entry to take a time from, so the fact is left out rather than shown
  // with an invented value.
  EXPECT_EQ(Say(c, "MLST\r\n"), "250-Listing /\r\n type=dir;perm=cdeflmp; /\r\n250 End\r\n");  // no date
  EXPECT_EQ(Say(c, "MLST nothere\r\n"), "550 /nothere: no such file or directory.\r\n");
  EXPECT_EQ(Say(c, "MDTM a.txt\r\n"), "213 20240229235930\r\n");
  EXPECT_EQ(Say(c, "MDTM sub\r\n"), "550 Cannot open /sub.\r\n");
  EXPECT_EQ(Say(c, "MDTM nothere\r\n"), "550 Cannot open /nothere.\r\n");

  Port(c);
  std::string replies;
  // Returns the sorted lines of the data connection, or a fixed text when none was opened, which
  // is how the two refused commands below are recognised.
  auto mlsd = [&](const std::string& cmd) {
    size_t before = FakeStream->Connected.size();
    replies = Say(c, cmd);
    if (FakeStream->Connected.size() == before) return std::string("no data connection");
    TFakeConn* d = Data();
    replies = Finish(c, "\r\n" + replies).substr(2);
    return Sorted(d->Take());
  };
  // The expected lines are in sorted order: "type=dir" before "type=file", and among the files
  // size=1 before size=5.
  EXPECT_EQ(mlsd("MLSD\r\n"), "type=dir;" + modify + "perm=cdeflmp; empty\r\n" + "type=dir;" + modify +
                                  "perm=cdeflmp; sub\r\n" + "type=file;size=1;" + modify + "perm=r; ro.txt\r\n" +
                                  "type=file;size=5;" + modify + "perm=adfrw; a.txt\r\n");
  EXPECT_EQ(replies, "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_EQ(mlsd("MLSD sub\r\n"), "type=file;size=2;" + modify + "perm=adfrw; in.bin\r\n");
  EXPECT_EQ(mlsd("MLSD empty\r\n"), "");
  EXPECT_EQ(replies, "150 Opening data connection.\r\n226 Transfer completed.\r\n");
  EXPECT_EQ(mlsd("MLSD a.txt\r\n"), "no data connection");
  EXPECT_EQ(replies, "501 /a.txt is not a directory.\r\n");
  EXPECT_EQ(mlsd("MLSD nothere\r\n"), "no data connection");
  EXPECT_EQ(replies, "550 Path /nothere does not exist or cannot be accessed.\r\n");

  // The facts are matched without regard to case, put into the server's own order, and the unknown
  // one is dropped silently. The choice then holds for MLST and MLSD of this session.
  EXPECT_EQ(Say(c, "OPTS MLST size;Type;bogus;\r\n"), "200 MLST OPTS type;size;\r\n");
  EXPECT_EQ(Say(c, "MLST a.txt\r\n"), "250-Listing /a.txt\r\n type=file;size=5; /a.txt\r\n250 End\r\n");
  EXPECT_EQ(mlsd("MLSD sub\r\n"), "type=file;size=2; in.bin\r\n");
  std::string feat = Say(c, "FEAT\r\n");
  // FEAT marks the chosen facts with an asterisk, so it changes with OPTS.
  EXPECT_NE(feat.find(" MLST type*;size*;modify;perm;\r\n"), std::string::npos) << feat;
  EXPECT_EQ(Say(c, "OPTS MLST\r\n"), "200 MLST OPTS \r\n");
  // No facts at all: what is left is the blank that starts the line, the blank that ends the empty
  // fact list, and the name.
  EXPECT_EQ(Say(c, "MLST a.txt\r\n"), "250-Listing /a.txt\r\n  /a.txt\r\n250 End\r\n");
}

TEST_F(FTPProtocolTest, MfmtSetsTheTimeThatMdtmAndListingsShow) {
  Write("f.txt", "x");
  TFakeConn* c = LoggedIn();
  // With a zone of 0 the stamp and the DOS time are the same digits, so the cases show rounding
  // and limits without a conversion.
  Server->FZoneMinutes = 0;
  struct Case {
    const char* Param;
    const char* Reply;
  } cases[] = {
      {"20240229235931 f.txt", "213 Modify=20240229235930; f.txt\r\n"},  // even seconds
      {"19991231120000.123 f.txt", "213 Modify=19991231120000; f.txt\r\n"},
      {"19700101000000 f.txt", "213 Modify=19800101000000; f.txt\r\n"},  // before DOS: its first day
      {"20230229000000 f.txt", "501 Usage: MFMT YYYYMMDDHHMMSS path.\r\n"},
      {"2024022923593 f.txt", "501 Usage: MFMT YYYYMMDDHHMMSS path.\r\n"},
      {"20240229235930", "501 Usage: MFMT YYYYMMDDHHMMSS path.\r\n"},
      {"20240229235930 nothere", "550 Cannot open /nothere.\r\n"},
  };
  // A fraction of a second is accepted and dropped, and a time before 1980 is raised to the first
  // one DOS can store, which the reply admits. A date that does not exist, 29 February 2023, is
  // refused as bad usage.
  for (const Case& k : cases) EXPECT_EQ(Say(c, std::string("MFMT ") + k.Param + "\r\n"), k.Reply) << k.Param;
  // Sets the first time again, since a later case has changed it.
  Say(c, "MFMT 20240229235931 f.txt\r\n");
  EXPECT_EQ(Say(c, "MDTM f.txt\r\n"), "213 20240229235930\r\n");
  struct stat st{};
  ASSERT_EQ(stat((Root + "/f.txt").c_str(), &st), 0);
  tm local{};
  time_t set = st.st_mtime;
  localtime_r(&set, &local);
  // The DOS clock is the host's local time: with the zone of 0 the server
  // counts it as UTC, so the host file holds that local time.
  EXPECT_EQ(local.tm_year + 1900, 2024);
  EXPECT_EQ(local.tm_hour, 23);
  EXPECT_EQ(local.tm_sec, 30);
  // Changing the time has not touched the content.
  EXPECT_EQ(Read("f.txt"), "x");
}

TEST_F(FTPTest, TimeStamps) {
  uint16_t date = 0, time = 0;
  // Half past midnight on 1 March 2024, so a shift of an hour back crosses the day, the month and
  // the leap day in one step.
  DOS_PackTime(TDosDateTime{2024, 3, 1, 0, 30, 0}, date, time);
  EXPECT_EQ(FTP_TimeStamp(date, time, 0), "20240301003000");
  EXPECT_EQ(FTP_TimeStamp(date, time, 60), "20240229233000");    // an hour ahead of UTC, across a leap day
  EXPECT_EQ(FTP_TimeStamp(date, time, -330), "20240301060000");  // five and a half hours behind
  // A DOS date of 0 has month 0 and day 0, which no calendar has; it is shown as the first day of
  // DOS time.
  EXPECT_EQ(FTP_TimeStamp(0, 0, 0), "19800101000000");           // no date
  int64_t utc = 0;
  ASSERT_TRUE(FTP_ParseTimeStamp("20240229233000", utc));
  // There and back with the same zone has to give the stamp it started from.
  FTP_DosTimeOf(utc, 60, date, time);
  EXPECT_EQ(FTP_TimeStamp(date, time, 60), "20240229233000");
  for (const char* bad : {"", "2024022923300", "20241301000000", "20240230000000", "20240229240000", "2024022923300x",
                          "20240229233000.", "20240229233000.5x", " 20240229233000"})
    EXPECT_FALSE(FTP_ParseTimeStamp(bad, utc)) << bad;
  // Far beyond anything DOS can store. Its year field has seven bits, so it ends at 1980 + 127,
  // the year 2107, and the value is held there instead of wrapping around.
  FTP_DosTimeOf(int64_t(1) << 40, 0, date, time);
  EXPECT_EQ(FTP_TimeStamp(date, time, 0), "21071231235958");  // the last moment DOS can hold
}

// The first character is the delimiter, whatever it is. A form that cannot be read is 501 with the
// usage, a protocol number other than 1 is 522, and a well-formed address that is not the
// client's, or a port below 1024, is 501 with a reason of its own.
TEST_F(FTPProtocolTest, EprtForms) {
  struct Case {
    const char* Param;
    const char* Reply;
  } cases[] = {
      {"|1|10.0.0.5|1025|", "200 EPRT command successful.\r\n"},
      {"!1!10.0.0.5!2000!", "200 EPRT command successful.\r\n"},
      {"|2|::1|1025|", "522 Network protocol not supported, use (1)\r\n"},
      {"|3|10.0.0.5|1025|", "522 Network protocol not supported, use (1)\r\n"},
      {"|1|10.0.0.5|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0.5|1025", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0.256|1025|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0|1025|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0.5|65536|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0.5|x|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|x|10.0.0.5|1025|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {" |1|10.0.0.5|1025|", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"", "501 Bad EPRT command. Usage: EPRT |1|address|port|.\r\n"},
      {"|1|10.0.0.6|1025|", "501 Bad EPRT command: the address must be yours and the port 1024 or above.\r\n"},
      {"|1|10.0.0.5|1023|", "501 Bad EPRT command: the address must be yours and the port 1024 or above.\r\n"},
  };
  TFakeConn* c = LoggedIn();
  for (const Case& k : cases) EXPECT_EQ(Say(c, std::string("EPRT ") + k.Param + "\r\n"), k.Reply) << k.Param;
  // The last good EPRT is where the data connection goes.
  Say(c, "EPRT |1|10.0.0.5|2000|\r\n");
  Write("f.txt", "data");
  std::string replies;
  EXPECT_EQ(Download(c, "f.txt", -1, replies), "data");
  EXPECT_EQ(Data()->Peer.Addr, CLIENT_ADDR);
  EXPECT_EQ(Data()->Peer.Port, FAKE_Port(2000));
}

// The argument is everything after the blank that follows the verb.
TEST_F(FTPProtocolTest, NamesWithBlanksAndTabs) {
  Write(" lead.txt", "12");
  Write("trail.txt ", "123");
  TFakeConn* c = LoggedIn();
  // The first blank ends the verb and the second is the first character of the name. Without it,
  // below, the file is not found.
  EXPECT_EQ(Say(c, "SIZE  lead.txt\r\n"), "213 2\r\n");
  EXPECT_EQ(Say(c, "SIZE trail.txt \r\n"), "213 3\r\n");
  EXPECT_EQ(Say(c, "SIZE lead.txt\r\n"), "550 Cannot open /lead.txt.\r\n");
  // 23 characters reach up to and including the CR, so a trimmed or lengthened name would not
  // match.
  EXPECT_EQ(Say(c, "MLST  lead.txt\r\n").substr(0, 23), "250-Listing / lead.txt\r");
  EXPECT_EQ(Say(c, "SIZE tab\there\r\n"), "553 /tab\there: file name not allowed.\r\n");
  EXPECT_EQ(Say(c, "RNFR  lead.txt\r\n"), "350 File / lead.txt exists. Issue RNTO next.\r\n");
  // The new name has a blank at both ends; the dot after it ends the sentence of the reply.
  EXPECT_EQ(Say(c, "RNTO  both \r\n"), "250 File / lead.txt renamed to / both .\r\n");
  EXPECT_EQ(Read(" both "), "12");
}

TEST_F(FTPProtocolTest, StatAndOpts) {
  fs::create_directory(Root + "/sub");
  Write("sub/a.txt", "hello");
  TFakeConn* c = Connect();
  // OPTS needs no login, STAT does.
  EXPECT_EQ(Say(c, "OPTS UTF8 ON\r\n"), "200 UTF8 set to on.\r\n");
  EXPECT_EQ(Say(c, "OPTS FOO bar\r\n"), "501 Option \"FOO bar\" not understood.\r\n");
  EXPECT_EQ(Say(c, "STAT\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  Say(c, "TYPE I\r\n");
  EXPECT_EQ(Say(c, "STAT\r\n"),
            "211-Status of the FTP server:\r\n Connected from 10.0.0.5\r\n Logged in as ANNA\r\n"
            " TYPE: BINARY, STRUcture: File, transfer MODE: Stream\r\n No transfer running\r\n211 End of status\r\n");
  std::string listing = Say(c, "STAT sub\r\n");
  // With a path, STAT sends the listing over the control connection, so no PORT is needed. Each
  // entry is indented by a blank, which keeps it from looking like a reply code.
  EXPECT_EQ(listing.substr(0, 23), "213-Status of /sub:\r\n -");
  EXPECT_NE(listing.find(" 5 "), std::string::npos);
  EXPECT_NE(listing.find(" a.txt\r\n213 End of status\r\n"), std::string::npos) << listing;
  EXPECT_EQ(Say(c, "STAT nothere\r\n"), "550 Path /nothere does not exist or cannot be accessed.\r\n");
}

// ---------------------------------------------------------------------------
// Login throttling.

TEST_F(FTPTest, FailedLoginsWaitASecondEachAndTheThirdCloses) {
  TFakeConn* c = Connect();
  // From another address, so that neither the failures nor the waits of the first client count for
  // it.
  TFakeConn* other = FakeStream->Request(FAKE_Addr(10, 0, 0, 6), FAKE_Port(40001));
  Server->Work();
  other->Take();
  const std::string refused = "530 Login incorrect.\r\n";
  for (int failure = 1; failure <= FTP_MAX_LOGIN_FAILURES; ++failure) {
    EXPECT_EQ(Say(c, "USER anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
    EXPECT_EQ(Say(c, "PASS wrong\r\n"), "");
    // Held back: the session reads nothing meanwhile; another session is served at once.
    c->ToProgram += "NOOP\r\n";
    // Two ticks short of the delay the refusal is still held back; three ticks more take it just
    // past the delay.
    CLOCK_AdvanceMs(FTP_LOGIN_FAILURE_DELAY - 2 * TICK_MS);
    EXPECT_EQ(Say(other, "NOOP\r\n"), "200 Ok.\r\n");
    EXPECT_EQ(c->Take(), "");
    CLOCK_AdvanceTicks(3);
    Server->Work();
    if (failure < FTP_MAX_LOGIN_FAILURES) {
      // When the hold ends, one pass sends the refusal and then answers the NOOP that had been
      // waiting unread.
      EXPECT_EQ(c->Take(), refused + "200 Ok.\r\n") << failure;
    } else {
      // The last failure brings 421 in place of the 530, and the NOOP sent behind it gets no
      // answer, as the session is over.
      EXPECT_EQ(c->Take(), "421 Too many failed logins. Closing connection.\r\n");
      EXPECT_TRUE(c->ClosedByProgram);
    }
  }
  ASSERT_EQ(Server->FConnections->Count(), 1);
  EXPECT_EQ(Session()->FCtrlSocket, Server->FConnections->At(0)->FCtrlSocket);
  EXPECT_FALSE(other->ClosedByProgram);
}

TEST_F(FTPTest, CommandsSentTogetherWithAWrongPasswordWaitForItsReply) {
  TFakeConn* c = Connect();
  // Only the USER is answered in this pass. The two commands behind the wrong password stay unread
  // until its refusal has gone out, so the replies keep the order of the commands.
  EXPECT_EQ(Say(c, "USER anna\r\nPASS wrong\r\nNOOP\r\nSYST\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  CLOCK_AdvanceMs(FTP_LOGIN_FAILURE_DELAY + TICK_MS);
  Server->Work();
  EXPECT_EQ(c->Take(),
            "530 Login incorrect.\r\n200 Ok.\r\n215 UNIX Type: L8\r\n");
}

TEST_F(FTPTest, UnknownUserIsRefusedLikeAWrongPassword) {
  TFakeConn* c = Connect();
  Say(c, "USER nobody\r\n");
  std::string unknown = SayFailing(c, "PASS secret\r\n");
  Say(c, "USER anna\r\n");
  // Both failures wait equally long and give the same text, so a client cannot find out by trying
  // which names exist.
  EXPECT_EQ(SayFailing(c, "PASS wrong\r\n"), unknown);
  EXPECT_EQ(unknown, "530 Login incorrect.\r\n");
}

// ---------------------------------------------------------------------------
// Admission and throttling: what one client address may hold and try.

constexpr uint32_t OTHER_ADDR = FAKE_Addr(10, 0, 0, 6);

TEST_F(FTPTest, AClientAddressGetsItsShareOfTheSessionsAndNoMore) {
  EXPECT_EQ(Server->FMaxSessionsPerAddress, FTP_DEFAULT_MAX_SESSIONS_PER_ADDRESS);
  // Lowered so that the share is used up with two clients. The total limit is not what turns the
  // third away: a client from another address is let in right after it.
  Server->FMaxSessionsPerAddress = 2;
  std::string told;
  TFakeConn* a1 = ConnectFrom(CLIENT_ADDR, 40000, &told);
  EXPECT_EQ(told.rfind("220-", 0), 0u);
  ConnectFrom(CLIENT_ADDR, 40001, &told);
  EXPECT_EQ(told.rfind("220-", 0), 0u);
  TFakeConn* a3 = ConnectFrom(CLIENT_ADDR, 40002, &told);
  EXPECT_EQ(told, "421 Too many connections from your address.\r\n");
  EXPECT_TRUE(a3->ClosedByProgram);
  ConnectFrom(OTHER_ADDR, 40003, &told);  // another address is let in
  EXPECT_EQ(told.rfind("220-", 0), 0u);
  EXPECT_EQ(Server->FConnections->Count(), 3);
  Say(a1, "QUIT\r\n");
  ConnectFrom(CLIENT_ADDR, 40004, &told);  // a session gone makes room for its address again
  EXPECT_EQ(told.rfind("220-", 0), 0u);
  // The sessions from ports 40001 and 40004 remain; the refused one was never counted.
  EXPECT_EQ(Server->SessionsFrom(CLIENT_ADDR), 2);
}

TEST_F(FTPTest, NoLoginWithinTheDeadlineEndsTheSessionWith421) {
  TFakeConn* user = LoggedIn();
  TFakeConn* c = ConnectFrom(OTHER_ADDR, 40001);
  TFTPConnection* s = SessionOf(c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->FLoginDeadline - GetMSCounter(), FTP_LOGIN_DEADLINE);
  EXPECT_EQ(Say(c, "USER anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  // Commands do not put the deadline off.
  while (GetMSCounter() + 5000 <= s->FLoginDeadline) {
    CLOCK_AdvanceMs(5000);
    EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
  }
  ASSERT_EQ(Server->FConnections->Count(), 2);
  // The same rule as for the idle time: the session goes when the counter is past the deadline,
  // not when it stands on it.
  s->FLoginDeadline = GetMSCounter();  // exactly at the deadline: still open
  Server->Work();
  ASSERT_EQ(Server->FConnections->Count(), 2);
  CLOCK_AdvanceTicks(1);
  Server->Work();
  EXPECT_EQ(c->Take(), "421 No login within 30 seconds. Closing connection.\r\n");
  EXPECT_TRUE(c->ClosedByProgram);
  // The logged-in session has no deadline.
  CLOCK_AdvanceMs(FTP_LOGIN_DEADLINE * 2);
  EXPECT_EQ(Say(user, "NOOP\r\n"), "200 Ok.\r\n");
}

TEST_F(FTPTest, FailedLoginsCountPerAddressWhicheverSessionTheyComeIn) {
  // Each failure comes in a session of its own that ends with QUIT, so no session reaches its own
  // limit and nothing but the count kept for the address can grow.
  for (int i = 0; i < FTP_ADDRESS_RULE.FreeFailures; ++i) {
    TFakeConn* c = ConnectFrom(CLIENT_ADDR, uint16_t(40000 + i));
    Say(c, "USER anna\r\n");
    EXPECT_EQ(PassAnswered(c, "wrong"), "530 Login incorrect.\r\n");
    Say(c, "QUIT\r\n");
  }
  EXPECT_EQ(Server->FAddressFailures.Failures("10.0.0.5", GetMSCounter()), FTP_ADDRESS_RULE.FreeFailures);
  // The next attempt from that address, in a fresh session, waits before it
  // is even checked; another address is answered at once.
  TFakeConn* c = ConnectFrom(CLIENT_ADDR, 40010);
  Say(c, "USER anna\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "");
  // The login is under way but its password is not being checked: the attempt waits for its turn
  // first. This is how the two conditions differ.
  EXPECT_TRUE(SessionOf(c)->LoginInProgress());
  EXPECT_FALSE(SessionOf(c)->PasswordPending());
  TFakeConn* b = ConnectFrom(OTHER_ADDR, 40011);
  Say(b, "USER anna\r\n");
  EXPECT_EQ(Say(b, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
  int64_t waited = 0;
  // Starts with an empty reply because the PASS has been sent already, and measures the rest of
  // the wait. Even the right password has to sit it out, but no longer than the first delay of the
  // rule.
  EXPECT_EQ(Answered(c, "", &waited), "230 User ANNA logged in.\r\n");
  EXPECT_GT(waited, 0);
  EXPECT_LE(waited, FTP_ADDRESS_RULE.FirstDelay);
}

TEST_F(FTPTest, ParallelSessionsFromOneAddressAreDecidedOneAtATime) {
  constexpr int SESSIONS = 6;
  // Raised so that all six get in; the limit per address would otherwise turn some of them away
  // and hide what is tested.
  Server->FMaxSessionsPerAddress = SESSIONS;
  std::vector<TFakeConn*> guessers;
  for (int i = 0; i < SESSIONS; ++i) {
    guessers.push_back(ConnectFrom(CLIENT_ADDR, uint16_t(40000 + i)));
    Say(guessers.back(), "USER anna\r\n");
  }
  // The passwords are handed out before the single pass, so that all six sessions ask for a check
  // in the same one.
  for (TFakeConn* g : guessers) g->ToProgram += "PASS wrong\r\n";
  Server->Work();
  int checking = 0;
  for (int i = 0; i < Server->FConnections->Count(); ++i) checking += Session(i)->PasswordPending();
  EXPECT_LE(checking, 1);
  // Over the next seconds: one answer after another, never all at once.
  int answered = 0;
  // The clock runs for about three seconds in steps of 55 ms. Six sessions in parallel must not
  // get more answers in that time than one could.
  for (int64_t ms = 0; ms < 3000; ms += TICK_MS) {
    CLOCK_AdvanceMs(TICK_MS);
    Server->Work();
    WhilePasswordChecked();
    for (TFakeConn* g : guessers) answered += !g->Take().empty();
  }
  EXPECT_GE(answered, 2);
  EXPECT_LE(answered, 4);  // what one session alone could have had in 3 s
}

// Hanging up while the password is checked counts as a failure, right
// password or not; hanging up during the hold of a wrong one changes
// nothing (it was counted when the check said no); hanging up while the
// attempt waits for its turn counts for the address only.
TEST_F(FTPTest, HangingUpDuringALoginCountsAsAFailure) {
  // A check that stays undecided until the test says so.
  struct TUndecided : TFTPLoginCheck {
    const bool* Decided;
    bool Match;
    TUndecided(const bool* D, bool M) : Decided(D), Match(M) {}
    TFTPLoginAnswer Answer() override { return !*Decided ? laPending : Match ? laAccepted : laRefused; }
  };
  bool decided = false;
  // The check reads the flag through a pointer, so setting it once decides a check that is already
  // running as well as later ones.
  Server->SetLoginChecker([&decided](const std::string& User, const std::string& Password) {
    return std::unique_ptr<TFTPLoginCheck>(new TUndecided(&decided, User == "ANNA" && Password == "secret"));
  });
  // The two counts that matter here, first the one for the address and then the one for the
  // account.
  auto failures = [this] {
    return std::make_pair(Server->FAddressFailures.Failures("10.0.0.5", GetMSCounter()),
                          Server->FAccountFailures.Failures("ANNA", GetMSCounter()));
  };
  TFakeConn* c = Connect();
  Say(c, "USER anna\r\n");
  c->ToProgram += "PASS secret\r\n";
  Server->Work();
  ASSERT_TRUE(Session()->PasswordPending());
  c->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
  // The password was the right one, but the client left before the answer, so the attempt is
  // counted for both address and account: 0, 0 becomes 1, 1.
  EXPECT_EQ(failures(), std::make_pair(1, 1));

  // From here on a check answers the first time it is asked. The clock moves on below so that the
  // failure just counted no longer holds up the next attempt.
  decided = true;
  TFakeConn* d = ConnectFrom(CLIENT_ADDR, 40001);
  CLOCK_AdvanceMs(FTP_LOGIN_FAILURE_DELAY + TICK_MS);
  Say(d, "USER anna\r\n");
  EXPECT_EQ(Say(d, "PASS wrong\r\n"), "");  // held
  // Counted as soon as the check has said no, while the client is still waiting for the reply.
  EXPECT_EQ(failures(), std::make_pair(2, 2));
  TFakeConn* e = ConnectFrom(CLIENT_ADDR, 40002);
  Say(e, "USER anna\r\n");
  EXPECT_EQ(Say(e, "PASS secret\r\n"), "");  // waits for the address's second
  ASSERT_NE(SessionOf(e), nullptr);
  EXPECT_TRUE(SessionOf(e)->LoginInProgress());
  EXPECT_FALSE(SessionOf(e)->PasswordPending());
  d->PeerClosed = true;
  e->PeerClosed = true;
  CLOCK_AdvanceMs(FTP_LOGIN_FAILURE_DELAY + TICK_MS);  // d's close is seen once its hold is over
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 0);
  // Of the two that hung up, the first adds nothing, as its failure is in the count already. The
  // second was not checked yet and adds one for the address alone: 2, 2 becomes 3, 2.
  EXPECT_EQ(failures(), std::make_pair(3, 2));
}

TEST_F(FTPTest, AnAccountUnderAttackFromManyAddressesWaitsButItsOwnerGetsIn) {
  constexpr int ATTACKERS = 8;
  // One failure from each of eight addresses, so no address comes near its own rule and the count
  // that grows is the one of the account.
  for (int i = 0; i < ATTACKERS; ++i) {
    TFakeConn* c = ConnectFrom(FAKE_Addr(10, 0, 1, uint8_t(i + 1)), uint16_t(40000 + i));
    Say(c, "USER anna\r\n");
    EXPECT_NE(PassAnswered(c, "guess"), "230 User ANNA logged in.\r\n");
  }
  // The wait that the rule gives after eight failures is the upper bound for what the owner may
  // see; part of it may have passed already.
  int64_t wait = Server->FAccountFailures.Delay(ATTACKERS);
  EXPECT_GT(wait, 0);
  TFakeConn* owner = ConnectFrom(FAKE_Addr(10, 0, 2, 1), 41000);
  Say(owner, "USER anna\r\n");
  int64_t waited = 0;
  EXPECT_EQ(PassAnswered(owner, "secret", &waited), "230 User ANNA logged in.\r\n");
  EXPECT_GT(waited, 0);
  EXPECT_LE(waited, wait);
  // However long the attack, the owner's wait has its cap.
  EXPECT_LE(Server->FAccountFailures.Delay(100000), FTP_ACCOUNT_RULE.MaxDelay);
  // The owner has to be able to sit out the longest wait before the login deadline ends the
  // session, so the cap must leave room for it.
  EXPECT_LE(FTP_ACCOUNT_RULE.MaxDelay, FTP_LOGIN_DEADLINE / 2);
}

// ---------------------------------------------------------------------------
// The log: one line per event, "N address:port event".

std::vector<std::string> gLogLines;
void CollectLog(const std::string& Line) { gLogLines.push_back(Line); }

// Collects the log of the base fixture's server, which is given its callback after it has started
// and before any client connects.
class FTPLogTest : public FTPTest {
 protected:
  void SetUp() override {
    FTPTest::SetUp();
    gLogLines.clear();
    Server->FLog = CollectLog;
  }
  // The line must match as a whole, session number, address and all; All is for searching parts
  // and for showing the log when a check fails.
  bool Logged(const std::string& line) {
    return std::find(gLogLines.begin(), gLogLines.end(), line) != gLogLines.end();
  }
  std::string All() {
    std::string all;
    for (const auto& l : gLogLines) all += l + "\n";
    return all;
  }
};

TEST_F(FTPLogTest, SessionEventsWithoutPassword) {
  Server->FLogLevel = llCommands;
  TFakeConn* c = LoggedIn();
  // A PASS in a session that is logged in already is no login attempt, and yet its argument must
  // stay out of the log like any other password.
  EXPECT_EQ(Say(c, "PASS again\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
  Say(c, "RETR nothere\r\n");
  Say(c, "QUIT\r\n");
  const std::string who = "1 10.0.0.5:40000 ";
  // The log has the name as the client typed it, while the replies show it in upper case.
  for (const char* event : {"connection", "reply 220", "command USER anna", "reply 331", "command PASS",
                            "login anna ok", "reply 230", "command RETR nothere", "reply 550", "end QUIT"})
    EXPECT_TRUE(Logged(who + event)) << event << "\n" << All();
  EXPECT_EQ(All().find("secret"), std::string::npos) << All();
  EXPECT_EQ(All().find("again"), std::string::npos) << All();
  EXPECT_EQ(gLogLines.back(), who + "end QUIT");
}

TEST_F(FTPLogTest, FailedLoginAndEveryEndCause) {
  TFakeConn* failing = Connect();
  Say(failing, "USER mallory\r\n");
  SayFailing(failing, "PASS guess\r\n");
  EXPECT_TRUE(Logged("1 10.0.0.5:40000 login mallory failed")) << All();

  // From another address: the failures of 10.0.0.5 keep its log quiet later.
  constexpr uint32_t OTHER = FAKE_Addr(10, 0, 0, 6);
  // The session numbers in the checks below follow the order of connecting: failing is 1, silent
  // 2, broken 3 and staying 4.
  TFakeConn* silent = FakeStream->Request(OTHER, FAKE_Port(40001));
  TFakeConn* broken = FakeStream->Request(OTHER, FAKE_Port(40002));
  TFakeConn* staying = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40003));
  for (int i = 0; i < 3; ++i) Server->Work();
  Say(staying, "USER anna\r\n");
  EXPECT_EQ(Say(staying, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
  broken->PeerClosed = true;
  Server->Work();
  EXPECT_TRUE(Logged("3 10.0.0.6:40002 end reset")) << All();
  // Two more failures after the first make three, the limit of one session. The log then has both
  // the refusal and the end with its cause.
  for (int i = 0; i < 2; ++i) {
    Say(failing, "USER mallory\r\n");
    SayFailing(failing, "PASS guess\r\n");
  }
  EXPECT_TRUE(Logged("1 10.0.0.5:40000 refused 3 failed logins")) << All();
  EXPECT_TRUE(Logged("1 10.0.0.5:40000 end login failures")) << All();
  // Only "staying" talks; "silent" reaches its login deadline, which is a time-out.
  for (int64_t waited = 0; waited <= FTP_CLOSE_TIMEOUT; waited += FTP_CLOSE_TIMEOUT / 4) {
    CLOCK_AdvanceMs(FTP_CLOSE_TIMEOUT / 4);
    Say(staying, "NOOP\r\n");
  }
  EXPECT_TRUE(Logged("2 10.0.0.6:40001 end time-out")) << All();
  // Ends the session that is left, with the stop of the server as its cause. The pointer is
  // cleared because the object is gone.
  Server->Destroy();
  Server = nullptr;
  EXPECT_TRUE(Logged("4 10.0.0.5:40003 end server stop")) << All();
  (void)silent;
}

// Beyond a few failed logins a minute from one address, its sessions that
// have not logged in are not written line by line; one line a minute says
// how many failures and lines there were. Other addresses are logged as ever.
TEST_F(FTPLogTest, RepeatedFailuresFromOneAddressAreSummarised) {
  constexpr int FAILURES = 6;  // a minute's worth under the growing waits
  int64_t start = GetMSCounter();
  for (int i = 0; i < FAILURES; ++i) {
    TFakeConn* c = ConnectFrom(CLIENT_ADDR, uint16_t(40000 + i));
    Say(c, "USER mallory\r\n");
    PassAnswered(c, "guess");
    Say(c, "QUIT\r\n");
  }
  // The count belongs to one summary period. If the six failures took longer, the summary would
  // come early and the numbers below would not hold.
  ASSERT_LT(GetMSCounter() - start, FTP_LOG_SUMMARY_PERIOD);
  TFakeConn* user = ConnectFrom(OTHER_ADDR, 41000);
  Say(user, "USER anna\r\n");
  PassAnswered(user, "secret");
  int failedLines = 0;
  for (const std::string& l : gLogLines) failedLines += l.find("login mallory failed") != std::string::npos;
  // One line more than the allowed number of failures is written, then this address goes quiet:
  // the sixth session does not even have its connection logged.
  EXPECT_EQ(failedLines, FTP_LOG_FAILURES_PER_MINUTE + 1) << All();
  EXPECT_FALSE(Logged("6 10.0.0.5:40005 connection")) << All();
  // The session that was left out still used up its number, so the next client is the seventh, and
  // it is logged in full.
  EXPECT_TRUE(Logged("7 10.0.0.6:41000 login anna ok")) << All();
  size_t before = gLogLines.size();
  CLOCK_AdvanceMs(FTP_LOG_SUMMARY_PERIOD);
  Server->Work();
  // Exactly one new line when the period is over. It carries "-" for the session number because it
  // speaks of an address and not of one session.
  ASSERT_EQ(gLogLines.size(), before + 1) << All();
  std::regex summary(R"(- 10\.0\.0\.5 6 failed logins in a minute; (\d+) lines of its sessions not written)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(gLogLines.back(), m, summary)) << gLogLines.back();
  EXPECT_GE(std::stoi(m[1].str()), 4);  // two whole sessions' connection, login and end at least
  Server->Work();
  EXPECT_EQ(gLogLines.size(), before + 1);  // said once
}

// Each level passes on its own events and those of the levels below it.
TEST_F(FTPLogTest, LevelsChooseTheEvents) {
  struct Case {
    TFTPLogLevel Level;
    std::vector<std::string> Logged, NotLogged;
  } cases[] = {
      {llTransfers, {"refused too many sessions (limit 1)"}, {"connection", "login anna ok", "end QUIT", "command"}},
      {llSessions, {"refused too many sessions (limit 1)", "connection", "login anna ok", "end QUIT"},
       {"command", "reply"}},
      {llCommands, {"connection", "login anna ok", "command USER anna", "reply 230", "end QUIT"}, {}},
  };
  for (const Case& k : cases) {
    gLogLines.clear();
    Server->FLogLevel = k.Level;
    // With room for one session, the second client produces the refusal that even the lowest of
    // the three levels logs.
    Server->FMaxSessions = 1;
    TFakeConn* c = LoggedIn();
    FakeStream->Request(CLIENT_ADDR, FAKE_Port(40009));
    Server->Work();
    // Frees the only place for the next case.
    Say(c, "QUIT\r\n");
    Server->Work();
    for (const std::string& e : k.Logged)
      EXPECT_NE(All().find(e), std::string::npos) << FTPLog_LevelName(k.Level) << ": " << e << "\n" << All();
    for (const std::string& e : k.NotLogged)
      EXPECT_EQ(All().find(e), std::string::npos) << FTPLog_LevelName(k.Level) << ": " << e << "\n" << All();
  }
  TFTPLogLevel level = llCommands;
  EXPECT_TRUE(FTPLog_ParseLevel("transfers", level));
  EXPECT_EQ(level, llTransfers);
  // An unknown name is refused and leaves the level set before as it was.
  EXPECT_FALSE(FTPLog_ParseLevel("verbose", level));
  EXPECT_EQ(level, llTransfers);
}

// A client beyond the session limit has no session number: "- address".
TEST_F(FTPLogTest, ClientTurnedAwayByTheLimitIsLoggedWithItsAddress) {
  Server->FMaxSessions = 1;
  LoggedIn();
  TFakeConn* late = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40007));
  Server->Work();
  EXPECT_EQ(late->Take(), "421 Too many connections.\r\n");
  EXPECT_TRUE(Logged("- 10.0.0.5:40007 refused too many sessions (limit 1)")) << All();
}

// A program that appends to an earlier log numbers its sessions after it.
TEST_F(FTPLogTest, SessionNumbersContinueFromTheCountGiven) {
  // The count is the number last given out, so the next session gets 42.
  Server->FSessionCount = 41;
  Connect();
  EXPECT_TRUE(Logged("42 10.0.0.5:40000 connection")) << All();
}

// The clock for the duration of transfers, moved by the test alone. With it the time and the rate
// in a log line are exact numbers.
int64_t gFakeMicros = 0;
int64_t FakeMicros() { return gFakeMicros; }

class FTPTransferLogTest : public FTPFilesTest {
 protected:
  void SetUp() override {
    FTPFilesTest::SetUp();
    gLogLines.clear();
    Server->FLog = CollectLog;
    Server->FClockMicros = FakeMicros;
  }
  std::string All() {
    std::string all;
    for (const auto& l : gLogLines) all += l + "\n";
    return all;
  }
};

// The line of a transfer: user as typed, bytes, the time on the clock the
// program gave, the rate, the outcome, the path last (blanks and all).
TEST_F(FTPTransferLogTest, TransferLinesCarryUserTimeRateAndPath) {
  Write("my file.bin", Bytes(3000));
  TFakeConn* c = Connect();
  Say(c, "USER Anna\r\n");
  ASSERT_EQ(Say(c, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
  Port(c);
  gFakeMicros = 1000000;
  ASSERT_EQ(Say(c, "RETR my file.bin\r\n"), "150 Opening data connection.\r\n");
  // The transfer took its start time with the RETR and takes its end in the passes below, so it
  // lasts 12500 microseconds: 3000 bytes in 12.5 ms are 240 kB/s.
  gFakeMicros += 12500;
  for (int i = 0; i < 4; ++i) Server->Work();
  ASSERT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_EQ(gLogLines.back(), "1 10.0.0.5:40000 transfer RETR Anna sent 3000 bytes 12.5 ms 240 kB/s complete /my file.bin");
  // No time at all on the clock: no rate.
  ASSERT_EQ(Say(c, "RETR my file.bin\r\n"), "150 Opening data connection.\r\n");
  for (int i = 0; i < 4; ++i) Server->Work();
  // The clock has not moved since the RETR. With a duration of zero there is no rate to work out,
  // and the log shows a dash.
  EXPECT_EQ(gLogLines.back(), "1 10.0.0.5:40000 transfer RETR Anna sent 3000 bytes 0.0 ms - kB/s complete /my file.bin");
}

// A stop while a transfer runs: the log has the transfer as aborted, with
// the bytes that went.
TEST_F(FTPTransferLogTest, StopDuringATransferLogsItAborted) {
  Write("big.bin", Bytes(100000));
  TFakeConn* c = LoggedIn();
  Port(c);
  ASSERT_EQ(Say(c, "RETR big.bin\r\n"), "150 Opening data connection.\r\n");
  // One pass sends one block, and the aborted transfer has to be logged with these 2048 bytes and
  // not with the size of the file.
  Server->Work();
  Server->Destroy();
  Server = nullptr;
  EXPECT_NE(All().find("transfer RETR anna sent 2048 bytes"), std::string::npos) << All();
  EXPECT_NE(All().find("aborted /big.bin"), std::string::npos) << All();
}

// ---------------------------------------------------------------------------
// Passive mode.

constexpr uint16_t PASSIVE_FIRST = 50000;  // 195,80

// Gives the server a range of just two passive ports, so that taking turns and running out of
// ports can both be seen with few sessions.
class FTPPassiveTest : public FTPFilesTest {
 protected:
  void SetUp() override {
    FTPFilesTest::SetUp();
    Server->SetPassive(PASSIVE_FIRST, PASSIVE_FIRST + 1);
  }
  // The client (or another host) connects to the passive port.
  TFakeConn* DataFrom(uint32_t Addr, uint16_t Port = PASSIVE_FIRST) {
    // The third argument is the port the client connects to. It has to be named here, as the
    // server listens on more than one.
    return FakeStream->Request(Addr, FAKE_Port(41000), FAKE_Port(Port));
  }
  // Like ConnectFrom, but with the control port named, so that the request cannot reach a passive
  // socket that happens to be open.
  TFakeConn* ControlFrom(uint32_t Addr, uint16_t Port) {
    TFakeConn* c = FakeStream->Request(Addr, FAKE_Port(Port), FTP_PORT_NET);
    Server->Work();
    c->Take();
    return c;
  }
  // Finds the passive socket: listening, still open and not on the control port. Null when no
  // session has one.
  TFakeConn* Listener() {
    for (auto& c : FakeStream->All)
      if (c->Listening && !c->ClosedByProgram && c->Local.Port != FTP_PORT_NET) return c.get();
    return nullptr;
  }
};

// FEAT lists what the server has, EPSV only in passive mode; PASV and EPSV
// are unknown without it (and missing from HELP).
TEST_F(FTPTest, WithoutPassiveModePasvAndEpsvAreUnknownAndFeatSaysSo) {
  TFakeConn* c = LoggedIn();
  // Without a port range the two verbs get the reply of any unknown command, and so a client falls
  // back to PORT.
  for (const char* verb : {"PASV", "EPSV"})
    EXPECT_EQ(Say(c, std::string(verb) + "\r\n"), "502 Command \"" + std::string(verb) + "\" not implemented yet.\r\n");
  EXPECT_EQ(Say(c, "FEAT\r\n"),
            "211-Features:\r\n EPRT\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;perm*;\r\n REST STREAM\r\n"
            " SIZE\r\n UTF8\r\n211 End\r\n");
  EXPECT_EQ(Say(c, "HELP\r\n").find("PASV"), std::string::npos);
}

TEST_F(FTPPassiveTest, RepliesAndTheListeningSocket) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "FEAT\r\n"),
            "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;perm*;\r\n"
            " REST STREAM\r\n SIZE\r\n UTF8\r\n211 End\r\n");
  std::string help = Say(c, "HELP\r\n");
  EXPECT_NE(help.find("EPSV"), std::string::npos);
  EXPECT_NE(help.find("PASV"), std::string::npos);
  EXPECT_EQ(Say(c, "PASV\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  EXPECT_EQ(Say(c, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,80).\r\n");
  TFakeConn* l = Listener();
  ASSERT_NE(l, nullptr);
  // Bound to the address the client is connected to, which is the one that the 227 reply names.
  EXPECT_EQ(l->Local.Addr, FakeStream->ServerAddr) << "on the server's own address, not any";
  EXPECT_EQ(l->Local.Port, FAKE_Port(PASSIVE_FIRST));
  // A second PASV gives up the first port and takes the next.
  EXPECT_EQ(Say(c, "EPSV\r\n"), "229 Entering Extended Passive Mode (|||50001|)\r\n");
  EXPECT_TRUE(l->ClosedByProgram);
  EXPECT_EQ(Say(c, "EPSV 1\r\n"), "229 Entering Extended Passive Mode (|||50000|)\r\n");
  EXPECT_EQ(Say(c, "EPSV 2\r\n"), "522 Network protocol not supported, use (1)\r\n");
  EXPECT_EQ(Say(c, "EPSV x\r\n"), "501 Bad EPSV command. Usage: EPSV [1|ALL].\r\n");
  // After EPSV ALL the session accepts no other way to set up a data connection; PORT and PASV get
  // 503, and EPSV itself still works.
  EXPECT_EQ(Say(c, "EPSV ALL\r\n"), "200 EPSV ALL command successful.\r\n");
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "503 PORT not allowed after EPSV ALL.\r\n");
  EXPECT_EQ(Say(c, "PASV\r\n"), "503 PASV not allowed after EPSV ALL.\r\n");
  EXPECT_EQ(Say(c, "EPSV\r\n"), "229 Entering Extended Passive Mode (|||50001|)\r\n");
}

TEST_F(FTPPassiveTest, OnlyTheClientMayConnectAndTheTransferUsesIt) {
  std::string content = Bytes(3000);
  Write("f.bin", content);
  TFakeConn* c = LoggedIn();
  ASSERT_EQ(Say(c, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,80).\r\n");
  // The stranger comes first in the queue. The pass has to turn it away and go on to the client
  // behind it, instead of letting it use up the one connection that a PASV allows.
  TFakeConn* intruder = DataFrom(FAKE_Addr(10, 0, 0, 9));
  TFakeConn* mine = DataFrom(CLIENT_ADDR);
  Server->Work();
  EXPECT_TRUE(intruder->ClosedByProgram && intruder->ResetOnClose) << "another address is reset";
  EXPECT_EQ(intruder->FromProgram, "");
  EXPECT_FALSE(mine->ClosedByProgram);
  EXPECT_EQ(Listener(), nullptr) << "one connection per PASV";
  // The data connection is there before the command, so the reply is 125 and not 150.
  EXPECT_EQ(Say(c, "RETR f.bin\r\n"), "125 Already connected. Starting Transfer.\r\n");
  for (int i = 0; i < 3; ++i) Server->Work();
  EXPECT_EQ(mine->Take(), content);
  EXPECT_TRUE(mine->ClosedByProgram);
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_TRUE(FakeStream->Connected.empty()) << "the server connected nowhere";
}

TEST_F(FTPPassiveTest, TransferWaitsForTheConnection) {
  TFakeConn* c = LoggedIn();
  Say(c, "EPSV\r\n");
  // The upload is accepted with nobody connected yet. It waits over passes without an error and
  // starts once the client's connection is there.
  EXPECT_EQ(Say(c, "STOR up.bin\r\n"), "150 Opening data connection.\r\n");
  Server->Work();
  EXPECT_EQ(c->Take(), "");
  TFakeConn* d = DataFrom(CLIENT_ADDR);
  d->ToProgram = "uploaded";
  d->PeerClosed = true;
  for (int i = 0; i < 3; ++i) Server->Work();
  EXPECT_EQ(c->Take(), "226 Transfer completed.\r\n");
  EXPECT_EQ(Read("up.bin"), "uploaded");
}

TEST_F(FTPPassiveTest, NobodyConnectingEndsWith425) {
  Write("f.bin", "x");
  TFakeConn* c = LoggedIn();
  // A transfer waiting for its connection.
  Say(c, "PASV\r\n");
  EXPECT_EQ(Say(c, "RETR f.bin\r\n"), "150 Opening data connection.\r\n");
  // The time runs from the PASV. Two ticks before its end the transfer still waits; three ticks
  // later it is past it.
  CLOCK_AdvanceMs(FTP_PASSIVE_TIMEOUT - 2 * TICK_MS);
  Server->Work();
  EXPECT_EQ(c->Take(), "");
  CLOCK_AdvanceTicks(3);
  Server->Work();
  // The waiting transfer ends with 425, closes its file and gives up the listening socket.
  EXPECT_EQ(c->Take(), "425 Cannot open data connection.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Session()->FCurrentFileHandle, 0);
  EXPECT_EQ(Listener(), nullptr);
  // A listening socket that waits in vain before any transfer command.
  Say(c, "PASV\r\n");
  CLOCK_AdvanceMs(FTP_PASSIVE_TIMEOUT + TICK_MS);
  Server->Work();
  EXPECT_EQ(Listener(), nullptr);
  // A passive socket that timed out is remembered: the next transfer fails with 425 rather than
  // falling back to the control connection, which the client would not expect after a PASV.
  EXPECT_EQ(Say(c, "LIST\r\n"), "150 Opening data connection.\r\n425 Cannot open data connection.\r\n");
}

TEST_F(FTPPassiveTest, AborQuitAndPortCloseTheListener) {
  TFakeConn* c = LoggedIn();
  // PORT after PASV means that the client has changed its mind, so it closes the passive socket
  // just as ABOR does.
  for (const char* closing : {"ABOR\r\n", "PORT 10,0,0,5,4,1\r\n"}) {
    Say(c, "PASV\r\n");
    TFakeConn* l = Listener();
    ASSERT_NE(l, nullptr);
    Say(c, closing);
    EXPECT_TRUE(l->ClosedByProgram) << closing;
  }
  Say(c, "PASV\r\n");
  TFakeConn* l = Listener();
  Say(c, "QUIT\r\n");
  EXPECT_TRUE(l->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

TEST_F(FTPPassiveTest, SessionsGetPortsOfTheirOwnUntilTheRangeIsUsedUp) {
  // Three sessions compete for two ports. Each logs in from an address of its own, as a data
  // connection is accepted from the session's client alone.
  TFakeConn* a = LoggedIn();
  TFakeConn* b = ControlFrom(FAKE_Addr(10, 0, 0, 6), 40001);
  Say(b, "USER anna\r\n");
  Say(b, "PASS secret\r\n");
  TFakeConn* x = ControlFrom(FAKE_Addr(10, 0, 0, 7), 40002);
  Say(x, "USER anna\r\n");
  Say(x, "PASS secret\r\n");
  EXPECT_EQ(Say(a, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,80).\r\n");
  EXPECT_EQ(Say(b, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,81).\r\n");
  EXPECT_EQ(Say(x, "PASV\r\n"), "425 Cannot open passive connection.\r\n");
  // b's client connects: its port stays held while the data connection is open.
  DataFrom(FAKE_Addr(10, 0, 0, 6), PASSIVE_FIRST + 1);
  Server->Work();
  EXPECT_EQ(Say(x, "PASV\r\n"), "425 Cannot open passive connection.\r\n");
  // Freeing the first port is enough for the third session, which gets exactly this one.
  Say(a, "ABOR\r\n");
  EXPECT_EQ(Say(x, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,80).\r\n");
  // ABOR gives up b's data connection, and with it its port.
  Say(b, "ABOR\r\n");
  EXPECT_EQ(Say(a, "PASV\r\n"), "227 Entering Passive Mode (10,0,0,1,195,81).\r\n");
}

TEST(FTPPasv, RangesAndEpsvParameters) {
  uint16_t a = 0, b = 0;
  EXPECT_TRUE(FTPPasv_ParseRange("50000-50099", a, b));
  EXPECT_EQ(a, 50000);
  EXPECT_EQ(b, 50099);
  // A range of one port is valid. Refused are, among others, one that runs backwards, one that
  // starts below 1024 and one that goes beyond 65535.
  EXPECT_TRUE(FTPPasv_ParseRange("2000-2000", a, b));
  for (const char* bad : {"", "50000", "50099-50000", "80-90", "50000-70000", "a-b", "-1-5", "50000-", "1024 -2000"})
    EXPECT_FALSE(FTPPasv_ParseRange(bad, a, b)) << bad;
  EXPECT_EQ(FTPPasv_ParseEPSV(""), epsvOpen);
  EXPECT_EQ(FTPPasv_ParseEPSV("1"), epsvOpen);
  // ALL is recognised in any case, while a number that is not 1 is told apart from text that is no
  // number.
  EXPECT_EQ(FTPPasv_ParseEPSV("all"), epsvAll);
  EXPECT_EQ(FTPPasv_ParseEPSV("2"), epsvUnsupported);
  EXPECT_EQ(FTPPasv_ParseEPSV("1,2"), epsvBad);
  // 65535 is 255 * 256 + 255, so both bytes of the port are at their highest.
  EXPECT_EQ(FTPPasv_Reply227(FAKE_Addr(128, 128, 1, 217), 65535), "227 Entering Passive Mode (128,128,1,217,255,255).");
}

// ---------------------------------------------------------------------------
// What a login grants: a read-only account, a root below the drive.

namespace {
// The verifier of a program with accounts of every kind: anna with every
// right, reader read-only, pub rooted at /pub, lost rooted where nothing is.
TFTPGrant AccountsOfEveryKind(const std::string& User, const std::string& Password) {
  // The plain bool results turn into a grant: false refuses, true gives every right at the
  // server's root. A grant built from a path names the account's root as the client would write
  // it, and its second argument makes it read-only.
  if (Password != "secret") return false;
  if (User == "ANNA") return true;
  if (User == "READER") return TFTPGrant("/", true);
  if (User == "PUB") return TFTPGrant("/pub", false);
  if (User == "LOST") return TFTPGrant("/nothing/here", false);
  return false;
}

// Every name, size and content below Dir, so that a test sees whether anything changed.
std::string Tree(const std::string& Dir) {
  // One line per entry, sorted, since the order in which the host lists a directory is not fixed.
  // Files add their content and modification time, so that rewriting a file with the same bytes
  // shows up too. Directories are there by name alone.
  std::string out;
  std::vector<std::string> lines;
  for (auto& e : fs::recursive_directory_iterator(Dir)) {
    std::string line = e.path().string().substr(Dir.size());
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
      line += " " + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}
}  // namespace

// Replaces the verifier of the base fixture by one with several kinds of account. secret.txt lies
// in the server's root and thus above /pub, where the rooted account must not see it.
class FTPAccessTest : public FTPFilesTest {
 protected:
  void SetUp() override {
    FTPFilesTest::SetUp();
    Server->SetVerifier(AccountsOfEveryKind);
    fs::create_directories(Root + "/pub/docs");
    fs::create_directories(Root + "/dir");
    Write("secret.txt", "above the root");
    Write("a.txt", "alpha");
    Write("pub/p.txt", "public");
  }
  // Logs in under any of the accounts, which share one password.
  TFakeConn* As(const char* User) {
    TFakeConn* c = Connect();
    Say(c, std::string("USER ") + User + "\r\n");
    EXPECT_EQ(Say(c, "PASS secret\r\n"), Fmt230(User));
    return c;
  }
  static std::string Fmt230(std::string User) {
    // The cast keeps toupper within its valid range, as a plain char may be negative.
    for (char& ch : User) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return "230 User " + User + " logged in.\r\n";
  }
};

TEST_F(FTPAccessTest, AReadOnlyAccountReadsAndIsRefusedEveryWrite) {
  TFakeConn* c = As("reader");
  std::string before = Tree(Root);
  // Reading works: a listing and a download over the control connection.
  EXPECT_EQ(Say(c, "SIZE a.txt\r\n"), "213 5\r\n");
  // No PORT was sent, so the content comes over the control connection, mixed with the replies.
  // The loop gathers both until the 226.
  std::string got = Say(c, "RETR a.txt\r\n");
  for (int i = 0; i < 10 && got.find("226 ") == std::string::npos; ++i) {
    Server->Work();
    got += c->Take();
  }
  EXPECT_NE(got.find("alpha"), std::string::npos) << got;
  EXPECT_EQ(Say(c, "CWD dir\r\n").rfind("250 ", 0), 0u);
  EXPECT_EQ(Say(c, "CWD /\r\n").rfind("250 ", 0), 0u);
  EXPECT_EQ(Say(c, "SITE HELP\r\n").rfind("214-", 0), 0u);
  // Machine listings tell the client what it may do: read only.
  EXPECT_NE(Say(c, "MLST a.txt\r\n").find("perm=r;"), std::string::npos);
  for (const char* write : {"STOR new.txt", "STOU", "APPE a.txt", "DELE a.txt", "MKD new", "XMKD new", "RMD dir",
                            "XRMD dir", "RNFR a.txt", "RNTO b.txt", "MFMT 20200101000000 a.txt",
                            "SITE CHMOD 777 a.txt", "stor lower.txt"}) {
    // The refusal is 550 whatever the command would have met otherwise: STOU, for example, is not
    // in the list of commands, and RNTO had no RNFR before it.
    std::string reply = Say(c, std::string(write) + "\r\n");
    EXPECT_EQ(reply.rfind("550 ", 0), 0u) << write << ": " << reply;
  }
  // Thirteen refused commands have left every name, content and file time as it was.
  EXPECT_EQ(Tree(Root), before);
  // An account with every right still writes.
  TFakeConn* w = As("anna");
  EXPECT_EQ(Say(w, "MKD new\r\n"), "257 \"/new\" created.\r\n");
}

TEST_F(FTPAccessTest, ARootedAccountSeesItsRootAsSlashAndNeverLeavesIt) {
  std::ofstream(Top + "/outside.txt") << "secret";
  // A link inside the account's root that points to the top directory, which holds outside.txt.
  fs::create_symlink(Top, Root + "/pub/link");
  TFakeConn* c = As("pub");
  std::regex pwd(R"re(257 "([^"]*)" is the current directory \((\d+) Mb free\)\.\r\n)re");
  std::smatch m;
  auto dir = [&](const std::string& reply) {
    return std::regex_match(reply, m, pwd) ? m[1].str() : "no PWD reply: " + reply;
  };
  // The reply to the change itself is not looked at; what counts is where PWD says the session is
  // afterwards.
  auto after = [&](const char* command) {
    Say(c, std::string(command) + "\r\n");
    return dir(Say(c, "PWD\r\n"));
  };
  EXPECT_EQ(dir(Say(c, "PWD\r\n")), "/");
  EXPECT_EQ(after("CWD .."), "/");
  EXPECT_EQ(after("CWD docs"), "/docs");
  EXPECT_EQ(after("CDUP"), "/");
  EXPECT_EQ(after("CWD /../.."), "/");
  EXPECT_EQ(Say(c, "SIZE p.txt\r\n"), "213 6\r\n");
  EXPECT_EQ(Say(c, "SIZE /p.txt\r\n"), "213 6\r\n");
  // The file exists one level higher, but ".." ends at the account's root, so the server looks for
  // /pub/secret.txt. The reply names the path as the client sees it and gives nothing away of
  // /pub.
  EXPECT_EQ(Say(c, "SIZE ../secret.txt\r\n"), "550 Cannot open /secret.txt.\r\n");
  EXPECT_EQ(Say(c, "SIZE ../../../a.txt\r\n"), "550 Cannot open /a.txt.\r\n");
  EXPECT_EQ(Say(c, "SIZE link/outside.txt\r\n"), "550 Cannot open /link/outside.txt.\r\n");
  EXPECT_EQ(Say(c, "RETR ../secret.txt\r\n"), "550 Cannot open /secret.txt.\r\n");
  // The new directory lands in /pub and neither in the server's root nor above it.
  EXPECT_EQ(Say(c, "MKD ../../escaped\r\n"), "257 \"/escaped\" created.\r\n");
  EXPECT_TRUE(fs::is_directory(Root + "/pub/escaped"));
  EXPECT_FALSE(fs::exists(Root + "/escaped"));
  EXPECT_EQ(Say(c, "DELE ../a.txt\r\n"), "550 Cannot delete file /a.txt.\r\n");
  EXPECT_TRUE(Exists("a.txt"));
  EXPECT_EQ(Say(c, "RNFR ../../secret.txt\r\n"), "550 Cannot open /secret.txt.\r\n");
  // A listing of its root holds what is below /pub only.
  std::string list = Say(c, "NLST\r\n");
  for (int i = 0; i < 10 && list.find("226 ") == std::string::npos; ++i) {
    Server->Work();
    list += c->Take();
  }
  // A file of its own must be there, so that an empty listing cannot pass for one that hides what
  // is above.
  EXPECT_NE(list.find("p.txt"), std::string::npos) << list;
  EXPECT_EQ(list.find("secret.txt"), std::string::npos) << list;
}

TEST_F(FTPAccessTest, AnAccountWhoseRootIsMissingDoesNotLogInAndIsNoGuess) {
  TFakeConn* c = Connect();
  Say(c, "USER lost\r\n");
  // The password was right, but the account has no place to go, so the login fails with the usual
  // text.
  EXPECT_EQ(PassAnswered(c, "secret"), "530 Login incorrect.\r\n");
  // Neither count goes up: the client guessed nothing, and it should not be made to wait for a
  // directory that is missing on the server.
  EXPECT_EQ(Server->FAddressFailures.Failures("10.0.0.5", GetMSCounter()), 0);
  EXPECT_EQ(Server->FAccountFailures.Failures("LOST", GetMSCounter()), 0);
}
