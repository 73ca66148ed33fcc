// tavcall: a small client of tavrin's interrupt 0x65 service.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pc/machine.h"
#include "pc/realmode.h"
#include "tools/tavrin/tavrin.h"

namespace {
constexpr uint8_t BIOS_TIME_INT = 0x1A;
constexpr uint8_t BIOS_READ_TICKS = 0x00;
constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;
constexpr uint16_t ETHER_ADDR_LEN = 6;
constexpr uint16_t ETHER_HEADER_LEN = 14;
constexpr uint16_t ETHER_MAX_LEN = 1514;
constexpr size_t OUT_CHUNK = 256;

// The program's block after the prefix: output text, the address, the frame
// to send and the frame taken.
constexpr uint16_t AREA_TEXT = DOS_PSP_SIZE;
constexpr uint16_t AREA_ADDRESS = AREA_TEXT + OUT_CHUNK;
constexpr uint16_t AREA_SEND = AREA_ADDRESS + 16;
// The service's take function writes TAV_TAKE_SIZE bytes here however short the frame was, so this
// area must never be smaller than that.
constexpr uint16_t AREA_TAKE = AREA_SEND + 1520;
constexpr uint16_t AREA_END = AREA_TAKE + 1520;
static_assert(AREA_END + 512 <= TAVCALL_PARAGRAPHS * 16, "room for the stack");

// The helpers copy Program->Regs afresh for each interrupt, so the results of one call never leak
// into the next.
struct TCall {
  TDosProgram* Program;
  uint16_t Segment;
};

// DOS reads the text from DS:DX, so each piece is first copied into AREA_TEXT; 600 characters go
// out as 256, 256 and 88.
void Write(const TCall& c, uint16_t handle, std::string_view text) {
  while (!text.empty()) {
    size_t n = text.size() < OUT_CHUNK ? text.size() : OUT_CHUNK;
    PC_WriteBlock(PC_Linear(c.Segment, AREA_TEXT), text.data(), n);
    TRealRegs r = c.Program->Regs;
    r.SetAH(DOS_WRITE_HANDLE);
    r.SetBX(handle);
    r.SetCX(uint16_t(n));
    r.DS = c.Segment;
    r.SetDX(AREA_TEXT);
    PC_RunInterrupt(DOS_INT, r);
    text.remove_prefix(n);
  }
}

// Callers return straight after this, so nothing more of the program runs if control comes back
// from the interrupt.
void Exit(const TCall& c, uint8_t code) {
  TRealRegs r = c.Program->Regs;
  r.SetAH(DOS_EXIT);
  r.SetAL(code);
  PC_RunInterrupt(DOS_INT, r);
}

// Only prepares the registers: the caller adds its pointers and lengths and then raises
// TAV_SERVICE_INT itself.
TRealRegs Service(const TCall& c, uint16_t function) {
  TRealRegs r = c.Program->Regs;
  r.SetAX(function);
  return r;
}

// CX holds the high word and DX the low one: 0x0018 and 0x00AF make 0x1800AF, the last count
// before midnight.
uint32_t Ticks(const TCall& c) {
  TRealRegs r = c.Program->Regs;
  r.SetAH(BIOS_READ_TICKS);
  PC_RunInterrupt(BIOS_TIME_INT, r);
  return (uint32_t(r.CX()) << 16) | r.DX();
}

void Idle(const TCall& c) {
  TRealRegs r = c.Program->Regs;
  r.SetAX(DOS_RELEASE_TIME_SLICE);
  PC_RunInterrupt(DOS_MULTIPLEX_INT, r);
}

// A `sep` of 0 joins the digits without a gap; with ':' the bytes 0x02 and 0x1B give "02:1b".
std::string Hex(const uint8_t* bytes, size_t n, char sep) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && sep) s += sep;
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to `out`, and a failure can leave bytes there: "12zz" fails with 0x12 already added.
// Empty text succeeds with no bytes, so the caller has to check the length.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return true;
}

bool ParseFrame(const std::string& text, std::vector<uint8_t>& frame) {
  return ParseHex(text, frame) && frame.size() >= ETHER_HEADER_LEN && frame.size() <= ETHER_MAX_LEN;
}

