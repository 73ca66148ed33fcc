// tavrin as a program of its own: one emulated PC that runs it once. To keep
// it resident for another program, run both in one session (see session).
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/tavrin/tavrin.h"

namespace {
int Run(std::vector<std::string>& args) { return INT21_Exec(TAV_Main, TAV_PARAGRAPHS, args); }
}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Run); }
