// client: the machine options come off the command line first; the rest is
// the client's own (client.cpp).
#include "pc/machine.h"
#include "samples/tcpsock/client.h"

int main(int argc, char** argv) { return PC_RunProgram(argc, argv, Client_Main); }
