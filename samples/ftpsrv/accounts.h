// portico's accounts, which live outside the emulated PC: the accounts file
// named on the command line is a host file, read once before the PC starts,
// and --passwd reads a password from the host's terminal or standard input.
#pragma once
#include <string>

// The whole accounts file; false with a message when it cannot be read.
bool Portico_ReadAccountsFile(const std::string& Path, std::string& Text, std::string& error);
// --passwd NAME: reads a password (twice, without echo, from a terminal; one
// line from standard input otherwise) and prints the line "NAME:hash".
// Returns the exit code.
int Portico_Passwd(const std::string& Name);
