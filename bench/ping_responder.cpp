// The kit answering ping on 128.128.1.217/24 through the packet driver, for
// the round-trip benchmark: the stack started as the programs start it,
// Net_Work polled until Esc (SIGTERM arrives as Esc), then shut down in order.
//   bench_ping_responder --link tap:NAME
#include <cstdio>

#include "netlib/drops.h"
#include "netlib/kit.h"
#include "netlib/network.h"
#include "pc/console.h"
#include "pc/machine.h"

namespace {
constexpr const char* KIT_ADDRESS = "128.128.1.217";
constexpr const char* KIT_NETMASK = "255.255.255.0";
constexpr const char* KIT_GATEWAY = "128.128.1.100";

bool EscPressed() { return CON_KeyPressed() && CON_ReadKey() == CON_KEY_ESC; }

int Serve() {
  switch (Kit_Attach()) {
    case kitOK: break;
    case kitNoAdapter: std::fprintf(stderr, "no packet driver\n"); return 2;
    case kitBadAddress: std::fprintf(stderr, "IP_Init refused the configuration\n"); return 3;
  }
  std::printf("answering on %s\n", KIT_ADDRESS);
  std::fflush(stdout);
  while (!EscPressed()) Net_Work();
  std::printf("dropped by the kit's receive path: %s\n", NET_DropReport().c_str());
  std::fflush(stdout);
  return 0;
}

int Program(std::vector<std::string>&) {
  TKitOptions kit;
  kit.HandleFile = false;
  kit.Address.IPAddress = IP_StringToAddr(KIT_ADDRESS);
  kit.Address.NetMask = IP_StringToAddr(KIT_NETMASK);
  kit.Address.Gateway = IP_StringToAddr(KIT_GATEWAY);
  Kit_Startup(kit);
  const int code = Serve();
  Kit_Shutdown();
  return code;
}
}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Program); }
