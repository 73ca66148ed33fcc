// The FTP server under load, with the kit in this process on a TAP and
// Debian's Python ftplib clients in the lab namespace (tests/support/
// ftpload.py, scenario "load"): 20 downloads at once, a burst of 100
// connection attempts (the pending list fills: the rest are refused, none
// hangs), silent clients, a client that stops reading mid-transfer, malformed
// and oversized commands, and a client that behaves, served all along.
// Afterwards the server must be back to its listening socket alone in the
// kit's socket table, with no session left and no file of the drive open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "netlib/ftpsrv.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/tcp.h"
#include "netlib/util.h"
#include "samples/ftpsrv/accounts.h"
#include "support/lab.h"

namespace fs = std::filesystem;

namespace {
constexpr uint16_t FTP_PORT_NET = 21 << 8;
constexpr int CLIENTS = 20;
constexpr int FILE_SIZE = 8192;
constexpr int RUN_LIMIT_MS = 600000;
constexpr int DRAIN_LIMIT_MS = 30000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Descriptors of this process open on something below dir (the drive keeps
// one on dir itself for as long as it is mapped).
int OpenUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (fs::read_symlink(it->path(), e2).string().rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

class FTPLoadLab : public LabTest {
 protected:
  TMachineOptions LabOptions() override {
    std::string tmpl = (fs::temp_directory_path() / "lab_load_XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    Top = tmpl;
    Root = Top + "/root";
    fs::create_directory(Root);
    TMachineOptions o = LabTest::LabOptions();
    o.Drives.push_back(TDriveMapping{'C', Root});
    return o;
  }
  void TearDown() override {
    LabTest::TearDown();
    std::error_code ec;
    fs::remove_all(Top, ec);
  }
  std::string Top, Root;
};

TEST_F(FTPLoadLab, ServerSurvivesLoadAndLeaksNothing) {
  TKitOptions kit = LAB_KitOptions();
  kit.FTPServer = true;
  struct TStop {
    ~TStop() { Kit_Shutdown(); }
  } stop;
  ASSERT_EQ(Kit_Start(kit), kitOK);
  TFTPServer* server = new TFTPServer;
  server->SetLoginChecker(Portico_LoginChecker({{"anna", Portico_HashPassword("secret")}}));
  server->FMaxSessionsPerAddress = server->FMaxSessions;  // every client comes from the lab's one address
  ASSERT_TRUE(server->Start(INADDR_ANY, FTP_PORT_NET, "C:\\"));

  const char* src = std::getenv("KIT_SRC");
  ASSERT_NE(src, nullptr);
  std::string log = Top + "/clients.log";
  pid_t clients = LAB_Spawn(Lab,
                            {"/usr/bin/python3", std::string(src) + "/tests/support/ftpload.py", "load", Root,
                             std::to_string(CLIENTS), std::to_string(FILE_SIZE)},
                            log);
  ASSERT_GT(clients, 0);
  int status = 0;
  bool ended = false;
  int64_t end = GetMSCounter() + RUN_LIMIT_MS;
  while (!ended && GetMSCounter() < end) {
    Net_Work();
    ended = LAB_Wait(clients, 0, status);
  }
  if (!ended) status = LAB_Stop(clients, 5000);
  std::string result = ReadAll(log);
  EXPECT_TRUE(ended) << "the clients did not end in time\n" << result;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
  EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;

  // Every session ends once its client is gone; only the listener stays.
  end = GetMSCounter() + DRAIN_LIMIT_MS;
  while ((server->FConnections->Count() > 0 || TCP_SocketCount() > 1) && GetMSCounter() < end) Net_Work();
  EXPECT_EQ(server->FConnections->Count(), 0);
  EXPECT_EQ(TCP_SocketCount(), 1);
  EXPECT_EQ(OpenUnder(Root), 0);  // no file of the drive is left open

}
}  // namespace
