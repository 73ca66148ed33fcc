// The FTP server under load, with the kit in this process on a TAP and
// Debian's Python ftplib clients in the lab namespace (tests/support/
// ftpload.py, scenario "load"): 20 downloads at once, a burst of 100
// connection attempts (the pending list fills: the rest are refused, none
// hangs), silent clients, a client that stops reading mid-transfer, malformed
// and oversized commands, and a client that behaves, served all along.
// Afterwards the server must be back to its listening socket alone in the
// kit's socket table, with no session left and no file of the drive open.
// Then 50 downloads at once in the default TCP mode while one more client
// sends a NOOP every half second (scenario "busy"): no frame may be lost to
// a full receive queue, since a command lost there waits for its client's
// retransmission time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netlib/drops.h"
#include "netlib/ftpsrv.h"
#include "netlib/ip.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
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
// The busy run: as many downloads as a server serves by default, and the
// NOOP client beside them.
constexpr int BUSY_CLIENTS = FTP_DEFAULT_MAX_SESSIONS;
constexpr int BUSY_FILE_SIZE = 1 << 20;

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
    if (KitStarted) Kit_Shutdown();
    LabTest::TearDown();
    std::error_code ec;
    fs::remove_all(Top, ec);
  }
  // Starts the kit with its FTP server module (shut down by TearDown).
  bool StartKit() {
    TKitOptions kit = LAB_KitOptions();
    kit.FTPServer = true;
    KitStarted = true;  // a start that failed half-way is shut down too
    return Kit_Start(kit) == kitOK;
  }
  // Starts the FTP server of the kit (the account anna, every client from
  // the lab's one address).
  TFTPServer* StartServer(int32_t MaxSessions) {
    TFTPServer* server = new TFTPServer;
    server->SetLoginChecker(Portico_LoginChecker({{"anna", Portico_HashPassword("secret")}}));
    server->FMaxSessions = MaxSessions;
    server->FMaxSessionsPerAddress = MaxSessions;
    EXPECT_TRUE(server->Start(INADDR_ANY, FTP_PORT_NET, "C:\\"));
    return server;
  }
  // Runs tests/support/ftpload.py SCENARIO ROOT ARGS... in the namespace
  // while the kit serves; true when it ended in time with exit status 0.
  // Its output (one JSON line) in Result.
  bool RunClients(const std::vector<std::string>& Args, std::string& Result) {
    const char* src = std::getenv("KIT_SRC");
    EXPECT_NE(src, nullptr);
    if (!src) return false;
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(src) + "/tests/support/ftpload.py"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string log = Top + "/clients.log";
    pid_t clients = LAB_Spawn(Lab, argv, log);
    EXPECT_GT(clients, 0);
    if (clients <= 0) return false;
    int status = 0;
    bool ended = false;
    int64_t end = GetMSCounter() + RUN_LIMIT_MS;
    while (!ended && GetMSCounter() < end) {
      Net_Work();
      ended = LAB_Wait(clients, 0, status);
    }
    if (!ended) status = LAB_Stop(clients, 5000);
    Result = ReadAll(log);
    EXPECT_TRUE(ended) << "the clients did not end in time\n" << Result;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string Top, Root;
  bool KitStarted = false;
};

TEST_F(FTPLoadLab, ServerSurvivesLoadAndLeaksNothing) {
  ASSERT_TRUE(StartKit());
  TFTPServer* server = StartServer(FTP_DEFAULT_MAX_SESSIONS);

  std::string result;
  EXPECT_TRUE(RunClients({"load", Root, std::to_string(CLIENTS), std::to_string(FILE_SIZE)}, result)) << result;
  EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;

  // Every session ends once its client is gone; only the listener stays.
  int64_t end = GetMSCounter() + DRAIN_LIMIT_MS;
  while ((server->FConnections->Count() > 0 || TCP_SocketCount() > 1) && GetMSCounter() < end) Net_Work();
  EXPECT_EQ(server->FConnections->Count(), 0);
  EXPECT_EQ(TCP_SocketCount(), 1);
  EXPECT_EQ(OpenUnder(Root), 0);  // no file of the drive is left open
}

// In the default mode every download has a piece sent twice on the way and
// its two acknowledgements coming back, so 50 downloads keep about 100
// frames coming toward the receive queue whenever the main flow is held up;
// a queue smaller than that lost some of them, now and then the NOOP
// client's command among them (answered only after the client sent it again).
TEST_F(FTPLoadLab, BusyDefaultModeLosesNoFrameToAFullReceiveQueue) {
  ASSERT_TRUE(StartKit());
  ASSERT_EQ(TCPWin_Size(), 0);  // the default mode: one piece in flight, sent twice
  StartServer(BUSY_CLIENTS + 1);  // the downloads and the NOOP client

  std::string result;
  EXPECT_TRUE(RunClients({"busy", Root, std::to_string(BUSY_CLIENTS), std::to_string(BUSY_FILE_SIZE)}, result))
      << result;
  EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;
  EXPECT_NE(result.find("\"noop_failed\": 0"), std::string::npos) << result;
  EXPECT_EQ(NET_DropCount(dropQueueFull), 0u) << NET_DropReport();
}
}  // namespace
