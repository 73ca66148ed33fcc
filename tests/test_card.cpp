// The emulated packet driver on the hub link: its resident bytes, every
// function and error code, the receive modes, type templates and the two
// receiver upcalls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pc/card.h"
#include "pc/dpmi.h"
#include "pc/link/hub.h"
#include "pc/memory.h"
#include "pc/realmode.h"
#include "support/pc_fixture.h"

namespace {
constexpr uint8_t PD_INT = 0x60;
// The lowest bit of the first byte marks a group address: it is clear in 02, set in the 01 of
// MULTICAST and in BROADCAST.
const uint8_t CARD_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x17};
const uint8_t OTHER_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t MULTICAST[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const uint8_t TYPE_IP[2] = {0x08, 0x00};
const uint8_t TYPE_ARP[2] = {0x08, 0x06};

// A receiver in real mode: answers the first upcall with its buffer (or 0:0)
// and records both upcalls and the frames it was handed.
struct TReceiver {
  // Goes to access_type in ES:DI as the address the driver calls; Buffer is what the receiver
  // hands back in ES:DI.
  TRealPtr Entry{};
  TRealPtr Buffer{};
  bool Refuse = false;
  std::vector<TRealRegs> Calls;
  std::vector<std::vector<uint8_t>> Frames;
};

void ReceiverProc(TRealRegs& r, void* context) {
  auto* rec = static_cast<TReceiver*>(context);
  // The registers are saved before ES:DI is changed below, so Calls shows them just as the driver
  // passed them.
  rec->Calls.push_back(r);
  if (r.AX() == 0) {
    r.ES = rec->Refuse ? 0 : rec->Buffer.Segment;
    r.SetDI(rec->Refuse ? 0 : rec->Buffer.Offset);
  } else if (r.AX() == 1) {
    // On the second upcall CX holds the length and DS:SI the place of the copied frame.
    std::vector<uint8_t> f(r.CX());
    PC_ReadBlock(PC_Linear(r.DS, r.SI()), f.data(), f.size());
    rec->Frames.push_back(f);
  }
}

// Builds destination, source and type, then a payload that depends on position, so a shifted copy
// is noticed: byte 14 is 14 * 7 + 165 = 263, stored as 7. The length must be at least the 14
// header bytes.
std::vector<uint8_t> Frame(const uint8_t* dst, const uint8_t* type, size_t len = 60, uint8_t fill = 0xA5) {
  std::vector<uint8_t> f(len, fill);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, OTHER_MAC, 6);
  std::memcpy(f.data() + 12, type, 2);
  for (size_t i = 14; i < len; ++i) f[i] = uint8_t(i * 7 + fill);
  return f;
}

class CardTest : public PCTest {
 protected:
  // Starts the machine directly with the hub link, which is what loads the packet driver these
  // tests call.
  void SetUp() override {
    TMachineOptions options = DefaultOptions();
    options.Link = "hub";
    StartPC(options);
  }

  // Works on a copy of the registers, so a caller can issue the same request twice. The check
  // covers only the simulated interrupt itself; a refusal by the driver comes back in the carry
  // flag and DH.
  TRealRegs Call(uint8_t function, TRealRegs r = {}) {
    r.SetAH(function);
    EXPECT_TRUE(DPMI_SimulateRealModeInterrupt(PD_INT, r));
    return r;
  }

  void InitReceiver(TReceiver& rec, TNativeReturn ret = TNativeReturn::Retf) {
    // The routine keeps a pointer to rec, so rec must outlive every frame injected while its
    // handle is open.
    rec.Entry = PC_AddRomRoutine(ReceiverProc, &rec, ret);
    uint16_t seg = 0;
    // DOS memory is counted in 16-byte paragraphs: 128 of them give 2048 bytes, enough for the
    // longest frame of 1514.
    ASSERT_TRUE(PC_DosAlloc(2048 / 16, seg));
    rec.Buffer = TRealPtr{0, seg};
  }

