// portico: the FTP server. Binds an IP configuration to the packet-driver
// adapter, listens on port 21, serves drive C:\ and polls the network until
// Esc is pressed (or a signal, which the console delivers as Esc).
#include <cstdio>
#include <string>
#include <vector>

#include "netlib/ftpsrv.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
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
std::vector<TPorticoAccount> gAccounts;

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
  switch (Kit_Attach()) {
    case kitOK: break;
    case kitNoAdapter:
      Say("Could not initialise network adapter. TAVRIN is not loaded.\r\n");
      return EXIT_ADAPTER;
    case kitBadAddress:
      Say("Could not initialise IP stack. Wrong Parameters.\r\n");
      return EXIT_IP;
  }
  TFTPServer* server = new TFTPServer;
  server->FMaxSessions = gOptions.MaxSessions;
  server->SetVerifier(Portico_Verifier(gAccounts));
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
  return EXIT_OK;
}

// The kit's modules, the screen cleared, the adapter and address, the
// program; then the kit stops.
int PorticoMain(std::vector<std::string>&) {
  TKitOptions kit;
  kit.FTPServer = true;
  kit.Address = gOptions.IP;
  kit.NameServer = gOptions.DNSServer;
  kit.TCPWindow = gOptions.TcpWindow;
  Kit_Startup(kit);
  CON_ClrScr();
  int code = Serve();
  Kit_Shutdown();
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
  Portico_ParseAccounts(text, gAccounts, problems);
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
