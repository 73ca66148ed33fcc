#include "tools/wirepeek/wirepeek.h"

#include <atomic>
#include <cstring>

#include "pc/realmode.h"
#include "tools/wirepeek/pktdrvr.h"

const char hex[] = "0123456789abcdef";

namespace {
constexpr uint8_t BIOS_KEYBOARD_INT = 0x16;
constexpr uint8_t BIOS_READ_KEY = 0x00;
constexpr uint8_t BIOS_KEY_WAITING = 0x01;
constexpr uint8_t PRINTABLE_FIRST = 0x20;
constexpr uint8_t PRINTABLE_LAST = 0x7E;
constexpr uint8_t LOW_SEVEN_BITS = 0x7F;

// The running program's block and CPU (one instance, as the program's data).
struct TWirepeek {
  TDosProgram* Program = nullptr;
  uint16_t Segment = 0;
  int intno = 0;
  int oldmode = -1;
};
TWirepeek gWP;

std::atomic_ref<int16_t> PacketLen(uint16_t segment) {
  return std::atomic_ref<int16_t>(
      *reinterpret_cast<int16_t*>(PC_MemoryBase() + PC_Linear(segment, WP_PACKET_LEN)));
}

// The driver's receiver, an interrupt-style routine: only ES:DI change, and
// only on the first call of a frame.
void Receiver(TRealRegs& r, void*) {
  const uint16_t segment = r.CS;
  std::atomic_ref<int16_t> len = PacketLen(segment);
  if (len.load(std::memory_order_acquire) != 0 || r.CX() > WP_BUFFER_SIZE) {
    r.ES = 0;
    r.SetDI(0);
    return;
  }
  if (r.AX() == 0) {
    r.ES = segment;
    r.SetDI(WP_BUFFER);
    return;
  }
  len.store(int16_t(r.CX()), std::memory_order_release);
}

void WriteHandle(uint16_t handle, uint16_t offset, int count) {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(DOS_WRITE_HANDLE);
  r.SetBX(handle);
  r.SetCX(uint16_t(count));
  r.DS = gWP.Segment;
  r.SetDX(offset);
  PC_RunInterrupt(DOS_INT, r);
}

void Exit(uint8_t code) {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(DOS_EXIT);
  r.SetAL(code);
  PC_RunInterrupt(DOS_INT, r);
}

bool KeyWaiting() {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(BIOS_KEY_WAITING);
  r.SetZero(true);
  PC_RunInterrupt(BIOS_KEYBOARD_INT, r);
  return !r.Zero();
}

void ReadKey() {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(BIOS_READ_KEY);
  PC_RunInterrupt(BIOS_KEYBOARD_INT, r);
}

// Gives the time slice away while nothing is to be shown.
void Idle() {
  TRealRegs r = gWP.Program->Regs;
  r.SetAX(DOS_RELEASE_TIME_SLICE);
  PC_RunInterrupt(DOS_MULTIPLEX_INT, r);
}

bool LoadImage() {
  uint16_t receiver = INT21_AddProgramCallback(Receiver, nullptr);
  if (receiver == 0) return false;
  PC_FillBlock(PC_Linear(gWP.Segment, WP_IMAGE_OFFSET), 0, sizeof(TWirepeekImage));
  PC_WriteNativeStub(PC_Linear(gWP.Segment, WP_RECEIVER), receiver, TNativeReturn::Iret);
  return true;
}

void Watch() {
  std::atomic_ref<int16_t> len = PacketLen(gWP.Segment);
  while (!KeyWaiting()) {
    int16_t n = len.load(std::memory_order_acquire);
    if (n == 0) {
      Idle();
      continue;
    }
    dump_bytes(TRealPtr{WP_BUFFER, gWP.Segment}, n);
    len.store(0, std::memory_order_release);
  }
  ReadKey();
}
}  // namespace

void ctohex(char* p, uint8_t c) {
  p[0] = hex[c >> 4];
  p[1] = hex[c & 15];
}

int fmtline(int offset, const uint8_t* bytes, int n, char* line) {
  std::memset(line, ' ', WP_LINE_AREA);
  if (n < 0) n = 0;
  if (n > WP_BYTES_PER_LINE) n = WP_BYTES_PER_LINE;
  ctohex(line, uint8_t(offset >> 8));
  ctohex(line + 2, uint8_t(offset));
  for (int i = 0; i < n; ++i) {
    ctohex(line + WP_HEX_COLUMN + 3 * i, bytes[i]);
    uint8_t c = bytes[i] & LOW_SEVEN_BITS;
    line[WP_CHAR_COLUMN + i] = c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST ? char(c) : '.';
  }
  line[WP_CHAR_COLUMN + n] = '\n';
  return WP_CHAR_COLUMN + n + 1;
}

void dump_bytes(TRealPtr address, int count) {
  for (int offset = 0; offset < count; offset += WP_BYTES_PER_LINE) {
    uint8_t bytes[WP_BYTES_PER_LINE];
    int n = count - offset < WP_BYTES_PER_LINE ? count - offset : WP_BYTES_PER_LINE;
    PC_ReadBlock(PC_Linear(address.Segment, uint16_t(address.Offset + offset)), bytes, size_t(n));
    char line[WP_LINE_AREA];
    int len = fmtline(offset, bytes, n, line);
    PC_WriteBlock(PC_Linear(gWP.Segment, WP_LINE), line, size_t(len));
    WriteHandle(DOS_STDOUT, WP_LINE, len);
  }
}

void WP_Main(TDosProgram& program, const std::vector<std::string>&) {
  gWP = TWirepeek{};
  gWP.Program = &program;
  gWP.Segment = program.Segment;
  if (!LoadImage()) {
    Exit(1);
    return;
  }
  int handle = pd_open(program.Regs, PKTDRVR_FIRST_INT, PKTDRVR_LAST_INT, PKTDRVR_CLASS_DIX,
                       TRealPtr{WP_RECEIVER, gWP.Segment}, gWP.intno);
  if (handle == PKTDRVR_NO_DRIVER) {
    PC_WriteBlock(PC_Linear(gWP.Segment, WP_LINE), WP_MSG_NO_DRIVER, sizeof WP_MSG_NO_DRIVER - 1);
    WriteHandle(DOS_STDERR, WP_LINE, int(sizeof WP_MSG_NO_DRIVER - 1));
    PktDrvr_Shutdown();
    Exit(1);
    return;
  }
  gWP.oldmode = set_mode(gWP.intno, handle, WP_MODE_PROMISCUOUS);
  Watch();
  set_mode(gWP.intno, handle, gWP.oldmode);
  release_type(gWP.intno, handle);
  PktDrvr_Shutdown();
  Exit(0);
}
