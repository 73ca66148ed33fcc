#include "samples/tcpsock/client.h"

#include <string>

#include "netlib/dhcp.h"
#include "netlib/dns.h"
#include "netlib/kit.h"
#include "netlib/sockets.h"
#include "netlib/tcpwin.h"
#include "netlib/util.h"
#include "pc/console.h"

namespace {
constexpr uint8_t KEY_ENTER = 13;
constexpr uint32_t MAX_PORT = 65535;
constexpr const char* EOL = "\r\n";

bool IsContiguousMask(TIPAddress mask) {
  uint32_t m = SwapDWord(mask);
  return m != 0 && (~m & (~m + 1)) == 0;
}

bool ParseAddress(const std::string& option, const std::string& text, TIPAddress& out, std::string& error) {
  out = IP_StringToAddr(text);
  if (out == 0 || out == INADDR_BROADCAST) {
    error = option + " takes a dotted address such as 128.128.1.217, not '" + text + "'";
    return false;
  }
  return true;
}

// A whole number from 0 to 65535: decimal digits only.
bool ParsePort(const std::string& text, uint16_t& port) {
  // Five digits give at most 99999, so v cannot overflow; "65536" gets through the loop and is
  // refused by the range test.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > MAX_PORT) return false;
  port = uint16_t(v);
  return true;
}

// One option at args[i] (moves i past its value); false with a message.
bool TakeOption(const std::vector<std::string>& args, size_t& i, TClientOptions& o, std::string& error) {
  std::string name = args[i], value;
  bool inlineValue = false;
  size_t eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    inlineValue = true;
  }
  if (name == "--dhcp") {
    if (inlineValue) {
      error = "--dhcp takes no value";
      return false;
    }
    o.IP.DHCP = true;
    return true;
  }
  if (name != "--ip" && name != "--netmask" && name != "--gateway" && name != "--dns" && name != "--tcp-window") {
    error = "unknown option '" + args[i] + "'";
    return false;
  }
  if (!inlineValue) {
    if (i + 1 >= args.size()) {
      error = "option " + name + (name == "--tcp-window" ? " needs a number of bytes" : " needs an address");
      return false;
    }
    value = args[++i];
  }
  if (name == "--tcp-window") return TCPWin_ParseOption(value, o.TcpWindow, error);
  if (name == "--ip") return ParseAddress(name, value, o.IP.IPAddress, error);
  if (name == "--gateway") return ParseAddress(name, value, o.IP.Gateway, error);
  if (name == "--dns") return ParseAddress(name, value, o.DNSServer, error);
  if (!ParseAddress(name, value, o.IP.NetMask, error)) return false;
  if (!IsContiguousMask(o.IP.NetMask)) {
    error = "--netmask " + value + " is not a netmask (ones, then zeros)";
    return false;
  }
  return true;
}

bool CheckNetwork(const TClientOptions& o, std::string& error) {
  // The lease will replace these addresses, so the defaults or given values need not agree.
  if (o.IP.DHCP) return true;
  if ((o.IP.IPAddress & o.IP.NetMask) != (o.IP.Gateway & o.IP.NetMask) || o.IP.Gateway == o.IP.IPAddress) {
    error = "the gateway " + IP_AddrToString(o.IP.Gateway) + " is not another host on the network of " +
            IP_AddrToString(o.IP.IPAddress) + "/" + IP_AddrToString(o.IP.NetMask);
    return false;
  }
  return true;
}

void Say(const std::string& text) { CON_Write(text); }

// The result of Send is not looked at; Relay notices a lost connection through its own calls on
// the socket.
void SendByte(int32_t hSocket, char c) { Send(hSocket, &c, 1, 0); }

// Shows what has arrived and sends what is typed, until Esc, the end of the
// connection, or a failing IOCtlSocket.
void Relay(int32_t hSocket) {
  uint32_t toRead = 0;
  while (IOCtlSocket(hSocket, FIONREAD, &toRead) == 0) {
    char c = 0;
    // With nothing waiting, a read of zero bytes takes no data and just asks whether the
    // connection still stands. Bytes that have arrived are shown first, so the last output of a
    // peer that closes is not cut off.
    if (toRead == 0) {
      if (Recv(hSocket, &c, 0, 0) < 0) break;  // the connection is no longer open for data
    } else {
      for (uint32_t i = 0; i < toRead; ++i)
        if (Recv(hSocket, &c, 1, 0) == 1) CON_Write(std::string_view(&c, 1));
    }
    // The keyboard is polled and at most one key is handled per pass, so typing does not hold up
    // incoming data.
    if (!CON_KeyPressed()) continue;
    std::string bytes;
    if (!Client_KeyBytes(CON_ReadKey(), bytes)) break;
    for (char b : bytes) SendByte(hSocket, b);
  }
}

