// portico: the FTP server. Binds an IP configuration to the packet-driver
// adapter, listens on port 21, serves drive C:\ and polls the network until
// Esc is pressed (or SIGTERM or SIGINT, which the console delivers as Esc).
// SIGHUP reopens the log and serving goes on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "netlib/drops.h"
#include "netlib/ftpsrv.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "netlib/sockets.h"
#include "pc/console.h"
#include "pc/machine.h"
#include "samples/ftpsrv/accounts.h"
#include "samples/ftpsrv/lease.h"
#include "samples/ftpsrv/logfile.h"
#include "samples/ftpsrv/options.h"
#include "samples/ftpsrv/served.h"

namespace {
// 0 after a stop in order, 1 a failure at run time (the reason on the console
// or standard error), 2 a command line it refuses: as every program of the kit.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = PC_EXIT_FAILURE;
constexpr int EXIT_USAGE = PC_EXIT_USAGE;
constexpr uint16_t FTP_PORT_NET = 0x1500;  // port 21 in network byte order
constexpr const char* FTP_ROOT = "C:\\";

TPorticoOptions gOptions;
TMachineOptions gMachine;
std::vector<TPorticoAccount> gAccounts;
// Found before the PC starts, shown on standard error after the screen is
// cleared, so that they stay visible.
std::vector<std::string> gWarnings;

void ShowWarnings() {
  for (const std::string& w : gWarnings) std::fprintf(stderr, "portico: %s\n", w.c_str());
  std::fflush(stderr);
}

void Say(const std::string& text) { CON_Write(text); }

// The DOS clock runs on the host's local time: how far that is ahead of UTC
// now (machine listings give times in UTC).
int HostZoneMinutes() {
  time_t now = std::time(nullptr);
  tm local{};
  return localtime_r(&now, &local) ? int(local.tm_gmtoff / 60) : 0;
}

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

// Transfers are timed on the host's clock: the kit's counter moves in 55 ms ticks.
int64_t HostMicros() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// A line of portico's own in the log: no session, no client.
void LogServerLine(const std::string& Event) {
  if (!gOptions.LogFile.empty()) Portico_LogLine("- - " + Event);
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What an operator checks first, on the console and in the log's start line.
std::vector<std::string> StartFacts(uint32_t Address) {
  std::vector<std::string> facts = {PC_VersionText("portico"), "pid " + std::to_string(getpid())};
  if (Address != 0) facts.push_back("address " + IP_AddrToString(Address) + (gOptions.IP.DHCP ? " (DHCP lease)" : " (--ip)"));
  else facts.push_back("address: waiting for a DHCP lease");
  facts.push_back("port 21");
  if (gMachine.Drives.empty()) facts.push_back("drive C: " + std::filesystem::current_path().string());
  for (const TDriveMapping& d : gMachine.Drives) facts.push_back(std::string("drive ") + d.Letter + ": " + d.HostDir);
  facts.push_back(Plural(gAccounts.size(), "account", "accounts"));
  facts.push_back(gOptions.Passive ? "passive ports " + std::to_string(gOptions.PassiveFirst) + "-" +
                                         std::to_string(gOptions.PassiveLast)
                                   : std::string("active mode only (no --passive)"));
  facts.push_back(gOptions.TcpWindow ? "TCP window " + std::to_string(gOptions.TcpWindow) + " bytes"
                                     : std::string("TCP window default (one 536-byte piece in flight)"));
  facts.push_back("at most " + Plural(size_t(gOptions.MaxSessions), "session", "sessions") + ", " +
                  std::to_string(gOptions.MaxSessionsPerAddress) + " per address");
  if (!gOptions.AnonymousRoot.empty()) facts.push_back("anonymous read-only in " + gOptions.AnonymousRoot);
  facts.push_back(gOptions.LogFile.empty() ? std::string("no log")
                                           : "log " + gOptions.LogFile + " (level " +
                                                 FTPLog_LevelName(gOptions.LogLevel) + ")");
  return facts;
}

void ShowStart(uint32_t Address, uint32_t FirstSession) {
  std::vector<std::string> facts = StartFacts(Address);
  std::string console, line = "start";
  for (size_t i = 0; i < facts.size(); ++i) {
    console += (i == 0 ? "" : "  ") + facts[i] + "\r\n";
    line += (i == 0 ? " " : "; ") + facts[i];
  }
  Say(console);
  LogServerLine(line + "; first session " + std::to_string(FirstSession));
}

// An address that came by DHCP after the start is shown once it is there.
void ShowLeaseOnce(bool& shown) {
  if (shown) return;
  uint32_t address = IP_GetIPByHandle(Kit_IPHandle());
  if (address == 0) return;
  shown = true;
  Say("portico: address " + IP_AddrToString(address) + " (DHCP lease)\r\n");
  LogServerLine("address " + IP_AddrToString(address) + " (DHCP lease)");
}

// SIGHUP: the log's path is opened again (logrotate renamed the file).
void ReopenLogOnHangup() {
  if (CON_TakeHangups() == 0) return;
  if (gOptions.LogFile.empty()) {
    Say("portico: SIGHUP: no log to reopen; serving goes on\r\n");
    return;
  }
  LogServerLine("log closed for reopening (SIGHUP)");
  std::string error;
  if (!Portico_ReopenLog(error)) {
    Say("portico: " + error + "; the log goes on in the file it was\r\n");
    return;
  }
  Say("portico: SIGHUP: log " + gOptions.LogFile + " reopened\r\n");
  LogServerLine("log reopened (SIGHUP); pid " + std::to_string(getpid()));
}

std::string StopCause() {
  switch (CON_StopSignal()) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case 0: return "Esc key";
  }
  return "signal " + std::to_string(CON_StopSignal());
}

// A line about the address on the console, and in the log when there is one.
void SayLease(const std::string& line) {
  Say(line + "\r\n");
  LogServerLine(line);
}

// What the receive path threw away while portico ran (a full receive queue,
// bad lengths or checksums), on the console and in the log at the stop: a
// benchmark or an operator sees whether frames were lost inside the kit.
void ShowDrops() {
  const std::string line = "frames dropped by the receive path: " + NET_DropReport();
  Say("portico: " + line + "\r\n");
  LogServerLine(line);
}

// With --dhcp the loop runs until the lease is there (or Esc ends the
// wait): false when Esc did.
bool WaitForLease(TLeaseWatch& lease) {
  while (!lease.Check()) {
    Net_Work();
    if (EscPressed()) return false;
    ReopenLogOnHangup();
  }
  return true;
}

int Serve() {
  switch (Kit_Attach()) {
    case kitOK: break;
    case kitNoAdapter:
      Say("Could not initialise network adapter. TAVRIN is not loaded.\r\n");
      return EXIT_FAILED;
    case kitBadAddress:
      Say("Could not initialise IP stack. Wrong Parameters.\r\n");
      return EXIT_FAILED;
  }
  TFTPServer* server = new TFTPServer;
  server->FMaxSessions = gOptions.MaxSessions;
  server->FMaxSessionsPerAddress = gOptions.MaxSessionsPerAddress;
  server->FZoneMinutes = HostZoneMinutes();
  server->SetLoginChecker(Portico_LoginChecker(gAccounts, gOptions.AnonymousRoot));
  if (gOptions.Passive) server->SetPassive(gOptions.PassiveFirst, gOptions.PassiveLast);
  if (!gOptions.LogFile.empty()) {
    server->FLog = Portico_LogLine;
    server->FLogLevel = gOptions.LogLevel;
    server->FSessionCount = Portico_LastLoggedSession(gOptions.LogFile);
  }
  server->FClockMicros = HostMicros;
  if (gAccounts.empty() && gOptions.AnonymousRoot.empty())
    Say("No accounts: nobody can log in (see portico --passwd and --accounts).\r\n");
  int code = EXIT_OK;
  std::string cause;
  TLeaseWatch lease(Kit_IPHandle(), SayLease);
  if (gOptions.IP.DHCP && !WaitForLease(lease)) {
    // Esc (or a signal) before any lease came: nothing was served.
    uint32_t lastSession = server->FSessionCount;
    server->Destroy();
    LogServerLine("stop (" + StopCause() + ") while waiting for a DHCP lease; " + PORTICO_LAST_SESSION +
                  std::to_string(lastSession));
    return code;
  }
  Say("Iniciando Server FTP... ");
  if (server->Start(INADDR_ANY, FTP_PORT_NET, FTP_ROOT)) {
    Say("Iniciado.\r\n");
    uint32_t address = IP_GetIPByHandle(Kit_IPHandle());
    ShowStart(address, server->FSessionCount + 1);
    bool leaseShown = !gOptions.IP.DHCP || address != 0;
    while (true) {
      Net_Work();
      if (gOptions.IP.DHCP) lease.Check();  // a renewal with new values, a loss, a new lease
      if (EscPressed()) break;
      ReopenLogOnHangup();
      ShowLeaseOnce(leaseShown);
    }
    cause = StopCause();
  } else {
    Say("Error.\r\n");
    Say("Port 21 could not be opened.\r\n");
    code = EXIT_FAILED;
    cause = "port 21 could not be opened";
  }
  uint32_t lastSession = server->FSessionCount;
  server->Destroy();
  ShowDrops();
  LogServerLine("stop (" + cause + "); " + PORTICO_LAST_SESSION + std::to_string(lastSession));
  return code;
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

enum TPrepared { prRun, prHelp, prRefused, prFailed };

// Everything that can be wrong on the command line or in the accounts file
// is reported before the PC or the network starts.
TPrepared PrepareOptions(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (PC_HelpAsked(args)) {
    PC_ShowUsage(Portico_Usage());
    return prHelp;
  }
  if (PC_VersionAsked(args)) {
    PC_ShowVersion("portico");
    return prHelp;
  }
  std::string error;
  if (!PC_TakeMachineOptions(args, gMachine, error) || !Portico_ParseOptions(args, gOptions, error)) {
    PC_UsageError("portico", error);
    return prRefused;
  }
  if (!gOptions.PasswdName.empty()) return prRun;
  // Nothing portico keeps for itself may be served.
  if (!Portico_CheckOutsideDrive(Portico_ServedDir(gMachine),
                                 Portico_KeptFiles(gMachine, gOptions.AccountsFile, gOptions.LogFile), error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prFailed;
  }
  if (!gOptions.LogFile.empty() && !Portico_OpenLog(gOptions.LogFile, error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prFailed;
  }
  std::string served = Portico_ServedDir(gMachine);
  if (!gOptions.AnonymousRoot.empty()) {
    if (!Portico_RootExists(served, gOptions.AnonymousRoot)) {
      std::fprintf(stderr, "portico: --anonymous %s: no such directory in drive C: (%s)\n",
                   gOptions.AnonymousRoot.c_str(), served.c_str());
      return prFailed;
    }
    gWarnings.push_back("anonymous logins (anonymous, ftp) read " + gOptions.AnonymousRoot + " of the drive.");
  }
  if (gOptions.AccountsFile.empty()) {
    if (gOptions.AnonymousRoot.empty()) gWarnings.push_back("no --accounts file given: nobody can log in.");
    return prRun;
  }
  std::string text, warning;
  if (!Portico_ReadAccountsFile(gOptions.AccountsFile, text, warning, error)) {
    std::fprintf(stderr, "portico: %s\n", error.c_str());
    return prFailed;
  }
  if (!warning.empty()) gWarnings.push_back(warning);
  std::vector<TAccountsProblem> problems;
  Portico_ParseAccounts(text, gAccounts, problems);
  bool fatal = false;
  for (const TAccountsProblem& p : problems) {
    if (p.Fatal) std::fprintf(stderr, "portico: %s: %s\n", gOptions.AccountsFile.c_str(), p.Text.c_str());
    else gWarnings.push_back(gOptions.AccountsFile + ": " + p.Text);
    fatal = fatal || p.Fatal;
  }
  if (fatal) return prFailed;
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
    case prFailed: return EXIT_FAILED;
    case prRun: break;
  }
  if (!gOptions.PasswdName.empty()) {
    ShowWarnings();
    return Portico_Passwd(gOptions.PasswdName, gOptions.PasswdRoot, gOptions.PasswdReadOnly);
  }
  // SIGHUP reopens the log (logrotate's convention) and does not stop the server.
  CON_KeepRunningOnHangup(true);
  int code = PC_RunProgram(argc, argv, PorticoMain);
  Portico_CloseLog();
  return code;
}