  // access_type for class 1, any type, with a template of `len` bytes.
  TRealRegs Access(const TReceiver& rec, const uint8_t* tmpl = nullptr, uint16_t len = 0) {
    TRealRegs r{};
    r.SetAL(PD_CLASS_ETHERNET);
    r.SetBX(PD_ANY_TYPE);
    r.SetDL(0);
    if (len > 0) {
      uint16_t seg = 0;
      // The template has to lie in memory that real mode can address. One paragraph limits it to
      // 16 bytes, and SI stays 0 from the cleared registers.
      EXPECT_TRUE(PC_DosAlloc(1, seg));
      PC_WriteBlock(PC_Linear(seg, 0), tmpl, len);
      r.DS = seg;
    }
    // A length of 0 means no template, so the handle takes every frame type.
    r.SetCX(len);
    r.ES = rec.Entry.Segment;
    r.SetDI(rec.Entry.Offset);
    return Call(PD_ACCESS_TYPE, r);
  }

  uint16_t Open(const TReceiver& rec, const uint8_t* tmpl = nullptr, uint16_t len = 0) {
    TRealRegs r = Access(rec, tmpl, len);
    EXPECT_FALSE(r.Carry());
    return r.AX();
  }

  void SetMode(uint16_t handle, uint16_t mode) {
    TRealRegs r{};
    r.SetBX(handle);
    r.SetCX(mode);
    EXPECT_FALSE(Call(PD_SET_RCV_MODE, r).Carry());
  }
};

TEST_F(CardTest, ResidentBytesCarryTheSignatureAndJumpToTheCode) {
  TRealPtr entry = PC_GetVector(PD_INT);
  uint8_t head[12];
  PC_ReadBlock(PC_Linear(entry), head, sizeof head);
  EXPECT_EQ(head[0], 0xEB);  // short jump over the signature
  // The Packet Driver Specification places this signature three bytes past the interrupt's entry
  // point, where programs look to find a driver.
  EXPECT_EQ(std::memcmp(head + 3, "PKT DRVR", 8), 0);
  // The jump's target is the dispatcher's stub: FE 38 and a callback number.
  uint32_t target = PC_Linear(entry) + 2 + head[1];
  EXPECT_EQ(PC_ReadByte(target), 0xFE);
  EXPECT_EQ(PC_ReadByte(target + 1), 0x38);
}

TEST_F(CardTest, DriverInfoAndParameterTable) {
  TRealRegs r{};
  // The Packet Driver Specification wants AL = 255 with driver_info.
  r.SetAL(0xFF);
  r = Call(PD_DRIVER_INFO, r);
  ASSERT_FALSE(r.Carry());
  EXPECT_EQ(r.CH(), PD_CLASS_ETHERNET);
  EXPECT_EQ(r.DX(), PD_CARD_TYPE);
  EXPECT_EQ(r.CL(), 0);
  EXPECT_EQ(r.AL(), PD_FUNCTIONALITY);
  char name[40] = {};
  // One byte less than the array is read, so the zero at the end always closes the string.
  PC_ReadBlock(PC_Linear(r.DS, r.SI()), name, sizeof name - 1);
  EXPECT_STREQ(name, PD_DRIVER_NAME);

  r = Call(PD_GET_PARAMETERS);
  ASSERT_FALSE(r.Carry());
  uint32_t table = PC_Linear(r.ES, r.DI());
  EXPECT_EQ(PC_ReadWord(table + PD_PARAM_MTU_OFFSET), 1514);
  EXPECT_EQ(PC_ReadByte(table + 3), 6);  // address length
  // Four single bytes and four words come before this field: 4 + 4 * 2 = 12.
  EXPECT_EQ(PC_ReadWord(table + 12), PD_INT);
}

