/*
 * Parses the machine options off a command line, brings the emulated PC up and down around one
 * program, and prints the usage, version and error texts. PC_RunProgramWithUsage answers help and
 * version requests, tries the whole command line out, then hands the same argv to PC_RunProgram,
 * which parses it again and calls PC_Start, the program and PC_Stop. The flag gRunning ties start
 * and stop together: starting a running PC stops it first, and stopping does nothing unless a
 * start has completed. PC_Start therefore undoes its own partial work before it reports a failure.
 */
#include "pc/machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kit_version.h"
#include "pc/bios.h"
#include "pc/card.h"
#include "pc/clock.h"
#include "pc/console.h"
#include "pc/dos.h"
#include "pc/dpmi.h"
#include "pc/int21.h"
#include "pc/link/fault.h"
#include "pc/memory.h"
#include "pc/realmode.h"

namespace {
// Set only after every step of PC_Start succeeded, so PC_Stop can rely on the console and DOS
// having been started.
bool gRunning = false;
// The virtual clock starts one hour after midnight, as a PC switched on then
// would: not at the very tick of midnight, which the kit's millisecond counter
// reads as "no reading yet".
constexpr uint64_t VIRTUAL_CLOCK_START_TICKS = 65543;

// The %c after the sixth group catches trailing text: it would make sscanf return 7. The length
// test then refuses shortened groups, such as 2:0:0:0:2:17 with its 12 characters.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>& mac) {
  unsigned b[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(b[i]);
  return true;
}

// Base 0 lets the prefix choose the radix: "0x60" and "96" both give 96, while "60" is decimal and
// falls below the range. A number too large for long is clamped by strtol and fails the range test
// as well.
bool ParseInt(const std::string& text, uint8_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || v < 0x60 || v > 0x80) return false;
  value = uint8_t(v);
  return true;
}

// "c=/srv/dos" gives Letter 'C' and HostDir "/srv/dos". The fields are filled before the directory
// is checked, so the caller must drop `drive` when the result is false.
bool ParseDrive(const std::string& text, TDriveMapping& drive) {
  if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  drive.Letter = char(std::toupper(static_cast<unsigned char>(text[0])));
  drive.HostDir = text.substr(2);
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return std::filesystem::is_directory(drive.HostDir, ec);
}

// One option with its value, either "--opt value" or "--opt=value".
bool TakeValue(std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value) {
  // This refers into args, so it must not be read after an erase; both branches copy the value out
  // first.
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return false;
    value = args[i + 1];
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    return true;
  }
  // Requiring the '=' keeps "--link" from matching "--link-faults=..." or "--link-offload".
  if (a.rfind(name + "=", 0) == 0) {
    value = a.substr(name.size() + 1);
    args.erase(args.begin() + long(i));
    return true;
  }
  return false;
}
}  // namespace

const char* PC_MachineOptionsHelp() {
  return "machine options (every program takes them before its own):\n"
         "  --link tap:NAME           attach the card to TAP device NAME, created when missing\n"
         "                            (default: none, no packet driver is loaded)\n"
         "  --mac XX:XX:XX:XX:XX:XX   the card's address (default 02:00:00:00:02:17)\n"
         "  --pktdrv-int N            interrupt of the packet driver, 0x60 to 0x80 (default 0x60)\n"
         "  --drive C=DIR             host directory of drive C: (default: the current directory)\n"
         "  --link-offload            the host may hand the TAP large TCP segments and leave\n"
         "                            checksums to it; the link cuts and finishes them (faster\n"
         "                            uploads; a capture on the TAP shows the host's frames\n"
         "                            unfinished) (default: off)\n"
         "  --link-faults drop=P,dup=P,reorder=P,seed=N\n"
         "                            the card loses, repeats or reorders frames, P from 0 to 1\n"
         "                            (tests and measurements; default: none)\n"
         "  --help, -h                show this and end\n"
         "  --version                 show the program's version and end";
}

bool PC_HelpAsked(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--help" || args[i] == "-h") return true;
  return false;
}

bool PC_VersionAsked(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--version") return true;
  return false;
}

std::string PC_VersionText(const std::string& Program) {
  return Program + " (netkit) " + KIT_VERSION + ", commit " + KIT_COMMIT + " of " + KIT_COMMIT_DATE;
}

void PC_ShowVersion(const std::string& Program) { std::printf("%s\n", PC_VersionText(Program).c_str()); }

void PC_ShowUsage(const std::string& Usage) { std::printf("%s%s\n", Usage.c_str(), PC_MachineOptionsHelp()); }

void PC_UsageError(const std::string& Program, const std::string& Error) {
  std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", Program.c_str(), Error.c_str(), Program.c_str());
}

