// Any byte stream through the console's key decoder: the same keys however the
// stream is split across reads, every 0 followed by a scan code, and no more
// than two key bytes per input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pc/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;  // the first byte picks where the second read starts
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  cut = cut < bytes.size() ? cut : bytes.size();

  std::string whole = CON_DecodeKeys(bytes);
  TKeyDecoder d;
  std::string split;
  CON_DecoderFeed(d, bytes.substr(0, cut), split);
  CON_DecoderFeed(d, bytes.substr(cut), split);
  CON_DecoderFlush(d, split);
  if (split != whole) std::abort();
  if (whole.size() > 2 * bytes.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] != 0) continue;
    if (i + 1 >= whole.size() || whole[i + 1] == 0) std::abort();
    ++i;
  }
  return 0;
}
