// The kit answering ping on 128.128.1.217/24 through the packet driver, for
// the round-trip benchmark: the stack started as the programs start it,
// Net_Work polled until Esc (SIGTERM arrives as Esc), then shut down in order.
//   bench_ping_responder --link tap:NAME
#include <cstdio>

#include "netlib/arp.h"
#include "netlib/dossock.h"
#include "netlib/drops.h"
#include "netlib/ip.h"
#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/tcp.h"
#include "netlib/udp.h"
#include "netlib/util.h"
#include "pc/console.h"
#include "pc/machine.h"

namespace {
constexpr const char* KIT_ADDRESS = "128.128.1.217";
constexpr const char* KIT_NETMASK = "255.255.255.0";
constexpr const char* KIT_GATEWAY = "128.128.1.100";

bool EscPressed() { return CON_KeyPressed() && CON_ReadKey() == CON_KEY_ESC; }

int Serve() {
  TPacketDriverAdapter* adapter = PktDrv_CreateAdapter(false);
  if (adapter->FStatus != asOK) {
    std::fprintf(stderr, "no packet driver\n");
    adapter->Destroy();
    return 2;
  }
  TIPAdapterConfig config;
  config.IPAddress = IP_StringToAddr(KIT_ADDRESS);
  config.NetMask = IP_StringToAddr(KIT_NETMASK);
  config.Gateway = IP_StringToAddr(KIT_GATEWAY);
  const uint32_t handle = IP_Init(adapter, config);
  if (handle == 0) {
    std::fprintf(stderr, "IP_Init refused the configuration\n");
    adapter->Destroy();
    return 3;
  }
  std::printf("answering on %s\n", KIT_ADDRESS);
  std::fflush(stdout);
  while (!EscPressed()) Net_Work();
  std::printf("dropped by the kit's receive path: %s\n", NET_DropReport().c_str());
  std::fflush(stdout);
  IP_Deinit(handle);
  adapter->Destroy();
  return 0;
}

int Program(std::vector<std::string>&) {
  Util_Startup();
  Network_Startup();
  ARP_Startup();
  DOSSock_Startup();
  UDP_Startup();
  TCP_Startup();
  IP_Startup();
  PktDrv_Startup();
  const int code = Serve();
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
}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Program); }
