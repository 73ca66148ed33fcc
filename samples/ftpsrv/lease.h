// portico's view of its DHCP lease: what it shows while it waits for one and
// whenever the lease it holds changes. The lines go to one sink (the console
// and, with --log, the log), so the start-up summary can reuse the same words.
#pragma once
#include <cstdint>
#include <string>

#include "netlib/dhcp.h"

// "DHCP lease: address A, mask M, gateway G, server S, lease N s".
std::string Portico_LeaseLine(const TDHCPLease& Lease);
constexpr const char* PORTICO_WAITING_FOR_LEASE = "waiting for a DHCP lease";

using TLeaseSink = void (*)(const std::string& Line);

// Watches the lease of one DHCP address. Check shows "waiting for a DHCP
// lease" once each time there is no address, and the lease line once for
// every new lease or change of its values; true while there is an address.
class TLeaseWatch {
 public:
  TLeaseWatch(uint32_t IPHandle, TLeaseSink Sink) : FHandle(IPHandle), FSink(Sink) {}
  bool Check();
  // The lease last shown (Address 0: none).
  const TDHCPLease& Lease() const { return FLease; }

 private:
  uint32_t FHandle;
  TLeaseSink FSink;
  TDHCPLease FLease;
  bool FShown = false;      // something was shown for FLease.Change
  bool FWaitShown = false;  // "waiting" shown since the address went
};
