#include "samples/ftpsrv/options.h"

#include <cstdint>

#include "netlib/ftpaccess.h"
#include "netlib/tcpwin.h"
#include "samples/ftpsrv/accounts.h"

namespace {
constexpr uint32_t MULTICAST_FIRST_OCTET = 224;
constexpr uint32_t LOOPBACK_FIRST_OCTET = 127;
constexpr int32_t MOST_SESSIONS = 1000;

uint32_t FirstOctet(TIPAddress a) { return a & 0xFFu; }  // network order: first octet lowest

// Host-order value of an address in network order.
uint32_t HostOrder(TIPAddress a) {
  return ((a & 0xFFu) << 24) | ((a & 0xFF00u) << 8) | ((a >> 8) & 0xFF00u) | (a >> 24);
}

bool IsContiguousMask(TIPAddress mask) {
  uint32_t m = HostOrder(mask);
  return m != 0 && (~m & (~m + 1)) == 0;  // ones, then zeros only
}

bool IsUnicastHost(TIPAddress a) {
  return a != 0 && a != 0xFFFFFFFFu && FirstOctet(a) != 0 && FirstOctet(a) != LOOPBACK_FIRST_OCTET &&
         FirstOctet(a) < MULTICAST_FIRST_OCTET;
}

// The address must lie in its own network, not be that network's own
// address or broadcast, and the gateway must be reachable on it.
bool CheckNetwork(const TIPAdapterConfig& c, std::string& error) {
  std::string net = IP_AddrToString(c.IPAddress) + "/" + IP_AddrToString(c.NetMask);
  // Both sides are in network order, so they can be masked and compared without a swap.
  if ((c.IPAddress & c.NetMask) != (c.Gateway & c.NetMask)) {
    error = "the gateway " + IP_AddrToString(c.Gateway) + " is not on the network of " + net;
    return false;
  }
  uint32_t hostBits = ~HostOrder(c.NetMask);
  uint32_t host = HostOrder(c.IPAddress) & hostBits;
  if (hostBits > 1 && (host == 0 || host == hostBits)) {
    error = "--ip " + IP_AddrToString(c.IPAddress) + " is the network or broadcast address of " + net;
    return false;
  }
  if (c.Gateway == c.IPAddress) {
    error = "the gateway " + IP_AddrToString(c.Gateway) + " is portico's own address";
    return false;
  }
  return true;
}

bool Address(const std::string& option, const std::string& text, TIPAddress& out, std::string& error) {
  out = IP_StringToAddr(text);
  if (out == 0 && text != "0.0.0.0") {
    error = option + " takes a dotted address such as 128.128.1.217, not '" + text + "'";
    return false;
  }
  return true;
}
// "B-A" where "A-B" would be a good range: the ports are in the wrong order.
bool IsReversedRange(const std::string& text) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  uint16_t first = 0, last = 0;
  return FTPPasv_ParseRange(text.substr(dash + 1) + "-" + text.substr(0, dash), first, last) && first != last;
}

bool SessionCount(const std::string& text, int32_t& out) {
  if (text.empty() || text.size() > 4) return false;
  int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > MOST_SESSIONS) return false;
  out = n;
  return true;
}
}  // namespace

const char* Portico_Usage() {
  return "usage: portico [machine options] [options]\n"
         "       portico --passwd NAME   print an accounts line for a password read without echo\n"
         "options:\n"
         "  --ip A.B.C.D           portico's address (default 128.128.1.217)\n"
         "  --netmask A.B.C.D      its network's mask (default 255.255.255.0)\n"
         "  --gateway A.B.C.D      the router, on that network (default 128.128.1.100)\n"
         "  --dhcp                 address, netmask and router from a DHCP server (default: off)\n"
         "  --dns A.B.C.D          the name server (default 128.128.1.100)\n"
         "  --accounts FILE        lines name:hash[:root[:read|write]], crypt(3) hashes (default:\n"
         "                         none, nobody can log in)\n"
         "  --passive              answer PASV and EPSV (default: off, active mode only)\n"
         "  --passive-ports A-B    ports of passive data connections (default 50000-50099)\n"
         "  --log FILE             append one line per event to FILE (default: no log)\n"
         "  --log-level NAME       what the log keeps: transfers (transfers, clients turned away,\n"
         "                         start and stop), sessions (and connections, logins, ends),\n"
         "                         commands (and every command and reply) (default sessions)\n"
         "  --max-sessions N       sessions served at once, 1 to 1000 (default 50)\n"
         "  --max-sessions-per-address N\n"
         "                         sessions one client address may hold at once, 1 to 1000\n"
         "                         (default 8)\n"
         "  --anonymous DIR        anonymous and ftp log in with any password, read-only, rooted\n"
         "                         at DIR below the drive (default: off)\n"
         "  --root DIR, --permission read|write\n"
         "                         with --passwd: the account's root below the drive and its\n"
         "                         permission, in the printed line (default: /, write)\n"
         "  --tcp-window BYTES     TCP with a sliding window of 2144 to 65535 bytes (default 0: one\n"
         "                         536-byte piece in flight, window 1072)\n";
}

