// wirepeek as a program of its own: one emulated PC that runs it once.
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
int Run(std::vector<std::string>& args) { return INT21_Exec(WP_Main, WP_PARAGRAPHS, args); }

const TProgramUsage USAGE = {
    "wirepeek",
    "usage: wirepeek [machine options] [FILE]\n"
    "  Switches the packet driver to promiscuous reception and dumps every frame in hexadecimal\n"
    "  to standard output until a key is pressed (or a signal).\n"
    "  FILE                     also write every frame shown to FILE (a DOS path on one of the PC's\n"
    "                           drives) in pcap format (default: no capture file)\n",
    WP_CheckArguments};
}  // namespace

int main(int argc, char** argv) { return PC_RunProgramWithUsage(argc, argv, Run, USAGE); }
