#include "samples/ftpsrv/served.h"

#include <filesystem>
#include <system_error>

#include "netlib/pktdrv.h"

namespace fs = std::filesystem;

namespace {
constexpr char SERVED_DRIVE = 'C';

// The path with every symbolic link of its existing part resolved.
fs::path Resolved(const std::string& Path) {
  std::error_code ec;
  fs::path p = fs::absolute(Path, ec);
  if (ec) return fs::path(Path).lexically_normal();
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool Inside(const fs::path& Dir, const fs::path& File) {
  auto d = Dir.begin(), f = File.begin();
  for (; d != Dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // the empty name after a trailing "/"
    if (f == File.end() || *d != *f) return false;
  }
  return true;
}
}  // namespace

std::string Portico_ServedDir(const TMachineOptions& Machine) {
  for (const TDriveMapping& d : Machine.Drives)
    if (d.Letter == SERVED_DRIVE) return d.HostDir;
  return ".";
}

std::vector<TKeptFile> Portico_KeptFiles(const TMachineOptions& Machine, const std::string& AccountsFile,
                                         const std::string& LogFile) {
  std::vector<TKeptFile> files;
  if (!AccountsFile.empty()) files.push_back({"the accounts file", AccountsFile});
  if (!LogFile.empty()) files.push_back({"the log", LogFile});
  if (!Machine.Link.empty()) files.push_back({"the packet driver's handle file", PD_HANDLE_FILE});
  return files;
}

bool Portico_CheckOutsideDrive(const std::string& DriveDir, const std::vector<TKeptFile>& Files, std::string& error) {
  fs::path drive = Resolved(DriveDir);
  for (const TKeptFile& f : Files) {
    fs::path file = Resolved(f.Path);
    if (!Inside(drive, file)) continue;
    error = f.What + " " + file.string() + " lies inside drive " + SERVED_DRIVE + ": (" + drive.string() +
            ") and would be served to every client; keep it outside that directory" +
            (f.Path == PD_HANDLE_FILE ? " (start portico from another directory, or give --drive C=DIR)" : "");
    return false;
  }
  return true;
}

bool Portico_RootExists(const std::string& DriveDir, const std::string& Root) {
  std::error_code ec;
  return fs::is_directory(fs::path(DriveDir) / fs::path(Root).relative_path(), ec);
}
