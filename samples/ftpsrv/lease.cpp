/*
 * Compares each polled DHCP lease with the previous one and sends a line to the sink when
 * something changed.
 */
#include "samples/ftpsrv/lease.h"

std::string Portico_LeaseLine(const TDHCPLease& Lease) { return "DHCP lease: " + DHCP_LeaseText(Lease); }

bool TLeaseWatch::Check() {
  TDHCPLease now;
  if (!DHCP_GetLease(FHandle, now)) return false;
  if (now.Address == 0) {
    if (!FWaitShown) FSink(PORTICO_WAITING_FOR_LEASE);
    FWaitShown = true;
  } else if (!FShown || now.Change != FLease.Change) {
    FSink(Portico_LeaseLine(now));
    // A later loss of the address is then announced again.
    FWaitShown = false;
  }
  FShown = true;
  FLease = now;
  return now.Address != 0;
}
