// portico's own modules: its command line (the options added for passive mode
// and the log among the others) and the log file with its time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "samples/ftpsrv/logfile.h"
#include "samples/ftpsrv/options.h"
#include "samples/ftpsrv/served.h"
#include "tests/support/temp_dir.h"

namespace {

// Puts the program name first, as argv has it, so Args({}) stands for a run with no options and
// yields a vector of one string.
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

  // A fresh struct, so no value can carry over from the parse above. The arguments mix both
  // spellings of a valued option, "--name=value" and "--name value", while --passive stands alone.
  TPorticoOptions p;
  ASSERT_TRUE(Portico_ParseOptions(Args({"--passive", "--passive-ports=2000-2009", "--log", "/tmp/x.log"}), p, error))
      << error;
  EXPECT_TRUE(p.Passive);
  EXPECT_EQ(p.PassiveFirst, 2000);
  EXPECT_EQ(p.PassiveLast, 2009);
  EXPECT_EQ(p.LogFile, "/tmp/x.log");

  // Help has to win over what follows it: --no-such comes after the help switch and the parse must
  // still succeed, though an unknown option alone, such as --verbose in the next test, fails it.
  for (const char* help : {"--help", "-h"}) {
    TPorticoOptions h;
    EXPECT_TRUE(Portico_ParseOptions(Args({"--ip", "10.0.0.1", help, "--no-such"}), h, error)) << help;
    EXPECT_TRUE(h.Help) << help;
  }
}

TEST(PorticoOptions, BadValuesAreNamed) {
  // Covers a range that runs backwards, ports refused although in order (80-90, where 2000-2009
  // passes above), a single port instead of a range, a value that is missing or empty, a value
  // given to a plain switch, and an unknown option.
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
    // Declared inside the loop, so a message left by an earlier case cannot satisfy the search
    // below.
    std::string error;
    EXPECT_FALSE(Portico_ParseOptions(c.args, o, error)) << ::testing::PrintToString(c.args);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
}

