// wirepeek as a program of its own: one emulated PC that runs it once.
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
constexpr int EXIT_USAGE = 2;

int Run(std::vector<std::string>& args) { return INT21_Exec(WP_Main, WP_PARAGRAPHS, args); }

const TProgramUsage USAGE = {
    "wirepeek",
    "usage: wirepeek [machine options]\n"
    "  Switches the packet driver to promiscuous reception and dumps every frame in hexadecimal\n"
    "  to standard output until a key is pressed (or a signal). It takes no options of its own.\n",
    EXIT_USAGE, PC_NoArguments};
}  // namespace

int main(int argc, char** argv) { return PC_RunProgramWithUsage(argc, argv, Run, USAGE); }
