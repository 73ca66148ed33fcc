// Module ftpline: the FTP control connection as lines. Bytes arrive in pieces
// of any size; a command ends at CR LF, or at a bare LF. Bytes after the last
// line end wait for the next piece. A line longer than FTP_MAX_LINE is
// reported once and dropped up to its end, so no client can make the session
// hold more than that bound of an unfinished line.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

constexpr size_t FTP_MAX_LINE = 4096;  // longest command line taken, its line end included

enum TFTPLineKind : unsigned char {
  lkNone,     // no complete line yet
  lkLine,     // a command line, without its line end
  lkTooLong,  // a line over FTP_MAX_LINE was dropped
};

class TFTPLineCutter {
 public:
  // Takes the next piece of the byte stream.
  void Feed(std::string_view Bytes);
  // The oldest complete line (or too-long mark) not yet taken; lkNone when there is none.
  TFTPLineKind Next(std::string& Line);
  // Bytes of the line still waiting for its end.
  size_t Partial() const { return FPartial.size(); }

 private:
  struct TEntry {
    TFTPLineKind Kind;
    std::string Text;
  };
  std::deque<TEntry> FReady;
  std::string FPartial;
  bool FDiscarding = false;  // inside a line already reported too long
};
