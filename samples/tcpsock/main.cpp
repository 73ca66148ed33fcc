// client: the machine options come off the command line first; the rest is
// the client's own (client.cpp). --help, and a bad or unknown option, are
// answered before the PC starts.
#include "pc/machine.h"
#include "samples/tcpsock/client.h"

int main(int argc, char** argv) {
  const TProgramUsage usage = {"client", Client_Help(), Client_CheckOptions};
  return PC_RunProgramWithUsage(argc, argv, Client_Main, usage);
}