// The program proper, between the kit's start and stop (which gives back the
// address and destroys the adapter, whichever way this ends).
int Run(const TClientOptions& o) {
  switch (Kit_Attach()) {
    case kitOK: break;
    case kitNoAdapter:
      Say(std::string("Could not initialise network adapter. TAVRIN is not loaded.") + EOL);
      return CLIENT_EXIT_FAILED;
    case kitBadAddress:
      Say(std::string("Could not initialise IP stack. Wrong Parameters.") + EOL);
      return CLIENT_EXIT_FAILED;
  }
  if (o.IP.DHCP && !DHCP_WaitForLease(Kit_IPHandle(), DHCP_CLIENT_WAIT_MS)) {
    // No lease: nothing could be reached.
    Say(std::string("No DHCP server gave an address.") + EOL);
    return CLIENT_EXIT_FAILED;
  }

  TIPAddress serverIP = IP_StringToAddr(o.Host);
  if (serverIP == 0 && !GetHostByName(o.Host, serverIP)) {
    Say("Could not resolve host name \"" + o.Host + "\"." + EOL);
    return CLIENT_EXIT_FAILED;
  }
  int32_t hSocket = Socket(AF_INET, SOCK_STREAM, 0);
  if (hSocket <= 0) {
    Say("Error creating socket: " + std::to_string(SocketError) + EOL);
    return CLIENT_EXIT_FAILED;
  }
  int32_t connTimeout = CLIENT_CONNECT_TIMEOUT_MS;
  SetSocketOptions(hSocket, SOL_SOCKET, SOCKOPT_CONNTIMEOUT, &connTimeout, sizeof connTimeout);

  Say("Connecting to " + IP_AddrToString(serverIP) + ":" + std::to_string(o.Port) + "... ");
  TInetSockAddr sockAddr{};
  sockAddr.Family = AF_INET;
  sockAddr.Addr = serverIP;
  sockAddr.Port = Swap16(o.Port);
  if (!Connect(hSocket, sockAddr, sizeof sockAddr)) {
    Say("Error " + std::to_string(SocketError) + EOL);
    CloseSocket(hSocket);
    return CLIENT_EXIT_FAILED;
  }
  Say(std::string("Ok") + EOL);

  Relay(hSocket);

  CloseSocket(hSocket);
  return CLIENT_EXIT_OK;
}
}  // namespace

std::string Client_Help() {
  return std::string("usage: client [machine options] [options] HOST PORT\n") +
         "  Connects to PORT (0 to 65535) of HOST (a dotted address or a name), shows what arrives\n"
         "  and sends what is typed: Enter sends LF CR; Esc ends the connection.\n"
         "  example: client mail.example.org 25\n"
         "options:\n"
         "  --ip A.B.C.D           own address (default " + CLIENT_DEFAULT_IP + ")\n"
         "  --netmask A.B.C.D      its network's mask (default " + CLIENT_DEFAULT_NETMASK + ")\n"
         "  --gateway A.B.C.D      the router (default " + CLIENT_DEFAULT_GATEWAY + ")\n"
         "  --dhcp                 address, netmask and router from a DHCP server (default: off)\n"
         "  --dns A.B.C.D          the name server (default " + CLIENT_DEFAULT_DNS + ")\n"
         "  --tcp-window BYTES     TCP with a sliding window of 2144 to 65535 bytes (default 0: one\n"
         "                         536-byte piece in flight, window 1072)\n";
}

bool Client_CheckOptions(const std::vector<std::string>& args, std::string& error) {
  TClientOptions o;
  return Client_ParseArgs(args, o, error);
}

bool Client_ParseArgs(const std::vector<std::string>& args, TClientOptions& o, std::string& error) {
  o = TClientOptions{};
  o.IP.IPAddress = IP_StringToAddr(CLIENT_DEFAULT_IP);
  o.IP.NetMask = IP_StringToAddr(CLIENT_DEFAULT_NETMASK);
  o.IP.Gateway = IP_StringToAddr(CLIENT_DEFAULT_GATEWAY);
  o.DNSServer = IP_StringToAddr(CLIENT_DEFAULT_DNS);
  error.clear();
  std::vector<std::string> params;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      if (!TakeOption(args, i, o, error)) return false;
    } else {
      params.push_back(args[i]);
    }
  }
  if (params.empty()) {
    error = "HOST and PORT are missing";
    return false;
  }
  if (params.size() == 1) {
    error = "PORT is missing after HOST '" + params[0] + "'";
    return false;
  }
  if (params.size() > 2) {
    error = "unexpected argument '" + params[2] + "'";
    return false;
  }
  if (!ParsePort(params[1], o.Port)) {
    error = "PORT takes a number from 0 to 65535, not '" + params[1] + "'";
    return false;
  }
  o.Host = params[0];
  return CheckNetwork(o, error);
}

// False means Esc, the user's wish to end, and leaves bytes empty. Enter gives two bytes and any
// other key its own code as one.
bool Client_KeyBytes(uint8_t key, std::string& bytes) {
  bytes.clear();
  if (key == CON_KEY_ESC) return false;
  if (key == KEY_ENTER) {
    bytes = {char(LF), char(CR)};  // line feed first, then carriage return
  } else {
    bytes = std::string(1, char(key));
  }
  return true;
}

int Client_Main(std::vector<std::string>& args) {
  TClientOptions options;
  std::string error;
  if (!Client_ParseArgs(args, options, error)) {
    Say("client: " + error + EOL + "try 'client --help'" + EOL);
    return CLIENT_EXIT_USAGE;
  }
  TKitOptions kit;
  kit.HandleFile = false;
  kit.Address = options.IP;
  kit.NameServer = options.DNSServer;
  kit.TCPWindow = options.TcpWindow;
  Kit_Startup(kit);
  int code = Run(options);
  Kit_Shutdown();
  return code;
}