TEST(PorticoOptions, UsageNamesEveryOptionWithItsDefault) {
  std::string usage = Portico_Usage();
  // The last two entries are default values, not options; 50000-50099 has to agree with the
  // PassiveFirst and PassiveLast defaults checked in the first test.
  for (const char* option : {"--ip", "--netmask", "--gateway", "--dhcp", "--dns", "--accounts", "--passwd",
                             "--passive", "--passive-ports", "--log", "50000-50099", "128.128.1.217"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(PorticoOptions, AccessOptions) {
  TPorticoOptions d;
  std::string error;
  ASSERT_TRUE(Portico_ParseOptions(Args({}), d, error)) << error;
  EXPECT_EQ(d.MaxSessionsPerAddress, 8);
  EXPECT_EQ(d.AnonymousRoot, "");
  EXPECT_EQ(d.PasswdRoot, "/");
  EXPECT_FALSE(d.PasswdReadOnly);

  TPorticoOptions o;
  ASSERT_TRUE(Portico_ParseOptions(Args({"--max-sessions-per-address", "3", "--anonymous=pub//incoming/"}), o, error))
      << error;
  EXPECT_EQ(o.MaxSessionsPerAddress, 3);
  // The root comes back normalized: "pub//incoming/" gains a leading slash, loses the doubled one
  // and drops the trailing one.
  EXPECT_EQ(o.AnonymousRoot, "/pub/incoming");

  TPorticoOptions p;
  ASSERT_TRUE(Portico_ParseOptions(Args({"--passwd", "anna", "--root", "/pub", "--permission", "read"}), p, error))
      << error;
  EXPECT_EQ(p.PasswdRoot, "/pub");
  EXPECT_TRUE(p.PasswdReadOnly);

  // --root and --permission only have meaning beside --passwd, so without it the message must name
  // --passwd, the option that is lacking. Paths with "." or ".." components are refused, not
  // resolved, and the session limit rejects both 0 and 1001.
  struct {
    std::vector<std::string> args;
    const char* mentions;
  } bad[] = {
      {Args({"--max-sessions-per-address", "0"}), "--max-sessions-per-address"},
      {Args({"--max-sessions-per-address=1001"}), "1001"},
      {Args({"--anonymous", "../etc"}), "--anonymous"},
      {Args({"--anonymous="}), "--anonymous"},
      {Args({"--root", "/pub"}), "--passwd"},
      {Args({"--permission", "read"}), "--passwd"},
      {Args({"--passwd", "anna", "--permission", "readonly"}), "readonly"},
      {Args({"--passwd", "anna", "--root", "/a/./b"}), "--root"},
  };
  for (const auto& c : bad) {
    TPorticoOptions b;
    EXPECT_FALSE(Portico_ParseOptions(c.args, b, error)) << ::testing::PrintToString(c.args);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
}

// portico keeps its accounts file, its log and the driver's handle file out
// of what it serves.
TEST(PorticoServed, KeptFilesMustLieOutsideTheDrive) {
  namespace fs = std::filesystem;
  TTempDir dir;
  const std::string top = dir.Path();
  fs::create_directories(top + "/srv/ftp/pub");
  fs::create_directories(top + "/srv/ftp2");
  fs::create_directories(top + "/var");
  // Makes a path whose text lies under /var but whose target is in the drive, so comparing the
  // strings alone would let it through.
  fs::create_directory_symlink(top + "/srv/ftp/pub", top + "/var/link");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // checks. It also serves further down as a root that exists but is no directory.
  std::ofstream(top + "/srv/ftp/accounts") << "x\n";
  struct {
    std::string path;
    bool inside;
  } cases[] = {
      {top + "/srv/ftp/accounts", true},
      {top + "/srv/ftp/pub/not-made-yet.log", true},      // a log is made where it is named
      {top + "/srv/ftp/./pub/../accounts", true},
      {top + "/var/link/portico.log", true},              // through a symbolic link into the drive
      {top + "/srv/ftp", true},
      {top + "/srv/ftp2/accounts", false},                // a sibling that merely starts the same
      {top + "/var/accounts", false},
      {top + "/srv/ftp/../accounts", false},
  };
  for (const auto& c : cases) {
    std::string error;
    // The drive is given with a trailing slash while the cases have none, and that must not change
    // the result. The label "the log" has to reappear in the message.
    bool ok = Portico_CheckOutsideDrive(top + "/srv/ftp/", {{"the log", c.path}}, error);
    EXPECT_EQ(ok, !c.inside) << c.path;
    if (!c.inside) continue;
    EXPECT_NE(error.find("the log "), std::string::npos) << error;
    EXPECT_NE(error.find("drive C:"), std::string::npos) << error;
    EXPECT_NE(error.find("would be served to every client"), std::string::npos) << error;
  }

  // Without --drive the drive is the current directory, where the handle file is kept.
  TMachineOptions machine;
  EXPECT_EQ(Portico_ServedDir(machine), ".");
  EXPECT_EQ(Portico_KeptFiles(machine, "", "").size(), 0u);  // no link: no handle file
  // A link adds the handle file to the two named paths, which makes three. As it lies in the
  // current directory, which is also the drive here, the check must fail and name it.
  machine.Link = "tap:kit0";
  std::vector<TKeptFile> kept = Portico_KeptFiles(machine, "/a/accounts", "/a/log");
  ASSERT_EQ(kept.size(), 3u);
  std::string error;
  EXPECT_FALSE(Portico_CheckOutsideDrive(Portico_ServedDir(machine), kept, error));
  EXPECT_NE(error.find("PktDrv.Hdl"), std::string::npos) << error;
  // An explicit drive C replaces the "." fallback.
  machine.Drives.push_back({'C', top + "/srv/ftp"});
  EXPECT_EQ(Portico_ServedDir(machine), top + "/srv/ftp");

  // A root is a path as seen inside the drive and must be an existing directory: /pub passes, the
  // regular file /accounts does not.
  EXPECT_TRUE(Portico_RootExists(top + "/srv/ftp", "/"));
  EXPECT_TRUE(Portico_RootExists(top + "/srv/ftp", "/pub"));
  EXPECT_FALSE(Portico_RootExists(top + "/srv/ftp", "/accounts"));
  EXPECT_FALSE(Portico_RootExists(top + "/srv/ftp", "/nothing"));
}

TEST(PorticoLog, TimeStampIsIso8601Utc) {
  EXPECT_EQ(Portico_LogTime(0), "1970-01-01T00:00:00.000Z");
  // The argument counts milliseconds since the epoch, so the last three digits, 105, become the
  // fraction .105.
  EXPECT_EQ(Portico_LogTime(1798542245105LL), "2026-12-29T11:04:05.105Z");
}

TEST(PorticoLog, LinesAreAppendedWholeAndKeptAcrossRuns) {
  TTempDir dir;
  std::string path = dir.Path() + "/portico.log";
  // Gives the log earlier content, which opening it must not truncate.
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
  // Only the length is compared, since the time varies: a stamp of 24 characters, one space, then
  // the text with nothing after it.
  EXPECT_EQ(second.size(), std::string("2026-12-22T11:05:00.123Z 1 10.0.0.5:40000 connection").size());
  Portico_CloseLog();
  // The log is shared state behind free functions, so a line may arrive when none is open; the
  // call just has to return.
  Portico_LogLine("after the close: nowhere");
  // Missing parent directories are not created: opening fails and the error carries the path.
  EXPECT_FALSE(Portico_OpenLog(dir.Path() + "/no/such/dir/log", error));
  EXPECT_NE(error.find("no/such/dir/log"), std::string::npos);
}

}  // namespace
