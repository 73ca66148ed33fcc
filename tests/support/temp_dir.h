// A temporary host directory for a test, removed with everything in it at the
// end; also puts back the process's working directory when a test changed it.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kit_test_XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) Path_ = p;
    OldCwd_ = std::filesystem::current_path();
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::current_path(OldCwd_, ec);
    if (Path_.empty()) return;
    // Give write permission back so that read-only parts can be removed.
    chmod(Path_.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(Path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(Path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return Path_; }
  std::string operator/(const std::string& rel) const { return Path_ + "/" + rel; }

  // Host-side helpers, for setting up and checking what the DOS calls did.
  void MkDir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }
  void Write(const std::string& rel, const std::string& data) const {
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(*this / rel, ec));
  }

 private:
  std::string Path_;
  std::filesystem::path OldCwd_;
};
