// client: an interactive TCP client. Connects to the host and port given on
// the command line (a dotted address or a name the resolver knows), shows
// every byte that arrives and sends every key typed, until Esc is pressed or
// the connection ends.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netlib/ip.h"

// Exit codes as every program of the kit has them: 0 the session ended, 1 a
// failure at run time (no packet driver, no address, the name unknown, no
// connection; the console says which), 2 a command line it refuses.
constexpr int CLIENT_EXIT_OK = 0;
constexpr int CLIENT_EXIT_FAILED = 1;
constexpr int CLIENT_EXIT_USAGE = 2;

constexpr const char* CLIENT_DEFAULT_IP = "128.128.1.217";
constexpr const char* CLIENT_DEFAULT_NETMASK = "255.255.255.0";
constexpr const char* CLIENT_DEFAULT_GATEWAY = "128.128.1.100";
constexpr const char* CLIENT_DEFAULT_DNS = "128.128.1.100";
constexpr int32_t CLIENT_CONNECT_TIMEOUT_MS = 10000;

struct TClientOptions {
  TIPAdapterConfig IP;       // the built-in configuration unless options change it
  TIPAddress DNSServer = 0;  // the name server
  std::string Host;          // parameter 1 as typed
  uint16_t Port = 0;         // parameter 2, host byte order
  uint16_t TcpWindow = 0;    // --tcp-window BYTES: TCP's sliding window; 0 = one segment at a time
};

// Takes the client's own options (--ip, --netmask, --gateway, --dhcp, --dns,
// --tcp-window)
// out of args, then checks that exactly the two parameters remain and that
// the port is a whole number from 0 to 65535. args[0] is the program name.
// Anything wrong gives false with a message in error that names it.
bool Client_ParseArgs(const std::vector<std::string>& args, TClientOptions& options, std::string& error);
// The usage text with every option and its default, lines ended by LF.
std::string Client_Help();
// Client_ParseArgs without keeping the result: the check before the PC starts.
bool Client_CheckOptions(const std::vector<std::string>& args, std::string& error);

// The bytes one key sends: Enter (13) sends 10 and then 13; any other byte,
// also each half of an extended key, is sent as it is. Esc (27) ends the
// session: false, nothing sent.
bool Client_KeyBytes(uint8_t key, std::string& bytes);

// The program after the machine options are off the command line; returns
// the exit code.
int Client_Main(std::vector<std::string>& args);
