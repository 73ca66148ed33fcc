// DOS services of the emulated PC: drives mapped to host directories, files,
// directories, interrupt vectors, terminate-and-stay-resident.
#pragma once
#include <string>
#include <vector>

#include "pc/machine.h"

// Maps the drives (C: is the current directory when none is given) and sets
// the current drive and directory from the host's working directory.
bool DOS_Start(const std::vector<TDriveMapping>& drives, std::string& error);
void DOS_Stop();
