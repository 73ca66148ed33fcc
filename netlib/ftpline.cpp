#include "netlib/ftpline.h"

void TFTPLineCutter::Feed(std::string_view Bytes) {
  while (!Bytes.empty()) {
    size_t lf = Bytes.find('\n');
    std::string_view piece = Bytes.substr(0, lf);  // the whole rest when there is no LF
    Bytes = lf == std::string_view::npos ? std::string_view() : Bytes.substr(lf + 1);
    if (!FDiscarding) {
      // A line with its line end may take FTP_MAX_LINE bytes: what waits for
      // the LF may take one fewer.
      if (FPartial.size() + piece.size() < FTP_MAX_LINE) {
        FPartial.append(piece);
      } else {
        FPartial.clear();
        FReady.push_back({lkTooLong, {}});
        FDiscarding = true;
      }
    }
    if (lf == std::string_view::npos) break;
    if (FDiscarding) {
      FDiscarding = false;
      continue;
    }
    if (!FPartial.empty() && FPartial.back() == '\r') FPartial.pop_back();
    FReady.push_back({lkLine, std::move(FPartial)});
    FPartial.clear();
  }
}

TFTPLineKind TFTPLineCutter::Next(std::string& Line) {
  Line.clear();
  if (FReady.empty()) return lkNone;
  TEntry e = std::move(FReady.front());
  FReady.pop_front();
  Line = std::move(e.Text);
  return e.Kind;
}