// Function 3 once; true with the frame shown (its length as the service
// returned it in CX, and its bytes) when one was waiting. `own` tells whether
// it was addressed to this station.
bool TakeOne(const TCall& c, const uint8_t* address, bool& own) {
  TRealRegs r = Service(c, TAV_FN_TAKE);
  r.DS = c.Segment;
  r.SetSI(AREA_TAKE);
  PC_RunInterrupt(TAV_SERVICE_INT, r);
  if (r.BL() != TAV_OK) return false;
  uint8_t frame[TAV_TAKE_SIZE];
  PC_ReadBlock(PC_Linear(c.Segment, AREA_TAKE), frame, sizeof frame);
  size_t length = r.CX() < sizeof frame ? r.CX() : sizeof frame;
  Write(c, DOS_STDOUT, "Frame: " + Hex(frame, length, 0) + " (" + std::to_string(length) + " bytes)\n");
  own = length >= ETHER_ADDR_LEN && std::memcmp(frame, address, ETHER_ADDR_LEN) == 0;
  return true;
}
// Function 2 with the frame in AREA_SEND; false (with the message) when it failed.
bool Send(const TCall& c, size_t len) {
  TRealRegs r = Service(c, TAV_FN_SEND);
  r.DS = c.Segment;
  r.SetSI(AREA_SEND);
  r.SetCX(uint16_t(len));
  PC_RunInterrupt(TAV_SERVICE_INT, r);
  if (r.BL() != TAV_OK) {
    Write(c, DOS_STDERR, "Send failed: driver error " + std::to_string(r.BL()) + "\n");
    return false;
  }
  Write(c, DOS_STDOUT, "Sent " + std::to_string(len) + " bytes.\n");
  return true;
}
}  // namespace

bool TAVCALL_CheckArguments(const std::vector<std::string>& args, std::string& error) {
  std::vector<uint8_t> frame;
  if (args.size() > 2) {
    error = "unexpected argument '" + args[2] + "'";
  } else if (args.size() == 2 && args[1].rfind("-", 0) == 0) {
    error = "unknown option '" + args[1] + "'";
  } else if (args.size() == 2 && !ParseFrame(args[1], frame)) {
    error = "FRAME takes 14 to 1514 bytes in hexadecimal, not '" + args[1] + "'";
  } else {
    return true;
  }
  return false;
}

void TAVCALL_Main(TDosProgram& program, const std::vector<std::string>& args) {
  TCall c{&program, program.Segment};
  std::vector<uint8_t> frame;
  std::string error;
  if (!TAVCALL_CheckArguments(args, error)) {
    Write(c, DOS_STDERR, "tavcall: " + error + "\n");
    Exit(c, PC_EXIT_USAGE);
    return;
  }
  if (args.size() == 2) ParseFrame(args[1], frame);
  TRealRegs r = Service(c, TAV_FN_CHECK);
  PC_RunInterrupt(TAV_SERVICE_INT, r);
  if (r.AX() != TAV_INSTALLED) {
    Write(c, DOS_STDERR, "TAVRIN is not loaded.\n");
    Exit(c, 1);
    return;
  }
  r = Service(c, TAV_FN_ADDRESS);
  r.ES = c.Segment;
  r.SetDI(AREA_ADDRESS);
  r.SetCX(ETHER_ADDR_LEN);
  PC_RunInterrupt(TAV_SERVICE_INT, r);
  uint8_t address[ETHER_ADDR_LEN];
  PC_ReadBlock(PC_Linear(c.Segment, AREA_ADDRESS), address, sizeof address);
  Write(c, DOS_STDOUT, "Interface address: " + Hex(address, sizeof address, ':') + "\n");

  bool own = false;
  if (frame.empty()) {
    while (TakeOne(c, address, own)) {
    }
    Exit(c, 0);
    return;
  }
  PC_WriteBlock(PC_Linear(c.Segment, AREA_SEND), frame.data(), frame.size());
  // Sent again while no answer came, as a peer may drop the first (a link
  // that has only just come up).
  uint32_t last = Ticks(c), waited = 0, nextSend = 0;
  for (int sends = 0; waited < TAVCALL_WAIT_TICKS;) {
    if (sends < TAVCALL_SENDS && waited >= nextSend) {
      if (!Send(c, frame.size())) {
        Exit(c, 1);
        return;
      }
      ++sends;
      nextSend += TAVCALL_RESEND_TICKS;
    }
    bool took = TakeOne(c, address, own);
    if (took && own) {
      Exit(c, 0);
      return;
    }
    if (!took) Idle(c);
    uint32_t now = Ticks(c);
    waited += now >= last ? now - last : now + BIOS_TICKS_PER_DAY - last;  // the count restarts at midnight
    last = now;
  }
  Write(c, DOS_STDERR, "No answer.\n");
  Exit(c, 1);
}