TEST_F(CardTest, HandlesAddressAndModeRoundTrip) {
  TReceiver rec;
  InitReceiver(rec);
  uint16_t h1 = Open(rec), h2 = Open(rec);  // several handles may take every type
  EXPECT_NE(h1, 0);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(CARD_OpenHandles(), 2);

  TRealRegs r{};
  r.SetBX(h1);
  EXPECT_EQ(Call(PD_GET_RCV_MODE, r).AX(), PD_RCV_BROADCAST);  // the mode after loading
  SetMode(h1, PD_RCV_PROMISCUOUS);
  EXPECT_EQ(Call(PD_GET_RCV_MODE, r).AX(), PD_RCV_PROMISCUOUS);

  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(1, seg));
  r = {};
  r.SetBX(h2);
  r.ES = seg;
  // CX carries the room in the buffer on the way in and the length of the address on the way out.
  r.SetCX(16);
  r = Call(PD_GET_ADDRESS, r);
  ASSERT_FALSE(r.Carry());
  EXPECT_EQ(r.CX(), 6);
  uint8_t mac[6];
  PC_ReadBlock(PC_Linear(seg, 0), mac, 6);
  EXPECT_EQ(std::memcmp(mac, CARD_MAC, 6), 0);

  r = {};
  r.SetBX(h1);
  EXPECT_FALSE(Call(PD_RELEASE_TYPE, r).Carry());
  // Call left r unchanged, so this repeats the request with the same handle, which is no longer
  // open.
  EXPECT_TRUE(Call(PD_RELEASE_TYPE, r).Carry());  // released once only
  EXPECT_EQ(CARD_OpenHandles(), 1);

  // With one handle left the address can be set, and get_address reports it.
  PC_WriteBlock(PC_Linear(seg, 0), OTHER_MAC, 6);
  r = {};
  r.ES = seg;
  r.SetCX(6);
  EXPECT_FALSE(Call(PD_SET_ADDRESS, r).Carry());
  // Wiping the buffer makes sure that the address compared below was written by the driver and is
  // not left over from the request.
  PC_FillBlock(PC_Linear(seg, 0), 0, 6);
  r = {};
  r.SetBX(h2);
  r.ES = seg;
  r.SetCX(6);
  EXPECT_FALSE(Call(PD_GET_ADDRESS, r).Carry());
  PC_ReadBlock(PC_Linear(seg, 0), mac, 6);
  EXPECT_EQ(std::memcmp(mac, OTHER_MAC, 6), 0);
}

