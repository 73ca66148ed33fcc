// Module util: the millisecond clock, byte order, text helpers, and small
// file and directory helpers over DOS paths.
#pragma once
#include <cstdint>
#include <string>

constexpr char CR = 13;
constexpr char LF = 10;

extern uint16_t VideoBase;  // real-mode segment of the text screen: 0xB000 or 0xB800

void Util_Startup();
void Util_Shutdown();

// Milliseconds since the first call, in steps of 55 (one BIOS tick).
int64_t GetMSCounter();
// Byte order: the bytes of a 16- or 32-bit value reversed, host order to
// network order and back.
constexpr uint16_t Swap16(uint16_t W) { return uint16_t((W >> 8) | (W << 8)); }
uint32_t SwapDWord(uint32_t D);
// Tests only: forget the previous reading, so the next call is a first call again.
void Util_ResetClockForTests();

// Text helpers. Positions count from 1; counts of 0 or less give empty results.
std::string Replicate(char Caracter, int32_t Veces);
std::string Space(int32_t Veces);
std::string StrLeft(const std::string& S, int32_t Cuantos);
std::string StrRight(const std::string& S, int32_t Cuantos);
std::string PadL(const std::string& S, int32_t Ancho, char Caracter);
std::string PadR(const std::string& S, int32_t Ancho, char Caracter);
std::string PadC(const std::string& S, int32_t Ancho, char Caracter);
// Field NumParam (from 1) of Texto, fields separated by Separador, trimmed.
std::string ParseParamByNumber(const std::string& Texto, int32_t NumParam, const std::string& Separador);
// The decimal number at the start of S (after trimming), or 0.
int32_t IVal(const std::string& S);
std::string IStr(int32_t I, int32_t Ancho);
int32_t DigitoHexa(char C);
uint32_t HexToInt(const std::string& HexStr);
int32_t Max(int32_t A, int32_t B);
int32_t Power(int32_t A, int32_t B);
// Removes leading and trailing characters with codes up to 32.
std::string TrimControls(const std::string& S);
// S with ASCII letters in lower (upper) case; other bytes as they are.
std::string StrLower(std::string S);
std::string StrUpper(std::string S);
// True when A and B are equal without regard to the case of ASCII letters.
bool SameText(const std::string& A, const std::string& B);

// ---- File and directory helpers over DOS paths ----
// None raises an error; each reports failure through its result.

// The whole content of the file, byte for byte; "" when it cannot be opened or is empty.
std::string FileToString(const std::string& Archivo);
// Creates (or empties) the file and writes all of Datos; true when every byte was written.
bool StringToFile(const std::string& Datos, const std::string& Archivo);
// S in directory form: trimmed, ending with a backslash; "" stays "".
std::string GoodDir(const std::string& S);
// True when S names a directory in which a file can be created and deleted.
// The probe never touches an existing file.
bool IsDir(const std::string& S);
// A random name of 8 digits from 0 to 8, without extension.
std::string TempFile();
// Drive and directory part of S (up to its last "\", "/" or ":") in directory form.
std::string FPath(const std::string& S);
// The part of S after its last "\", "/" or ":".
std::string FName(const std::string& S);
// The extension of the name in S with its dot, or "".
std::string FExt(const std::string& S);
// The current directory of the current drive in directory form ("C:\PUB\").
std::string CurDir();
// No run-time error state is kept between calls, so there is nothing to discard.
void ClearError();
// Creates Dir together with every missing parent; true when Dir is then usable (IsDir).
bool ExtMkDir(const std::string& Dir);
// Deletes the ordinary files that match the DOS wildcard; returns how many were deleted.
int32_t Del(const std::string& Wildcard);
// "" for "", S when it holds a ".", otherwise S followed by Ext (with a "." put in front when Ext has none).
std::string GoodFileName(const std::string& S, const std::string& Ext);
// True when the file S exists and can be opened for reading.
bool IsFile(const std::string& S);
