#include "netlib/ftpcons.h"

namespace {
constexpr unsigned char LAST_BLANK = 32;  // blanks and control codes are this and below
constexpr unsigned char DEL_CHAR = 127;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= LAST_BLANK; }

void AppendVisible(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < LAST_BLANK && c != '\r' && c != '\n' && c != '\t') || c == DEL_CHAR) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}
}  // namespace

// A line of received or sent text whose verb is PASS: blanks and control
// characters may come first, the verb in any case, then the end of the line
// or any character up to a blank.
bool FTP_IsPassLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.size() - i < 4) return false;
  static const char kPass[] = "PASS";
  for (size_t k = 0; k < 4; ++k) {
    char c = line[i + k];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != kPass[k]) return false;
  }
  return i + 4 == line.size() || IsBlank(line[i + 4]);
}

std::string FTP_ConsoleText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() + 8);
  size_t start = 0;
  while (start < Text.size()) {
    size_t lf = Text.find('\n', start);
    size_t end = lf == std::string_view::npos ? Text.size() : lf + 1;
    std::string_view line = Text.substr(start, end - start);
    if (FTP_IsPassLine(line)) out += "PASS\r\n";
    else AppendVisible(out, line);
    start = end;
  }
  return out;
}

std::string FTP_ConsoleTagged(std::string_view Tag, std::string_view Text) {
  std::string shown = FTP_ConsoleText(Text), out;
  std::string prefix = "[";
  prefix.append(Tag).append("] ");
  size_t start = 0;
  while (start < shown.size()) {
    size_t lf = shown.find('\n', start);
    size_t end = lf == std::string::npos ? shown.size() : lf + 1;
    std::string_view line = std::string_view(shown).substr(start, end - start);
    if (line != "\r\n" && line != "\n") out += prefix;
    out += line;
    start = end;
  }
  return out;
}
