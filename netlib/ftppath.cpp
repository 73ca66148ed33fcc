/*
 * Translates between DOS paths and the slash paths a client sees, in lower case both ways.
 * FTP_AdjustPath resolves a client's path below the root, FTP_ClientPath takes the root off again,
 * and FTP_NameAllowed judges the characters of a backslash path without asking the disk.
 */
#include "netlib/ftppath.h"

#include <algorithm>
#include <vector>

#include "netlib/util.h"

std::string UnixFileName(const std::string& Path) {
  std::string s = StrLower(Path);
  // "C:\PUB\" ends as "/pub"; a lone slash is kept below, so "C:\" ends as "/" and not as an empty
  // name.
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}


std::string FTP_AdjustPath(const std::string& RootPath, const std::string& CurrentPath, const std::string& Path) {
  if (Path.empty()) return StrLower(GoodDir(CurrentPath));
  std::string p = Path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  std::string root = GoodDir(RootPath);
  if (p.empty()) return StrLower(root);
  for (char& c : p)
    if (c == '/') c = '\\';

  std::vector<std::string> parts;
  auto apply = [&parts](const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t sep = text.find('\\', start);
      if (sep == std::string::npos) sep = text.size();
      std::string comp = text.substr(start, sep - start);
      if (comp == "..") {
        // A ".." with no parts left is ignored, so it cannot climb above the root.
        if (!parts.empty()) parts.pop_back();
      } else if (!comp.empty() && comp != ".") {
        parts.push_back(comp);
      }
      start = sep + 1;
    }
  };
  if (p[0] != '\\') {
    // Relative: start from the components of the current directory below the root.
    const std::string& cur = CurrentPath;
    if (cur.size() >= root.size() && SameText(cur.substr(0, root.size()), root)) apply(cur.substr(root.size()));
  }
  apply(p);
  std::string result = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) result += '\\';
    result += parts[i];
  }
  return StrLower(result);
}


std::string FTP_ClientPath(const std::string& RootPath, const std::string& Path) {
  std::string root = GoodDir(RootPath);
  std::string path = GoodDir(Path);
  if (path.size() < root.size() || !SameText(path.substr(0, root.size()), root)) return UnixFileName(Path);
  // Path may be the root without its last backslash, one shorter than root: min keeps substr in
  // range, and the result is "/".
  return UnixFileName("c:\\" + Path.substr(std::min(root.size(), Path.size())));
}

namespace {
constexpr unsigned char FIRST_NAME_CHAR = 32;
constexpr const char* NEVER_IN_NAMES = "\"<>|:";
}  // namespace

bool FTP_NameAllowed(const std::string& Path, bool WildcardsInLast) {
  // The colon of a drive is skipped here; one further on is refused.
  size_t start = Path.size() >= 2 && Path[1] == ':' ? 2 : 0;
  size_t last = Path.find_last_of('\\');
  for (size_t i = start; i < Path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(Path[i]);
    if (c < FIRST_NAME_CHAR || std::string(NEVER_IN_NAMES).find(char(c)) != std::string::npos) return false;
    // With WildcardsInLast, "c:\pub\*.txt" passes but "c:\p*\a.txt" does not.
    bool inLast = last == std::string::npos || i > last;
    if ((c == '*' || c == '?') && !(WildcardsInLast && inLast)) return false;
  }
  return true;
}
