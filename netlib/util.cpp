/*
 * Turns the BIOS tick count into a running millisecond clock and supplies stateless text and
 * number helpers plus file helpers that work through DOS calls. Util_Startup picks the text screen
 * segment and seeds std::rand, whose sequence TempFile later draws on. The path helpers build on
 * one another: GoodDir gives the directory form that FPath, CurDir and IsDir use, IsDir probes
 * with a TempFile name, and ExtMkDir lets IsDir decide its result. Failures come back as an empty
 * string, false or zero.
 */
#include "netlib/util.h"

#include <cstdlib>

#include "pc/dpmi.h"
#include "pc/memory.h"
#include "pc/realmode.h"

uint16_t VideoBase = 0xB800;

namespace {
uint32_t AntTicks = 0;   // tick count seen at the previous call; 0: no reading yet
int64_t AntResult = 0;   // milliseconds accumulated since the first call
// A BIOS tick lasts about 54.9 ms, so this rounded value makes the clock run very slightly fast.
constexpr int64_t MS_PER_TICK = 55;
}  // namespace

// Adds the ticks since the previous call to a running total. A smaller reading means the count
// restarted at midnight: from 10 ticks before the day's end to 5 after it, elapsed is 10 + 5 = 15,
// which adds 825 ms. Only one restart can be recognised, so calls must come less than a day apart.
int64_t GetMSCounter() {
  uint32_t reading = 0;
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x006C, sizeof reading, &reading);
  if (AntTicks == 0) AntTicks = reading;
  uint32_t elapsed = reading >= AntTicks ? reading - AntTicks : (PC_BDA_TICKS_PER_DAY - AntTicks) + reading;
  AntTicks = reading;
  AntResult += int64_t(elapsed) * MS_PER_TICK;
  return AntResult;
}

void Util_ResetClockForTests() {
  AntTicks = 0;
  AntResult = 0;
}

// Example: 0x01020304 becomes 0x04030201.
uint32_t SwapDWord(uint32_t D) {
  return (D >> 24) | ((D >> 8) & 0x0000FF00u) | ((D << 8) & 0x00FF0000u) | (D << 24);
}

namespace {
constexpr uint8_t EQUIPMENT_INT = 0x11;
constexpr uint16_t VIDEO_MODE_BITS = 0x0030;  // bits 4 and 5: initial video mode
constexpr uint16_t VIDEO_MONOCHROME = 0x0030;  // both set: 80x25 monochrome

// Without the cast, bytes from 128 up would be negative where char is signed and would be trimmed
// as blanks.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimLeft(const std::string& S) {
  size_t i = 0;
  while (i < S.size() && IsControlOrBlank(S[i])) ++i;
  return S.substr(i);
}

bool InNumeros(char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }
}  // namespace

void Util_Startup() {
  TRealRegs regs{};
  // Int 11h returns the equipment word in AX. When the call fails, VideoBase keeps its colour
  // default.
  if (DPMI_SimulateRealModeInterrupt(EQUIPMENT_INT, regs))
    VideoBase = (regs.AX() & VIDEO_MODE_BITS) == VIDEO_MONOCHROME ? 0xB000 : 0xB800;
  // On a first clock call GetMSCounter returns 0, so the tick count alone forms the seed. The call
  // also fixes the clock's starting point.
  std::srand(unsigned(GetMSCounter()) ^ PC_ReadDWord(PC_BDA_TICKS));
}

void Util_Shutdown() {}

std::string TrimControls(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsControlOrBlank(S[b])) ++b;
  while (e > b && IsControlOrBlank(S[e - 1])) --e;
  return S.substr(b, e - b);
}

std::string StrLower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return S;
}

std::string StrUpper(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return S;
}

bool SameText(const std::string& A, const std::string& B) { return StrLower(A) == StrLower(B); }

std::string Replicate(char Caracter, int32_t Veces) { return Veces > 0 ? std::string(size_t(Veces), Caracter) : ""; }

