// What portico serves and what it keeps for itself: its accounts file, its
// log and the packet driver's handle file are host files that no FTP client
// may read or remove, so none of them may lie inside the served drive.
#pragma once
#include <string>
#include <vector>

#include "pc/machine.h"

struct TKeptFile {
  std::string What;  // "the accounts file"
  std::string Path;  // host path, as given
};

// The host directory that the served drive C: shows: its --drive mapping,
// or the current directory without one.
std::string Portico_ServedDir(const TMachineOptions& Machine);
// The files portico keeps while it runs: the accounts file and the log when
// given, and the packet driver's handle file (in the current directory)
// when a link is attached.
std::vector<TKeptFile> Portico_KeptFiles(const TMachineOptions& Machine, const std::string& AccountsFile,
                                         const std::string& LogFile);
// False, with a message naming the file and the drive, when one of Files lies
// inside DriveDir (symbolic links resolved; a file not made yet counts by
// where it would be made).
bool Portico_CheckOutsideDrive(const std::string& DriveDir, const std::vector<TKeptFile>& Files, std::string& error);
// True when Root (client form, "/pub") is a directory of the drive whose
// host directory is DriveDir.
bool Portico_RootExists(const std::string& DriveDir, const std::string& Root);
