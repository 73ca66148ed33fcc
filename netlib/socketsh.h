// Declarations of the socket interface: the socket address records, and the
// constants and error codes that applications and transports share.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// The address record of AF_INET: family in the machine's own byte order, port
// and address in network byte order, 8 pad bytes that are never read or written.
struct TInetSockAddr {
  uint16_t Family;
  uint16_t Port;
  uint32_t Addr;  // same form as TIPAddress: first octet in the lowest byte
  uint8_t Pad[8];
};

// The generic form: a family and 14 bytes whose meaning the family gives.
struct TSockAddr {
  uint16_t Family;
  uint8_t Data[14];
};

// Result form of SocketPair.
struct TSockArray {
  int32_t Socks[2];
};
#pragma pack(pop)

static_assert(sizeof(TInetSockAddr) == 16);
static_assert(offsetof(TInetSockAddr, Family) == 0);
static_assert(offsetof(TInetSockAddr, Port) == 2);
static_assert(offsetof(TInetSockAddr, Addr) == 4);
static_assert(offsetof(TInetSockAddr, Pad) == 8);
static_assert(sizeof(TSockAddr) == 16);
static_assert(offsetof(TSockAddr, Data) == 2);
static_assert(sizeof(TSockArray) == 8);

// Addresses, as 32-bit values in network byte order (first octet lowest).
constexpr uint32_t INADDR_ANY = 0x00000000u;
constexpr uint32_t INADDR_LOOPBACK = 0x0100007Fu;  // bytes 7F 00 00 01
constexpr uint32_t INADDR_BROADCAST = 0xFFFFFFFFu;
constexpr uint32_t INADDR_NONE = 0xFFFFFFFFu;

// Address and protocol families.
constexpr int32_t AF_UNSPEC = 0;
constexpr int32_t AF_UNIX = 1;
constexpr int32_t AF_INET = 2;
constexpr int32_t AF_MAX = 12;
constexpr int32_t PF_UNSPEC = 0;
constexpr int32_t PF_UNIX = 1;
constexpr int32_t PF_INET = 2;
constexpr int32_t PF_MAX = 12;

// Socket types.
constexpr int32_t SOCK_STREAM = 1;
constexpr int32_t SOCK_DGRAM = 2;
constexpr int32_t SOCK_RAW = 3;
constexpr int32_t SOCK_RDM = 4;
constexpr int32_t SOCK_SEQPACKET = 5;

// Protocol numbers.
constexpr int32_t IPPROTO_IP = 0;
constexpr int32_t IPPROTO_ICMP = 1;
constexpr int32_t IPPROTO_IGMP = 2;
constexpr int32_t IPPROTO_GGP = 3;
constexpr int32_t IPPROTO_TCP = 6;
constexpr int32_t IPPROTO_PUP = 12;
constexpr int32_t IPPROTO_UDP = 17;
constexpr int32_t IPPROTO_IDP = 22;
constexpr int32_t IPPROTO_ND = 77;
constexpr int32_t IPPROTO_RAW = 255;
constexpr int32_t IPPROTO_MAX = 256;

// Results.
constexpr int32_t SOCKET_ERROR = -1;
constexpr int32_t INVALID_SOCKET = -1;

// Control codes: direction bits, the argument size, the letter 'f', the command.
constexpr int32_t IOCPARM_MASK = 0x7F;
constexpr int32_t IOC_VOID = 0x20000000;
constexpr int32_t IOC_OUT = 0x40000000;
constexpr int32_t IOC_IN = int32_t(0x80000000u);
constexpr int32_t IOC_INOUT = int32_t(0xC0000000u);
constexpr int32_t IOC_ARGSIZE = 4;
constexpr int32_t IOC_GROUP = 0x66;  // 'f'
constexpr int32_t IOC_Code(int32_t Dir, int32_t Cmd) {
  return int32_t(uint32_t(Dir) | (uint32_t(IOC_ARGSIZE & IOCPARM_MASK) << 16) | (uint32_t(IOC_GROUP) << 8) |
                 uint32_t(Cmd));
}
constexpr int32_t FIONREAD = IOC_Code(IOC_OUT, 127);
constexpr int32_t FIONBIO = IOC_Code(IOC_IN, 126);
constexpr int32_t FIOASYNC = IOC_Code(IOC_IN, 125);
// Room in a stream socket's send queue: the bytes Send takes now.
constexpr int32_t FIONWRITE = IOC_Code(IOC_OUT, 124);
// A Select-like readiness mask of a socket (the SOCKSTATE_ bits below).
constexpr int32_t FIOSTATE = IOC_Code(IOC_OUT, 123);
// Bits of FIOSTATE.
constexpr uint32_t SOCKSTATE_READ = 1;       // Recv would not wait (data, or the end); a listener has a connection to accept
constexpr uint32_t SOCKSTATE_WRITE = 2;      // Send would take at least one byte
constexpr uint32_t SOCKSTATE_FAILED = 4;     // background work failed (connect refused or timed out, send given up)
constexpr uint32_t SOCKSTATE_CONNECTED = 8;  // established and not yet ended by both sides
constexpr uint32_t SOCKSTATE_BUSY = 16;      // background work under way (connect, handshakes, unacknowledged data or FIN)
static_assert(FIONREAD == 0x4004667F);
static_assert(FIONBIO == -2147195266);
static_assert(FIOASYNC == -2147195267);
static_assert(IOC_IN == -2147483648LL && IOC_INOUT == -1073741824);

