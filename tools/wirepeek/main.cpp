// wirepeek as a program of its own: one emulated PC that runs it once.
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
constexpr int EXIT_USAGE = 2;

int Run(std::vector<std::string>& args) { return INT21_Exec(WP_Main, WP_PARAGRAPHS, args); }

// One argument at most, the capture file; nothing that looks like an option.
bool CheckArguments(const std::vector<std::string>& args, std::string& error) {
  if (args.size() > 1 && args[1].rfind("-", 0) == 0) {
    error = "unknown option '" + args[1] + "'";
    return false;
  }
  if (args.size() > 2) {
    error = "unexpected argument '" + args[2] + "'";
    return false;
  }
  return true;
}

const TProgramUsage USAGE = {
    "wirepeek",
    "usage: wirepeek [machine options] [FILE]\n"
    "  Switches the packet driver to promiscuous reception and dumps every frame in hexadecimal\n"
    "  to standard output until a key is pressed (or a signal).\n"
    "  FILE                     also write every frame shown to FILE (a DOS path on one of the PC's\n"
    "                           drives) in pcap format (default: no capture file)\n",
    EXIT_USAGE, CheckArguments};
}  // namespace

int main(int argc, char** argv) { return PC_RunProgramWithUsage(argc, argv, Run, USAGE); }
