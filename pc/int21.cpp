#include "pc/int21.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pc/clock.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "pc/dpmi.h"
#include "pc/memory.h"

namespace {
// The one program that runs at a time, and how it ended.
struct TProcess {
  bool Running = false;
  bool Ended = false;
  bool Resident = false;
  uint8_t ExitCode = 0;
  uint16_t Segment = 0;
  std::vector<uint16_t> Callbacks;
  std::vector<TDosHandle> Files;  // created by the program and not closed yet
};
TProcess gProcess;
bool gLastResident = false;

constexpr uint16_t MIN_PROGRAM_PARAGRAPHS = 17;
constexpr size_t MAX_STRING = 0x10000;  // a "$" text cannot run past its segment
constexpr uint8_t PSP_INT20[2] = {0xCD, 0x20};
constexpr uint16_t PSP_TOP_SEGMENT = 0x02;  // word: first segment past the block

void WriteHandle(uint16_t handle, const std::string& text) {
  if (handle == DOS_STDOUT) {
    CON_Write(text);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

void Terminate(uint8_t code, bool resident) {
  if (!gProcess.Running || gProcess.Ended) return;
  gProcess.Ended = true;
  gProcess.Resident = resident;
  gProcess.ExitCode = code;
}

// The result of a call: AX, and the carry flag set when it is an error code.
void Answer(TRealRegs& r, uint16_t err, uint16_t value) {
  r.SetAX(err == DOS_OK ? value : err);
  r.SetCarry(err != DOS_OK);
}

// Writes CX bytes from DS:DX: to the console, standard error or a file.
void FunctionWrite(TRealRegs& r) {
  uint16_t handle = r.BX();
  std::string text(r.CX(), '\0');
  PC_ReadBlock(PC_Linear(r.DS, r.DX()), text.data(), text.size());
  if (handle == DOS_STDOUT || handle == DOS_STDERR) {
    WriteHandle(handle, text);
    Answer(r, DOS_OK, r.CX());
    return;
  }
  if (handle <= DOS_STDERR) {
    Answer(r, DOSERR_INVALID_HANDLE, 0);
    return;
  }
  uint32_t done = 0;
  uint16_t err = DOS_Write(handle, text.data(), uint32_t(text.size()), done);
  Answer(r, err, uint16_t(done));  // fewer than CX without an error: the disk is full
}

// The NUL-terminated path at DS:DX; false when it runs past DOS_MAX_PATH.
bool ReadPath(const TRealRegs& r, std::string& path) {
  char text[DOS_MAX_PATH];
  PC_ReadBlock(PC_Linear(r.DS, r.DX()), text, sizeof text);
  const char* end = std::find(text, text + sizeof text, '\0');
  if (end == text + sizeof text) return false;
  path.assign(text, size_t(end - text));
  return true;
}

// Creates (or truncates) the file named at DS:DX with the attributes in CX;
// AX is the new handle.
void FunctionCreate(TRealRegs& r) {
  std::string path;
  if (!ReadPath(r, path)) {
    Answer(r, DOSERR_PATH_NOT_FOUND, 0);
    return;
  }
  TDosHandle handle = 0;
  uint16_t err = DOS_Create(path, uint8_t(r.CX()), handle);
  if (err == DOS_OK && gProcess.Running) gProcess.Files.push_back(handle);
  Answer(r, err, handle);
}

void FunctionClose(TRealRegs& r) {
  TDosHandle handle = r.BX();
  if (handle <= DOS_STDERR) {
    Answer(r, DOSERR_INVALID_HANDLE, 0);
    return;
  }
  std::erase(gProcess.Files, handle);
  Answer(r, DOS_Close(handle), 0);
}

// The PC's date: the clock's first day and the days its tick count has run.
// AL is the day of the week (0 Sunday), CX the year, DH the month, DL the day.
void FunctionGetDate(TRealRegs& r) {
  using namespace std::chrono;
  sys_days today{days{CLOCK_FirstDay() + int64_t(CLOCK_Ticks() / CLOCK_TICKS_PER_DAY)}};
  year_month_day date{today};
  r.SetAL(uint8_t(weekday{today}.c_encoding()));
  r.SetCX(uint16_t(int(date.year())));
  r.SetDH(uint8_t(unsigned(date.month())));
  r.SetDL(uint8_t(unsigned(date.day())));
}

void FunctionWriteString(TRealRegs& r) {
  std::string text;
  uint32_t at = PC_Linear(r.DS, r.DX());
  for (size_t i = 0; i < MAX_STRING; ++i) {
    char c = char(PC_ReadByte(at + uint32_t(i)));
    if (c == '$') break;
    text += c;
  }
  CON_Write(text);
  r.SetAL('$');
}

// The DOS services, entered through int 21h. The stub returns keeping the
// flags, so the carry flag reports failure.
void Int21Dos(TRealRegs& r, void*) {
  switch (r.AH()) {
    case DOS_WRITE_CHAR:
      CON_Write(std::string(1, char(r.DL())));
      r.SetAL(r.DL());
      break;
    case DOS_WRITE_STRING: FunctionWriteString(r); break;
    case DOS_SET_VECTOR: PC_SetVector(r.AL(), TRealPtr{r.DX(), r.DS}); break;
    case DOS_GET_DATE: FunctionGetDate(r); break;
    case DOS_GET_VECTOR: {
      TRealPtr v = PC_GetVector(r.AL());
      r.ES = v.Segment;
      r.SetBX(v.Offset);
      break;
    }
    case DOS_CREATE_FILE: FunctionCreate(r); break;
    case DOS_CLOSE_HANDLE: FunctionClose(r); break;
    case DOS_WRITE_HANDLE: FunctionWrite(r); break;
    case DOS_KEEP_RESIDENT: Terminate(r.AL(), true); break;
    case DOS_EXIT: Terminate(r.AL(), false); break;
    default:
      r.SetAX(DOS_ERROR_INVALID_FUNCTION);
      r.SetCarry(true);
      break;
  }
}

// int 2Fh. Releasing the time slice waits for a frame, a key or the next
// tick; it does so with interrupts enabled (the interrupt lock let go), as a
// waiting DOS program would, so that the driver can deliver frames meanwhile.
void Int2FMultiplex(TRealRegs& r, void*) {
  if (r.AX() != DOS_RELEASE_TIME_SLICE) return;
  {
    TInterruptsEnabled enabled;
    DPMI_ReleaseTimeSlice();
  }
  r.SetAL(0);
}

// True when the vector leads straight to an interrupt return (nobody owns it).
bool VectorIsUnused(uint8_t intNo) {
  return PC_ReadByte(PC_Linear(PC_GetVector(intNo))) == 0xCF;
}

void EndProcess() {
  if (!gProcess.Resident) {
    for (TDosHandle h : gProcess.Files) DOS_Close(h);
    for (uint16_t n : gProcess.Callbacks) PC_RemoveCallback(n);
    PC_DosFree(gProcess.Segment);
  }
  gLastResident = gProcess.Resident;
  gProcess.Running = false;
  gProcess.Callbacks.clear();
  gProcess.Files.clear();
}
}  // namespace

void INT21_Install() {
  gProcess = TProcess{};
  gLastResident = false;
  PC_SetVector(DOS_INT, PC_AddRomRoutine(Int21Dos, nullptr, TNativeReturn::RetfKeepFlags));
  if (VectorIsUnused(DOS_MULTIPLEX_INT))
    PC_SetVector(DOS_MULTIPLEX_INT, PC_AddRomRoutine(Int2FMultiplex, nullptr, TNativeReturn::Iret));
}

int INT21_Exec(TDosProgramMain main, uint16_t paragraphs, const std::vector<std::string>& args) {
  if (gProcess.Running || paragraphs < MIN_PROGRAM_PARAGRAPHS) return -1;
  uint16_t segment = 0;
  if (!PC_DosAlloc(paragraphs, segment)) return -1;
  uint32_t base = PC_Linear(segment, 0);
  PC_WriteBlock(base, PSP_INT20, sizeof PSP_INT20);
  PC_WriteWord(base + PSP_TOP_SEGMENT, uint16_t(segment + paragraphs));

  gProcess = TProcess{};
  gProcess.Running = true;
  gProcess.Segment = segment;

  TDosProgram program;
  program.Segment = segment;
  program.Paragraphs = paragraphs;
  program.Regs.CS = program.Regs.DS = program.Regs.ES = program.Regs.SS = segment;
  program.Regs.IP = DOS_PSP_SIZE;
  program.Regs.SP = uint16_t(paragraphs >= 0x1000 ? 0xFFFE : paragraphs * 16u - 2);
  program.Regs.Flags = TRealRegs::FLAG_IF;
  main(program, args);

  if (!gProcess.Ended) Terminate(0, false);
  int code = gProcess.ExitCode;
  EndProcess();
  return code;
}

uint16_t INT21_AddProgramCallback(TNativeProc proc, void* context) {
  if (!gProcess.Running) return 0;
  uint16_t n = PC_AddCallback(proc, context);
  if (n != 0) gProcess.Callbacks.push_back(n);
  return n;
}

bool INT21_LastStayedResident() { return gLastResident; }
