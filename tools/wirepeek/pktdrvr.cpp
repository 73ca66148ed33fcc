/*
 * Turns C++ arguments into register values for the packet driver's interrupt and the registers
 * that come back into return values. Each routine works on its own copy of the CPU state in gCpu,
 * so PktDrvr_Startup, which pd_open calls itself, has to run before the others. Driver calls go
 * through Issue, which alone records a failure in Derr; a later success does not clear it, so Derr
 * has meaning only after a -1.
 */
#include "tools/wirepeek/pktdrvr.h"

#include <cstring>

#include "pc/int21.h"

int16_t Derr = 0;
const char Pkt_sig[] = "PKT DRVR";

namespace {
constexpr size_t SIG_LEN = sizeof Pkt_sig - 1;
TRealRegs gCpu{};

TRealRegs Call(uint8_t function) {
  TRealRegs r = gCpu;
  r.SetAX(uint16_t(function << 8));
  return r;
}

// Issues the interrupt; false (with Derr) when the driver reports failure.
bool Issue(int intno, TRealRegs& r) {
  PC_RunInterrupt(uint8_t(intno), r);
  if (!r.Carry()) return true;
  Derr = r.DH();
  return false;
}
}  // namespace

void PktDrvr_Startup(const TRealRegs& cpu) {
  gCpu = cpu;
  Derr = 0;
}

// Derr is left alone, so the last error can still be read after the shutdown.
void PktDrvr_Shutdown() { gCpu = TRealRegs{}; }

int test_for_pd(int intno) {
  TRealRegs r = gCpu;
  r.SetAH(DOS_GET_VECTOR);
  r.SetAL(uint8_t(intno));
  PC_RunInterrupt(DOS_INT, r);
  char sig[SIG_LEN];
  // The vector comes back in ES:BX. The sum is cut to 16 bits so that it wraps within the
  // handler's segment, as a real-mode offset does.
  PC_ReadBlock(PC_Linear(r.ES, uint16_t(r.BX() + PKTDRVR_SIGNATURE_OFFSET)), sig, sizeof sig);
  return std::memcmp(sig, Pkt_sig, SIG_LEN) == 0 ? 1 : 0;
}

int access_type(int intno, int if_class, int if_type, int if_number, TRealPtr type, int typelen, TRealPtr receiver) {
  TRealRegs r = Call(PKTDRVR_ACCESS_TYPE);
  r.SetAL(uint8_t(if_class));
  r.SetBX(uint16_t(if_type));
  r.SetDL(uint8_t(if_number));
  r.DS = type.Segment;
  r.SetSI(type.Offset);
  r.SetCX(uint16_t(typelen));
  r.ES = receiver.Segment;
  r.SetDI(receiver.Offset);
  if (!Issue(intno, r)) return -1;
  return r.AX();
}

int release_type(int intno, int handle) {
  TRealRegs r = Call(PKTDRVR_RELEASE_TYPE);
  r.SetBX(uint16_t(handle));
  return Issue(intno, r) ? 0 : -1;
}

int send_pkt(int intno, TRealPtr buffer, int length) {
  TRealRegs r = Call(PKTDRVR_SEND_PKT);
  r.DS = buffer.Segment;
  r.SetSI(buffer.Offset);
  r.SetCX(uint16_t(length));
  return Issue(intno, r) ? 0 : -1;
}

int driver_info(int intno, int handle, int* version, int* if_class, int* if_type, int* if_number, int* basic,
                TRealPtr* name) {
  TRealRegs r = Call(PKTDRVR_DRIVER_INFO);
  r.SetAL(PKTDRVR_INFO_ALL);
  r.SetBX(uint16_t(handle));
  if (!Issue(intno, r)) return -1;
  if (version) *version = r.BX();
  if (if_class) *if_class = r.CH();
  if (if_type) *if_type = r.DX();
  if (if_number) *if_number = r.CL();
  if (basic) *basic = r.AL();
  // Only the address is handed on; the text itself stays where the driver keeps it.
  if (name) *name = TRealPtr{r.SI(), r.DS};
  return 0;
}

int get_mtu(int intno) {
  TRealRegs r = Call(PKTDRVR_GET_PARAMETERS);
  if (!Issue(intno, r)) return -1;
  return PC_ReadWord(PC_Linear(r.ES, uint16_t(r.DI() + PKTDRVR_PARAM_MTU_OFFSET)));
}

int get_address(int intno, int handle, TRealPtr buffer, int len) {
  TRealRegs r = Call(PKTDRVR_GET_ADDRESS);
  r.SetBX(uint16_t(handle));
  r.ES = buffer.Segment;
  r.SetDI(buffer.Offset);
  r.SetCX(uint16_t(len));
  return Issue(intno, r) ? 0 : -1;
}

int get_mode(int intno, int handle) {
  TRealRegs r = Call(PKTDRVR_GET_RCV_MODE);
  r.SetBX(uint16_t(handle));
  if (!Issue(intno, r)) return -1;
  return r.AX();
}

int set_mode(int intno, int handle, int mode) {
  // The old mode has to be read before the new one is set, because it is the return value that
  // lets a caller restore it later.
  TRealRegs r = Call(PKTDRVR_GET_RCV_MODE);
  r.SetBX(uint16_t(handle));
  if (!Issue(intno, r)) return -1;
  int old = r.AX();
  return set_rcv_mode(intno, handle, mode) == 0 ? old : -1;
}

int set_rcv_mode(int intno, int handle, int mode) {
  TRealRegs r = Call(PKTDRVR_SET_RCV_MODE);
  r.SetBX(uint16_t(handle));
  r.SetCX(uint16_t(mode));
  return Issue(intno, r) ? 0 : -1;
}

int pd_open(const TRealRegs& cpu, int first, int last, int if_class, TRealPtr receiver, int& intno) {
  PktDrvr_Startup(cpu);
  // The search ends at the first interrupt with the signature, even if that driver refuses the
  // handle; intno then still names it, so the caller can query it.
  for (intno = first; intno <= last; ++intno)
    if (test_for_pd(intno)) return access_type(intno, if_class, PKTDRVR_ANY_TYPE, 0, TRealPtr{0, 0}, 0, receiver);
  intno = 0;
  return PKTDRVR_NO_DRIVER;
}
