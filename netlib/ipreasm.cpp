// Fragment reassembly of module ip.
#include <cstring>

#include "netlib/ippriv.h"
#include "netlib/util.h"

namespace {
TDatagram Datagrams[IP_MAX_DATAGRAMS];

void FreePieces(TDatagram& d) {
  for (int i = 0; i < d.FragCount; ++i) FreeMemCheck(d.Fragments[i].Data);
}

// The stored pieces cover 0 to the total length exactly, each beginning
// where the previous one ended.
bool IsComplete(const TDatagram& d) {
  if (d.FragCount == 0 || d.TotalLength == 0 || d.ReceivedLength != d.TotalLength) return false;
  uint32_t end = 0;
  for (int i = 0; i < d.FragCount; ++i) {
    if (uint32_t(d.Fragments[i].Offset) * IP_FRAG_UNIT != end) return false;
    end += d.Fragments[i].DataLen;
  }
  return end == d.TotalLength;
}
}  // namespace

void IPReasm_Reset() {
  for (TDatagram& d : Datagrams) {
    FreePieces(d);
    d = TDatagram{};
  }
}

void IP_ProcessFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                        uint16_t DataLen, uint16_t Offset, bool Last) {
  IP_AddFragment(ID, Protocol, SourceIP, TargetIP, Data, DataLen, Offset, Last);
}

void IP_AddFragment(uint16_t ID, uint8_t Protocol, TIPAddress SourceIP, TIPAddress TargetIP, const uint8_t* Data,
                    uint16_t DataLen, uint16_t Offset, bool Last) {
  // No datagram can reach past 65535 bytes.
  const uint32_t end = uint32_t(Offset) * IP_FRAG_UNIT + DataLen;
  if (end > IP_MAX_DATAGRAM) return;

  // Keep a reserve: the heap must still hold the piece plus 1 KB.
  void* probe = nullptr;
  if (!GetMemCheck(probe, uint16_t(DataLen + IP_FRAGMENT_RESERVE))) return;
  FreeMemCheck(probe);

  TDatagram* slot = nullptr;
  TDatagram* freeSlot = nullptr;
  for (TDatagram& d : Datagrams) {
    if (d.FragCount == 0) {
      if (!freeSlot) freeSlot = &d;
    } else if (d.ID == ID && d.SourceIP == SourceIP) {
      slot = &d;
      break;
    }
  }
  if (!slot) {
    if (!freeSlot) return;
    slot = freeSlot;
    *slot = TDatagram{};
    slot->SourceIP = SourceIP;
    slot->TargetIP = TargetIP;
    slot->ID = ID;
    slot->Protocol = Protocol;
    slot->Timeout = GetMSCounter() + IP_REASSEMBLY_TIMEOUT_MS;
  }
  // A piece already held at this offset is a duplicate: dropped, not stored again.
  for (int i = 0; i < slot->FragCount; ++i)
    if (slot->Fragments[i].Offset == Offset) return;
  if (slot->FragCount >= IP_MAX_FRAGMENTS) return;

  void* copy = nullptr;
  if (!GetMemCheck(copy, DataLen > 0 ? DataLen : 1)) {
    if (slot->FragCount == 0) *slot = TDatagram{};
    return;
  }
  if (DataLen > 0) std::memcpy(copy, Data, DataLen);

  // Sorted by offset: after the last stored piece with a smaller offset.
  int pos = 0;
  for (int i = slot->FragCount - 1; i >= 0; --i) {
    if (slot->Fragments[i].Offset < Offset) {
      pos = i + 1;
      break;
    }
  }
  for (int i = slot->FragCount; i > pos; --i) slot->Fragments[i] = slot->Fragments[i - 1];
  slot->Fragments[pos] = TFragment{Offset, static_cast<uint8_t*>(copy), DataLen};
  slot->FragCount++;
  slot->ReceivedLength += DataLen;
  if (Last) slot->TotalLength = end;
}

void IP_CheckDatagrams() {
  for (TDatagram& d : Datagrams) {
    if (!IsComplete(d)) continue;
    void* block = nullptr;
    if (!GetMemCheck(block, uint16_t(d.TotalLength))) continue;  // it will time out
    // Out of the table before delivery: a program's own processor may run
    // the loop (a blocking call of its own), whose check must not find it again.
    TDatagram taken = d;
    d = TDatagram{};
    uint8_t* p = static_cast<uint8_t*>(block);
    for (int i = 0; i < taken.FragCount; ++i) {
      std::memcpy(p, taken.Fragments[i].Data, taken.Fragments[i].DataLen);
      p += taken.Fragments[i].DataLen;
      FreeMemCheck(taken.Fragments[i].Data);
    }
    IP_ProcessDatagram(taken.Protocol, taken.SourceIP, taken.TargetIP, static_cast<uint8_t*>(block),
                       uint16_t(taken.TotalLength));
    FreeMemCheck(block);
  }
  const int64_t now = GetMSCounter();
  for (TDatagram& d : Datagrams) {
    if (d.Timeout < now) {
      FreePieces(d);
      d = TDatagram{};
    }
  }
}