TEST_F(CardTest, FailuresSetCarryWithTheErrorCodeInDH) {
  TReceiver rec;
  InitReceiver(rec);
  // This handle is the valid one for the mode and buffer cases, and its template is the one found
  // in use further down.
  uint16_t ip = Open(rec, TYPE_IP, 2);
  uint16_t seg = 0;
  ASSERT_TRUE(PC_DosAlloc(1, seg));
  // The last case in the table needs six readable bytes with the group bit set, so that it fails
  // for the address and not for its length.
  PC_WriteBlock(PC_Linear(seg, 0), MULTICAST, 6);

  struct TCase {
    const char* What;
    uint8_t Function;
    TRealRegs Regs;
    TPktDrvError Code;
  };
  // Each case starts from cleared registers and sets only what matters to it.
  auto regs = [](auto fill) {
    TRealRegs r{};
    fill(r);
    return r;
  };
  // Passes a proper receiver address each time, so that the refusal can come only from the class,
  // type, interface number or template length.
  auto access = [&](uint8_t cls, uint16_t type, uint8_t number, uint16_t len) {
    return regs([&](TRealRegs& r) {
      r.SetAL(cls);
      r.SetBX(type);
      r.SetDL(number);
      r.SetCX(len);
      r.ES = rec.Entry.Segment;
      r.SetDI(rec.Entry.Offset);
    });
  };
  const TCase cases[] = {
      {"release of a handle never given", PD_RELEASE_TYPE, regs([](TRealRegs& r) { r.SetBX(9); }), PD_BAD_HANDLE},
      {"release of handle 0", PD_RELEASE_TYPE, regs([](TRealRegs& r) { r.SetBX(0); }), PD_BAD_HANDLE},
      {"get_address of a bad handle", PD_GET_ADDRESS, regs([](TRealRegs& r) { r.SetBX(0xFFFF); r.SetCX(6); }),
       PD_BAD_HANDLE},
      {"access_type for another class", PD_ACCESS_TYPE, access(2, PD_ANY_TYPE, 0, 0), PD_NO_CLASS},
      {"access_type for another type", PD_ACCESS_TYPE, access(1, 7, 0, 0), PD_NO_TYPE},
      {"access_type for interface 1", PD_ACCESS_TYPE, access(1, PD_ANY_TYPE, 1, 0), PD_NO_NUMBER},
      {"template longer than the card takes", PD_ACCESS_TYPE, access(1, PD_ANY_TYPE, 0, PD_MAX_TEMPLATE + 1),
       PD_BAD_TYPE},
      {"multicast list", PD_SET_MULTICAST_LIST, regs([&](TRealRegs& r) { r.ES = seg; r.SetCX(6); }),
       PD_NO_MULTICAST},
      {"terminate", PD_TERMINATE, regs([&](TRealRegs& r) { r.SetBX(ip); }), PD_CANT_TERMINATE},
      {"receive mode 0", PD_SET_RCV_MODE, regs([&](TRealRegs& r) { r.SetBX(ip); r.SetCX(0); }), PD_BAD_MODE},
      {"receive mode 7", PD_SET_RCV_MODE, regs([&](TRealRegs& r) { r.SetBX(ip); r.SetCX(7); }), PD_BAD_MODE},
      {"receive mode -1", PD_SET_RCV_MODE, regs([&](TRealRegs& r) { r.SetBX(ip); r.SetCX(0xFFFF); }), PD_BAD_MODE},
      {"address buffer too small", PD_GET_ADDRESS, regs([&](TRealRegs& r) { r.SetBX(ip); r.ES = seg; r.SetCX(5); }),
       PD_NO_SPACE},
      {"unknown function", 99, TRealRegs{}, PD_BAD_COMMAND},
      {"frame longer than 1514", PD_SEND_PKT, regs([&](TRealRegs& r) { r.DS = seg; r.SetCX(1515); }),
       PD_CANT_SEND},
      {"frame shorter than its header", PD_SEND_PKT, regs([&](TRealRegs& r) { r.DS = seg; r.SetCX(13); }),
       PD_CANT_SEND},
      {"address of 5 bytes", PD_SET_ADDRESS, regs([&](TRealRegs& r) { r.ES = seg; r.SetCX(5); }), PD_BAD_ADDRESS},
      {"multicast address", PD_SET_ADDRESS, regs([&](TRealRegs& r) { r.ES = seg; r.SetCX(6); }), PD_BAD_ADDRESS},
  };
  for (const TCase& c : cases) {
    TRealRegs r = Call(c.Function, c.Regs);
    EXPECT_TRUE(r.Carry()) << c.What;
    EXPECT_EQ(r.DH(), c.Code) << c.What;
  }

  // Errors that need a state: a template in use, a second handle, a full table, a refused send.
  TRealRegs r = Access(rec, TYPE_IP, 2);
  // The same two-byte template is already held by the first handle. Handles without a template may
  // be opened side by side, as the next call does.
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.DH(), PD_TYPE_INUSE);
  // A second open handle is what makes both reset_interface and set_address refuse below.
  uint16_t all = Open(rec);
  r = {};
  r.SetBX(ip);
  r = Call(PD_RESET_INTERFACE, r);
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.DH(), PD_CANT_RESET);
  // An ordinary station address replaces the multicast one, so the refusal is due to the open
  // handles and not to the address.
  PC_WriteBlock(PC_Linear(seg, 0), OTHER_MAC, 6);
  r = {};
  r.ES = seg;
  r.SetCX(6);
  r = Call(PD_SET_ADDRESS, r);
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.DH(), PD_CANT_SET);
  while (CARD_OpenHandles() < PD_MAX_HANDLES) Open(rec);
  // The table now holds PD_MAX_HANDLES entries, so one more request finds no room.
  r = Access(rec);
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.DH(), PD_NO_SPACE);
  // Exactly one send is made to fail; the frame length of 60 is valid, so the error comes from the
  // link.
  HUB_FailSends(1);
  r = {};
  r.DS = seg;
  r.SetCX(60);
  r = Call(PD_SEND_PKT, r);
  EXPECT_TRUE(r.Carry());
  EXPECT_EQ(r.DH(), PD_CANT_SEND);
  // Reuses the registers returned by the failed call, so CX must still hold a valid length after
  // an error.
  EXPECT_FALSE(Call(PD_SEND_PKT, r).Carry());  // the next send goes out
  (void)all;
}

