// client: its command line (options and the two parameters), the key
// mapping of the relay loop, and the start-up failures before a connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "samples/tcpsock/client.h"
#include "tests/support/pc_fixture.h"

namespace {

// Tests the argument parser and the key mapping as plain functions, and Client_Main on a PC whose
// console goes to a file. Args puts the program name in front of each list, because the parser is
// handed the whole command line. Client_ParseArgs answers through its result and an error text:
// false with an empty text stands for a wrong parameter list, false with a filled one names the
// bad option. The program tests look for the same difference in the console output and also check
// the exit code.
std::vector<std::string> Args(std::initializer_list<const char*> rest) {
  std::vector<std::string> args{"client"};
  for (const char* a : rest) args.emplace_back(a);
  return args;
}

TEST(ClientArgs, WrongParameterListsAreNamed) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {Args({}), "HOST and PORT are missing"},
      {Args({"host"}), "PORT is missing after HOST 'host'"},
      {Args({"--dhcp", "host"}), "PORT is missing after HOST 'host'"},
      {Args({"host", "25", "x"}), "unexpected argument 'x'"},
      {Args({"host", "port"}), "PORT takes a number from 0 to 65535, not 'port'"},
      {Args({"host", "70000"}), "PORT takes a number from 0 to 65535, not '70000'"},
      {Args({"host", "-1"}), "PORT takes a number from 0 to 65535, not '-1'"},
      {Args({"host", "25a"}), "PORT takes a number from 0 to 65535, not '25a'"},
      {Args({"host", ""}), "PORT takes a number from 0 to 65535, not ''"},
      {Args({"host", "+25"}), "PORT takes a number from 0 to 65535, not '+25'"},
  };
  for (const auto& c : cases) {
    TClientOptions o;
    std::string error;
    EXPECT_FALSE(Client_ParseArgs(c.args, o, error)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(ClientArgs, BadOptionValuesAreNamed) {
  struct {
    std::vector<std::string> args;
    // Only a part of the message is compared, so the rest of the wording may change. The window
    // values 2143 and 65536 lie just outside the accepted range of 2144 to 65535; 0 is accepted as
    // well.
    const char* mentions;
  } cases[] = {
      {Args({"--dns", "host", "25"}), "--dns"},  // "host" is not an address
      {Args({"host", "25", "--dns"}), "--dns"},
      {Args({"--ip", "1.2.3", "h", "25"}), "--ip"},
      {Args({"--netmask", "255.0.255.0", "h", "25"}), "--netmask"},
      {Args({"--gateway=10.0.0.1", "h", "25"}), "gateway"},  // not on 128.128.1.0/24
      {Args({"--dhcp=yes", "h", "25"}), "--dhcp"},
      {Args({"--verbose", "h", "25"}), "--verbose"},
      {Args({"--tcp-window", "2143", "h", "25"}), "--tcp-window takes 0"},
      {Args({"--tcp-window=65536", "h", "25"}), "not '65536'"},
      {Args({"--tcp-window=-1", "h", "25"}), "--tcp-window"},
      {Args({"--tcp-window=64k", "h", "25"}), "--tcp-window"},
      {Args({"--tcp-window=", "h", "25"}), "--tcp-window"},
      {Args({"h", "25", "--tcp-window"}), "--tcp-window needs"},
  };
  for (const auto& c : cases) {
    TClientOptions o;
    std::string error;
    EXPECT_FALSE(Client_ParseArgs(c.args, o, error)) << ::testing::PrintToString(c.args);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
}

TEST(ClientArgs, DefaultsAndOptions) {
  TClientOptions o;
  std::string error;
  ASSERT_TRUE(Client_ParseArgs(Args({"mail.lab", "25"}), o, error)) << error;
  EXPECT_EQ(o.Host, "mail.lab");
  EXPECT_EQ(o.Port, 25);
  EXPECT_FALSE(o.IP.DHCP);
  EXPECT_EQ(IP_AddrToString(o.IP.IPAddress), "128.128.1.217");
  EXPECT_EQ(IP_AddrToString(o.IP.NetMask), "255.255.255.0");
  EXPECT_EQ(IP_AddrToString(o.IP.Gateway), "128.128.1.100");
  EXPECT_EQ(IP_AddrToString(o.DNSServer), "128.128.1.100");

  // Both spellings of an option value, "--ip=x" and "--netmask x", are mixed here, and --dns comes
  // after the two parameters, so options may stand anywhere. Port 0 is accepted.
  ASSERT_TRUE(Client_ParseArgs(Args({"--ip=10.0.0.5", "--netmask", "255.0.0.0", "--gateway", "10.0.0.1", "10.0.0.9",
                                     "0", "--dns", "10.0.0.53"}),
                               o, error))
      << error;
  EXPECT_EQ(IP_AddrToString(o.IP.IPAddress), "10.0.0.5");
  EXPECT_EQ(IP_AddrToString(o.IP.Gateway), "10.0.0.1");
  EXPECT_EQ(IP_AddrToString(o.DNSServer), "10.0.0.53");
  EXPECT_EQ(o.Host, "10.0.0.9");
  EXPECT_EQ(o.Port, 0);

  ASSERT_TRUE(Client_ParseArgs(Args({"--dhcp", "host", "65535"}), o, error)) << error;
  EXPECT_TRUE(o.IP.DHCP);
  EXPECT_EQ(o.Port, 65535);
  // Without --tcp-window the value is 0, the same as an explicit 0.
  EXPECT_EQ(o.TcpWindow, 0);

  struct {
    const char* text;
    uint16_t window;
  } windows[] = {{"0", 0}, {"2144", 2144}, {"65535", 65535}};
  for (const auto& w : windows) {
    ASSERT_TRUE(Client_ParseArgs(Args({"--tcp-window", w.text, "host", "21"}), o, error)) << error;
    EXPECT_EQ(o.TcpWindow, w.window);
  }
}

TEST(ClientKeys, EnterSendsLineFeedThenCarriageReturnAndEscEnds) {
  struct {
    uint8_t key;
    // A std::string with its own length, since key 0 must give one NUL byte, which a C string
    // would show as empty.
    std::string bytes;
  } cases[] = {
      {13, std::string("\x0a\x0d", 2)},
      {'a', "a"},
      {10, "\x0a"},
      {0, std::string(1, '\0')},  // first half of an extended key
      {0x48, "H"},                // its scan code (up arrow), sent on the next pass
      {8, "\x08"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_TRUE(Client_KeyBytes(c.key, bytes)) << int(c.key);
    EXPECT_EQ(bytes, c.bytes) << int(c.key);
  }
  // Starts non-empty to show that Esc leaves nothing to send.
  std::string bytes = "x";
  EXPECT_FALSE(Client_KeyBytes(27, bytes));
  EXPECT_EQ(bytes, "");
}

// The program with its console written to a file.
class ClientProgramTest : public PCTest {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp puts the real name in place of the X's.
    char name[] = "/tmp/client-console-XXXXXX";
    Fd = mkstemp(name);
    ASSERT_GE(Fd, 0);
    // The file lives on without a name until Fd is closed, so nothing stays behind in /tmp.
    unlink(name);
    TMachineOptions options = DefaultOptions();
    options.ConsoleOut = Fd;
    StartPC(options);
  }
  void TearDown() override {
    // The PC is taken down before the descriptor it was given is closed.
    PCTest::TearDown();
    close(Fd);
  }
  std::string Console() {
    std::string out;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset and so leaves the file position used by the console's writes
    // alone. The loop ends at the end of the file or on an error.
    for (off_t at = 0; (n = pread(Fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, size_t(n));
    return out;
  }
  int Fd = -1;
};

TEST_F(ClientProgramTest, WrongCommandLineIsNamedAndEndsWithTwo) {
  auto args = Args({"--dns", "nowhere", "host", "25"});
  EXPECT_EQ(Client_Main(args), CLIENT_EXIT_USAGE);
  EXPECT_EQ(Console(), "client: --dns takes a dotted address such as 128.128.1.217, not 'nowhere'\r\n"
                       "try 'client --help'\r\n");
}

TEST_F(ClientProgramTest, WithoutPacketDriverEndsWithOne) {
  auto args = Args({"128.128.1.100", "25"});
  EXPECT_EQ(Client_Main(args), CLIENT_EXIT_FAILED);
  EXPECT_EQ(Console(), "Could not initialise network adapter. TAVRIN is not loaded.\r\n");
}

}  // namespace
