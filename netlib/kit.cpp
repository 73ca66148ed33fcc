/*
 * One record, gKit, carries the options from start-up through attaching to shut-down, so the
 * optional modules stopped are the ones these options started. Attaching needs the start-up first,
 * because it reads the stored options. Shut-down clears the record at its end, which makes a
 * second call do nothing.
 */
#include "netlib/kit.h"

#include "netlib/arp.h"
#include "netlib/dhcp.h"
#include "netlib/dns.h"
#include "netlib/dossock.h"
#include "netlib/ftpsrv.h"
#include "netlib/icmp.h"
#include "netlib/pktdrv.h"
#include "netlib/tcp.h"
#include "netlib/tcpwin.h"
#include "netlib/udp.h"
#include "netlib/util.h"

namespace {
constexpr uint16_t DNS_SERVER_PORT_NET = Swap16(DNS_SERVER_PORT);

struct TKitState {
  bool Started = false;
  TKitOptions Options;
  TNetworkAdapter* Adapter = nullptr;
  uint32_t IPHandle = 0;
};
TKitState gKit;

void RegisterTransports(const TKitOptions& o) {
  if (o.ICMP) {
    ICMP_Reset();
    ICMP_Init();
  }
  if (o.UDP) UDP_Init();
  if (o.TCP) TCP_Init();
}

// Every address back (a DHCP lease is released through its adapter).
void GiveBackAddresses() {
  // Takes the first entry each time and counts on IP_Deinit to remove it; a refusal ends the loop,
  // which would otherwise retry the same handle forever.
  while (AddressList && AddressList->Count() > 0)
    if (!IP_Deinit(AddressList->At(0)->Handle)) break;
}

// Destroy takes the adapter out of AdapterList, so the count falls until the loop ends.
void DestroyAdapters() {
  while (AdapterList && AdapterList->Count() > 0) AdapterList->At(AdapterList->Count() - 1)->Destroy();
}
}  // namespace

void Kit_Startup(const TKitOptions& Options) {
  // Forgets the adapter and handle of an earlier run.
  gKit = TKitState{};
  gKit.Options = Options;
  gKit.Started = true;
  Util_Startup();
  Network_Startup();
  ARP_Startup();
  DOSSock_Startup();
  if (Options.UDP) UDP_Startup();
  if (Options.TCP) {
    TCP_Startup();
    TCPWin_SetSize(Options.TCPWindow);
  }
  IP_Startup();
  DHCP_Startup();
  RegisterTransports(Options);
  if (Options.PacketDriver) PktDrv_Startup();
  DNS_Startup();
  if (Options.FTPServer) FTP_Startup();
}

TKitStatus Kit_Attach(TNetworkAdapter* Adapter) {
  const TKitOptions& o = gKit.Options;
  gKit.Adapter = Adapter ? Adapter : PktDrv_CreateAdapter(o.HandleFile);
  // Failure is read from the status, not from a null pointer; gKit.Adapter stays set even then.
  if (gKit.Adapter->FStatus != asOK) return kitNoAdapter;
  gKit.IPHandle = IP_Init(gKit.Adapter, o.Address);
  if (gKit.IPHandle == 0) return kitBadAddress;
  // A name server of 0 skips this call, and attaching still answers kitOK.
  if (o.NameServer != 0) SetDNSServer(o.NameServer, DNS_SERVER_PORT_NET);
  return kitOK;
}

TKitStatus Kit_Start(const TKitOptions& Options, TNetworkAdapter* Adapter) {
  Kit_Startup(Options);
  return Kit_Attach(Adapter);
}

void Kit_Shutdown() {
  if (!gKit.Started) return;
  const TKitOptions o = gKit.Options;
  if (o.FTPServer) FTP_Shutdown();
  // The program's last passes: what it sent last (a goodbye) reaches the
  // peer and the closes complete while the stack still runs.
  if (o.TCP) TCP_FinishCloses(KIT_CLOSE_WAIT_MS);
  DNS_Shutdown();
  GiveBackAddresses();
  DestroyAdapters();
  if (o.PacketDriver) PktDrv_Shutdown();
  DHCP_Shutdown();
  IP_Shutdown();
  if (o.TCP) TCP_Shutdown();
  if (o.UDP) UDP_Shutdown();
  DOSSock_Shutdown();
  ARP_Shutdown();
  Network_Shutdown();
  Util_Shutdown();
  gKit = TKitState{};
}

TNetworkAdapter* Kit_Adapter() { return gKit.Adapter; }

uint32_t Kit_IPHandle() { return gKit.IPHandle; }