TEST_F(CardTest, SentFrameReachesTheWireByteForByte) {
  std::vector<uint8_t> f = Frame(BROADCAST, TYPE_ARP, 42);
  uint16_t seg = 0;
  // 1514 / 16 + 1 is 95 paragraphs, or 1520 bytes.
  ASSERT_TRUE(PC_DosAlloc(1514 / 16 + 1, seg));
  // The frame starts 16 bytes into the segment, so a driver that ignored SI would send the wrong
  // bytes.
  PC_WriteBlock(PC_Linear(seg, 0x10), f.data(), f.size());
  TRealRegs r{};
  r.DS = seg;
  r.SetSI(0x10);
  r.SetCX(uint16_t(f.size()));
  ASSERT_FALSE(Call(PD_SEND_PKT, r).Carry());
  std::vector<THubFrame> sent = HUB_TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], f);  // the driver does not pad: that is the sender's business
}

TEST_F(CardTest, UpcallsHandTheFrameOverInTwoSteps) {
  TReceiver rec;
  InitReceiver(rec);
  uint16_t h = Open(rec);
  std::vector<uint8_t> f = Frame(CARD_MAC, TYPE_IP, 100);
  ASSERT_TRUE(HUB_Inject(f.data(), f.size()));
  // Both upcalls have already been made when HUB_Inject returns, so the test needs no waiting.
  ASSERT_EQ(rec.Calls.size(), 2u);
  const TRealRegs& first = rec.Calls[0];
  EXPECT_EQ(first.AX(), 0);
  EXPECT_EQ(first.BX(), h);
  EXPECT_EQ(first.CX(), 100);
  EXPECT_EQ(first.SS, PC_IRQ_STACK_SEG);  // made at interrupt time, on the interrupt stack
  const TRealRegs& second = rec.Calls[1];
  EXPECT_EQ(second.AX(), 1);
  EXPECT_EQ(second.BX(), h);
  EXPECT_EQ(second.CX(), 100);
  EXPECT_EQ(second.DS, rec.Buffer.Segment);
  EXPECT_EQ(second.SI(), rec.Buffer.Offset);
  ASSERT_EQ(rec.Frames.size(), 1u);
  EXPECT_EQ(rec.Frames[0], f);

  // 0:0 refuses the frame: no second upcall, nothing copied.
  rec.Calls.clear();
  rec.Refuse = true;
  // Clears the first frame's copy. A frame for this card begins with 02, so a zero in the first
  // byte afterwards shows that nothing was written.
  PC_FillBlock(PC_Linear(rec.Buffer), 0, 2048);
  // The injection still reports success: the card took the frame, and it was the receiver that
  // turned it down.
  ASSERT_TRUE(HUB_Inject(f.data(), f.size()));
  ASSERT_EQ(rec.Calls.size(), 1u);
  EXPECT_EQ(PC_ReadByte(PC_Linear(rec.Buffer)), 0);
}

TEST_F(CardTest, ReceiverMayReturnWithIretOrRetf) {
  TReceiver viaIret, viaRetf;
  InitReceiver(viaIret, TNativeReturn::Iret);
  InitReceiver(viaRetf, TNativeReturn::Retf);
  Open(viaIret);
  Open(viaRetf);
  std::vector<uint8_t> f = Frame(BROADCAST, TYPE_ARP);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HUB_Inject(f.data(), f.size()));
  EXPECT_EQ(viaIret.Frames.size(), 3u);
  EXPECT_EQ(viaRetf.Frames.size(), 3u);
  // IRET takes 6 bytes off the stack and RETF 4. Unless the driver evens that out, SP would drift
  // from one upcall to the next, so the first and last values are compared.
  EXPECT_EQ(viaIret.Calls.back().SP, viaIret.Calls.front().SP);  // the stack stayed balanced
}

