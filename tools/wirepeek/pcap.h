// pcap: the classic capture file format (the one tcpdump, tshark and
// Wireshark read): a 24-byte file header, then per frame a 16-byte record
// header and the frame's bytes. Every field is little-endian, the byte order
// of the PC. Times are seconds and microseconds since 1 January 1970, made
// from the DOS date and the BIOS tick count.
#pragma once
#include <cstdint>

constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;  // microsecond times
constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_LINKTYPE_ETHERNET = 1;
constexpr int PCAP_FILE_HEADER_SIZE = 24;
constexpr int PCAP_RECORD_HEADER_SIZE = 16;
constexpr uint32_t PCAP_SECONDS_PER_DAY = 86400;

// One BIOS tick is 65536 / 1193182 seconds.
constexpr uint64_t PCAP_TICK_US_NUM = 65536ull * 1000000ull;
constexpr uint64_t PCAP_TICK_US_DEN = 1193182ull;

struct TPcapTime {
  uint32_t Seconds;
  uint32_t Micros;
};

// The file header: frames of Ethernet, none kept longer than `snaplen`.
void pcap_file_header(uint8_t* out, uint32_t snaplen);
// The record header of a frame of `length` bytes kept whole.
void pcap_record_header(uint8_t* out, TPcapTime time, uint32_t length);
// The time `ticks` BIOS ticks after midnight of the date (year, month 1 to
// 12, day 1 to 31), the way DOS keeps both: local time.
TPcapTime pcap_time(int year, int month, int day, uint32_t ticks);
