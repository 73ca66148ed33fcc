#include "netlib/network.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netlib/drops.h"
#include "netlib/tunables.h"
#include "netlib/util.h"
#include "pc/dpmi.h"

const TEthernetAddress ETH_BroadcastAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const TEthernetAddress ETH_NullAddress{0, 0, 0, 0, 0, 0};

TCollection<TNetworkAdapter*>* AdapterList = nullptr;
TCollection<TNetIdleRoutine>* IdleProcList = nullptr;
TCollection<TNetIdleRoutine>* TimerProcList = nullptr;

namespace {
constexpr int LIST_CAPACITY = 10;
constexpr int LIST_DELTA = 1;
constexpr int SNAPSHOT_ROOM = 32;  // walks of up to this many entries need no heap

// A copy of a list as it stands when a walk starts: handlers and idle
// procedures may add or remove entries of the same list while it is walked,
// and the walk neither skips nor repeats an unchanged entry nor reads past the end.
template <typename T>
class TSnapshot {
 public:
  template <typename Fill>
  TSnapshot(int count, Fill fill) : FCount(count) {
    T* out = count <= SNAPSHOT_ROOM ? FLocal : (FHeap.resize(size_t(count)), FHeap.data());
    for (int i = 0; i < count; ++i) out[i] = fill(i);
    FItems = out;
  }
  int Count() const { return FCount; }
  const T& operator[](int i) const { return FItems[i]; }

 private:
  int FCount;
  T FLocal[SNAPSHOT_ROOM];
  std::vector<T> FHeap;
  T* FItems;
};

// True when any adapter has a frame that Process took in this pass.
bool gFrameSeen = false;
// True when the last Net_Work_Low took a frame on some adapter.
bool gLastPollTookFrame = false;
bool gInPass = false;
int gPollsAwake = 0;
bool gBusyNext = false;
// Work was left for the next pass (Net_KeepAwake): it does not sleep.
bool gKeepAwake = false;

// Timer procedures neither poll nor add or remove timer procedures, so the
// list is walked as it stands.
void RunTimerProcs() {
  if (!TimerProcList) return;
  for (int i = 0; i < TimerProcList->Count(); ++i) TimerProcList->At(i)();
}
}  // namespace

void TNetworkAdapter::Create() {
  FAdapterName = "None";
  FProtocols = new TCollection<PProtocolEntry>(LIST_CAPACITY, LIST_DELTA);
  if (AdapterList) AdapterList->Insert(this);
  CheckStatus();
}

void TNetworkAdapter::Destroy() {
  if (AdapterList) AdapterList->Delete(this);
  while (FProtocols && FProtocols->Count() > 0) {
    PProtocolEntry first = FProtocols->At(0);
    RemoveProtocol(first->TypeLen, first->Routine);
  }
  delete FProtocols;
  FProtocols = nullptr;
  delete this;
}

bool TNetworkAdapter::AddProtocol(uint16_t TypeLen, TNetRoutine Routine) {
  if (FStatus != asOK) return false;
  if (!IntAddProtocol(TypeLen)) return false;
  FProtocols->Insert(new TProtocolEntry{TypeLen, Routine});
  return true;
}

bool TNetworkAdapter::RemoveProtocol(uint16_t TypeLen, TNetRoutine Routine) {
  for (int i = 0; i < FProtocols->Count(); ++i) {
    PProtocolEntry entry = FProtocols->At(i);
    if (entry->TypeLen != TypeLen || entry->Routine != Routine) continue;
    IntRemoveProtocol(TypeLen);
    FProtocols->AtDelete(i);
    delete entry;
    return true;
  }
  return false;
}

void TNetworkAdapter::Process() {
  if (FStatus != asOK) return;
  TEthernetPacket Pkt;
  uint16_t length = 0;
  if (!GetPacket(Pkt, length)) return;
  gFrameSeen = true;
  if (length < ETH_HEADER_SIZE || length > ETH_PACKET_SIZE) {
    NET_CountDrop(dropFrameLength);
    return;
  }
  TSnapshot<TProtocolEntry> handlers(FProtocols->Count(), [&](int i) { return *FProtocols->At(i); });
  for (int i = 0; i < handlers.Count(); ++i) {
    if (handlers[i].TypeLen != Pkt.Header.TypeLen) continue;
    // Each handler gets its own copy and may change it; nothing after the
    // frame's bytes comes from anywhere but zeros.
    TEthernetPacket PktTmp;
    std::memcpy(&PktTmp, &Pkt, length);
    std::memset(reinterpret_cast<uint8_t*>(&PktTmp) + length, 0, sizeof PktTmp - length);
    handlers[i].Routine(this, &PktTmp, length);
  }
}

