// pktinfo: what the packet driver reports, through the pktdrvr routines.
#include <cstdio>

#include "pc/realmode.h"
#include "tools/wirepeek/pktdrvr.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
constexpr uint16_t AREA_RECEIVER = DOS_PSP_SIZE;  // a receiver that takes no frame
constexpr uint16_t AREA_ADDRESS = AREA_RECEIVER + 16;
// The text area runs from 0x120 to 0x220, which leaves 0x1E0 bytes above it in a block of
// PKTINFO_PARAGRAPHS (0x400 bytes).
constexpr uint16_t AREA_TEXT = AREA_ADDRESS + 16;
constexpr size_t TEXT_SIZE = 256;
constexpr int ADDRESS_LEN = 6;

struct TInfo {
  TDosProgram* Program;
  uint16_t Segment;
};

// DOS takes the text from DS:DX, so it is first copied into the program's own segment. Text beyond
// TEXT_SIZE is cut off, which keeps the copy inside its area.
void Write(const TInfo& t, uint16_t handle, const std::string& text) {
  size_t n = text.size() < TEXT_SIZE ? text.size() : TEXT_SIZE;
  PC_WriteBlock(PC_Linear(t.Segment, AREA_TEXT), text.data(), n);
  TRealRegs r = t.Program->Regs;
  r.SetAH(DOS_WRITE_HANDLE);
  r.SetBX(handle);
  r.SetCX(uint16_t(n));
  r.DS = t.Segment;
  r.SetDX(AREA_TEXT);
  PC_RunInterrupt(DOS_INT, r);
}

void Exit(const TInfo& t, uint8_t code) {
  TRealRegs r = t.Program->Regs;
  r.SetAH(DOS_EXIT);
  r.SetAL(code);
  PC_RunInterrupt(DOS_INT, r);
}

// A null ES:DI tells the driver that there is no buffer, so it drops the frame.
void Refuse(TRealRegs& r, void*) {
  r.ES = 0;
  r.SetDI(0);
}

// All six values are always passed and snprintf ignores the surplus, so fmt may use up to six
// conversions, each for an int.
std::string Format(const char* fmt, int a, int b = 0, int c = 0, int d = 0, int e = 0, int f = 0) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, a, b, c, d, e, f);
  return line;
}
}  // namespace

void PKTINFO_Main(TDosProgram& program, const std::vector<std::string>&) {
  TInfo t{&program, program.Segment};
  uint16_t refuse = INT21_AddProgramCallback(Refuse, nullptr);
  if (refuse == 0) {
    Exit(t, 1);
    return;
  }
  // The stub must be in place before pd_open, since the driver may call the receiver as soon as
  // the handle exists.
  PC_WriteNativeStub(PC_Linear(t.Segment, AREA_RECEIVER), refuse, TNativeReturn::Iret);
  int intno = 0;
  int handle = pd_open(program.Regs, PKTDRVR_FIRST_INT, PKTDRVR_LAST_INT, PKTDRVR_CLASS_DIX,
                       TRealPtr{AREA_RECEIVER, t.Segment}, intno);
  if (handle == PKTDRVR_NO_DRIVER) {
    Write(t, DOS_STDERR, WP_MSG_NO_DRIVER);
    PktDrvr_Shutdown();
    Exit(t, 1);
    return;
  }
  int version = 0, ifClass = 0, ifType = 0, ifNumber = 0, basic = 0;
  // Handle 0 is passed instead of the one from pd_open, so the driver is described even when it
  // refused the attachment.
  if (driver_info(intno, 0, &version, &ifClass, &ifType, &ifNumber, &basic) == 0)
    Write(t, DOS_STDOUT,
          Format("Packet driver at int 0x%02x: class %d, type %d, number %d, version %d, functionality %d\n",
                 intno, ifClass, ifType, ifNumber, version, basic));
  Write(t, DOS_STDOUT, Format("Largest frame: %d\n", get_mtu(intno)));
  if (handle < 0) {
    Write(t, DOS_STDERR, Format("access_type failed: error %d\n", Derr));
    PktDrvr_Shutdown();
    Exit(t, 1);
    return;
  }
  uint8_t a[ADDRESS_LEN] = {};
  // The driver writes through ES:DI, so the address lands in the program's block first and is then
  // copied out for formatting.
  if (get_address(intno, handle, TRealPtr{AREA_ADDRESS, t.Segment}, ADDRESS_LEN) == 0) {
    PC_ReadBlock(PC_Linear(t.Segment, AREA_ADDRESS), a, sizeof a);
    Write(t, DOS_STDOUT, Format("Address: %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]));
  }
  Write(t, DOS_STDOUT, Format("Receive mode: %d\n", get_mode(intno, handle)));
  // The handle is released before the exit; otherwise the driver would go on calling a receiver in
  // memory that the program has given up.
  release_type(intno, handle);
  PktDrvr_Shutdown();
  Exit(t, 0);
}