bool PC_TakeMachineOptions(std::vector<std::string>& args, TMachineOptions& options, std::string& error) {
  // The index moves only past arguments that stay. Removing an option shifts the next one into
  // position i, and advancing there would skip it.
  for (size_t i = 1; i < args.size();) {
    std::string value, a = args[i];
    // TakeValue returns false both for "not this option" and for "value missing", so a missing
    // value is caught here; otherwise the option would be left in args as if it belonged to the
    // program.
    if (a == "--link" || a == "--mac" || a == "--pktdrv-int" || a == "--drive" || a == "--link-faults") {
      if (i + 1 >= args.size()) {
        error = "option " + a + " needs a value";
        return false;
      }
    }
    if (TakeValue(args, i, "--link", value)) {
      if (value.rfind("tap:", 0) != 0 && value != "hub") {
        error = "--link takes tap:NAME, not '" + value + "'";
        return false;
      }
      // The prefix "tap:" takes 4 characters, so size 4 means an empty name, and 19 is the longest
      // accepted, the 15 characters Linux allows for an interface name.
      if (value.rfind("tap:", 0) == 0 && (value.size() == 4 || value.size() > 4 + 15)) {
        error = "--link tap:NAME needs a device name of 1 to 15 characters, not '" + value + "'";
        return false;
      }
      options.Link = value;
    } else if (TakeValue(args, i, "--mac", value)) {
      if (!ParseMac(value, options.Mac)) {
        error = "--mac takes an address such as 02:00:00:00:02:17, not '" + value + "'";
        return false;
      }
    } else if (TakeValue(args, i, "--pktdrv-int", value)) {
      if (!ParseInt(value, options.PktDrvInt)) {
        error = "--pktdrv-int takes an interrupt from 0x60 to 0x80, not '" + value + "'";
        return false;
      }
    } else if (TakeValue(args, i, "--drive", value)) {
      TDriveMapping drive;
      if (!ParseDrive(value, drive)) {
        error = "--drive takes LETTER=DIRECTORY with an existing directory, not '" + value + "'";
        return false;
      }
      // Repeated --drive options add up, whereas a repeated --link, --mac or --pktdrv-int replaces
      // the earlier value.
      options.Drives.push_back(drive);
    } else if (a == "--link-offload") {
      options.LinkOffload = true;
      args.erase(args.begin() + long(i));
    } else if (TakeValue(args, i, "--link-faults", value)) {
      TLinkFaults faults;
      // Parsed here only to refuse bad text early; the text itself is kept, and PC_Start parses it
      // again.
      if (!LINK_ParseFaults(value, faults, error)) return false;
      options.LinkFaults = value;
    } else {
      ++i;
    }
  }
  return true;
}

// The resets come first because the later steps build on them: PC_RealModeReset writes its stubs
// and vectors into memory that PC_MemoryReset has just cleared, and it empties the callback table,
// so a routine registered before it would be lost.
bool PC_Start(const TMachineOptions& options, std::string& error) {
  if (gRunning) PC_Stop();
  PC_MemoryReset();
  PC_DosMemoryReset();
  DPMI_ResetFaults();
  PC_RealModeReset();
  // A day has 0x1800B0 = 1573040 ticks; divided by 24 that gives the 65543 used here.
  if (options.VirtualClock) CLOCK_UseVirtual(VIRTUAL_CLOCK_START_TICKS);
  else CLOCK_UseHost();
  BIOS_Install();
  INT21_Install();
  CON_Start(options.ConsoleIn, options.ConsoleOut);
  if (!DOS_Start(options.Drives, error)) {
    CON_Stop();
    return false;
  }
  TLinkFaults faults;
  if (!LINK_ParseFaults(options.LinkFaults, faults, error)) {
    // gRunning is still false, so PC_Stop would do nothing; what has been started is taken down
    // here, last one first.
    DOS_Stop();
    CON_Stop();
    return false;
  }
  LINK_SetFaults(faults);
  LINK_SetTapOffload(options.LinkOffload);
  if (options.Link.empty()) {
    std::fprintf(stderr, "No packet driver loaded: start the program with --link tap:NAME to attach a network card.\n");
  } else if (!CARD_Install(options.PktDrvInt, options.Mac.data(), options.Link, error)) {
    DOS_Stop();
    CON_Stop();
    return false;
  }
  gRunning = true;
  return true;
}

// Takes the parts down in the reverse order of PC_Start. CARD_Remove is called even when no link
// was given and no card installed.
void PC_Stop() {
  if (!gRunning) return;
  CARD_Remove();
  DOS_Stop();
  CON_Stop();
  gRunning = false;
}

bool PC_Running() { return gRunning; }

namespace {
std::string ProgramName(const char* argv0) { return std::filesystem::path(argv0 ? argv0 : "").filename().string(); }
}  // namespace

// The program gets args with its name still first and the machine options gone. It has to return
// for PC_Stop to run; a call to exit() would pass it by.
int PC_RunProgram(int argc, char** argv, TProgramMain program) {
  std::vector<std::string> args(argv, argv + argc);
  TMachineOptions options;
  std::string error;
  const std::string name = ProgramName(argc > 0 ? argv[0] : nullptr);
  if (!PC_TakeMachineOptions(args, options, error)) {
    PC_UsageError(name, error);
    return PC_EXIT_USAGE;
  }
  if (!PC_Start(options, error)) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return PC_EXIT_FAILURE;
  }
  int code = program(args);
  PC_Stop();
  return code;
}

int PC_RunProgramWithUsage(int argc, char** argv, TProgramMain program, const TProgramUsage& usage) {
  std::vector<std::string> args(argv, argv + argc);
  if (PC_HelpAsked(args)) {
    PC_ShowUsage(usage.Text);
    return 0;
  }
  if (PC_VersionAsked(args)) {
    PC_ShowVersion(usage.Name);
    return 0;
  }
  TMachineOptions options;
  std::string error;
  // Check sees only what the machine options left over, and runs only if they parsed. Both results
  // are thrown away, since PC_RunProgram starts again from argv.
  if (!PC_TakeMachineOptions(args, options, error) || (usage.Check && !usage.Check(args, error))) {
    PC_UsageError(usage.Name, error);
    return PC_EXIT_USAGE;
  }
  return PC_RunProgram(argc, argv, program);
}

// args[1] is the first leftover, and its leading '-' only selects the wording of the message.
bool PC_NoArguments(const std::vector<std::string>& args, std::string& error) {
  if (args.size() <= 1) return true;
  error = (args[1].rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + args[1] + "'";
  return false;
}