void Network_Startup() {
  NET_ResetDrops();
  AdapterList = new TCollection<TNetworkAdapter*>(LIST_CAPACITY, LIST_DELTA);
  IdleProcList = new TCollection<TNetIdleRoutine>(LIST_CAPACITY, LIST_DELTA);
  TimerProcList = new TCollection<TNetIdleRoutine>(LIST_CAPACITY, LIST_DELTA);
}

void Network_Shutdown() {
  if (IdleProcList) IdleProcList->Clear();
  delete IdleProcList;
  IdleProcList = nullptr;
  delete TimerProcList;
  TimerProcList = nullptr;
  delete AdapterList;  // adapters are not owned by the list
  AdapterList = nullptr;
}

void Net_Work_Low() {
  if (!AdapterList) return;
  bool outer = gFrameSeen;
  gFrameSeen = false;
  TSnapshot<TNetworkAdapter*> adapters(AdapterList->Count(), [](int i) { return AdapterList->At(i); });
  for (int i = 0; i < adapters.Count(); ++i) {
    // An adapter destroyed by a handler earlier in this pass is skipped.
    if (AdapterList->IndexOf(adapters[i]) >= 0) adapters[i]->Process();
  }
  gLastPollTookFrame = gFrameSeen;
  // Nothing arrived on any adapter: give the time slice back instead of spinning.
  const bool keepAwake = gKeepAwake;
  gKeepAwake = false;
  if (gFrameSeen) {
    if (gInPass) gPollsAwake = NET_AWAKE_POLLS;
  } else if (keepAwake) {
    // a datagram inside the host waits for this pass's timer procedures
  } else if (gPollsAwake > 0) {
    --gPollsAwake;
  } else {
    DPMI_ReleaseTimeSlice();
  }
  gFrameSeen = outer || gFrameSeen;
  // Last, so that a deadline the released time slice reached is acted on in this pass.
  RunTimerProcs();
}

void Net_WorkFrames(int MaxPolls) {
  for (int i = 0; i < MaxPolls; ++i) {
    Net_Work_Low();
    if (!gLastPollTookFrame) return;
  }
}

void Net_Work() {
  bool outerPass = gInPass;
  if (!outerPass) {
    gPollsAwake = gBusyNext ? NET_AWAKE_POLLS : 0;
    gBusyNext = false;
    gInPass = true;
  }
  Net_WorkFrames(NET_PASS_POLLS);
  if (IdleProcList) {
    TSnapshot<TNetIdleRoutine> procs(IdleProcList->Count(), [](int i) { return IdleProcList->At(i); });
    for (int i = 0; i < procs.Count(); ++i) procs[i]();
  }
  if (!outerPass) {
    gInPass = false;
    gPollsAwake = 0;
  }
}

void Net_Busy() { gBusyNext = true; }

void Net_KeepAwake() { gKeepAwake = true; }

void Net_Delay(uint16_t MS) {
  int64_t deadline = GetMSCounter() + MS;
  while (GetMSCounter() < deadline) Net_Work_Low();
}

void Net_AddIdleProc(TNetIdleRoutine Proc) {
  IdleProcList->Delete(Proc);
  IdleProcList->Insert(Proc);
}

void Net_RemoveIdleProc(TNetIdleRoutine Proc) { IdleProcList->Delete(Proc); }

void Net_AddTimerProc(TNetIdleRoutine Proc) {
  if (!TimerProcList) return;
  TimerProcList->Delete(Proc);
  TimerProcList->Insert(Proc);
}

void Net_RemoveTimerProc(TNetIdleRoutine Proc) {
  if (TimerProcList) TimerProcList->Delete(Proc);
}

std::string Ethernet_AddrToString(const TEthernetAddress& EtherAddr) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", EtherAddr[0], EtherAddr[1], EtherAddr[2],
                EtherAddr[3], EtherAddr[4], EtherAddr[5]);
  return text;
}

bool Ethernet_Compare(const TEthernetAddress& Addr1, const TEthernetAddress& Addr2) { return Addr1 == Addr2; }

bool GetMemCheck(void*& P, uint16_t Size) {
  void* block = std::malloc(Size ? Size : 1);
  if (!block) return false;
  P = block;
  return true;
}

void FreeMemCheck(void* P) { std::free(P); }
