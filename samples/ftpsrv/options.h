// Command line of portico (after the machine options have been taken off).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netlib/ftplog.h"
#include "netlib/ftppasv.h"
#include "netlib/ip.h"
#include "netlib/tunables.h"

struct TPorticoOptions {
  TIPAdapterConfig IP;        // DHCP off, the built-in address, netmask and gateway unless given;
                              // --dhcp: address, netmask and router from a DHCP server
  TIPAddress DNSServer = 0;   // --dns: the name server (portico itself resolves no names)
  std::string AccountsFile;   // host path of the accounts file; "" = none
  std::string PasswdName;     // --passwd NAME: print an accounts line and end
  bool Passive = false;       // --passive: PASV and EPSV are answered
  uint16_t PassiveFirst = FTP_PASSIVE_FIRST_PORT;  // --passive-ports A-B, host order
  uint16_t PassiveLast = FTP_PASSIVE_LAST_PORT;
  std::string LogFile;        // --log FILE: host path of the event log; "" = none
  TFTPLogLevel LogLevel = FTP_DEFAULT_LOG_LEVEL;  // --log-level NAME: which events the log keeps
  bool Help = false;          // --help or -h: show the usage and end
  int32_t MaxSessions = 50;   // --max-sessions N: sessions served at once (1 to 1000)
  // --max-sessions-per-address N: sessions one client address may hold at once
  int32_t MaxSessionsPerAddress = FTP_DEFAULT_MAX_SESSIONS_PER_ADDRESS;
  std::string AnonymousRoot;  // --anonymous DIR: anonymous logins, read-only below DIR; "" = off
  // With --passwd: --root DIR and --permission read|write go into the printed line.
  std::string PasswdRoot = "/";
  bool PasswdReadOnly = false;
  uint16_t TcpWindow = 0;     // --tcp-window BYTES: TCP's sliding window; 0 = one segment at a time
};

constexpr const char* PORTICO_DEFAULT_IP = "128.128.1.217";
constexpr const char* PORTICO_DEFAULT_NETMASK = "255.255.255.0";
constexpr const char* PORTICO_DEFAULT_GATEWAY = "128.128.1.100";
constexpr const char* PORTICO_DEFAULT_DNS = "128.128.1.100";

// Reads args (args[0] is the program name); --help or -h sets Help and ends
// the reading. On a bad or unknown option
// returns false with a message in error that names the option and the value.
bool Portico_ParseOptions(const std::vector<std::string>& args, TPorticoOptions& options, std::string& error);
const char* Portico_Usage();
