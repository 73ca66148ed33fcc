// Module kit: the one place that starts the kit's modules, binds an address
// to an adapter, and stops all of it again, always in the same order.
//
// The order, and why it is this one:
//   util      the millisecond clock every time-out reads;
//   network   the adapter list and the idle list that everything below joins;
//   arp       the per-adapter processor table IP registers on when it binds;
//   dossock   the socket dispatch table, which its start-up empties: it must
//             be up before any transport puts its operations there;
//   udp, tcp  their socket lists;
//   ip        its start-up empties the protocol processor table, so the
//             transports register after it: icmp, udp, tcp, in this order;
//   dhcp      the lease keeper of DHCP addresses, right after ip;
//   pktdrv    conventional-memory buffers and the real-mode callback, which
//             the packet-driver adapter needs from its first frame on;
//   dns       the resolver's cache;
//   ftpsrv    the server list and its idle procedure FTP_Work, last so that
//             it runs after the idle work of the layers below.
// Then the adapter is created and the address bound (a DHCP address starts
// its acquisition and gets its lease from the loop: DHCP_WaitForLease), and
// the resolver gets its name server.
//
// Stopping runs the other way: FTP servers say goodbye while their sockets
// still work; the addresses are given back while their adapter can still
// send (a DHCP lease is released on the wire); the adapters are destroyed
// (releasing the driver handle) before the packet-driver module frees the
// callback the driver calls; then the module shut-downs in reverse order.
#pragma once
#include <cstdint>

#include "netlib/ip.h"
#include "netlib/network.h"

struct TKitOptions {
  // Transports registered with IP and the socket layer.
  bool ICMP = true;
  bool UDP = true;
  bool TCP = true;
  // TCP settings: the sliding window of every connection (TCPWin_SetSize);
  // 0 sends one piece at a time and advertises a window of 1072.
  uint16_t TCPWindow = 0;

  // The packet-driver module; off for callers that bring their own adapter
  // and need no conventional-memory receive path.
  bool PacketDriver = true;
  // The packet-driver adapter keeps its handle in "PktDrv.Hdl" while attached.
  bool HandleFile = true;
  // The FTP server module: its server list and the idle procedure FTP_Work.
  bool FTPServer = false;

  // What Kit_Attach binds: a static address or DHCP.
  TIPAdapterConfig Address;
  // The resolver's name server; 0 leaves the resolver without one.
  TIPAddress NameServer = 0;
};

enum TKitStatus : uint8_t {
  kitOK = 0,
  kitNoAdapter = 1,    // no packet driver found (or the adapter given is not working)
  kitBadAddress = 2,   // IP_Init refused the configuration
};

// The module start-ups in the kit's order. Callers that create their own
// adapters (tests, fuzz targets) stop here and bind with IP_Init or Kit_Attach.
void Kit_Startup(const TKitOptions& Options);
// Binds Options.Address to Adapter, or, when Adapter is null, to a new
// packet-driver adapter, and sets the name server. After a failure the
// adapter stays registered; Kit_Shutdown destroys it.
TKitStatus Kit_Attach(TNetworkAdapter* Adapter = nullptr);
// Kit_Startup and Kit_Attach.
TKitStatus Kit_Start(const TKitOptions& Options, TNetworkAdapter* Adapter = nullptr);
// Undoes everything Kit_Start did, also after a failure: every address is
// given back, every adapter still registered is destroyed (whoever made it),
// then the modules shut down in reverse order.
void Kit_Shutdown();

// The adapter and the IP handle of the last Kit_Attach (null and 0 before).
TNetworkAdapter* Kit_Adapter();
uint32_t Kit_IPHandle();
