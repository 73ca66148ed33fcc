// session: runs several 16-bit programs one after another in one emulated PC,
// so that a program that stays resident (tavrin) is there for the next.
//
//   session [machine options] PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...
//
// Programs: tavrin, wirepeek, tavcall, pktinfo. The exit code is the last
// program's. SIGINT, SIGTERM or SIGHUP ends the running program (as the Esc
// key) and then the session: no later program starts, and the exit code is
// 128 plus the signal's number.
#include <cstdio>

#include "pc/console.h"
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/tavrin/tavrin.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
constexpr char THEN[] = "--then";
constexpr int EXIT_SIGNAL_BASE = 128;  // the shell's code for a command ended by a signal

struct TProgram {
  const char* Name;
  TDosProgramMain Main;
  uint16_t Paragraphs;
  // Refuses arguments the program does not take, before the PC starts.
  bool (*Check)(const std::vector<std::string>& args, std::string& error);
};

const TProgram PROGRAMS[] = {
    {"tavrin", TAV_Main, TAV_PARAGRAPHS, PC_NoArguments},
    {"wirepeek", WP_Main, WP_PARAGRAPHS, WP_CheckArguments},
    {"tavcall", TAVCALL_Main, TAVCALL_PARAGRAPHS, TAVCALL_CheckArguments},
    {"pktinfo", PKTINFO_Main, PKTINFO_PARAGRAPHS, PC_NoArguments},
};

const TProgram* Find(const std::string& name) {
  for (const TProgram& p : PROGRAMS)
    if (name == p.Name) return &p;
  return nullptr;
}

const char* const USAGE =
    "usage: session [machine options] PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...\n"
    "  Runs the programs one after another in one emulated PC; the exit code is the last one's.\n"
    "  programs: tavrin, wirepeek, pktinfo, tavcall [FRAME] (FRAME: 14 to 1514 bytes in hexadecimal)\n";

// The command lines, each starting with its program's name (as args[0]).
bool Split(const std::vector<std::string>& args, std::vector<std::vector<std::string>>& runs, std::string& error) {
  runs.emplace_back();
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == THEN) runs.emplace_back();
    else runs.back().push_back(args[i]);
  }
  for (const auto& run : runs) {
    if (run.empty()) {
      error = "no program named";
      return false;
    }
    const TProgram* p = Find(run[0]);
    if (!p) {
      error = std::string("unknown ") + (run[0].rfind("-", 0) == 0 ? "option '" : "program '") + run[0] + "'";
      return false;
    }
    if (p->Check && !p->Check(run, error)) {
      error = run[0] + ": " + error;
      return false;
    }
  }
  return true;
}

bool CheckRuns(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::vector<std::string>> runs;
  return Split(args, runs, error);
}

int Run(std::vector<std::string>& args) {
  std::vector<std::vector<std::string>> runs;
  std::string error;
  if (!Split(args, runs, error)) {
    PC_UsageError("session", error);
    return PC_EXIT_USAGE;
  }
  int code = 0;
  for (const auto& run : runs) {
    if (int sig = CON_StopSignal()) {
      std::fprintf(stderr, "session: stopped by signal %d; %s and the programs after it did not start\n", sig,
                   run[0].c_str());
      return EXIT_SIGNAL_BASE + sig;
    }
    const TProgram* p = Find(run[0]);
    code = INT21_Exec(p->Main, p->Paragraphs, run);
    if (code < 0) {
      std::fprintf(stderr, "session: not enough conventional memory to run %s\n", p->Name);
      return PC_EXIT_FAILURE;
    }
  }
  if (int sig = CON_StopSignal()) return EXIT_SIGNAL_BASE + sig;
  return code;
}

const TProgramUsage SESSION_USAGE = {"session", USAGE, CheckRuns};
}  // namespace

int main(int argc, char** argv) { return PC_RunProgramWithUsage(argc, argv, Run, SESSION_USAGE); }
