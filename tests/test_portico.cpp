// portico's own modules: its command line (the options added for passive mode
// and the log among the others) and the log file with its time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "samples/ftpsrv/logfile.h"
#include "samples/ftpsrv/options.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> Args(std::initializer_list<const char*> rest) {
  std::vector<std::string> args{"portico"};
  for (const char* a : rest) args.emplace_back(a);
  return args;
}

TEST(PorticoOptions, DefaultsPassiveLogAndHelp) {
  TPorticoOptions o;
  std::string error;
  ASSERT_TRUE(Portico_ParseOptions(Args({}), o, error)) << error;
  EXPECT_FALSE(o.Passive);
  EXPECT_EQ(o.PassiveFirst, 50000);
  EXPECT_EQ(o.PassiveLast, 50099);
  EXPECT_EQ(o.LogFile, "");
  EXPECT_FALSE(o.Help);

  TPorticoOptions p;
  ASSERT_TRUE(Portico_ParseOptions(Args({"--passive", "--passive-ports=2000-2009", "--log", "/tmp/x.log"}), p, error))
      << error;
  EXPECT_TRUE(p.Passive);
  EXPECT_EQ(p.PassiveFirst, 2000);
  EXPECT_EQ(p.PassiveLast, 2009);
  EXPECT_EQ(p.LogFile, "/tmp/x.log");

  for (const char* help : {"--help", "-h"}) {
    TPorticoOptions h;
    EXPECT_TRUE(Portico_ParseOptions(Args({"--ip", "10.0.0.1", help, "--no-such"}), h, error)) << help;
    EXPECT_TRUE(h.Help) << help;
  }
}

TEST(PorticoOptions, BadValuesAreNamed) {
  struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {Args({"--passive-ports", "50099-50000"}), "--passive-ports"},
      {Args({"--passive-ports", "80-90"}), "80-90"},
      {Args({"--passive-ports=50000"}), "--passive-ports"},
      {Args({"--log"}), "--log"},
      {Args({"--log="}), "--log"},
      {Args({"--passive=yes"}), "--passive=yes"},
      {Args({"--verbose"}), "--verbose"},
  };
  for (const auto& c : cases) {
    TPorticoOptions o;
    std::string error;
    EXPECT_FALSE(Portico_ParseOptions(c.args, o, error)) << ::testing::PrintToString(c.args);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
}

TEST(PorticoOptions, UsageNamesEveryOptionWithItsDefault) {
  std::string usage = Portico_Usage();
  for (const char* option : {"--ip", "--netmask", "--gateway", "--dhcp", "--dns", "--accounts", "--passwd",
                             "--passive", "--passive-ports", "--log", "50000-50099", "128.128.1.217"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(PorticoLog, TimeStampIsIso8601Utc) {
  EXPECT_EQ(Portico_LogTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(Portico_LogTime(1798542245105LL), "2026-12-29T11:04:05.105Z");
}

TEST(PorticoLog, LinesAreAppendedWholeAndKeptAcrossRuns) {
  TTempDir dir;
  std::string path = dir.Path() + "/portico.log";
  std::ofstream(path) << "an earlier line\n";
  std::string error;
  ASSERT_TRUE(Portico_OpenLog(path, error)) << error;
  Portico_LogLine("1 10.0.0.5:40000 connection");
  // Written at once: the file holds the line before the log is closed.
  std::ifstream now(path);
  std::string first, second;
  std::getline(now, first);
  std::getline(now, second);
  EXPECT_EQ(first, "an earlier line");
  EXPECT_NE(second.find("Z 1 10.0.0.5:40000 connection"), std::string::npos) << second;
  EXPECT_EQ(second.size(), std::string("2026-12-22T11:05:00.123Z 1 10.0.0.5:40000 connection").size());
  Portico_CloseLog();
  Portico_LogLine("after the close: nowhere");
  EXPECT_FALSE(Portico_OpenLog(dir.Path() + "/no/such/dir/log", error));
  EXPECT_NE(error.find("no/such/dir/log"), std::string::npos);
}

}  // namespace
