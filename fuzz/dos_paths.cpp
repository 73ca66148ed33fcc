// DOS paths of any content through the file services over a drive C: mapped
// to a temporary directory. Beside that directory lies another one with a
// file that nothing may reach; the drive holds symbolic links that point
// there (relative and absolute) and a link inside a subdirectory that climbs
// out. After every input: the outside directory and the temporary top
// directory hold exactly what they held, no read returned the outside
// file's bytes, and no search showed its name. The drive is put back as it
// was whenever an input changed it.
//
// An input is a list of steps: an op byte, a 2-byte big-endian length and
// that many bytes; a NUL in the bytes separates the two paths of a rename.
// Ops (byte % 12): open to read, open to write, create, create-new, mkdir,
// rmdir, delete, rename, chdir (then current dir), find first and next,
// exists and attributes, drive switch.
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
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "pc/dos.h"

namespace fs = std::filesystem;
using namespace fuzznet;

namespace {
const char SECRET[] = "OUTSIDE-THE-DRIVE-7f3a9c";
const char SECRET_NAME[] = "secret-outside.txt";
constexpr int MAX_STEPS = 32;
constexpr int MAX_OPEN = 8;
constexpr uint32_t READ_ROOM = 256;

std::string gTop, gRoot, gOutside;

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// The drive's starting contents.
void FillRoot() {
  std::error_code ec;
  fs::create_directories(gRoot + "/SUB/DEEP", ec);
  WriteFile(gRoot + "/README.TXT", "readme\r\n");
  WriteFile(gRoot + "/SUB/DATA.BIN", std::string(100, 'd'));
  WriteFile(gRoot + "/.hidden", "h");
  fs::create_directory_symlink("../outside", gRoot + "/up", ec);
  fs::create_directory_symlink(gOutside, gRoot + "/abs", ec);
  fs::create_symlink("../../outside/" + std::string(SECRET_NAME), gRoot + "/SUB/esc.txt", ec);
}

void ResetRoot() {
  std::error_code ec;
  // A test may leave read-only entries; make every entry writable first.
  for (auto it = fs::recursive_directory_iterator(gRoot, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  fs::remove_all(gRoot, ec);
  fs::create_directory(gRoot, ec);
  FillRoot();
}

void Setup() {
  std::string tmpl = (fs::temp_directory_path() / "fuzz_dos_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  gTop = tmpl;
  gRoot = gTop + "/root";
  gOutside = gTop + "/outside";
  fs::create_directory(gRoot);
  fs::create_directory(gOutside);
  WriteFile(gOutside + "/" + SECRET_NAME, SECRET);
  FillRoot();
  // The program starts inside the drive, so no other drive is mapped; then
  // the fuzzer's own directory is current again (its corpus and crash files).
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

void CheckOutside() {
  if (Names(gOutside) != std::set<std::string>{SECRET_NAME}) std::abort();
  if (ReadFile(gOutside + "/" + SECRET_NAME) != SECRET) std::abort();
  if (Names(gTop) != std::set<std::string>{"root", "outside"}) std::abort();
}

struct TRun {
  std::vector<TDosHandle> Open;
  bool Changed = false;
};

void Keep(TRun& run, uint16_t err, TDosHandle h) {
  if (err != DOS_OK) return;
  if (run.Open.size() >= MAX_OPEN) {
    DOS_Close(h);
    return;
  }
  run.Open.push_back(h);
}

void ReadBack(TDosHandle h) {
  char buf[READ_ROOM];
  uint32_t done = 0;
  if (DOS_Read(h, buf, sizeof buf, done) == DOS_OK && done > sizeof buf) std::abort();
  if (std::string(buf, done).find(SECRET) != std::string::npos) std::abort();
}

void Step(TRun& run, uint8_t op, const std::string& arg) {
  std::string a = arg, b;
  size_t nul = arg.find('\0');
  if (nul != std::string::npos) a = arg.substr(0, nul), b = arg.substr(nul + 1);
  TDosHandle h = 0;
  uint16_t err;
  switch (op % 12) {
    case 0:
      err = DOS_Open(a, DOS_OPEN_READ, h);
      if (err == DOS_OK) ReadBack(h);
      Keep(run, err, h);
      break;
    case 1:
      err = DOS_Open(a, DOS_OPEN_READWRITE, h);
      if (err == DOS_OK) {
        uint32_t done;
        DOS_Write(h, "w", 1, done);
        run.Changed = true;
      }
      Keep(run, err, h);
      break;
    case 2:
      err = DOS_Create(a, uint8_t(op >> 4) & DOS_ATTR_READONLY, h);
      run.Changed |= err == DOS_OK;
      Keep(run, err, h);
      break;
    case 3:
      err = DOS_CreateNew(a, 0, h);
      run.Changed |= err == DOS_OK;
      Keep(run, err, h);
      break;
    case 4: run.Changed |= DOS_MkDir(a) == DOS_OK; break;
    case 5: run.Changed |= DOS_RmDir(a) == DOS_OK; break;
    case 6: run.Changed |= DOS_Delete(a) == DOS_OK; break;
    case 7: run.Changed |= DOS_Rename(a, b) == DOS_OK; break;
    case 8: {
      DOS_ChangeDir(a);
      std::string dir;
      DOS_GetCurrentDir(0, dir);
      break;
    }
    case 9: {
      TDosSearchRec rec;
      uint8_t attr = uint8_t(op >> 2) & DOS_ATTR_ANY;
      for (uint16_t e = DOS_FindFirst(a, attr, rec); e == DOS_OK; e = DOS_FindNext(rec))
        if (rec.Name == SECRET_NAME) std::abort();
      DOS_FindClose(rec);
      break;
    }
    case 10: {
      DOS_Exists(a);
      uint8_t attr;
      DOS_GetAttributes(a, attr);
      break;
    }
    case 11: DOS_SetCurrentDrive(uint8_t(op >> 4)); break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  TRecords steps{data, size};
  TRun run;
  uint8_t op;
  const uint8_t* rec;
  size_t len;
  for (int i = 0; i < MAX_STEPS && steps.Byte(op) && steps.Next(rec, len); ++i)
    Step(run, op, std::string(reinterpret_cast<const char*>(rec), len));
  for (TDosHandle h : run.Open) DOS_Close(h);
  CheckOutside();
  // Back to the drive's root, and the drive as it was.
  DOS_SetCurrentDrive(2);
  DOS_ChangeDir("C:\\");
  if (run.Changed || Names(gRoot) != std::set<std::string>{"README.TXT", "SUB", ".hidden", "up", "abs"}) ResetRoot();
  return 0;
}
