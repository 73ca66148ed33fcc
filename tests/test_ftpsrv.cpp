// Module ftpsrv: the session's state table, the command parser and its
// replies, the login rule, paths, the listing line, transfers block by block,
// ABOR, the idle time-out and the server's pass. The far end of every
// connection is the test, through a stream transport registered in the socket
// dispatch table (support/fake_stream).
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netlib/dossock.h"
#include "netlib/ftpsrv.h"
#include "netlib/network.h"
#include "netlib/util.h"
#include "pc/clock.h"
#include "support/fake_stream.h"
#include "support/pc_fixture.h"

namespace {
constexpr uint32_t CLIENT_ADDR = FAKE_Addr(10, 0, 0, 5);
constexpr uint16_t FTP_PORT_NET = 0x1500;

std::string HashOf(const char* password) {
  crypt_data data{};
  const char* h = crypt_r(password, "$6$fixedsaltfortest$", &data);
  return h ? h : "";
}

class FTPTest : public PCTest {
 protected:
  void SetUp() override {
    ConsoleFd = memfd_create("console", 0);
    ASSERT_GE(ConsoleFd, 0);
    TMachineOptions o = DefaultOptions();
    o.ConsoleOut = ConsoleFd;
    StartPC(o);
    Util_Startup();
    Network_Startup();
    DOSSock_Startup();
    FAKE_StartStream();
    FTP_Startup();
    Server = new TFTPServer;
    Server->AddAccount("anna", HashOf("secret"));
    ASSERT_TRUE(Server->Start(0, FTP_PORT_NET, "C:\\"));
  }
  void TearDown() override {
    FTP_Shutdown();
    FAKE_StopStream();
    DOSSock_Shutdown();
    Network_Shutdown();
    Util_Shutdown();
    PC_Stop();
    close(ConsoleFd);
  }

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
    TFakeConn* c = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40000));
    Server->Work();
    c->Take();
    return c;
  }
  TFTPConnection* Session(int i = 0) { return Server->FConnections->At(i); }

  // Text arrives in one read; one pass; what the server answered.
  std::string Say(TFakeConn* c, const std::string& text) {
    c->ToProgram += text;
    Server->Work();
    return c->Take();
  }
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
  TFakeConn* c = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40000));
  c->ToProgram = "SYST\r\n";
  Server->Work();
  EXPECT_EQ(c->Take(),
            "220-Brisca/DOS FTP Server ready.\r\n"
            "220-Written by the Brisca/DOS team, who built its TCP/IP kit.\r\n"
            "220 Version 2.0, September 2001 Thanks to everyone who tried it on real networks.\r\n"
            "215 DOS GO32V2/Brisca.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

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
      {"NOOP", "200 Ok.\r\n"},  // no line end at all
      {"syst   \t\r\n", "215 DOS GO32V2/Brisca.\r\n"},
  };
  TFakeConn* c = Connect();
  for (const Case& k : cases) EXPECT_EQ(Say(c, k.Text), k.Reply) << k.Text;
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

TEST_F(FTPTest, LowerCaseUserShowsNameInUpperCase) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "user anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingPassword);
  EXPECT_EQ(Session()->FUserName, "ANNA");
}

TEST_F(FTPTest, CommandSplitAcrossReadsIsTwoCommands) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "US"), "502 Command \"US\" not implemented yet.\r\n");
  EXPECT_EQ(Say(c, "ER anna\r\n"), "502 Command \"ER\" not implemented yet.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

TEST_F(FTPTest, JoinedUserAndPassAreOneUser) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "USER anna\r\nPASS secret\r\n"),
            "331 User ANNA\r\nPASS SECRET accepted. Password needed.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingPassword);
  // Neither the echo of the text nor that of the reply shows the password.
  std::string con = Console();
  EXPECT_EQ(con.find("ecret"), std::string::npos) << con;
  EXPECT_EQ(con.find("ECRET"), std::string::npos) << con;
}

