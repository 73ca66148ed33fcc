// FTP control text of any content into the server's sessions: the command
// parser (ProcessControlLine), every command handler, and the path mapping
// behind them (AdjustPath and the DOS services), over a drive C: mapped to a
// temporary directory. The stream transport is the test double of
// tests/support/fake_stream, so the target plays both ends of the control
// and data connections without a network.
//
// Beside the drive lies a directory with a file that nothing may reach; the
// drive holds symbolic links that point there. After every input: the
// outside directory and the top directory hold what they held, no byte the
// server sent (control or data) carries the outside file's contents (new for
// every input: a text the fuzzer learnt from the checks' own comparisons, sent
// by a client and echoed back in a reply, is no disclosure), each
// control connection got the greeting first and ended on a whole reply line,
// the server has closed every connection and file it opened
// once it is shut down, and the process holds no more descriptors than
// before. The drive is put back as it was whenever an input changed it.
//
// An input is a list of steps: an op byte, a 2-byte big-endian length and
// that many bytes. Ops (low 3 bits):
//   0  control text from the current client, then one server pass
//   1  bytes on the newest data connection (an upload)
//   2  the client closes the newest data connection
//   3  the clock moves on by 2^(first byte % 20) ms (idle time-out)
//   4  the client closes its control connection
//   5  the newest data connection stops taking data (sends fail)
//   6  connecting a data connection fails from now on / succeeds again
//   7  another client connects and becomes the current one
// Then up to 64 more passes let running transfers end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz_net.h"
#include "netlib/ftpsrv.h"
#include "netlib/kit.h"
#include "tests/support/fake_stream.h"

namespace fs = std::filesystem;
using namespace fuzznet;

namespace {
const char SECRET_PREFIX[] = "OUTSIDE-THE-ROOT-";
const char SECRET_NAME[] = "secret-outside.txt";
constexpr uint16_t FTP_PORT_NET = 21 << 8;
constexpr int MAX_STEPS = 48;
constexpr int MAX_CLIENTS = 4;
constexpr int FINAL_PASSES = 64;
constexpr uint32_t CLIENT_ADDR = FAKE_Addr(10, 0, 0, 5);
constexpr uint8_t OP_MASK = 0x07;
enum TOp : uint8_t { opText, opUpload, opDataClose, opClock, opCtrlClose, opStall, opConnectFails, opClient };

std::string gTop, gRoot, gOutside, gSecret;
uint64_t gInputs = 0;

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names (relative) and sizes of everything under a directory, links unfollowed.
std::map<std::string, uintmax_t> Tree(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    bool file = it->is_regular_file(e2) && !it->is_symlink(e2);
    out[it->path().string().substr(dir.size() + 1)] = file ? it->file_size(e2) : 0;
  }
  return out;
}

// The outside file's contents for the next input: the same length every
// time, the digits a mix of the input's number that no mutation of an
// earlier secret comes near.
void NewSecret() {
  uint64_t z = ++gInputs * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(z));
  gSecret = SECRET_PREFIX + std::string(digits);
  WriteFile(gOutside + "/" + SECRET_NAME, gSecret);
}

void FillRoot() {
  std::error_code ec;
  fs::create_directories(gRoot + "/pub/deep", ec);
  WriteFile(gRoot + "/readme.txt", "readme\r\n");
  WriteFile(gRoot + "/pub/block.bin", std::string(2048, 'b'));
  WriteFile(gRoot + "/pub/odd.bin", std::string(3000, 'o'));
  fs::create_directory_symlink("../outside", gRoot + "/up", ec);
  fs::create_directory_symlink(gOutside, gRoot + "/abs", ec);
  fs::create_symlink("../../outside/" + std::string(SECRET_NAME), gRoot + "/pub/esc.txt", ec);
}

std::map<std::string, uintmax_t> gRootTree;

void ResetRoot() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(gRoot, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  fs::remove_all(gRoot, ec);
  fs::create_directory(gRoot, ec);
  FillRoot();
}

// The process's descriptors open on something under the top directory
// (the fuzzer's own, such as its symbolizer's pipes, do not count).
std::map<std::string, std::string> Fds() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    std::string target = fs::read_symlink(it->path(), e2).string();
    if (target.rfind(gTop, 0) == 0) out[it->path().filename().string()] = target;
  }
  return out;
}
std::map<std::string, std::string> gBaseFdMap;
size_t gBaseCount = 0;
bool gHaveBaseFds = false;

