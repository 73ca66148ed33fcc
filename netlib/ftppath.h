// Module ftppath: the FTP server's paths. A client names files in Unix form
// ("/pub/a.txt", "../b"); the server works with DOS paths below the root it
// serves. Every path a client gives maps to one below that root: ".." stops
// there, and drive letters or wildcards stay plain names below it.
#pragma once
#include <string>

// The client's view of a DOS path: lower case, no drive, "/" separators.
std::string UnixFileName(const std::string& Path);
// The DOS path, in lower case, of the client's Path: absolute ones start at
// RootPath, relative ones at CurrentPath (a directory below RootPath). An
// empty Path is the current directory.
std::string FTP_AdjustPath(const std::string& RootPath, const std::string& CurrentPath, const std::string& Path);
// The client's view of a DOS path below a session's RootPath: the root is
// "/" (an account rooted below the drive never sees what is above it).
std::string FTP_ClientPath(const std::string& RootPath, const std::string& Path);
// True when every name of the DOS Path (after its drive) is one DOS allows:
// no control characters and none of " < > | : (nor * ?, except in the last
// name of a listing pattern when WildcardsInLast).
bool FTP_NameAllowed(const std::string& Path, bool WildcardsInLast);
