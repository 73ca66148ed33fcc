/*
 * Builds the two pcap headers field by field in the caller's buffer, so neither struct padding nor
 * the host's byte order affects them, and turns a DOS date and tick count into a record's time.
 */
#include "tools/wirepeek/pcap.h"

#include <chrono>

namespace {
constexpr uint32_t MICROS_PER_SECOND = 1000000;
constexpr uint32_t THIS_ZONE = 0;   // times are the PC's own
constexpr uint32_t SIG_FIGS = 0;

uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  return p + 2;
}

// The low word goes first, so 0xA1B2C3D4 is stored as D4 C3 B2 A1.
uint8_t* Put32(uint8_t* p, uint32_t v) {
  return Put16(Put16(p, uint16_t(v)), uint16_t(v >> 16));
}
}  // namespace

void pcap_file_header(uint8_t* out, uint32_t snaplen) {
  uint8_t* p = Put32(out, PCAP_MAGIC);
  p = Put16(p, PCAP_VERSION_MAJOR);
  p = Put16(p, PCAP_VERSION_MINOR);
  p = Put32(p, THIS_ZONE);
  p = Put32(p, SIG_FIGS);
  p = Put32(p, snaplen);
  Put32(p, PCAP_LINKTYPE_ETHERNET);
}

void pcap_record_header(uint8_t* out, TPcapTime time, uint32_t length) {
  uint8_t* p = Put32(out, time.Seconds);
  p = Put32(p, time.Micros);
  p = Put32(p, length);  // bytes in the file
  Put32(p, length);      // bytes on the wire
}

TPcapTime pcap_time(int year, int month, int day, uint32_t ticks) {
  using namespace std::chrono;
  sys_days date{year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                               std::chrono::day{unsigned(day)}}};
  // Multiplying before dividing keeps the fraction of each tick: 19 ticks give 1043582
  // microseconds, that is 1 second and 43582, while 19 times a truncated 54925 would give 1043575.
  uint64_t micros = uint64_t(ticks) * PCAP_TICK_US_NUM / PCAP_TICK_US_DEN;
  uint64_t seconds = uint64_t(date.time_since_epoch().count()) * PCAP_SECONDS_PER_DAY + micros / MICROS_PER_SECOND;
  return TPcapTime{uint32_t(seconds), uint32_t(micros % MICROS_PER_SECOND)};
}
