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
