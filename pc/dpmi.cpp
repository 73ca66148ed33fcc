/*
 * Serves DPMI-style host calls for the emulated machine: DOS memory, real-mode interrupts and
 * callbacks, locked regions and time slices. Most DPMI_ calls first ask a table of armed faults
 * whether to fail, and do so before touching any state or output. DOS memory comes from a
 * paragraph arena kept as a sorted map, while callbacks occupy a fixed table whose slots are tied
 * to stubs in ROM. Faults, arena and locked regions each have their own mutex; the callback table
 * has none.
 */
#include "pc/dpmi.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "pc/bios.h"
#include "pc/card.h"
#include "pc/clock.h"
#include "pc/console.h"
#include "pc/idle.h"

namespace {
std::mutex gFaultMutex;
std::map<uint16_t, int> gFaults;

std::atomic<bool> gAnyFault{false};  // gFaults holds something: most calls need no lock

// True when a fault was armed for `function`; uses it up.
bool Fails(uint16_t function) {
  // The flag may only skip the lock while the map is empty, so every change to the map updates it
  // under gFaultMutex.
  if (!gAnyFault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(gFaultMutex);
  auto it = gFaults.find(function);
  if (it == gFaults.end() || it->second <= 0) return false;
  // A count of 2 fails two calls: it drops to 1, then to 0, where the entry goes and the third
  // call succeeds.
  if (--it->second == 0) gFaults.erase(it);
  gAnyFault.store(!gFaults.empty(), std::memory_order_release);
  return true;
}

// --- DOS memory arena: blocks of paragraphs between PC_DOS_FIRST_SEG and PC_DOS_END_SEG.
std::mutex gArenaMutex;
// Ordered by segment, which the gap searches rely on to see all blocks in a single upward pass.
std::map<uint16_t, uint16_t> gBlocks;  // segment -> paragraphs

// --- Real-mode callbacks.
constexpr int MAX_CALLBACKS = 16;
struct TCallbackEntry {
  bool InUse = false;
  TRMCBRoutine Routine = nullptr;
  // Belongs to the caller and must stay valid until the callback is freed, since every entry
  // writes through it.
  TRealRegs* Regs = nullptr;
  uint16_t Number = 0;
  TRealPtr Address{};
};
std::array<TCallbackEntry, MAX_CALLBACKS> gCallbacks;

// Passes the machine's registers through the caller's record and back, so whatever the routine
// leaves there becomes the machine state. The routine also gets the linear address of the
// real-mode stack, from which it must take the return address and set CS:IP itself.
void EnterCallback(TRealRegs& r, void* context) {
  auto* entry = static_cast<TCallbackEntry*>(context);
  *entry->Regs = r;
  entry->Routine(PC_Linear(r.SS, r.SP), entry->Regs);
  r = *entry->Regs;
}

void CallbackFellThrough(TRealRegs&, void*) {
  PC_Fatal("a real-mode callback returned without simulating the far return");
}

// --- Locked regions.
struct TRegion {
  const void* Start;
  size_t Size;
};
std::mutex gLockMutex;
std::vector<TRegion> gLocked;

// Overlap test against the bytes from PC_BDA_TICKS through PC_BDA_MIDNIGHT: a range ending just
// before the first byte does not count, one starting on the last does.
bool TouchesTickCount(uint16_t seg, uint16_t off, size_t len) {
  uint32_t start = PC_Linear(seg, off);
  return start < PC_BDA_MIDNIGHT + 1 && start + len > PC_BDA_TICKS;
}
}  // namespace

// Replaces a count already armed for this function rather than adding to it.
void DPMI_FailNext(uint16_t function, int count) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gFaults[function] = count;
  gAnyFault.store(true, std::memory_order_release);
}

void DPMI_ResetFaults() {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gFaults.clear();
  gAnyFault.store(false, std::memory_order_release);
}

// First fit: the candidate moves past each block until the gap before the next one is large
// enough. With blocks at first+0 (size 0x10) and first+0x30, a request for 0x20 lands at
// first+0x10 and fills the gap exactly. Zero paragraphs are refused.
bool PC_DosAlloc(uint16_t paragraphs, uint16_t& segment) {
  if (paragraphs == 0) return false;
  std::lock_guard<std::mutex> lock(gArenaMutex);
  // Held in 32 bits so that adding the request cannot wrap past 0xFFFF and seem to fit.
  uint32_t candidate = PC_DOS_FIRST_SEG;
  for (auto [seg, size] : gBlocks) {
    if (candidate + paragraphs <= seg) break;
    candidate = std::max<uint32_t>(candidate, uint32_t(seg) + size);
  }
  if (candidate + paragraphs > PC_DOS_END_SEG) return false;
  segment = uint16_t(candidate);
  gBlocks[segment] = paragraphs;
  PC_FillBlock(PC_Linear(segment, 0), 0, size_t(paragraphs) * 16);
  return true;
}

// Only the exact start segment of a block frees it; an address inside a block, or a second free,
// returns false.
bool PC_DosFree(uint16_t segment) {
  std::lock_guard<std::mutex> lock(gArenaMutex);
  return gBlocks.erase(segment) == 1;
}

uint16_t PC_DosLargestFree() {
  std::lock_guard<std::mutex> lock(gArenaMutex);
  uint32_t largest = 0, from = PC_DOS_FIRST_SEG;
  for (auto [seg, size] : gBlocks) {
    largest = std::max<uint32_t>(largest, seg - from);
    from = uint32_t(seg) + size;
  }
  // The space above the last block counts too; with no blocks this is the whole arena.
  largest = std::max<uint32_t>(largest, PC_DOS_END_SEG - from);
  return uint16_t(largest);
}

