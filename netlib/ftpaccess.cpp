#include "netlib/ftpaccess.h"

#include <cctype>
#include <vector>

namespace {
constexpr unsigned char LAST_CONTROL = 31;
constexpr unsigned char DEL_CHAR = 127;

// A character that may stand in a root's name: no separator of DOS paths, no
// wildcard, no drive colon, nothing a terminal would act on.
bool RootNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > LAST_CONTROL && u != DEL_CHAR && c != '\\' && c != ':' && c != '*' && c != '?';
}
}  // namespace

bool FTPAccess_NormalRoot(const std::string& Text, std::string& Root) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t slash = Text.find('/', start);
    if (slash == std::string::npos) slash = Text.size();
    std::string name = Text.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;  // "//" and a leading or trailing "/"
    if (name == "." || name == "..") return false;
    for (char c : name)
      if (!RootNameChar(c)) return false;
    names.push_back(name);
  }
  std::string out;
  for (const std::string& n : names) out += "/" + n;
  Root = out.empty() ? "/" : out;
  return true;
}

bool FTPAccess_Writes(const std::string& Verb, const std::string& Param) {
  static const char* const WRITES[] = {"STOR", "STOU", "APPE", "DELE", "MKD", "XMKD", "RMD",
                                       "XRMD", "RNFR", "RNTO", "MFMT", "MFCT", "MFF"};
  for (const char* w : WRITES)
    if (Verb == w) return true;
  if (Verb != "SITE") return false;
  std::string sub;
  for (char c : Param) {
    if (c == ' ' || c == '\t') break;
    sub += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return !sub.empty() && sub != "HELP";
}