bool Portico_ParseOptions(const std::vector<std::string>& args, TPorticoOptions& o, std::string& error) {
  static const char* const known[] = {"--ip",     "--netmask",       "--gateway", "--accounts",
                                      "--passwd", "--dns",           "--log",     "--passive-ports",
                                      "--max-sessions", "--tcp-window", "--log-level",
                                      "--max-sessions-per-address", "--anonymous", "--root", "--permission"};
  o.IP.DHCP = false;
  o.IP.IPAddress = IP_StringToAddr(PORTICO_DEFAULT_IP);
  o.IP.NetMask = IP_StringToAddr(PORTICO_DEFAULT_NETMASK);
  o.IP.Gateway = IP_StringToAddr(PORTICO_DEFAULT_GATEWAY);
  o.DNSServer = IP_StringToAddr(PORTICO_DEFAULT_DNS);
  bool rootGiven = false, permissionGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    // --dhcp takes no value: the address, netmask and router come from a DHCP server.
    if (args[i] == "--dhcp") {
      o.IP.DHCP = true;
      continue;
    }
    if (args[i] == "--passive") {
      o.Passive = true;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      o.Help = true;
      return true;
    }
    // "--name value" or "--name=value".
    std::string name = args[i], value;
    bool inlineValue = false;
    size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) {
      error = "unknown option '" + args[i] + "'";
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (name == "--ip") {
      if (!Address(name, value, o.IP.IPAddress, error)) return false;
      if (!IsUnicastHost(o.IP.IPAddress)) {
        error = "--ip " + value + " is not an address a host can have";
        return false;
      }
    } else if (name == "--netmask") {
      if (!Address(name, value, o.IP.NetMask, error)) return false;
      if (!IsContiguousMask(o.IP.NetMask)) {
        error = "--netmask " + value + " is not a netmask (ones, then zeros)";
        return false;
      }
    } else if (name == "--gateway") {
      if (!Address(name, value, o.IP.Gateway, error)) return false;
      if (!IsUnicastHost(o.IP.Gateway)) {
        error = "--gateway " + value + " is not an address a host can have";
        return false;
      }
    } else if (name == "--dns") {
      if (!Address(name, value, o.DNSServer, error)) return false;
      if (!IsUnicastHost(o.DNSServer)) {
        error = "--dns " + value + " is not an address a host can have";
        return false;
      }
    } else if (name == "--accounts") {
      if (value.empty()) {
        error = "--accounts needs a file name";
        return false;
      }
      o.AccountsFile = value;
    } else if (name == "--log") {
      if (value.empty()) {
        error = "--log needs a file name";
        return false;
      }
      o.LogFile = value;
    } else if (name == "--passive-ports") {
      if (!FTPPasv_ParseRange(value, o.PassiveFirst, o.PassiveLast)) {
        error = "--passive-ports takes a range A-B of ports from 1024 to 65535, not '" + value + "'";
        if (IsReversedRange(value)) error = "--passive-ports " + value + ": the first port must not exceed the last";
        return false;
      }
    } else if (name == "--log-level") {
      if (!FTPLog_ParseLevel(value, o.LogLevel)) {
        error = "--log-level takes transfers, sessions or commands, not '" + value + "'";
        return false;
      }
    } else if (name == "--tcp-window") {
      if (!TCPWin_ParseOption(value, o.TcpWindow, error)) return false;
    } else if (name == "--passwd") {
      std::string why;
      if (!Portico_UsableName(value, why)) {
        error = "--passwd: " + why + ", not '" + value + "'";
        return false;
      }
      o.PasswdName = value;
    } else if (name == "--max-sessions" || name == "--max-sessions-per-address") {
      if (!SessionCount(value, name == "--max-sessions" ? o.MaxSessions : o.MaxSessionsPerAddress)) {
        error = name + " takes a number of sessions from 1 to " + std::to_string(MOST_SESSIONS) + ", not '" +
                value + "'";
        return false;
      }
    } else if (name == "--anonymous" || name == "--root") {
      std::string root;
      if (value.empty() || !FTPAccess_NormalRoot(value, root)) {
        error = name + " takes a directory below the drive such as /pub, not '" + value + "'";
        return false;
      }
      (name == "--anonymous" ? o.AnonymousRoot : o.PasswdRoot) = root;
      if (name == "--root") rootGiven = true;
    } else if (name == "--permission") {
      if (value != "read" && value != "write") {
        error = "--permission takes read or write, not '" + value + "'";
        return false;
      }
      o.PasswdReadOnly = value == "read";
      permissionGiven = true;
    }
  }
  if ((rootGiven || permissionGiven) && o.PasswdName.empty()) {
    error = std::string(rootGiven ? "--root" : "--permission") +
            " belongs to --passwd NAME (the accounts line it prints); accounts get their root and permission in "
            "the accounts file";
    return false;
  }
  return o.IP.DHCP || CheckNetwork(o.IP, error);
}
