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
#include "samples/ftpsrv/logfile.h"
#include "samples/ftpsrv/options.h"
#include "samples/ftpsrv/served.h"

namespace {
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_ADAPTER = 2;
constexpr int EXIT_IP = 3;
constexpr uint16_t FTP_PORT_NET = 0x1500;  // port 21 in network byte order
constexpr const char* FTP_ROOT = "C:\\";

TPorticoOptions gOptions;
std::vector<TPorticoAccount> gAccounts;
// Found before the PC starts, shown on standard error after the screen is
// cleared, so that they stay visible.
std::vector<std::string> gWarnings;

void ShowWarnings() {
  for (const std::string& w : gWarnings) std::fprintf(stderr, "portico: %s\n", w.c_str());
  std::fflush(stderr);
}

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
  server->FMaxSessionsPerAddress = gOptions.MaxSessionsPerAddress;
  server->SetVerifier(Portico_Verifier(gAccounts, gOptions.AnonymousRoot));
  if (gOptions.Passive) server->SetPassive(gOptions.PassiveFirst, gOptions.PassiveLast);
  if (!gOptions.LogFile.empty()) server->FLog = Portico_LogLine;
  if (gAccounts.empty() && gOptions.AnonymousRoot.empty()) Say("No accounts: nobody can log in (see portico --passwd and --accounts).\r\n");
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
  ShowWarnings();
  int code = Serve();
  Kit_Shutdown();
  return code;
}

enum TPrepared { prRun, prHelp, prRefused };

// Everything that can be wrong on the command line or in the accounts file
// is reported before the PC or the network starts.
TPrepared PrepareOptions(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (PC_HelpAsked(args)) {
    PC_ShowUsage(Portico_Usage());
    return prHelp;
  }
  TMachineOptions machine;
  std::string error;
  if (!PC_TakeMachineOptions(args, machine, error) || !Portico_ParseOptions(args, gOptions, error)) {
    PC_UsageError("portico", error, Portico_Usage());
    return prRefused;
  }
  if (!gOptions.PasswdName.empty()) return prRun;
  // Nothing portico keeps for itself may be served.
  if (!Portico_CheckOutsideDrive(Portico_ServedDir(machine),
                                 Portico_KeptFiles(machine, gOptions.AccountsFile, gOptions.LogFile), error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prRefused;
  }
  if (!gOptions.LogFile.empty() && !Portico_OpenLog(gOptions.LogFile, error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prRefused;
  }
  std::string served = Portico_ServedDir(machine);
  if (!gOptions.AnonymousRoot.empty()) {
    if (!Portico_RootExists(served, gOptions.AnonymousRoot)) {
      std::fprintf(stderr, "portico: --anonymous %s: no such directory in drive C: (%s)\n",
                   gOptions.AnonymousRoot.c_str(), served.c_str());
      return prRefused;
    }
    gWarnings.push_back("anonymous logins (anonymous, ftp) read " + gOptions.AnonymousRoot + " of the drive.");
  }
  if (gOptions.AccountsFile.empty()) {
    if (gOptions.AnonymousRoot.empty()) gWarnings.push_back("no --accounts file given: nobody can log in.");
    return prRun;
  }
  std::string text;
  if (!Portico_ReadAccountsFile(gOptions.AccountsFile, text, error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prRefused;
  }
  std::vector<TAccountsProblem> problems;
  Portico_ParseAccounts(text, gAccounts, problems);
  bool fatal = false;
  for (const TAccountsProblem& p : problems) {
    if (p.Fatal) std::fprintf(stderr, "portico: %s: %s\n", gOptions.AccountsFile.c_str(), p.Text.c_str());
    else gWarnings.push_back(gOptions.AccountsFile + ": " + p.Text);
    fatal = fatal || p.Fatal;
  }
  if (fatal) return prRefused;
  if (!gOptions.AnonymousRoot.empty())
    for (const TPorticoAccount& a : gAccounts)
      if (Portico_IsAnonymousName(a.UserName))
        gWarnings.push_back(gOptions.AccountsFile + ": " + a.UserName +
                            " is an anonymous login with --anonymous; its line is not used.");
  for (const TPorticoAccount& a : gAccounts)
    if (!Portico_RootExists(served, a.Root))
      gWarnings.push_back(gOptions.AccountsFile + ": the root " + a.Root + " of " + a.UserName +
                          " is no directory in drive C: yet; " + a.UserName + " cannot log in until it is.");
  if (gAccounts.empty() && gOptions.AnonymousRoot.empty())
    gWarnings.push_back(gOptions.AccountsFile + " holds no usable account: nobody can log in.");
  return prRun;
}
}  // namespace

int main(int argc, char** argv) {
  switch (PrepareOptions(argc, argv)) {
    case prHelp: return EXIT_OK;
    case prRefused: return EXIT_USAGE;
    case prRun: break;
  }
  if (!gOptions.PasswdName.empty()) {
    ShowWarnings();
    return Portico_Passwd(gOptions.PasswdName, gOptions.PasswdRoot, gOptions.PasswdReadOnly);
  }
  int code = PC_RunProgram(argc, argv, PorticoMain);
  Portico_CloseLog();
  return code;
}
