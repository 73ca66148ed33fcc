// portico: the FTP server. Binds an IP configuration to the packet-driver
// adapter, listens on port 21, serves drive C:\ and polls the network until
// Esc is pressed (or a signal, which the console delivers as Esc).
#include <cstdio>
#include <string>
#include <vector>

#include "netlib/arp.h"
#include "netlib/dossock.h"
#include "netlib/ftpsrv.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/sockets.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "samples/ftpsrv/accounts.h"
#include "samples/ftpsrv/options.h"

namespace {
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_ADAPTER = 2;
constexpr int EXIT_IP = 3;
constexpr uint16_t FTP_PORT_NET = 0x1500;  // port 21 in network byte order
constexpr const char* FTP_ROOT = "C:\\";

TPorticoOptions gOptions;
std::vector<TFTPAccount> gAccounts;

void Say(const std::string& text) { CON_Write(text); }

// True when the key read is Esc. An extended key comes as 0 and then its
// scan code, which is read too so that it is never taken for a key of its own.
bool EscPressed() {
  if (!CON_KeyPressed()) return false;
  uint8_t key = CON_ReadKey();
  if (key == 0) {
    CON_ReadKey();
    return false;
  }
  return key == CON_KEY_ESC;
}

int Serve() {
  CON_ClrScr();
  TPacketDriverAdapter* adapter = PktDrv_CreateAdapter();
  if (adapter->FStatus != asOK) {
    Say("Could not initialise network adapter. TAVRIN is not loaded.\r\n");
    return EXIT_ADAPTER;
  }
  uint32_t handle = IP_Init(adapter, gOptions.IP);
  if (handle == 0) {
    Say("Could not initialise IP stack. Wrong Parameters.\r\n");
    adapter->Destroy();
    return EXIT_IP;
  }
  TFTPServer* server = new TFTPServer;
  server->FMaxSessions = gOptions.MaxSessions;
  for (const TFTPAccount& a : gAccounts) server->AddAccount(a.UserName, a.Password);
  if (gAccounts.empty()) Say("No accounts: nobody can log in (see portico --passwd and --accounts).\r\n");
  Say("Iniciando Server FTP... ");
  if (server->Start(INADDR_ANY, FTP_PORT_NET, FTP_ROOT)) {
    Say("Iniciado.\r\n");
    while (true) {
      Net_Work();
      if (EscPressed()) break;
    }
  } else {
    Say("Error.\r\n");
  }
  server->Destroy();
  IP_Deinit(handle);
  adapter->Destroy();
  return EXIT_OK;
}

// The module start-ups in portico's order, the program, the shut-downs in reverse.
int PorticoMain(std::vector<std::string>&) {
  Util_Startup();
  Network_Startup();
  ARP_Startup();
  DOSSock_Startup();
  UDP_Startup();
  TCP_Startup();
  TCPWin_SetSize(gOptions.TcpWindow);
  IP_Startup();
  if (!PktDrv_Startup()) {
    std::fprintf(stderr, "portico: the packet-driver module could not start\n");
    IP_Shutdown();
    TCP_Shutdown();
    UDP_Shutdown();
    DOSSock_Shutdown();
    ARP_Shutdown();
    Network_Shutdown();
    Util_Shutdown();
    return EXIT_ADAPTER;
  }
  FTP_Startup();
  int code = Serve();
  FTP_Shutdown();
  PktDrv_Shutdown();
  IP_Shutdown();
  TCP_Shutdown();
  UDP_Shutdown();
  DOSSock_Shutdown();
  ARP_Shutdown();
  Network_Shutdown();
  Util_Shutdown();
  return code;
}

// Everything that can be wrong on the command line or in the accounts file
// is reported before the PC or the network starts.
bool PrepareOptions(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  TMachineOptions machine;
  std::string error;
  if (!PC_TakeMachineOptions(args, machine, error) || !Portico_ParseOptions(args, gOptions, error)) {
    std::fprintf(stderr, "portico: %s\n%s%s\n", error.c_str(), Portico_Usage(), PC_MachineOptionsHelp());
    return false;
  }
  if (gOptions.AccountsFile.empty()) {
    if (gOptions.PasswdName.empty())
      std::fprintf(stderr, "portico: no --accounts file given: nobody can log in.\n");
    return true;
  }
  std::string text;
  if (!Portico_ReadAccountsFile(gOptions.AccountsFile, text, error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return false;
  }
  std::vector<std::string> problems;
  FTP_ParseAccounts(text, gAccounts, problems);
  for (const std::string& p : problems)
    std::fprintf(stderr, "portico: %s: %s\n", gOptions.AccountsFile.c_str(), p.c_str());
  if (gAccounts.empty())
    std::fprintf(stderr, "portico: %s holds no usable account: nobody can log in.\n", gOptions.AccountsFile.c_str());
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (!PrepareOptions(argc, argv)) return EXIT_USAGE;
  if (!gOptions.PasswdName.empty()) return Portico_Passwd(gOptions.PasswdName);
  return PC_RunProgram(argc, argv, PorticoMain);
}