std::string Space(int32_t Veces) { return Replicate(' ', Veces); }

std::string StrLeft(const std::string& S, int32_t Cuantos) {
  // Must precede the cast to size_t, which would turn a negative count into a huge one.
  if (Cuantos <= 0) return "";
  return S.substr(0, size_t(Cuantos));
}

std::string StrRight(const std::string& S, int32_t Cuantos) {
  if (Cuantos <= 0) return "";
  if (S.size() <= size_t(Cuantos)) return S;
  return S.substr(S.size() - size_t(Cuantos));
}

// Text that is too long loses its left end: "12345" in width 3 gives "345". PadR cuts the right
// end instead.
std::string PadL(const std::string& S, int32_t Ancho, char Caracter) {
  if (Ancho <= 0) return "";
  if (S.size() <= size_t(Ancho)) return Replicate(Caracter, Ancho - int32_t(S.size())) + S;
  return StrRight(S, Ancho);
}

std::string PadR(const std::string& S, int32_t Ancho, char Caracter) {
  if (Ancho <= 0) return "";
  if (S.size() <= size_t(Ancho)) return S + Replicate(Caracter, Ancho - int32_t(S.size()));
  return StrLeft(S, Ancho);
}

// PadL first sets the left margin, then PadR fills the rest. "abc" in width 8 is padded to (3 + 8)
// / 2 = 5, then to 8: two blanks left, three right. Text that is too long is cut at both ends:
// "abcdef" in width 4 gives "bcde".
std::string PadC(const std::string& S, int32_t Ancho, char Caracter) {
  return PadR(PadL(S, (int32_t(S.size()) + Ancho) / 2, Caracter), Ancho, Caracter);
}

// Drops one leading field per round, then cuts at the next separator. For field 2 of "a, b ,c"
// with ",", rest becomes "b ,c", then "b ", and "b" is returned. A field past the last one, or a
// number below 1, gives "". With an empty separator the whole text is field 1.
std::string ParseParamByNumber(const std::string& Texto, int32_t NumParam, const std::string& Separador) {
  std::string rest = Texto;
  for (int32_t n = 1; n != NumParam; ++n) {
    size_t at = Separador.empty() ? std::string::npos : rest.find(Separador);
    if (at == std::string::npos) return "";
    rest = TrimLeft(rest.substr(at + Separador.size()));
  }
  size_t at = Separador.empty() ? std::string::npos : rest.find(Separador);
  if (at != std::string::npos) rest.resize(at);
  return TrimControls(rest);
}