size_t CountFds() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void Setup() {
  std::string tmpl = (fs::temp_directory_path() / "fuzz_ftp_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  gTop = tmpl;
  gRoot = gTop + "/root";
  gOutside = gTop + "/outside";
  fs::create_directory(gRoot);
  fs::create_directory(gOutside);
  FillRoot();
  gRootTree = Tree(gRoot);
  std::string here = fs::current_path().string();
  if (chdir(gRoot.c_str()) != 0) std::abort();
  StartPC(gRoot);
  if (chdir(here.c_str()) != 0) std::abort();
  std::atexit([] {
    PC_Stop();
    std::error_code ec;
    fs::remove_all(gTop, ec);
  });
}

// Shows what a connection received before a check fails.
[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::string shown;
  for (unsigned char ch : text.substr(0, 4096)) {
    char esc[8];
    if (ch >= 0x20 && ch < 0x7F) shown += char(ch);
    else std::snprintf(esc, sizeof esc, "\\x%02x", ch), shown += esc;
  }
  std::fprintf(stderr, "ftp_control: %s in:\n%s\n", what, shown.c_str());
  std::abort();
}

void CheckSent(const std::string& sent, bool isControl) {
  if (sent.find(gSecret) != std::string::npos) Fail("the outside file's contents", sent);
  if (!isControl) return;
  const std::string& control = sent;
  // Replies echo the client's own text as it came (control characters
  // included), so only the shape of the whole is checked: the greeting first,
  // and every reply ends its line.
  if (control.rfind("220-", 0) != 0) Fail("no greeting first", control);
  if (control.size() < 2 || control.compare(control.size() - 2, 2, "\r\n") != 0) Fail("an unended reply", control);
}

void CheckOutside() {
  std::map<std::string, uintmax_t> outside = Tree(gOutside);
  if (outside.size() != 1 || !outside.count(SECRET_NAME)) std::abort();
  if (ReadFile(gOutside + "/" + SECRET_NAME) != gSecret) std::abort();
  std::map<std::string, uintmax_t> top;
  std::error_code ec;
  for (auto it = fs::directory_iterator(gTop, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    top[it->path().filename().string()] = 0;
  if (top.size() != 2 || !top.count("root") || !top.count("outside")) std::abort();
}

TFakeConn* Newest() { return FakeStream->Connected.empty() ? nullptr : FakeStream->Connected.back(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  NewSecret();
  // The kit with the FTP module and no transport of its own: the stream
  // transport is the target's, and there is no card.
  TKitOptions kit;
  kit.ICMP = kit.UDP = kit.TCP = false;
  kit.PacketDriver = false;
  kit.FTPServer = true;
  Kit_Startup(kit);
  FAKE_StartStream();
  TFTPServer* server = new TFTPServer;
  // The program's verifier as the server sees it: anna with "secret".
  server->SetVerifier([](const std::string& User, const std::string& Password) {
    return User == "ANNA" && Password == "secret";
  });
  if (!server->Start(0, FTP_PORT_NET, "C:\\")) std::abort();

  std::vector<TFakeConn*> clients;
  auto connect = [&] {
    if (clients.size() >= MAX_CLIENTS) return;
    clients.push_back(FakeStream->Request(CLIENT_ADDR, FAKE_Port(uint16_t(40000 + clients.size()))));
    server->Work();
  };
  connect();
  TRecords steps{data, size};
  uint8_t op;
  const uint8_t* rec;
  size_t len;
  for (int i = 0; i < MAX_STEPS && steps.Byte(op) && steps.Next(rec, len); ++i) {
    TFakeConn* c = clients.back();
    TFakeConn* d = Newest();
    switch (op & OP_MASK) {
      case opText: c->ToProgram.append(reinterpret_cast<const char*>(rec), len); break;
      case opUpload:
        if (d) d->ToProgram.append(reinterpret_cast<const char*>(rec), len);
        break;
      case opDataClose:
        if (d) d->PeerClosed = true;
        break;
      case opClock: AdvanceMs(int64_t(1) << ((len ? rec[0] : 0) % 20)); break;
      case opCtrlClose: c->PeerClosed = true; break;
      case opStall:
        if (d) d->SendLimit = int32_t(d->FromProgram.size());
        break;
      case opConnectFails: FakeStream->ConnectSucceeds = !FakeStream->ConnectSucceeds; break;
      case opClient: connect(); break;
    }
    server->Work();
  }
  for (int i = 0; i < FINAL_PASSES; ++i) {
    bool busy = false;
    for (int k = 0; k < server->FConnections->Count(); ++k)
      busy = busy || server->FConnections->At(k)->FStatus > stWaitingCommand;
    if (!busy) break;
    server->Work();
  }
  Kit_Shutdown();  // destroys the server and its sessions first
  for (const auto& conn : FakeStream->All) {
    if (conn->Listening) continue;
    bool isControl = false;
    for (TFakeConn* c : clients) isControl = isControl || c == conn.get();
    CheckSent(conn->FromProgram, isControl);
  }
  if (FakeStream->OpenCount() != 0) std::abort();  // every socket the server opened is closed
  FAKE_StopStream();
  // No file is left open: the descriptors on the drive are those after the
  // first input (the first one opens what stays open for good, the drive's
  // own). Counting is cheap; the names are read only when the count grew.
  size_t count = CountFds();
  if (!gHaveBaseFds) gBaseFdMap = Fds(), gBaseCount = count, gHaveBaseFds = true;
  if (count > gBaseCount) {
    std::map<std::string, std::string> fds = Fds();
    if (fds.size() > gBaseFdMap.size()) {
      for (const auto& [fd, target] : fds)
        if (!gBaseFdMap.count(fd)) std::fprintf(stderr, "ftp_control: descriptor %s (%s) left open\n", fd.c_str(), target.c_str());
      std::abort();
    }
    gBaseCount = count;  // the fuzzer's own (its symbolizer's pipes, say)
  }
  CheckOutside();
  if (Tree(gRoot) != gRootTree) ResetRoot();
  return 0;
}
