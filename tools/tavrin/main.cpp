// tavrin as a program of its own: one emulated PC that runs it once. To keep
// it resident for another program, run both in one session (see session).
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/tavrin/tavrin.h"

namespace {
int Run(std::vector<std::string>& args) { return INT21_Exec(TAV_Main, TAV_PARAGRAPHS, args); }

const TProgramUsage USAGE = {
    "tavrin",
    "usage: tavrin [machine options]\n"
    "  Attaches to the packet driver at interrupt 0x60, keeps the frames it receives and offers\n"
    "  them through interrupt 0x65. It takes no options of its own; to keep it loaded for\n"
    "  another program, run both in one session (session tavrin --then PROGRAM).\n",
    PC_NoArguments};
}  // namespace

int main(int argc, char** argv) { return PC_RunProgramWithUsage(argc, argv, Run, USAGE); }
