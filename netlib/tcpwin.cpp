// Module tcpwin: the windowed mode's setting.
#include "netlib/tcpwin.h"

namespace {
uint16_t WindowSize = 0;
constexpr size_t MOST_DIGITS = 6;

bool InRange(uint32_t Bytes) { return Bytes == 0 || (Bytes >= TCPWIN_SMALLEST && Bytes <= TCPWIN_LARGEST); }
}  // namespace

bool TCPWin_SetSize(uint32_t Bytes) {
  if (!InRange(Bytes)) return false;
  WindowSize = uint16_t(Bytes);
  return true;
}

uint16_t TCPWin_Size() { return WindowSize; }

bool TCPWin_ParseOption(const std::string& Text, uint16_t& Bytes, std::string& Error) {
  bool digits = !Text.empty() && Text.size() <= MOST_DIGITS;
  uint32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) v = v * 10 + uint32_t(c - '0');
  }
  if (!digits || !InRange(v)) {
    Error = "--tcp-window takes 0 (one segment at a time) or a window of " + std::to_string(TCPWIN_SMALLEST) +
            " to " + std::to_string(TCPWIN_LARGEST) + " bytes, not '" + Text + "'";
    return false;
  }
  Bytes = uint16_t(v);
  return true;
}
