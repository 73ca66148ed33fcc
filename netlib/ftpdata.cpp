// The data connection: PORT (active), PASV and EPSV (passive), opening it
// for a transfer and waiting for it to come.
#include "netlib/ftpsrv.h"

#include <vector>

#include "netlib/ip.h"
#include "netlib/sockets.h"
#include "netlib/ftptext.h"
#include "netlib/util.h"

namespace {
constexpr int PORT_HIGH_FACTOR = 256;
constexpr int PORT_FIELDS = 6;         // h1,h2,h3,h4,p1,p2
constexpr int PORT_ADDRESS_FIELDS = 4;
constexpr size_t PORT_FIELD_DIGITS = 3;
constexpr int PORT_FIELD_MAX = 255;
constexpr uint16_t FTP_LOWEST_DATA_PORT = 1024;
constexpr size_t EPRT_PORT_DIGITS = 5;
constexpr unsigned long EPRT_PORT_MAX = 65535;

// One PORT field: one to three decimal digits, blanks around them, at most 255.
bool ParsePortField(const std::string& Field, int& Value) {
  std::string digits = TrimControls(Field);
  if (digits.empty() || digits.size() > PORT_FIELD_DIGITS) return false;
  Value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + (c - '0');
  }
  return Value <= PORT_FIELD_MAX;
}
}  // namespace

bool FTP_ParsePort(const std::string& Param, uint32_t& Address, uint16_t& Port) {
  int fields[PORT_FIELDS] = {};
  size_t start = 0;
  for (int i = 0; i < PORT_FIELDS; ++i) {
    size_t comma = Param.find(',', start);
    bool last = i == PORT_FIELDS - 1;
    // Exactly six fields: a comma after each but the last, none after that.
    if (last != (comma == std::string::npos)) return false;
    if (!ParsePortField(Param.substr(start, last ? std::string::npos : comma - start), fields[i])) return false;
    start = comma + 1;
  }
  std::string dotted;
  for (int i = 0; i < PORT_ADDRESS_FIELDS; ++i) {
    if (i > 0) dotted += '.';
    dotted += std::to_string(fields[i]);
  }
  Address = IP_StringToAddr(dotted);
  Port = uint16_t(fields[4] * PORT_HIGH_FACTOR + fields[5]);
  return true;
}

bool TFTPConnection::TransferRunning() const { return FStatus >= stSendingDir && FStatus <= stSendingFile; }

namespace {
// A dotted IPv4 address: four decimal numbers from 0 to 255.
bool ParseDotted(const std::string& Text, uint32_t& Address) {
  size_t start = 0;
  for (int i = 0; i < PORT_ADDRESS_FIELDS; ++i) {
    size_t dot = Text.find('.', start);
    bool last = i == PORT_ADDRESS_FIELDS - 1;
    if (last != (dot == std::string::npos)) return false;
    std::string field = Text.substr(start, last ? std::string::npos : dot - start);
    int value = 0;
    if (field.empty() || field.size() > PORT_FIELD_DIGITS) return false;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > PORT_FIELD_MAX) return false;
    start = dot + 1;
  }
  Address = IP_StringToAddr(Text);
  return true;
}
}  // namespace

TFTPEprtForm FTP_ParseEPRT(const std::string& Param, uint32_t& Address, uint16_t& Port) {
  if (Param.size() < 2) return eprtBad;
  char d = Param[0];
  if (d < '!' || d > '~' || Param.back() != d) return eprtBad;
  std::vector<std::string> fields;
  size_t start = 1;
  for (size_t at = Param.find(d, start); at != std::string::npos; at = Param.find(d, start)) {
    fields.push_back(Param.substr(start, at - start));
    start = at + 1;
  }
  if (fields.size() != 3) return eprtBad;
  auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  // Another protocol (2 is IPv6) is answered 522 with the one the server has.
  if (fields[0] != "1") return digits(fields[0]) ? eprtFamily : eprtBad;
  if (!ParseDotted(fields[1], Address)) return eprtBad;
  const std::string& port = fields[2];
  if (!digits(port) || port.size() > EPRT_PORT_DIGITS) return eprtBad;
  unsigned long value = std::stoul(port);
  if (value == 0 || value > EPRT_PORT_MAX) return eprtBad;
  Port = uint16_t(value);
  return eprtGood;
}