TEST_F(CardTest, TemplatesChooseTheHandle) {
  TReceiver ip, arp, all;
  InitReceiver(ip);
  InitReceiver(arp);
  InitReceiver(all);
  Open(ip, TYPE_IP, 2);
  Open(arp, TYPE_ARP, 1);  // one byte: 08 matches both
  Open(all);
  std::vector<uint8_t> fip = Frame(CARD_MAC, TYPE_IP);
  const uint8_t other[2] = {0x86, 0xDD};
  std::vector<uint8_t> fv6 = Frame(CARD_MAC, other);
  // A template matches as a prefix of the frame's type, and each matching handle gets its own
  // copy. Type 08 00 therefore reaches all three receivers, while 86 DD reaches only the one
  // without a template.
  HUB_Inject(fip.data(), fip.size());
  HUB_Inject(fv6.data(), fv6.size());
  EXPECT_EQ(ip.Frames.size(), 1u);
  EXPECT_EQ(arp.Frames.size(), 1u);
  EXPECT_EQ(all.Frames.size(), 2u);
}

TEST_F(CardTest, ReceiveModeFiltersByTheCardsAddress) {
  TReceiver rec;
  InitReceiver(rec);
  uint16_t h = Open(rec);
  // The order here must match the columns of Pass in the table below.
  const uint8_t* dsts[] = {CARD_MAC, BROADCAST, MULTICAST, OTHER_MAC};
  // Which of own, broadcast, multicast, another station's each mode lets through.
  const struct {
    uint16_t Mode;
    bool Pass[4];
  } table[] = {
      {PD_RCV_OFF, {false, false, false, false}},     {PD_RCV_DIRECT, {true, false, false, false}},
      {PD_RCV_BROADCAST, {true, true, false, false}}, {PD_RCV_MULTICAST, {true, true, false, false}},
      {PD_RCV_ALL_MULTI, {true, true, true, false}},  {PD_RCV_PROMISCUOUS, {true, true, true, true}},
  };
  // Sends four destinations through each of six modes. No multicast list can be set on this card,
  // so PD_RCV_MULTICAST lets through no more than PD_RCV_BROADCAST.
  for (const auto& row : table) {
    SetMode(h, row.Mode);
    for (int d = 0; d < 4; ++d) {
      // Cleared for each frame, so that the count is 1 or 0 for this destination alone.
      rec.Frames.clear();
      std::vector<uint8_t> f = Frame(dsts[d], TYPE_IP);
      HUB_Inject(f.data(), f.size());
      EXPECT_EQ(rec.Frames.size(), row.Pass[d] ? 1u : 0u) << "mode " << row.Mode << " destination " << d;
    }
  }
}

TEST_F(CardTest, FramesOfImpossibleLengthsAreNotDelivered) {
  TReceiver rec;
  InitReceiver(rec);
  Open(rec);
  // Frame always writes a 14-byte header, so the short frame is built whole and one byte is held
  // back when it is injected. Lengths 13 and 1515 lie just outside the limits of 14 and 1514.
  std::vector<uint8_t> tooLong = Frame(BROADCAST, TYPE_IP, 1515), tooShort = Frame(BROADCAST, TYPE_IP, 14);
  HUB_Inject(tooLong.data(), tooLong.size());
  HUB_Inject(tooShort.data(), 13);
  // Looks at the calls and not the frames: the receiver must not even be asked for a buffer.
  EXPECT_TRUE(rec.Calls.empty());
}

// A peer that answers every frame at once, from inside the send.
void EchoPeer(const uint8_t* frame, size_t len, void*) {
  std::vector<uint8_t> reply(frame, frame + len);
  // The reply must be addressed to the card, because the default receive mode drops frames meant
  // for another station.
  std::memcpy(reply.data(), CARD_MAC, 6);
  HUB_Inject(reply.data(), reply.size());
}

