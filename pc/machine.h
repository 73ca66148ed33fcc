// Builds the emulated PC from the machine options that every program takes
// (--link, --mac, --pktdrv-int, --drive, --link-faults) and runs a program in it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct TDriveMapping {
  char Letter;          // 'C'
  std::string HostDir;  // host directory that the drive shows
};

struct TMachineOptions {
  std::string Link;  // "tap:NAME", "hub" (tests), or empty: no packet driver is loaded
  std::array<uint8_t, 6> Mac{0x02, 0x00, 0x00, 0x00, 0x02, 0x17};  // locally administered
  uint8_t PktDrvInt = 0x60;
  std::vector<TDriveMapping> Drives;  // default: C: is the current directory
  std::string LinkFaults;             // tests: "drop=P,dup=P,reorder=P,seed=N" (pc/link/fault.h)
  bool LinkOffload = false;           // the TAP offers offloads to the host (pc/link/offload.h)
  bool VirtualClock = false;          // tests: time moves only when told (or when idle)
  int ConsoleIn = 0;
  int ConsoleOut = 1;
};

// Takes the machine options out of args (args[0], the program name, stays).
// On a bad option returns false with a message in `error`.
bool PC_TakeMachineOptions(std::vector<std::string>& args, TMachineOptions& options, std::string& error);
// Usage text of the machine options with their defaults, for the programs'
// own usage messages.
const char* PC_MachineOptionsHelp();
// True when --help or -h is on the command line (args[0] is the program name).
bool PC_HelpAsked(const std::vector<std::string>& args);
// The program's usage and the machine options on standard output (for --help).
void PC_ShowUsage(const std::string& Usage);
// "PROGRAM: ERROR", the program's usage and the machine options on standard error.
void PC_UsageError(const std::string& Program, const std::string& Error, const std::string& Usage);

bool PC_Start(const TMachineOptions& options, std::string& error);
void PC_Stop();
bool PC_Running();

// A program's main: machine options off the command line, the PC started, the
// program run with the remaining arguments, the PC stopped. Returns the exit code.
using TProgramMain = int (*)(std::vector<std::string>& args);
int PC_RunProgram(int argc, char** argv, TProgramMain program);

// A program's usage, checked before the PC starts: Text lists its own options
// and their defaults (lines ended by \n); Check, when given, looks at the
// arguments left after the machine options and refuses what the program does
// not take, with a message.
struct TProgramUsage {
  const char* Name;
  std::string Text;
  int ExitCode;  // of a refused command line
  bool (*Check)(const std::vector<std::string>& args, std::string& error);
};
// PC_RunProgram after the usage check: --help or -h shows the usage on
// standard output and ends with 0; a bad machine option or a command line that
// Check refuses shows the message and the usage on standard error and ends
// with usage.ExitCode.
int PC_RunProgramWithUsage(int argc, char** argv, TProgramMain program, const TProgramUsage& usage);
// A Check for programs that take no arguments of their own.
bool PC_NoArguments(const std::vector<std::string>& args, std::string& error);