bool TFTPConnection::WaitingForPeer() const {
  return FTransfer == tsAwaitingPassive || FTransfer == tsConnecting || FTransfer == tsWindowShut ||
         FTransfer == tsDraining;
}

bool TFTPConnection::RefuseSecondTransfer() {
  if (!TransferRunning()) return false;
  SendResponse(TRANSFER_IN_PROGRESS);
  return true;
}

void TFTPConnection::CloseDataConnection() {
  if (FDataSocket > 0 && FDataSocket != FCtrlSocket) CloseSocket(FDataSocket);
  if (FDataSocket != FCtrlSocket) FDataSocket = 0;
  FPassiveDataPort = 0;
}

// A new data address while a transfer runs would cut that transfer off;
// after EPSV ALL the client has promised to use EPSV only.
bool TFTPConnection::RefuseDataSetup(const char* Verb) {
  if (RefuseSecondTransfer()) return true;
  if (!FEpsvAll) return false;
  SendResponse(Fmt("503 %s not allowed after EPSV ALL.", std::string(Verb)));
  return true;
}

void TFTPConnection::Proc_PORT(const std::string& Param) {
  if (RefuseDataSetup("PORT")) return;
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!FTP_ParsePort(Param, addr, port) || !TakeDataAddress(addr, port)) {
    SendResponse("501 Bad PORT command. Usage: PORT n,n,n,n, n,n.");
    return;
  }
  SendResponse("200 PORT command successful.");
}

// EPRT (RFC 2428) for IPv4, with PORT's checks.
void TFTPConnection::Proc_EPRT(const std::string& Param) {
  if (RefuseDataSetup("EPRT")) return;
  uint32_t addr = 0;
  uint16_t port = 0;
  switch (FTP_ParseEPRT(Param, addr, port)) {
    case eprtFamily: SendResponse("522 Network protocol not supported, use (1)"); return;
    case eprtBad: SendResponse("501 Bad EPRT command. Usage: EPRT |1|address|port|."); return;
    case eprtGood: break;
  }
  if (!TakeDataAddress(addr, port)) {
    SendResponse("501 Bad EPRT command: the address must be yours and the port 1024 or above.");
    return;
  }
  SendResponse("200 EPRT command successful.");
}

// The client's data address for the next transfers: its own address only,
// and no port below 1024, which would let a client aim the server's bytes at
// a service of its own host (mail, a web server); clients use higher ones.
bool TFTPConnection::TakeDataAddress(uint32_t Address, uint16_t Port) {
  if (Address == 0 || Address != FRemotePeer.Addr || Port < FTP_LOWEST_DATA_PORT) return false;
  FDataPort.Port = uint16_t((Port >> 8) | (Port << 8));
  FDataPort.Addr = Address;
  ClosePassive();
  CloseDataConnection();
  FDataSocket = 0;
  return true;
}

// The data connection of a transfer command, with its preliminary reply;
// the transfer state says whether blocks can move at once. False (with the
// reply) when there is none.
bool TFTPConnection::OpenDataConnection() {
  if (FTransfer == tsPassiveOffered) return OpenPassiveData();
  if (FDataSocket != 0) {
    SendResponse(ALREADY_CONNECTED);
    FTransfer = tsMoving;
    return true;
  }
  if (FDataPort.Addr == 0) {
    SendResponse(ALREADY_CONNECTED);
    FDataSocket = FCtrlSocket;
    FTransfer = tsMoving;
    return true;
  }
  SendResponse("150 Opening data connection.");
  FDataPort.Family = uint16_t(AF_INET);
  FDataSocket = Socket(AF_INET, SOCK_STREAM, 0);
  if (FDataSocket > 0) {
    FTP_NonBlocking(FDataSocket);
    if (Connect(FDataSocket, FDataPort, SOCKADDR_LEN)) {
      FTransfer = tsMoving;
      return true;
    }
    // The connect goes on from the loop; the transfer starts once it is open.
    if (SocketError == WSAEWOULDBLOCK) {
      FTransfer = tsConnecting;
      return true;
    }
  }
  SendResponse(CANNOT_OPEN_DATA);
  if (FDataSocket > 0) CloseSocket(FDataSocket);
  FDataSocket = 0;
  return false;
}