TEST_F(CardTest, HubPeerAnswersSynchronously) {
  TReceiver rec;
  InitReceiver(rec);
  Open(rec);
  HUB_SetPeer(EchoPeer, nullptr);
  std::vector<uint8_t> f = Frame(OTHER_MAC, TYPE_IP);
  uint16_t seg = 0;
  // Four paragraphs are 64 bytes, enough for the 60-byte frame.
  ASSERT_TRUE(PC_DosAlloc(4, seg));
  PC_WriteBlock(PC_Linear(seg, 0), f.data(), f.size());
  TRealRegs r{};
  r.DS = seg;
  r.SetCX(uint16_t(f.size()));
  ASSERT_FALSE(Call(PD_SEND_PKT, r).Carry());
  ASSERT_EQ(rec.Frames.size(), 1u);  // delivered before send_pkt returned
  EXPECT_EQ(std::memcmp(rec.Frames[0].data(), CARD_MAC, 6), 0);
}

// Adds nothing to PCTest, so each test picks its own link, interrupt and address before it starts
// the machine, where CardTest fixes them for all its tests.
class CardPlacementTest : public PCTest {};

TEST_F(CardPlacementTest, DriverSitsAtTheInterruptTheOptionsName) {
  TMachineOptions options = DefaultOptions();
  options.Link = "hub";
  options.PktDrvInt = 0x7E;
  StartPC(options);
  char sig[9] = {};
  // Eight bytes are read into nine, so the last zero ends the string for the comparison.
  PC_ReadBlock(PC_Linear(PC_GetVector(0x7E)) + PD_SIGNATURE_OFFSET, sig, 8);
  EXPECT_STREQ(sig, "PKT DRVR");
  // The usual interrupt must be left without a driver once another one is named.
  PC_ReadBlock(PC_Linear(PC_GetVector(0x60)) + PD_SIGNATURE_OFFSET, sig, 8);
  EXPECT_STRNE(sig, "PKT DRVR");
  PC_Stop();
  EXPECT_FALSE(CARD_Installed());
  EXPECT_FALSE(HUB_Inject("x", 1));  // nothing listens once the card is gone
}

TEST_F(CardPlacementTest, CardCarriesTheAddressTheOptionsName) {
  TMachineOptions options = DefaultOptions();
  options.Link = "hub";
  options.Mac = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  StartPC(options);
  // The receiver address stays 0:0. No frame is injected in this test, so it is never called, and
  // the handle serves only to ask for the address.
  TRealRegs r{};
  r.SetAH(PD_ACCESS_TYPE);
  r.SetAL(PD_CLASS_ETHERNET);
  r.SetBX(PD_ANY_TYPE);
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(PD_INT, r));
  uint16_t handle = r.AX(), seg = 0;
  ASSERT_TRUE(PC_DosAlloc(1, seg));
  r = {};
  r.SetAH(PD_GET_ADDRESS);
  r.SetBX(handle);
  r.SetCX(6);
  r.ES = seg;
  ASSERT_TRUE(DPMI_SimulateRealModeInterrupt(PD_INT, r));
  ASSERT_FALSE(r.Carry());
  uint8_t mac[6];
  PC_ReadBlock(PC_Linear(seg, 0), mac, 6);
  // Compares with the value from the options, so a built-in default address would fail here.
  EXPECT_EQ(std::memcmp(mac, options.Mac.data(), 6), 0);
}

TEST_F(CardPlacementTest, WithoutALinkNoDriverIsLoaded) {
  PC_Stop();
  ::testing::internal::CaptureStderr();
  // The hint is printed while the machine starts, so the capture has to be running before this
  // call.
  StartPC(DefaultOptions());
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("--link tap:NAME"), std::string::npos) << said;  // how to load one
  EXPECT_FALSE(CARD_Installed());
  // The Packet Driver Specification lets a driver sit at any interrupt from 60h to 80h, so the
  // whole range is searched for a signature.
  for (int n = 0x60; n <= 0x80; ++n) {
    char sig[9] = {};
    PC_ReadBlock(PC_Linear(PC_GetVector(uint8_t(n))) + PD_SIGNATURE_OFFSET, sig, 8);
    EXPECT_STRNE(sig, "PKT DRVR") << n;
  }
}
}  // namespace
