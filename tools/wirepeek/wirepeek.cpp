#include "tools/wirepeek/wirepeek.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pc/dos.h"
#include "pc/realmode.h"
#include "tools/wirepeek/pktdrvr.h"

const char hex[] = "0123456789abcdef";

namespace {
constexpr uint8_t BIOS_KEYBOARD_INT = 0x16;
constexpr uint8_t BIOS_READ_KEY = 0x00;
constexpr uint8_t BIOS_KEY_WAITING = 0x01;
constexpr uint8_t BIOS_TIME_INT = 0x1A;
constexpr uint8_t BIOS_READ_TICKS = 0x00;
constexpr uint8_t PRINTABLE_FIRST = 0x20;
constexpr uint8_t PRINTABLE_LAST = 0x7E;
constexpr uint8_t LOW_SEVEN_BITS = 0x7F;
constexpr uint16_t DOS_ATTR_NORMAL = 0;

// The running program's block and CPU (one instance, as the program's data).
struct TWirepeek {
  TDosProgram* Program = nullptr;
  uint16_t Segment = 0;
  int intno = 0;
  int oldmode = -1;
  std::string CaptureName;     // FILE, or empty
  uint16_t Capture = 0;        // its DOS handle while it is written
  bool CaptureFailed = false;  // a write fell short: FILE holds only the frames before
  uint32_t CaptureFrames = 0;  // frames written to FILE in full
};
TWirepeek gWP;

uint32_t Linear(uint16_t segment, uint16_t offset) { return PC_Linear(segment, offset); }

uint16_t SlotOffset(uint16_t slot) { return uint16_t(WP_BUFFER + slot * WP_BUFFER_SIZE); }

std::atomic_ref<int16_t> PacketLen(uint16_t segment, uint16_t slot) {
  return std::atomic_ref<int16_t>(*reinterpret_cast<int16_t*>(
      PC_MemoryBase() + Linear(segment, uint16_t(WP_PACKET_LEN + slot * sizeof(int16_t)))));
}

std::atomic_ref<uint32_t> Lost(uint16_t segment) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(PC_MemoryBase() + Linear(segment, WP_LOST)));
}

uint16_t NextSlot(uint16_t slot) { return uint16_t((slot + 1) % WP_SLOTS); }

// The BIOS tick count (int 1Ah), issued from the CPU state `cpu`.
uint32_t BiosTicks(const TRealRegs& cpu) {
  TRealRegs r = cpu;
  r.SetAH(BIOS_READ_TICKS);
  PC_RunInterrupt(BIOS_TIME_INT, r);
  return uint32_t(r.CX()) << 16 | r.DX();
}

void Refuse(TRealRegs& r, uint16_t segment) {
  r.ES = 0;
  r.SetDI(0);
  Lost(segment).fetch_add(1, std::memory_order_relaxed);
}

// The driver's receiver, an interrupt-style routine: only ES:DI change, and
// only on the first call of a frame. It hands out the buffer at FillSlot
// while that one is free; the second call marks it full and moves on.
void Receiver(TRealRegs& r, void*) {
  const uint16_t segment = r.CS;
  const uint16_t slot = PC_ReadWord(Linear(segment, WP_FILL_SLOT));
  std::atomic_ref<int16_t> len = PacketLen(segment, slot);
  if (r.AX() == 0) {
    if (len.load(std::memory_order_acquire) != 0 || r.CX() > WP_BUFFER_SIZE) {
      Refuse(r, segment);
      return;
    }
    r.ES = segment;
    r.SetDI(SlotOffset(slot));
    return;
  }
  if (r.CX() == 0 || r.CX() > WP_BUFFER_SIZE) return;  // no frame to keep
  PC_WriteDWord(Linear(segment, uint16_t(WP_ARRIVAL_TICKS + slot * sizeof(uint32_t))), BiosTicks(r));
  PC_WriteWord(Linear(segment, WP_FILL_SLOT), NextSlot(slot));
  len.store(int16_t(r.CX()), std::memory_order_release);
}

// Writes `count` bytes at DS:offset to a handle; true when all were written.
bool WriteHandle(uint16_t handle, uint16_t offset, int count) {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(DOS_WRITE_HANDLE);
  r.SetBX(handle);
  r.SetCX(uint16_t(count));
  r.DS = gWP.Segment;
  r.SetDX(offset);
  PC_RunInterrupt(DOS_INT, r);
  return !r.Carry() && r.AX() == count;
}

// A message of any length, through the line area.
void WriteText(uint16_t handle, const std::string& text) {
  for (size_t at = 0; at < text.size(); at += WP_LINE_AREA) {
    size_t n = std::min<size_t>(WP_LINE_AREA, text.size() - at);
    PC_WriteBlock(Linear(gWP.Segment, WP_LINE), text.data() + at, n);
    WriteHandle(handle, WP_LINE, int(n));
  }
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
  PC_FillBlock(Linear(gWP.Segment, WP_IMAGE_OFFSET), 0, sizeof(TWirepeekImage));
  PC_WriteNativeStub(Linear(gWP.Segment, WP_RECEIVER), receiver, TNativeReturn::Iret);
  return true;
}

// --- The capture file --------------------------------------------------------

// The pcap time of a frame that arrived at BIOS tick `ticks`: today's DOS
// date, or the day before when the count has passed midnight since.
TPcapTime FrameTime(uint32_t ticks) {
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(DOS_GET_DATE);
  PC_RunInterrupt(DOS_INT, r);
  TPcapTime t = pcap_time(r.CX(), r.DH(), r.DL(), ticks);
  if (ticks > BiosTicks(gWP.Program->Regs)) t.Seconds -= PCAP_SECONDS_PER_DAY;
  return t;
}