// A data connection still being opened holds its transfer back (the connect
// attempts bound the wait); one that could not be opened ends it with 425.
bool TFTPConnection::DataOpen() {
  if (FTransfer != tsConnecting) return true;
  TFTPDataState state = FTP_DataState(FDataSocket);
  if (state == dsOpening) return false;
  if (state == dsReady) {
    FTransfer = tsMoving;
    return true;
  }
  SendResponse("425 Cannot open data connection.");
  EndTransfer();
  return false;
}

// ---------------------------------------------------------------------------
// Passive mode: the client connects to a port the session listens on.

void TFTPConnection::Proc_PASV(const std::string&) {
  if (RefuseDataSetup("PASV")) return;
  if (OpenPassive()) SendResponse(FTPPasv_Reply227(FPassive.Address, FPassive.Port));
}

void TFTPConnection::Proc_EPSV(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  switch (FTPPasv_ParseEPSV(Param)) {
    case epsvOpen:
      if (OpenPassive()) SendResponse(FTPPasv_Reply229(FPassive.Port));
      return;
    case epsvAll:
      FEpsvAll = true;
      SendResponse("200 EPSV ALL command successful.");
      return;
    case epsvUnsupported: SendResponse("522 Network protocol not supported, use (1)"); return;
    case epsvBad: SendResponse("501 Bad EPSV command. Usage: EPSV [1|ALL]."); return;
  }
}


// Listens on the address the client reached the server at, on the next
// free port of the server's range; the 425 reply when that fails.
bool TFTPConnection::OpenPassive() {
  TInetSockAddr local{};
  int32_t len = SOCKADDR_LEN;
  ClosePassive();
  CloseDataConnection();
  if (FDataSocket == FCtrlSocket) FDataSocket = 0;
  uint16_t port = FServer ? FServer->TakePassivePort() : 0;
  if (GetSocketName(FCtrlSocket, local, len) != 0 || local.Addr == INADDR_ANY || port == 0 ||
      !FTPPasv_Listen(FPassive, local.Addr, port)) {
    SendResponse("425 Cannot open passive connection.");
    return false;
  }
  FTransfer = tsPassiveOffered;
  return true;
}

// The transfer command for a passive data connection: the connection the
// client made, or one it is about to make (Work waits for it).
bool TFTPConnection::OpenPassiveData() {
  if (FDataSocket != 0) {
    SendResponse(ALREADY_CONNECTED);
    FTransfer = tsMoving;
    return true;
  }
  SendResponse("150 Opening data connection.");
  if (FPassive.Socket <= 0) {
    SendResponse(CANNOT_OPEN_DATA);
    FTransfer = tsIdle;
    return false;
  }
  FPassive.Deadline = GetMSCounter() + FTP_PASSIVE_TIMEOUT;
  FTransfer = tsAwaitingPassive;
  return true;
}

// Every pass: a connection the client made to the passive port becomes the
// data connection. A listening socket nobody came to is given up after its
// time (the transfer that waits for it is failed by WaitForPassiveData).
void TFTPConnection::TakePassiveConnection() {
  if (FPassive.Socket <= 0 || FDataSocket != 0) return;
  uint16_t port = FPassive.Port;
  int32_t s = FTPPasv_Take(FPassive, FRemotePeer.Addr);
  if (s > 0) {
    FDataSocket = s;
    FPassiveDataPort = port;
    if (FTransfer == tsAwaitingPassive) FTransfer = tsMoving;
  } else if (!TransferRunning() && FTPPasv_Expired(FPassive, GetMSCounter())) {
    FTPPasv_Close(FPassive);
  }
}

// A transfer waiting for its passive connection: once the time is up
// without one, the transfer fails with 425 (a created upload file stays,
// as when an active connection fails).
void TFTPConnection::WaitForPassiveData() {
  // Until then the client's connection wakes the loop when it comes.
  if (FPassive.Socket > 0 && !FTPPasv_Expired(FPassive, GetMSCounter())) return;
  FTPPasv_Close(FPassive);
  SendResponse(CANNOT_OPEN_DATA);
  EndTransfer();
}

void TFTPConnection::ClosePassive() {
  FTPPasv_Close(FPassive);
  if (FTransfer == tsPassiveOffered) FTransfer = tsIdle;
}