// Receive flags.
constexpr int32_t MSG_PEEK = 2;

// Options.
constexpr int32_t SOL_SOCKET = 1;
constexpr int32_t SOCKOPT_CONNTIMEOUT = 1;
// The error of work a socket finished in the background (read once, 0 when none).
constexpr int32_t SO_ERROR = 0x1007;
// With l_onoff set and l_linger 0, closing a connected socket resets the
// connection (RST) instead of ending it with FIN.
constexpr int32_t SO_LINGER = 0x0080;
struct TLinger {
  uint16_t l_onoff;
  uint16_t l_linger;  // seconds; only 0 is taken
};
static_assert(sizeof(TLinger) == 4);

// Directions (declared for applications; no operation takes them).
constexpr int32_t S_IN = 0;
constexpr int32_t S_OUT = 1;

// Error codes.
constexpr int32_t WSABASEERR = 10000;
constexpr int32_t WSAEINTR = WSABASEERR + 4;
constexpr int32_t WSAEBADF = WSABASEERR + 9;
constexpr int32_t WSAEACCES = WSABASEERR + 13;
constexpr int32_t WSAEFAULT = WSABASEERR + 14;
constexpr int32_t WSAEINVAL = WSABASEERR + 22;
constexpr int32_t WSAEMFILE = WSABASEERR + 24;
constexpr int32_t WSAEWOULDBLOCK = WSABASEERR + 35;
constexpr int32_t WSAEINPROGRESS = WSABASEERR + 36;
constexpr int32_t WSAEALREADY = WSABASEERR + 37;
constexpr int32_t WSAENOTSOCK = WSABASEERR + 38;
constexpr int32_t WSAEDESTADDRREQ = WSABASEERR + 39;
constexpr int32_t WSAEMSGSIZE = WSABASEERR + 40;
constexpr int32_t WSAEPROTOTYPE = WSABASEERR + 41;
constexpr int32_t WSAENOPROTOOPT = WSABASEERR + 42;
constexpr int32_t WSAEPROTONOSUPPORT = WSABASEERR + 43;
constexpr int32_t WSAESOCKTNOSUPPORT = WSABASEERR + 44;
constexpr int32_t WSAEOPNOTSUPP = WSABASEERR + 45;
constexpr int32_t WSAEPFNOSUPPORT = WSABASEERR + 46;
constexpr int32_t WSAEAFNOSUPPORT = WSABASEERR + 47;
constexpr int32_t WSAEADDRINUSE = WSABASEERR + 48;
constexpr int32_t WSAEADDRNOTAVAIL = WSABASEERR + 49;
constexpr int32_t WSAENETDOWN = WSABASEERR + 50;
constexpr int32_t WSAENETUNREACH = WSABASEERR + 51;
constexpr int32_t WSAENETRESET = WSABASEERR + 52;
constexpr int32_t WSAECONNABORTED = WSABASEERR + 53;
constexpr int32_t WSAECONNRESET = WSABASEERR + 54;
constexpr int32_t WSAENOBUFS = WSABASEERR + 55;
constexpr int32_t WSAEISCONN = WSABASEERR + 56;
constexpr int32_t WSAENOTCONN = WSABASEERR + 57;
constexpr int32_t WSAESHUTDOWN = WSABASEERR + 58;
constexpr int32_t WSAETOOMANYREFS = WSABASEERR + 59;
constexpr int32_t WSAETIMEDOUT = WSABASEERR + 60;
constexpr int32_t WSAECONNREFUSED = WSABASEERR + 61;
constexpr int32_t WSAELOOP = WSABASEERR + 62;
constexpr int32_t WSAENAMETOOLONG = WSABASEERR + 63;
constexpr int32_t WSAEHOSTDOWN = WSABASEERR + 64;
constexpr int32_t WSAEHOSTUNREACH = WSABASEERR + 65;
constexpr int32_t WSAENOTEMPTY = WSABASEERR + 66;
constexpr int32_t WSAEPROCLIM = WSABASEERR + 67;
constexpr int32_t WSAEUSERS = WSABASEERR + 68;
constexpr int32_t WSAEDQUOT = WSABASEERR + 69;
constexpr int32_t WSAESTALE = WSABASEERR + 70;
constexpr int32_t WSAEREMOTE = WSABASEERR + 71;
constexpr int32_t WSAEDISCON = WSABASEERR + 101;
constexpr int32_t WSASYSNOTREADY = WSABASEERR + 91;
constexpr int32_t WSAVERNOTSUPPORTED = WSABASEERR + 92;
constexpr int32_t WSANOTINITIALISED = WSABASEERR + 93;