TEST_F(FTPTest, HelpTextExactAndSiteHelp) {
  const char* help =
      "214-Valid commands are:\r\n"
      "214-\r\n"
      "214-   USER    PASS    PORT    TYPE    PWD    XPWD    CDUP    CWD\r\n"
      "214-   XCWD    LIST    HELP    SYST    STOR   DELE    NLST    MKD\r\n"
      "214    XMKD    RMD     XRMD    RNFR    RNTO\r\n";
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "HELP me\r\n"), help);
  EXPECT_EQ(Say(c, "SITE help\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  EXPECT_EQ(Say(c, "SITE help extra\r\n"), help);
  EXPECT_EQ(Say(c, "SITE chmod 644 x\r\n"), "502 Command \"SITE chmod 644 x\" not implemented yet.\r\n");
}

// ---------------------------------------------------------------------------
// Login rule and the state table.

TEST_F(FTPTest, LoginRule) {
  TFakeConn* c = Connect();
  const char* notLogged = "530 You are not logged in. Use USER and PASS commands first.\r\n";
  for (const char* cmd : {"PWD\r\n", "XPWD\r\n", "CWD /\r\n", "CDUP\r\n", "MKD a\r\n", "RMD a\r\n", "RNFR a\r\n",
                          "RNTO b\r\n", "LIST\r\n", "NLST\r\n", "STOR a\r\n", "DELE a\r\n", "RETR a\r\n",
                          "SIZE a\r\n", "SITE help\r\n"})
    EXPECT_EQ(Say(c, cmd), notLogged) << cmd;
  // Accepted before login.
  EXPECT_EQ(Say(c, "SYST\r\n"), "215 DOS GO32V2/Brisca.\r\n");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "200 Ok.\r\n");
  EXPECT_EQ(Say(c, "TYPE i\r\n"), "200 Type set to I.\r\n");
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(Say(c, "ABOR\r\n"), "226 Operation aborted.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
}

TEST_F(FTPTest, UserAndPassStates) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "503 You are not logged in. Use USER command first.\r\n");
  EXPECT_EQ(Say(c, "USER anna\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  EXPECT_EQ(Say(c, "USER bob\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
  EXPECT_EQ(Session()->FUserName, "ANNA");
  // A wrong password starts over; the next USER is accepted.
  EXPECT_EQ(Say(c, "PASS Secret\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingUser);
  EXPECT_EQ(Session()->FUserName, "");
  EXPECT_EQ(Say(c, "USER AnNa\r\n"), "331 User ANNA accepted. Password needed.\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "230 User ANNA logged in.\r\n");
  EXPECT_EQ(Session()->FStatus, stWaitingCommand);
  EXPECT_EQ(Say(c, "USER anna\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "550 Already Logged-in. Disconnect first.\r\n");
}

TEST_F(FTPTest, UnknownUserAndEmptyPasswordFail) {
  TFakeConn* c = Connect();
  Say(c, "USER bob\r\n");
  EXPECT_EQ(Say(c, "PASS secret\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
  Say(c, "USER anna\r\n");
  EXPECT_EQ(Say(c, "PASS\r\n"), "530 You are not logged in. Use USER and PASS commands first.\r\n");
}

TEST_F(FTPTest, NoAccountsNobodyLogsIn) {
  TFTPAccountList none(1, 1);
  TFTPConnection* s = new TFTPConnection(0, TInetSockAddr{}, "C:\\", &none);
  s->FStatus = stWaitingUser;
  s->Proc_USER("anna");
  s->Proc_PASS("secret");
  EXPECT_EQ(s->FStatus, stWaitingUser);
  s->FStatus = stDone;
  s->Destroy();
}

TEST_F(FTPTest, PasswordCheck) {
  std::string h = HashOf("secret");
  EXPECT_TRUE(FTP_CheckPassword("secret", h));
  EXPECT_FALSE(FTP_CheckPassword("secreT", h));
  EXPECT_FALSE(FTP_CheckPassword("secret ", h));
  EXPECT_FALSE(FTP_CheckPassword("", h));
  EXPECT_FALSE(FTP_CheckPassword("secret", ""));
  EXPECT_FALSE(FTP_CheckPassword("secret", "*"));
  EXPECT_FALSE(FTP_CheckPassword("secret", "!" + h));
  EXPECT_FALSE(FTP_CheckPassword("secret", "garbage"));
}

TEST_F(FTPTest, QuitEndsSessionInSamePassWithoutReply) {
  TFakeConn* c = Connect();
  EXPECT_EQ(Say(c, "QUIT\r\n"), "");
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

TEST_F(FTPTest, ClosedControlConnectionEndsSessionSilently) {
  TFakeConn* c = Connect();
  c->PeerClosed = true;
  Server->Work();
  EXPECT_EQ(c->Take(), "");
  EXPECT_TRUE(c->ClosedByProgram);
  EXPECT_EQ(Server->FConnections->Count(), 0);
}

TEST_F(FTPTest, IdleTimeoutAtExactly300000ms) {
  TFakeConn* c = Connect();
  TFTPConnection* s = Session();
  int64_t start = GetMSCounter();
  EXPECT_EQ(s->FCloseTimeout - start, CLOSE_TIMEOUT);
  // The counter moves in steps of 55 ms; the last step not past the deadline.
  while (GetMSCounter() + 55 <= s->FCloseTimeout) CLOCK_AdvanceTicks(1);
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
  TFakeConn* c = Connect();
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

TEST_F(FTPTest, ConsoleText) {
  struct Case {
    std::string In, Shown;
  } cases[] = {
      {"USER anna\r\n", "USER anna\r\n"},
      {"PASS secret\r\n", "PASS\r\n"},
      {"pass secret\r\n", "PASS\r\n"},
      {"PASS\tsecret\r\n", "PASS\r\n"},
      {"  PASS secret", "PASS\r\n"},
      {"PASSWORD x\r\n", "PASSWORD x\r\n"},
      {"NOOP\x1b[2J\r\n", "NOOP\\x1b[2J\r\n"},
      {std::string("A\0B\x7f\x07\tC\r\n", 9), "A\\x00B\\x7f\\x07\tC\r\n"},
      {"caf\xc3\xa9\r\n", "caf\xc3\xa9\r\n"},
      {"USER a\r\nPASS b\r\nCWD c\r\n", "USER a\r\nPASS\r\nCWD c\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(FTP_ConsoleText(k.In), k.Shown) << k.In;
}

TEST_F(FTPTest, ConsoleShowsConversationButNoPassword) {
  TFakeConn* c = Connect();
  Say(c, "USER anna\r\n");
  Say(c, "PASS secret\r\n");
  Say(c, "PASS\tsecret\r\n");  // a verb of its own, answered with 502
  Say(c, "NOOP\x1b]0;owned\x07\r\n");
  std::string con = Console();
  EXPECT_NE(con.find("USER anna\r\n331 User ANNA accepted. Password needed.\r\n\r\n"), std::string::npos) << con;
  EXPECT_NE(con.find("PASS\r\n230 User ANNA logged in.\r\n\r\n"), std::string::npos) << con;
  EXPECT_EQ(con.find("ecret"), std::string::npos) << con;
  EXPECT_EQ(con.find("ECRET"), std::string::npos) << con;
  EXPECT_EQ(con.find('\x1b'), std::string::npos);
  EXPECT_NE(con.find("\\x1b]0;owned\\x07"), std::string::npos) << con;
}

// ---------------------------------------------------------------------------
// Paths.

TEST_F(FTPTest, UnixFileNameCases) {
  struct Case {
    const char *In, *Out;
  } cases[] = {
      {"c:\\", "/"},        {"C:\\PUB\\Docs", "/pub/docs"}, {"c:\\pub\\", "/pub"}, {"c:", ""},
      {"\\a\\b", "/a/b"},   {"x", "x"},                     {"", ""},              {"c:\\ftp\\pub", "/ftp/pub"},
  };
  for (const Case& k : cases) EXPECT_EQ(UnixFileName(k.In), k.Out) << k.In;
}

TEST_F(FTPTest, AdjustPathCases) {
  struct Case {
    const char *Root, *Current, *In, *Out;
  } cases[] = {
      {"C:\\", "C:\\", "/Pub/Docs/", "c:\\pub\\docs"},
      {"C:\\", "c:\\pub", "docs", "c:\\pub\\docs"},
      {"C:\\", "C:\\", "..", "c:\\"},
      {"C:\\", "c:\\pub", "", "c:\\pub\\"},
      {"C:\\", "c:\\pub", "///", "c:\\"},
      {"C:\\", "c:\\pub", "\\", "c:\\"},
      {"C:\\", "c:\\a", "../../..", "c:\\"},
      {"C:\\", "c:\\a\\b", "../../../../etc/passwd", "c:\\etc\\passwd"},
      {"C:\\", "c:\\a\\b", "..\\..\\..\\x", "c:\\x"},
      {"C:\\", "c:\\a", "./b/./c/../d", "c:\\a\\b\\d"},
      {"C:\\", "c:\\a", "/x//y", "c:\\x\\y"},
      {"C:\\", "c:\\a", "d:\\win", "c:\\a\\d:\\win"},
      {"C:\\", "c:\\a", "d:", "c:\\a\\d:"},
      {"C:\\", "c:\\a", "*.*", "c:\\a\\*.*"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "..", "c:\\ftp\\"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "../../..", "c:\\ftp\\"},
      {"C:\\FTP", "c:\\ftp\\pub", "/Pub", "c:\\ftp\\pub"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "x", "c:\\ftp\\pub\\x"},
  };
  for (const Case& k : cases) {
    TFTPConnection* s = new TFTPConnection(0, TInetSockAddr{}, k.Root, nullptr);
    s->FCurrentPath = k.Current;
    std::string p = k.In;
    s->AdjustPath(p);
    EXPECT_EQ(p, k.Out) << "root " << k.Root << " cur " << k.Current << " in " << k.In;
    s->FStatus = stDone;
    s->Destroy();
  }
}

TEST_F(FTPTest, NewSessionStartsAtRoot) {
  TFTPConnection* s = new TFTPConnection(7, TInetSockAddr{}, " C:\\FTP ", nullptr);
  EXPECT_EQ(s->FRootPath, "C:\\FTP\\");
  EXPECT_EQ(s->FCurrentPath, "C:\\FTP\\");
  EXPECT_EQ(s->FStatus, stBanner);
  EXPECT_EQ(s->FDataSocket, 0);
  s->FCtrlSocket = 0;
  s->FStatus = stDone;
  s->Destroy();
}

// ---------------------------------------------------------------------------
// The listing line.

uint32_t PackTime(int year, int month, int day, int hour, int minute, int second) {
  uint32_t date = uint32_t(((year - 1980) << 9) | (month << 5) | day);
  uint32_t time = uint32_t((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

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
    TFTPSearchRec r;
    r.Attr = k.Attr;
    r.Size = k.Size;
    r.Time = k.Time;
    r.Name = k.Name;
    EXPECT_EQ(FTP_ListLine(r), k.Line) << k.Name;
  }
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(std::strlen(FTP_MonthName(m)), 3u);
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
  EXPECT_EQ(Say(c, "PORT 10,0,0,6,4,1\r\n"), bad);  // not the client's address
  EXPECT_EQ(Say(c, "PORT 0,0,0,0,4,1\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,0,0\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT\r\n"), bad);
  EXPECT_EQ(Say(c, "PORT 10,0,0,256,4,1\r\n"), bad);
  EXPECT_EQ(s->FDataPort.Addr, 0u);
  EXPECT_EQ(s->FDataPort.Port, 0u);
  EXPECT_EQ(Say(c, "PORT 10,0,0,5,4,1\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(s->FDataPort.Addr, CLIENT_ADDR);
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(1025));
  EXPECT_EQ(Say(c, "PORT 10, 0, 0, 5, 200, 10\r\n"), "200 PORT command successful.\r\n");
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(200 * 256 + 10));
  // A bad PORT leaves the accepted one in place.
  EXPECT_EQ(Say(c, "PORT 10,0,0,9,1,1\r\n"), bad);
  EXPECT_EQ(s->FDataPort.Port, FAKE_Port(200 * 256 + 10));
}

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
    EXPECT_EQ((Session()->FFlags & (1u << ftpBinary)) != 0, k.Binary) << k.Text;
  }
}

// ---------------------------------------------------------------------------
// The server's pass and the module.

TEST_F(FTPTest, OneAcceptPerPassInOrder) {
  TFakeConn* a = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  TFakeConn* b = FakeStream->Request(FAKE_Addr(10, 0, 0, 6), FAKE_Port(40002));
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 1);
  EXPECT_NE(a->Take(), "");
  EXPECT_EQ(b->Take(), "");
  Server->Work();
  EXPECT_EQ(Server->FConnections->Count(), 2);
  EXPECT_NE(b->Take(), "");
  EXPECT_EQ(Session(1)->FRemotePeer.Addr, FAKE_Addr(10, 0, 0, 6));
}

TEST_F(FTPTest, QuitInTheMiddleKeepsOthersServedInTheSamePass) {
  TFakeConn* a = Connect();
  TFakeConn* b = Connect();
  TFakeConn* c = Connect();
  a->ToProgram = "NOOP\r\n";
  b->ToProgram = "QUIT\r\n";
  c->ToProgram = "NOOP\r\n";
  Server->Work();
  EXPECT_EQ(a->Take(), "200 Ok.\r\n");
  EXPECT_EQ(b->Take(), "");
  EXPECT_EQ(c->Take(), "200 Ok.\r\n");
  EXPECT_EQ(Server->FConnections->Count(), 2);
  EXPECT_TRUE(b->ClosedByProgram);
}

TEST_F(FTPTest, SecondStartFailsAndFirstSocketStays) {
  int32_t first = Server->FSocket;
  EXPECT_FALSE(Server->Start(0, FTP_PORT_NET, "D:\\"));
  EXPECT_EQ(Server->FSocket, first);
  EXPECT_EQ(Server->FRootPath, "C:\\");
}

TEST_F(FTPTest, FailedStartLeavesServerListedAndAcceptingNothing) {
  FakeStream->SocketFails = true;
  TFTPServer* other = new TFTPServer;
  EXPECT_FALSE(other->Start(0, FTP_PORT_NET, "C:\\"));
  EXPECT_EQ(other->FSocket, 0);
  EXPECT_EQ(ServerList->Count(), 2);
  FakeStream->SocketFails = false;
  FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  other->Work();
  EXPECT_EQ(other->FConnections->Count(), 0);
  EXPECT_EQ(FakeStream->Pending.size(), 1u);
}

TEST_F(FTPTest, FTPWorkServesEveryServerOnce) {
  TFTPServer* other = new TFTPServer;
  ASSERT_TRUE(other->Start(0, FAKE_Port(2121), "C:\\"));
  TFakeConn* a = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40001));
  TFakeConn* b = FakeStream->Request(CLIENT_ADDR, FAKE_Port(40002));
  Net_Work();  // the idle procedure: each server accepts one
  EXPECT_EQ(Server->FConnections->Count() + other->FConnections->Count(), 2);
  EXPECT_NE(a->Take(), "");
  EXPECT_NE(b->Take(), "");
}

TEST_F(FTPTest, ShutdownSaysGoodbyeToEveryOpenSession) {
  TFakeConn* a = Connect();
  TFakeConn* b = LoggedIn();
  TFTPServer* other = new TFTPServer;
  ASSERT_TRUE(other->Start(0, FAKE_Port(2121), "C:\\"));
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