void PC_DosMemoryReset() {
  std::lock_guard<std::mutex> lock(gArenaMutex);
  gBlocks.clear();
}

bool DPMI_AllocDOSMemory(uint16_t paragraphs, uint16_t& segment, uint16_t& selector) {
  if (Fails(DPMI_ALLOC_DOS_MEMORY)) return false;
  if (!PC_DosAlloc(paragraphs, segment)) return false;
  selector = segment;  // the emulated host's selector of a DOS block is its segment
  return true;
}

bool DPMI_FreeDOSMemory(uint16_t selector) {
  if (Fails(DPMI_FREE_DOS_MEMORY)) return false;
  return PC_DosFree(selector);
}

bool DPMI_GetRealModeVector(uint8_t intNo, TRealPtr& handler) {
  if (Fails(DPMI_GET_REAL_MODE_VECTOR)) return false;
  handler = PC_GetVector(intNo);
  return true;
}

bool DPMI_SimulateRealModeInterrupt(uint8_t intNo, TRealRegs& regs) {
  if (Fails(DPMI_SIMULATE_REAL_MODE_INTERRUPT)) return false;
  // SS:SP of 0:0 asks for the host's stack. The zeros are put back afterwards, so a record used
  // again still selects it.
  bool hostStack = regs.SS == 0 && regs.SP == 0;
  uint16_t savedSS = regs.SS, savedSP = regs.SP;
  if (hostStack) {
    regs.SS = PC_HOST_STACK_SEG;
    regs.SP = PC_STACK_TOP;
  }
  PC_RunInterrupt(intNo, regs);
  if (hostStack) {
    regs.SS = savedSS;
    regs.SP = savedSP;
  }
  return true;
}

bool DPMI_AllocRealModeCallback(TRMCBRoutine routine, TRealRegs* regs, TRealPtr& address) {
  if (Fails(DPMI_ALLOC_REAL_MODE_CALLBACK)) return false;
  for (auto& entry : gCallbacks) {
    if (entry.InUse) continue;
    entry = TCallbackEntry{true, routine, regs, 0, {}};
    // The slot's address becomes the callback context, which works because the array never moves
    // its elements.
    entry.Address = PC_AddRomRoutine(EnterCallback, &entry, TNativeReturn::None);
    // What follows the callback's entry: reached only when the routine left CS:IP alone.
    uint16_t guard = PC_AddCallback(CallbackFellThrough, nullptr);
    // Each stub takes 4 bytes with its callback number at offset 2. The guard directly behind the
    // entry therefore has its number at offset 6, where freeing looks for it.
    PC_WriteNativeStub(PC_Linear(entry.Address) + 4, guard, TNativeReturn::None);
    entry.Number = PC_ReadWord(PC_Linear(entry.Address) + 2);
    address = entry.Address;
    return true;
  }
  return false;
}

bool DPMI_FreeRealModeCallback(TRealPtr address) {
  if (Fails(DPMI_FREE_REAL_MODE_CALLBACK)) return false;
  for (auto& entry : gCallbacks) {
    if (!entry.InUse || !(entry.Address == address)) continue;
    // Both numbers must be released before the stubs are zeroed, because the guard's number is
    // kept only in those bytes.
    PC_RemoveCallback(PC_ReadWord(PC_Linear(entry.Address) + 6));
    PC_RemoveCallback(entry.Number);
    // The entry now leads to nothing: a driver calling it is a fault, caught at once.
    PC_FillBlock(PC_Linear(entry.Address), 0, 8);
    entry = TCallbackEntry{};
    return true;
  }
  return false;
}

bool DPMI_LockLinearRegion(const void* start, size_t size) {
  if (Fails(DPMI_LOCK_LINEAR_REGION)) return false;
  std::lock_guard<std::mutex> lock(gLockMutex);
  gLocked.push_back({start, size});
  return true;
}

// Start and size must both match a locked region. One call removes one entry, so a region locked
// twice needs two unlocks; an unmatched region still reports success.
bool DPMI_UnlockLinearRegion(const void* start, size_t size) {
  if (Fails(DPMI_UNLOCK_LINEAR_REGION)) return false;
  std::lock_guard<std::mutex> lock(gLockMutex);
  auto it = std::find_if(gLocked.begin(), gLocked.end(),
                         [&](const TRegion& r) { return r.Start == start && r.Size == size; });
  if (it != gLocked.end()) gLocked.erase(it);
  return true;
}

size_t DPMI_LockedBytes() {
  std::lock_guard<std::mutex> lock(gLockMutex);
  size_t total = 0;
  for (auto& r : gLocked) total += r.Size;
  return total;
}

int DPMI_CallbacksInUse() {
  return int(std::count_if(gCallbacks.begin(), gCallbacks.end(), [](const TCallbackEntry& e) { return e.InUse; }));
}

void DPMI_DosMemGet(uint16_t segment, uint16_t offset, size_t len, void* dst) {
  // Brings the tick count up to date first, so the copy does not deliver an old value.
  if (TouchesTickCount(segment, offset, len)) BIOS_UpdateTicks();
  PC_ReadBlock(PC_Linear(segment, offset), dst, len);
}

void DPMI_DosMemPut(uint16_t segment, uint16_t offset, size_t len, const void* src) {
  PC_WriteBlock(PC_Linear(segment, offset), src, len);
}

void DPMI_ReleaseTimeSlice() {
  CARD_FlushSends();  // the end of the program's burst: nothing it sent waits while it does
  if (CLOCK_IsVirtual()) {
    // Virtual time moves on by one tick at once, without waiting on the host.
    CLOCK_AdvanceTicks(1);
    return;
  }
  PC_IdleWait();
}
