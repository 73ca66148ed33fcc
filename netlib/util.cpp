#include "netlib/util.h"

#include <cstdlib>

#include "pc/clock.h"
#include "pc/dpmi.h"
#include "pc/memory.h"
#include "pc/realmode.h"

uint16_t VideoBase = 0xB800;

namespace {
uint32_t AntTicks = 0;   // tick count seen at the previous call; 0: no reading yet
int64_t AntResult = 0;   // milliseconds accumulated since the first call
constexpr int64_t MS_PER_TICK = 55;
}  // namespace

int64_t GetMSCounter() {
  uint32_t reading = 0;
  DPMI_DosMemGet(PC_BDA_SEGMENT, 0x006C, sizeof reading, &reading);
  if (AntTicks == 0) AntTicks = reading;
  uint32_t elapsed = reading >= AntTicks ? reading - AntTicks : (CLOCK_TICKS_PER_DAY - AntTicks) + reading;
  AntTicks = reading;
  AntResult += int64_t(elapsed) * MS_PER_TICK;
  return AntResult;
}

void Util_ResetClockForTests() {
  AntTicks = 0;
  AntResult = 0;
}

uint32_t SwapDWord(uint32_t D) {
  return (D >> 24) | ((D >> 8) & 0x0000FF00u) | ((D << 8) & 0x00FF0000u) | (D << 24);
}

namespace {
constexpr uint8_t EQUIPMENT_INT = 0x11;
constexpr uint16_t VIDEO_MODE_BITS = 0x0030;  // bits 4 and 5: initial video mode
constexpr uint16_t VIDEO_MONOCHROME = 0x0030;  // both set: 80x25 monochrome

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
  if (DPMI_SimulateRealModeInterrupt(EQUIPMENT_INT, regs))
    VideoBase = (regs.AX() & VIDEO_MODE_BITS) == VIDEO_MONOCHROME ? 0xB000 : 0xB800;
  std::srand(unsigned(GetMSCounter()) ^ PC_ReadDWord(PC_BDA_TICKS));
}

void Util_Shutdown() {}

std::string TrimControls(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsControlOrBlank(S[b])) ++b;
  while (e > b && IsControlOrBlank(S[e - 1])) --e;
  return S.substr(b, e - b);
}

std::string Replicate(char Caracter, int32_t Veces) { return Veces > 0 ? std::string(size_t(Veces), Caracter) : ""; }

std::string Space(int32_t Veces) { return Replicate(' ', Veces); }

std::string StrLeft(const std::string& S, int32_t Cuantos) {
  if (Cuantos <= 0) return "";
  return S.substr(0, size_t(Cuantos));
}

std::string StrRight(const std::string& S, int32_t Cuantos) {
  if (Cuantos <= 0) return "";
  if (S.size() <= size_t(Cuantos)) return S;
  return S.substr(S.size() - size_t(Cuantos));
}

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

std::string PadC(const std::string& S, int32_t Ancho, char Caracter) {
  return PadR(PadL(S, (int32_t(S.size()) + Ancho) / 2, Caracter), Ancho, Caracter);
}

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
    if (value > int64_t(2147483648)) return 0;
  }
  if (prefix[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return int32_t(value);
}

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
  for (int32_t i = 0; i < B; ++i) r = int32_t(int64_t(r) * A);
  return r;
}