// Creates FILE and writes its header; false (after the message) when DOS refuses.
bool OpenCapture() {
  TRealRegs r = gWP.Program->Regs;
  if (gWP.CaptureName.size() < DOS_MAX_PATH) {
    PC_WriteBlock(Linear(gWP.Segment, WP_CAPTURE_NAME), gWP.CaptureName.c_str(), gWP.CaptureName.size() + 1);
    r.SetAH(DOS_CREATE_FILE);
    r.SetCX(DOS_ATTR_NORMAL);
    r.DS = gWP.Segment;
    r.SetDX(WP_CAPTURE_NAME);
    PC_RunInterrupt(DOS_INT, r);
  } else {
    r.SetAX(DOSERR_PATH_NOT_FOUND);
    r.SetCarry(true);
  }
  if (r.Carry()) {
    WriteText(DOS_STDERR, "Cannot create the capture file " + gWP.CaptureName + " (DOS error " +
                              std::to_string(r.AX()) + ")\n");
    return false;
  }
  gWP.Capture = r.AX();
  uint8_t header[PCAP_FILE_HEADER_SIZE];
  pcap_file_header(header, WP_BUFFER_SIZE);
  PC_WriteBlock(Linear(gWP.Segment, WP_RECORD), header, sizeof header);
  gWP.CaptureFailed = !WriteHandle(gWP.Capture, WP_RECORD, PCAP_FILE_HEADER_SIZE);
  return true;
}

// Appends the frame in `slot` to FILE; after a short write nothing more is.
void CaptureFrame(uint16_t slot, int count) {
  if (gWP.Capture == 0 || gWP.CaptureFailed) return;
  uint32_t ticks = PC_ReadDWord(Linear(gWP.Segment, uint16_t(WP_ARRIVAL_TICKS + slot * sizeof(uint32_t))));
  uint8_t record[PCAP_RECORD_HEADER_SIZE];
  pcap_record_header(record, FrameTime(ticks), uint32_t(count));
  PC_WriteBlock(Linear(gWP.Segment, WP_RECORD), record, sizeof record);
  gWP.CaptureFailed = !WriteHandle(gWP.Capture, WP_RECORD, PCAP_RECORD_HEADER_SIZE) ||
                      !WriteHandle(gWP.Capture, SlotOffset(slot), count);
  if (!gWP.CaptureFailed) ++gWP.CaptureFrames;
}

// Closes FILE; false (after the message) when it does not hold every frame kept.
bool CloseCapture() {
  if (gWP.Capture == 0) return true;
  TRealRegs r = gWP.Program->Regs;
  r.SetAH(DOS_CLOSE_HANDLE);
  r.SetBX(gWP.Capture);
  PC_RunInterrupt(DOS_INT, r);
  gWP.Capture = 0;
  if (!gWP.CaptureFailed && !r.Carry()) return true;
  WriteText(DOS_STDERR, "Cannot write the capture file " + gWP.CaptureName + ": it holds the first " +
                            std::to_string(gWP.CaptureFrames) + " frames\n");
  return false;
}

// --- The main flow -------------------------------------------------------------

// Shows the frame at ShowSlot, if one waits there, and frees its buffer.
bool ShowNext() {
  const uint16_t slot = PC_ReadWord(Linear(gWP.Segment, WP_SHOW_SLOT));
  std::atomic_ref<int16_t> len = PacketLen(gWP.Segment, slot);
  int16_t n = len.load(std::memory_order_acquire);
  if (n == 0) return false;
  dump_bytes(TRealPtr{SlotOffset(slot), gWP.Segment}, n);
  CaptureFrame(slot, n);
  PC_WriteWord(Linear(gWP.Segment, WP_SHOW_SLOT), NextSlot(slot));
  len.store(0, std::memory_order_release);
  return true;
}

void Watch() {
  while (!KeyWaiting())
    if (!ShowNext()) Idle();
  ReadKey();
}

void ReportLost() {
  uint32_t lost = Lost(gWP.Segment).load(std::memory_order_relaxed);
  if (lost != 0) WriteText(DOS_STDERR, std::to_string(lost) + " frames were lost.\n");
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

bool WP_CheckArguments(const std::vector<std::string>& args, std::string& error) {
  if (args.size() > 1 && args[1].rfind("-", 0) == 0) {
    error = "unknown option '" + args[1] + "'";
    return false;
  }
  if (args.size() > 2) {
    error = "unexpected argument '" + args[2] + "'";
    return false;
  }
  return true;
}

void WP_Main(TDosProgram& program, const std::vector<std::string>& args) {
  gWP = TWirepeek{};
  gWP.Program = &program;
  gWP.Segment = program.Segment;
  if (args.size() > 1) gWP.CaptureName = args[1];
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
    Exit(WP_EXIT_NO_DRIVER);
    return;
  }
  if (!gWP.CaptureName.empty() && !OpenCapture()) {
    release_type(gWP.intno, handle);
    PktDrvr_Shutdown();
    Exit(WP_EXIT_CAPTURE_FAILED);
    return;
  }
  gWP.oldmode = set_mode(gWP.intno, handle, WP_MODE_PROMISCUOUS);
  Watch();
  set_mode(gWP.intno, handle, gWP.oldmode);
  release_type(gWP.intno, handle);
  while (ShowNext()) {
  }  // the frames kept before the handle was released
  bool captured = CloseCapture();
  ReportLost();
  PktDrvr_Shutdown();
  Exit(captured ? 0 : WP_EXIT_CAPTURE_FAILED);
}
