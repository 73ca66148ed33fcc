// wirepeek as a program of its own: one emulated PC that runs it once.
#include "pc/int21.h"
#include "pc/machine.h"
#include "tools/wirepeek/wirepeek.h"

namespace {
int Run(std::vector<std::string>& args) { return INT21_Exec(WP_Main, WP_PARAGRAPHS, args); }
}  // namespace

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Run); }
