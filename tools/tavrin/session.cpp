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
#include <cstring>

#include "pc/console.h"
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/tavrin/tavrin.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
constexpr char THEN[] = "--then";
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SIGNAL_BASE = 128;  // the shell's code for a command ended by a signal

struct TProgram {
  const char* Name;
  TDosProgramMain Main;
  uint16_t Paragraphs;
};

const TProgram PROGRAMS[] = {
    {"tavrin", TAV_Main, TAV_PARAGRAPHS},
    {"wirepeek", WP_Main, WP_PARAGRAPHS},
    {"tavcall", TAVCALL_Main, TAVCALL_PARAGRAPHS},
    {"pktinfo", PKTINFO_Main, PKTINFO_PARAGRAPHS},
};

const TProgram* Find(const std::string& name) {
  for (const TProgram& p : PROGRAMS)
    if (name == p.Name) return &p;
  return nullptr;
}

void Usage() {
  std::fprintf(stderr,
               "usage: session [machine options] PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...\n"
               "programs: tavrin, wirepeek, tavcall, pktinfo\n%s\n",
               PC_MachineOptionsHelp());
}

// The command lines, each starting with its program's name (as args[0]).
bool Split(const std::vector<std::string>& args, std::vector<std::vector<std::string>>& runs) {
  runs.emplace_back();
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == THEN) runs.emplace_back();
    else runs.back().push_back(args[i]);
  }
  for (const auto& run : runs) {
    if (run.empty()) return false;
    if (!Find(run[0])) {
      std::fprintf(stderr, "session: unknown program '%s'\n", run[0].c_str());
      return false;
    }
  }
  return true;
}

int Run(std::vector<std::string>& args) {
  std::vector<std::vector<std::string>> runs;
  if (!Split(args, runs)) {
    Usage();
    return EXIT_USAGE;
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
      return EXIT_USAGE;
    }
  }
  if (int sig = CON_StopSignal()) return EXIT_SIGNAL_BASE + sig;
  return code;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    }
  }
  return PC_RunProgram(argc, argv, Run);
}
