#include "pc/dos.h"

// Placeholder until the DOS file services land.
bool DOS_Start(const std::vector<TDriveMapping>&, std::string&) { return true; }
void DOS_Stop() {}
