// Conventional memory of the emulated PC: 1 MiB of bytes addressed as
// segment:offset. The interrupt vector table lives at 0000:0000 and the BIOS
// data area at 0040:0000, inside this memory, as on a real PC.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t PC_MEMORY_SIZE = 0x100000;   // 1 MiB, the real-mode address space
constexpr uint32_t PC_MEMORY_MASK = PC_MEMORY_SIZE - 1;

// A real-mode far pointer exactly as it is stored in memory (offset first),
// the form of an interrupt vector.
#pragma pack(push, 1)
struct TRealPtr {
  uint16_t Offset;
  uint16_t Segment;
};
#pragma pack(pop)
static_assert(sizeof(TRealPtr) == 4);

inline bool operator==(TRealPtr a, TRealPtr b) { return a.Offset == b.Offset && a.Segment == b.Segment; }
inline bool PC_IsNull(TRealPtr p) { return p.Offset == 0 && p.Segment == 0; }

// Linear address of seg:off. Addresses past 1 MiB wrap, as with A20 off.
inline uint32_t PC_Linear(uint16_t seg, uint16_t off) { return ((uint32_t(seg) << 4) + off) & PC_MEMORY_MASK; }
inline uint32_t PC_Linear(TRealPtr p) { return PC_Linear(p.Segment, p.Offset); }

// Every access is bounded: a block that runs past the top wraps to 0.
void PC_ReadBlock(uint32_t linear, void* dst, size_t len);
void PC_WriteBlock(uint32_t linear, const void* src, size_t len);
void PC_FillBlock(uint32_t linear, uint8_t value, size_t len);
uint8_t PC_ReadByte(uint32_t linear);
uint16_t PC_ReadWord(uint32_t linear);
uint32_t PC_ReadDWord(uint32_t linear);
void PC_WriteByte(uint32_t linear, uint8_t v);
void PC_WriteWord(uint32_t linear, uint16_t v);
void PC_WriteDWord(uint32_t linear, uint32_t v);

// Direct view of the whole memory, for the PC's own devices (the packet
// driver copying a frame). Length is PC_MEMORY_SIZE.
uint8_t* PC_MemoryBase();

// Clears all memory (machine reset).
void PC_MemoryReset();

// Fixed layout of the PC's own areas.
constexpr uint32_t PC_IVT_LINEAR = 0x00000;
constexpr uint16_t PC_BDA_SEGMENT = 0x0040;
constexpr uint32_t PC_BDA_TICKS = 0x46C;        // 0040:006C, 32-bit timer tick count
constexpr uint32_t PC_BDA_TICKS_PER_DAY = 0x1800B0;  // the count goes back to 0 at midnight after these
constexpr uint32_t PC_BDA_MIDNIGHT = 0x470;     // 0040:0070, set when the count passed midnight
constexpr uint32_t PC_BDA_EQUIPMENT = 0x410;    // 0040:0010, equipment word
// Real-mode stacks of the DPMI host (main flow) and of the hardware interrupt.
constexpr uint16_t PC_HOST_STACK_SEG = 0x0060;  // 0060:0000 .. 0060:0FFE
constexpr uint16_t PC_IRQ_STACK_SEG = 0x0160;   // 0160:0000 .. 0160:0FFE
constexpr uint16_t PC_STACK_TOP = 0x0FFE;
// First paragraph handed out by the DOS memory allocator, and the end of
// conventional memory (640 KiB).
constexpr uint16_t PC_DOS_FIRST_SEG = 0x0300;
constexpr uint16_t PC_DOS_END_SEG = 0xA000;
// ROM area where the PC places the stubs of its own native handlers.
constexpr uint16_t PC_ROM_SEGMENT = 0xF000;
