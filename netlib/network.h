// Module network: the Ethernet frame as the stack sees it, the abstract
// network adapter with its per-adapter table of EtherType handlers, the
// adapter list, the idle procedures and the polling loop.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A growable list of pointers or procedure values, created with an initial
// room and a growth step.
template <typename T>
class TCollection {
 public:
  TCollection(int capacity, int delta) : FDelta(delta > 0 ? delta : 1) { FItems.reserve(size_t(capacity > 0 ? capacity : 0)); }
  int Count() const { return int(FItems.size()); }
  T At(int index) const { return FItems[size_t(index)]; }
  void Insert(T item) {
    if (FItems.size() == FItems.capacity()) FItems.reserve(FItems.capacity() + size_t(FDelta));
    FItems.push_back(item);
  }
  void AtDelete(int index) { FItems.erase(FItems.begin() + index); }
  int IndexOf(T item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i] == item) return int(i);
    return -1;
  }
  bool Delete(T item) {
    int i = IndexOf(item);
    if (i < 0) return false;
    AtDelete(i);
    return true;
  }
  void Clear() { FItems.clear(); }

 private:
  std::vector<T> FItems;
  int FDelta;
};

#pragma pack(push, 1)
using TEthernetAddress = std::array<uint8_t, 6>;

struct TEthernetHeader {
  TEthernetAddress TargetAddr;
  TEthernetAddress SourceAddr;
  uint16_t TypeLen;  // the two EtherType bytes as they arrive, read little-endian
};

constexpr size_t ETH_HEADER_SIZE = 14;
constexpr size_t ETH_DATA_SIZE = 1501;     // a maximum frame's data plus one spare byte
constexpr size_t ETH_MAX_FRAME = 1514;     // largest frame without frame check sequence
constexpr size_t ETH_MIN_FRAME = 60;       // smallest frame without frame check sequence
constexpr size_t ETH_PACKET_SIZE = 1515;

struct TEthernetPacket {
  TEthernetHeader Header;
  uint8_t Data[ETH_DATA_SIZE];
};
#pragma pack(pop)
using PEthernetPacket = TEthernetPacket*;

static_assert(sizeof(TEthernetAddress) == 6);
static_assert(sizeof(TEthernetHeader) == ETH_HEADER_SIZE);
static_assert(offsetof(TEthernetHeader, TargetAddr) == 0);
static_assert(offsetof(TEthernetHeader, SourceAddr) == 6);
static_assert(offsetof(TEthernetHeader, TypeLen) == 12);
static_assert(sizeof(TEthernetPacket) == ETH_PACKET_SIZE);
static_assert(offsetof(TEthernetPacket, Data) == 14);

extern const TEthernetAddress ETH_BroadcastAddress;
extern const TEthernetAddress ETH_NullAddress;

enum TAdapterStatus : uint8_t { asOK = 0, asError = 1 };

class TNetworkAdapter;
// A frame handler: Packet holds Length bytes that arrived (header included);
// the bytes after them are not the frame's and are never read.
using TNetRoutine = void (*)(TNetworkAdapter* Adapter, PEthernetPacket Packet, uint16_t Length);
using TNetIdleRoutine = void (*)();

struct TProtocolEntry {
  uint16_t TypeLen;
  TNetRoutine Routine;
};
using PProtocolEntry = TProtocolEntry*;

// The abstract adapter. Life: a concrete adapter is constructed, then its
// Create runs, which calls TNetworkAdapter::Create first (so the concrete
// CheckStatus runs virtually, before the concrete fields are set); Destroy
// unregisters it, removes every handler and frees the object.
class TNetworkAdapter {
 public:
  TCollection<PProtocolEntry>* FProtocols = nullptr;
  TAdapterStatus FStatus = asError;
  std::string FAdapterName;

  virtual void Destroy();
  virtual void CheckStatus() = 0;
  virtual bool IntAddProtocol(uint16_t TypeLen) = 0;
  virtual bool IntRemoveProtocol(uint16_t TypeLen) = 0;
  // Takes one received frame and its length as the driver reported it.
  virtual bool GetPacket(TEthernetPacket& Packet, uint16_t& Length) = 0;
  virtual bool GetAddress(TEthernetAddress& Addr) = 0;
  virtual bool SendPkt(const void* Buffer, uint16_t BufLen) = 0;
  virtual bool AddProtocol(uint16_t TypeLen, TNetRoutine Routine);
  virtual bool RemoveProtocol(uint16_t TypeLen, TNetRoutine Routine);
  void Process();

 protected:
  TNetworkAdapter() = default;
  virtual ~TNetworkAdapter() = default;
  // The base part of construction: name "None", the handler list, the entry
  // in AdapterList, and the status from the virtual CheckStatus.
  void Create();
};

extern TCollection<TNetworkAdapter*>* AdapterList;
extern TCollection<TNetIdleRoutine>* IdleProcList;
// Procedures run at the end of every Net_Work_Low pass (the transports'
// timers: retransmissions and time-outs are advanced from the loop).
extern TCollection<TNetIdleRoutine>* TimerProcList;

void Network_Startup();
void Network_Shutdown();

// One pass of the loop: the frames that arrived (a burst up to NET_PASS_POLLS
// polls, Net_WorkFrames), then every idle procedure once.
void Net_Work();
void Net_Work_Low();
// Polls until a poll finds no frame on any adapter, MaxPolls polls at most:
// a burst of frames is taken in one pass of a program's loop instead of one
// frame per pass, so that the receive slots do not run over.
void Net_WorkFrames(int MaxPolls);
void Net_Delay(uint16_t MS);
// Called by an idle procedure that has work left (a transfer running): the
// next Net_Work pass then polls without giving the time slice away.
void Net_Busy();
// Called when work was queued for the timer procedures (a datagram sent to an
// address of this host): the next Net_Work_Low pass does not give the time
// slice away before they run.
void Net_KeepAwake();
void Net_AddIdleProc(TNetIdleRoutine Proc);
void Net_RemoveIdleProc(TNetIdleRoutine Proc);
void Net_AddTimerProc(TNetIdleRoutine Proc);
void Net_RemoveTimerProc(TNetIdleRoutine Proc);

std::string Ethernet_AddrToString(const TEthernetAddress& EtherAddr);
bool Ethernet_Compare(const TEthernetAddress& Addr1, const TEthernetAddress& Addr2);

// Allocates Size bytes into P when the heap can supply them; otherwise leaves
// P untouched and answers false. Blocks are released with FreeMemCheck.
bool GetMemCheck(void*& P, uint16_t Size);
void FreeMemCheck(void* P);
