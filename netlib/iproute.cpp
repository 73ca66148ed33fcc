// The routing table of module ip: cost-ordered routes and their text.
#include <vector>

#include "netlib/ip.h"

namespace {
// Fifteen characters for the longest dotted address, plus one space.
constexpr int ROUTE_COLUMN = 16;
}  // namespace

// Rebuilds the list so that it stays sorted by rising cost, which the lookup relies on. With costs
// 1, 5, 9 present, a new route of cost 5 lands third, before the 9. RouteList must already exist.
bool IP_AddRoute(TIPAddress Destination, TIPAddress Mask, TIPAddress Gateway, TIPAddress LocalIP, int32_t Cost) {
  TRouteEntry* route = new TRouteEntry{Destination, Mask, Gateway, LocalIP, Cost};
  // Before the first route of a higher cost; among equal costs, last.
  std::vector<TRouteEntry*> routes;
  bool placed = false;
  for (int i = 0; i < RouteList->Count(); ++i) {
    if (!placed && RouteList->At(i)->Cost > Cost) {
      routes.push_back(route);
      placed = true;
    }
    routes.push_back(RouteList->At(i));
  }
  if (!placed) routes.push_back(route);
  // The same pointers go back in, so Clear must drop the entries without freeing the routes.
  RouteList->Clear();
  for (TRouteEntry* r : routes) RouteList->Insert(r);
  return true;
}

bool IP_CompareNetwork(TIPAddress IP1, TIPAddress IP2, TIPAddress NetMask) {
  return (IP1 & NetMask) == (IP2 & NetMask);
}

bool IP_GetRouteForTarget(TIPAddress TargetIP, TIPAddress& LocalIP, TIPAddress& Gateway) {
  if (!RouteList || RouteList->Count() == 0) return false;
  const TRouteEntry* found = nullptr;
  for (int i = 0; i < RouteList->Count() && !found; ++i) {
    const TRouteEntry* r = RouteList->At(i);
    if (r->Destination != 0 && IP_CompareNetwork(r->Destination, TargetIP, r->Mask)) found = r;
  }
  // Default routes count only when no network matched, however cheap they are.
  for (int i = 0; i < RouteList->Count() && !found; ++i)
    if (RouteList->At(i)->Destination == 0) found = RouteList->At(i);
  if (!found) return false;
  LocalIP = found->LocalIP;
  Gateway = found->Gateway;
  return true;
}

namespace {
// Cuts as well as pads, so a long text cannot shift the next column.
std::string PadRight(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}
}  // namespace

std::string IP_FormatRoutes() {
  static const char kMascara[] = "M\xA0scara";  // code page 437
  const std::string eol = "\r\n";
  std::string out = PadRight("Destino", ROUTE_COLUMN) + PadRight(kMascara, ROUTE_COLUMN) +
                    PadRight("Gateway", ROUTE_COLUMN) + PadRight("IP Local", ROUTE_COLUMN) + "Costo" + eol;
  out += "--------------- --------------- --------------- --------------- -----" + eol;
  // Without a list only the two heading lines come out.
  for (int i = 0; RouteList && i < RouteList->Count(); ++i) {
    const TRouteEntry* r = RouteList->At(i);
    out += PadRight(IP_AddrToString(r->Destination), ROUTE_COLUMN) + PadRight(IP_AddrToString(r->Mask), ROUTE_COLUMN) +
           PadRight(IP_AddrToString(r->Gateway), ROUTE_COLUMN) + PadRight(IP_AddrToString(r->LocalIP), ROUTE_COLUMN) +
           std::to_string(r->Cost) + eol;
  }
  return out;
}

