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
// Exit codes every program shares: a command line it refuses ends it with
// 2 (before anything starts), a failure at run time with 1.
constexpr int PC_EXIT_FAILURE = 1;
constexpr int PC_EXIT_USAGE = 2;

// True when --help or -h is on the command line (args[0] is the program name).
bool PC_HelpAsked(const std::vector<std::string>& args);
// True when --version is on the command line.
bool PC_VersionAsked(const std::vector<std::string>& args);
// "NAME (netkit) 1.0.0, commit abcdef012345 of 2027-01-03": the version line.
std::string PC_VersionText(const std::string& Program);
// The version line on standard output (for --version).
void PC_ShowVersion(const std::string& Program);
// The program's usage and the machine options on standard output (for --help).
void PC_ShowUsage(const std::string& Usage);
// A refused command line: "PROGRAM: ERROR" and "try 'PROGRAM --help'" on
// standard error (ERROR names the bad option or value).
void PC_UsageError(const std::string& Program, const std::string& Error);

bool PC_Start(const TMachineOptions& options, std::string& error);
void PC_Stop();
bool PC_Running();

// A program's main: machine options off the command line, the PC started, the
// program run with the remaining arguments, the PC stopped. Returns the exit
// code: PC_EXIT_USAGE for a bad machine option, PC_EXIT_FAILURE when the PC
// could not start (a TAP device that is busy or cannot be made).
using TProgramMain = int (*)(std::vector<std::string>& args);
int PC_RunProgram(int argc, char** argv, TProgramMain program);

// A program's usage, checked before the PC starts: Text lists its own options
// and their defaults (lines ended by \n); Check, when given, looks at the
// arguments left after the machine options and refuses what the program does
// not take, with a message.
struct TProgramUsage {
  const char* Name;
  std::string Text;
  bool (*Check)(const std::vector<std::string>& args, std::string& error);
};
// PC_RunProgram after the usage check: --help or -h shows the usage and
// --version the version line on standard output and end with 0; a bad machine
// option or a command line that Check refuses is a usage error
// (PC_UsageError, PC_EXIT_USAGE).
int PC_RunProgramWithUsage(int argc, char** argv, TProgramMain program, const TProgramUsage& usage);
// A Check for programs that take no arguments of their own.
bool PC_NoArguments(const std::vector<std::string>& args, std::string& error);