// Takes the leading run of digits, dots and minus signs, then demands an optional minus followed
// by digits only. So "12abc" gives 12, but "12.5" and "1-2" give 0.
int32_t IVal(const std::string& S) {
  std::string t = TrimControls(S);
  size_t len = 0;
  while (len < t.size() && InNumeros(t[len])) ++len;
  std::string prefix = t.substr(0, len);
  size_t i = prefix.size() > 0 && prefix[0] == '-' ? 1 : 0;
  if (i == prefix.size()) return 0;
  int64_t value = 0;
  for (; i < prefix.size(); ++i) {
    if (prefix[i] < '0' || prefix[i] > '9') return 0;
    value = value * 10 + (prefix[i] - '0');
    // Stops before the 64-bit value can overflow. The bound is one above INT32_MAX so that
    // "-2147483648" gets through; the positive form is rejected after the sign is applied.
    if (value > int64_t(2147483648)) return 0;
  }
  if (prefix[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return int32_t(value);
}

// Zero is shown as a blank field, and as "" for width 0. A number wider than a nonzero Ancho loses
// its leading digits through PadL.
std::string IStr(int32_t I, int32_t Ancho) {
  if (I == 0) return Space(Ancho);
  std::string digits = std::to_string(I);
  return Ancho == 0 ? digits : PadL(digits, Ancho, ' ');
}

int32_t DigitoHexa(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Sums from the last digit: "1F" is 15 + 1 * 16 = 31. One character that is not a hex digit makes
// the result 0. After eight digits factor wraps to 0, so digits further left add nothing.
uint32_t HexToInt(const std::string& HexStr) {
  uint32_t value = 0, factor = 1;
  for (size_t i = HexStr.size(); i-- > 0;) {
    int32_t d = DigitoHexa(HexStr[i]);
    if (d < 0) return 0;
    value += uint32_t(d) * factor;
    factor *= 16;
  }
  return value;
}

int32_t Max(int32_t A, int32_t B) { return A > B ? A : B; }

int32_t Power(int32_t A, int32_t B) {
  if (B < 0) return 0;
  int32_t r = 1;
  // Multiplying in 64 bits avoids signed overflow; the narrowing keeps the low 32 bits.
  for (int32_t i = 0; i < B; ++i) r = int32_t(int64_t(r) * A);
  return r;
}

// ---- File and directory helpers over DOS paths ----
// They reach the disk only through the DOS services of the PC.

#include <algorithm>
#include <exception>
#include <vector>

#include "pc/dos.h"

namespace {
constexpr int TEMP_NAME_DIGITS = 8;
constexpr int TEMP_DIGIT_RANGE = 9;  // digits 0 to 8
constexpr int PROBE_ATTEMPTS = 64;   // names drawn before IsDir gives up
constexpr uint8_t DEL_SEARCH_ATTR = DOS_ATTR_ARCHIVE;

bool IsPathSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

size_t LastSeparator(const std::string& S) {
  // Counting one above the index lets the unsigned loop end at 0 without wrapping.
  for (size_t i = S.size(); i > 0; --i)
    if (IsPathSeparator(S[i - 1])) return i - 1;
  return std::string::npos;
}
}  // namespace

std::string FileToString(const std::string& Archivo) {
  TDosHandle h = 0;
  if (DOS_Open(Archivo, DOS_OPEN_READ, h) != DOS_OK) return "";
  std::string result;
  int64_t size = 0;
  int64_t pos = 0;
  // Seeking to the end yields the size; the second seek returns to the start for reading.
  if (DOS_Seek(h, 0, DOS_SEEK_END, size) == DOS_OK && size > 0 && DOS_Seek(h, 0, DOS_SEEK_SET, pos) == DOS_OK) {
    try {
      result.resize(size_t(size));
    } catch (const std::exception&) {  // more than memory holds: reported as no content
      result.clear();
    }
    size_t got = 0;
    // Read in pieces that fit a DOS count; a file that shrank meanwhile gives what is there.
    while (got < result.size()) {
      uint32_t want = uint32_t(std::min<size_t>(result.size() - got, 0x7FFFFFFF));
      uint32_t done = 0;
      if (DOS_Read(h, result.data() + got, want, done) != DOS_OK || done == 0) break;
      got += done;
    }
    result.resize(got);
  }
  DOS_Close(h);
  return result;
}

bool StringToFile(const std::string& Datos, const std::string& Archivo) {
  TDosHandle h = 0;
  if (DOS_Create(Archivo, 0, h) != DOS_OK) return false;
  bool ok = true;
  size_t put = 0;
  while (ok && put < Datos.size()) {
    uint32_t want = uint32_t(std::min<size_t>(Datos.size() - put, 0x7FFFFFFF));
    uint32_t done = 0;
    // A write that stores fewer bytes than asked counts as failure, as on a full disk. The partly
    // written file stays.
    ok = DOS_Write(h, Datos.data() + put, want, done) == DOS_OK && done == want;
    put += done;
  }
  if (DOS_Close(h) != DOS_OK) ok = false;
  return ok;
}

std::string GoodDir(const std::string& S) {
  if (S.empty()) return "";
  std::string t = TrimControls(S);
  if (!t.empty() && t.back() == '\\') return t;
  return t + '\\';
}

std::string TempFile() {
  std::string name;
  for (int i = 0; i < TEMP_NAME_DIGITS; ++i) name += char('0' + std::rand() % TEMP_DIGIT_RANGE);
  return name;
}

// Creating a new file fails on a name already in use, so the probe can't overwrite anything. Only
// that error leads to another draw; other creation errors mean false. An empty S probes the
// current directory.
bool IsDir(const std::string& S) {
  std::string dir = GoodDir(S);
  for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    std::string probe = dir + TempFile();
    TDosHandle h = 0;
    uint16_t err = DOS_CreateNew(probe, 0, h);
    if (err == DOSERR_FILE_EXISTS) continue;  // that name is taken: draw another
    if (err != DOS_OK) return false;
    bool closed = DOS_Close(h) == DOS_OK;
    bool deleted = DOS_Delete(probe) == DOS_OK;  // also after a failed close: leave no probe behind
    return closed && deleted;
  }
  return false;
}

std::string FPath(const std::string& S) {
  size_t sep = LastSeparator(S);
  if (sep == std::string::npos) return "";
  return GoodDir(S.substr(0, sep + 1));
}

std::string FName(const std::string& S) {
  size_t sep = LastSeparator(S);
  return sep == std::string::npos ? S : S.substr(sep + 1);
}

std::string FExt(const std::string& S) {
  std::string name = FName(S);
  // Searching the name alone keeps a dot in a directory out: "C:\A.B\FILE" has no extension.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string CurDir() {
  uint8_t drive = DOS_GetCurrentDrive();
  std::string dir;
  if (DOS_GetCurrentDir(0, dir) != DOS_OK) return "";
  // Drive 0 is A. The path from DOS has neither drive nor leading backslash, so both are added
  // here.
  return GoodDir(std::string(1, char('A' + drive)) + ":\\" + dir);
}

void ClearError() {}

// Makes one level per round: "C:\A\B" tries "C:", "C:\A" and "C:\A\B". Results of the single steps
// are ignored because the closing IsDir gives the verdict.
bool ExtMkDir(const std::string& Dir) {
  std::string rest = TrimControls(Dir);
  std::string prefix;
  for (;;) {
    size_t bs = rest.find('\\');
    bool last = bs == std::string::npos;
    if (last) {
      prefix += rest;
    } else {
      prefix += rest.substr(0, bs + 1);
      rest = rest.substr(bs + 1);
    }
    std::string target = prefix;
    if (!target.empty() && target.back() == '\\') target.pop_back();
    if (!target.empty()) DOS_MkDir(target);  // an existing directory or a bare drive fails harmlessly
    if (last) break;
  }
  return IsDir(Dir);
}

int32_t Del(const std::string& Wildcard) {
  std::string prefix = FPath(Wildcard);
  TDosSearchRec rec;
  std::vector<std::string> names;
  // All names are gathered before the first deletion, so the running search never sees the
  // directory change.
  for (uint16_t err = DOS_FindFirst(Wildcard, DEL_SEARCH_ATTR, rec); err == DOS_OK; err = DOS_FindNext(rec))
    names.push_back(rec.Name);
  DOS_FindClose(rec);
  int32_t count = 0;
  for (const std::string& name : names)
    if (DOS_Delete(prefix + name) == DOS_OK) ++count;
  return count;
}

std::string GoodFileName(const std::string& S, const std::string& Ext) {
  if (S.empty()) return "";
  if (S.find('.') != std::string::npos) return S;
  if (Ext.find('.') != std::string::npos) return S + Ext;
  return S + "." + Ext;
}

// A file that exists but can't be opened for reading also gives false.
bool IsFile(const std::string& S) {
  TDosHandle h = 0;
  if (DOS_Open(S, DOS_OPEN_READ, h) != DOS_OK) return false;
  DOS_Close(h);
  return true;
}
