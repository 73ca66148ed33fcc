#include "pc/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint8_t DRIVE_C = 2;           // first letter handed to a drive mapped on our own
constexpr TDosHandle FIRST_FILE_HANDLE = 5;  // 0 to 4 are the standard devices
constexpr size_t MAX_OPEN_FILES = 250;
constexpr size_t MAX_PATH_CHARS = 4096;
constexpr size_t MAX_NAME_CHARS = 255;
constexpr size_t MAX_VOLUME_CHARS = 11;
constexpr int DOS_EPOCH_YEAR = 1980;
constexpr int DOS_LAST_YEAR = 2107;
constexpr uint8_t SEARCH_GATED_ATTRS = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
constexpr uint64_t RESOLVE_FLAGS = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr int OPENAT2_RACE_RETRIES = 64;

// A drive owns its RootFd from MapDrive until DOS_Stop, but has no destructor: overwriting an
// entry without closing the descriptor first leaks it, and a copy shares the same descriptor.
struct TDrive {
  bool Mapped = false;
  int RootFd = -1;               // O_PATH descriptor of the host directory
  std::string HostRoot;          // its canonical host path
  std::vector<std::string> Cur;  // current directory: host names below the root
};

// Indexed from 0 for A. Some public calls number drives from 1 instead and use 0 for the current
// drive; those convert before they index here.
std::array<TDrive, DOS_DRIVE_COUNT> gDrives;
uint8_t gCurrentDrive = DRIVE_C;
std::vector<int> gFiles;  // index + FIRST_FILE_HANDLE is the handle; -1: free

// ---- Host access, always beneath a drive root ----

int OpenBeneath(int dirFd, const std::string& rel, uint64_t flags, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_FLAGS;
  const char* p = rel.empty() ? "." : rel.c_str();
  // EAGAIN: a rename somewhere on the host ran while a ".." was resolved, and
  // the kernel could not prove the walk stayed beneath the root. The walk is
  // safe to repeat; a few tries outlast any ordinary burst of renames.
  long r;
  int racedRenames = 0;
  do r = syscall(SYS_openat2, dirFd, p, &how, sizeof how);
  while (r < 0 && (errno == EINTR || (errno == EAGAIN && ++racedRenames < OPENAT2_RACE_RETRIES)));
  return int(r);
}

// Joins only the first `count` names, which lets the same list give a full path, its parent or a
// prefix still being resolved. A count of 0 gives "", the drive root.
std::string JoinRel(const std::vector<std::string>& names, size_t count) {
  std::string rel;
  for (size_t i = 0; i < count; ++i) {
    if (i) rel += '/';
    rel += names[i];
  }
  return rel;
}

// Folds ASCII letters only and ignores the locale, so bytes of a UTF-8 name outside ASCII must
// match exactly.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// A host name that DOS can show and address.
bool AddressableHostName(const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // A backslash is legal in a host name, but ParsePath splits on it, so such a name could not be
  // reached from a DOS path.
  return std::strchr(name, '\\') == nullptr;
}

// Reads the names of a directory (relative to the drive root) into `names`.
bool ListHostDir(const TDrive& drive, const std::string& rel, std::vector<std::string>& names) {
  int fd = OpenBeneath(drive.RootFd, rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  // On success the stream takes over fd and closedir closes it; only when fdopendir fails must fd
  // be closed by hand.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  while (dirent* e = readdir(dir))
    if (AddressableHostName(e->d_name)) names.emplace_back(e->d_name);
  closedir(dir);
  return true;
}

// The host name in the directory that DOS name `want` means: the exact
// spelling when it exists, else the first entry equal without regard to case.
bool MatchHostName(const std::vector<std::string>& names, const std::string& want, std::string& found) {
  // The exact spelling goes first so that names differing only in case, which Linux allows side by
  // side, can each be reached.
  for (const std::string& n : names)
    if (n == want) {
      found = n;
      return true;
    }
  std::vector<std::string> folded;
  for (const std::string& n : names)
    if (SameName(n, want)) folded.push_back(n);
  if (folded.empty()) return false;
  // readdir gives no fixed order, so the smallest name in byte order is taken to keep the choice
  // stable. With "Readme" and "README" on disk, "readme" means "README", as 'E' sorts before 'e'.
  found = *std::min_element(folded.begin(), folded.end());
  return true;
}

// ENOENT alone does not tell whether the file or a directory above it is missing, so the caller
// supplies the code that fits its operation. Errors without a case of their own become access
// denied.
uint16_t ErrnoToDos(int e, uint16_t notFound) {
  switch (e) {
    case ENOENT: return notFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return DOSERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return DOSERR_TOO_MANY_OPEN_FILES;
    case EEXIST: return DOSERR_FILE_EXISTS;
    case EBADF: return DOSERR_INVALID_HANDLE;
    default: return DOSERR_ACCESS_DENIED;  // EACCES, EPERM, EROFS, EXDEV (a way out), ENOTEMPTY...
  }
}

// Only create-new answers "file exists"; the other calls answer access denied, as DOS does.
uint16_t ExistsAsDenied(uint16_t err) { return err == DOSERR_FILE_EXISTS ? DOSERR_ACCESS_DENIED : err; }

// ---- DOS paths ----

bool ValidNameChar(char c, bool wildcards) {
  unsigned char u = static_cast<unsigned char>(c);
  // Control characters are refused; the unsigned copy keeps bytes from 128 up, as in UTF-8 names,
  // from looking negative and being refused too.
  if (u < 32) return false;
  if (c == '*' || c == '?') return wildcards;
  return std::strchr("\"<>|:", c) == nullptr;
}

bool ValidName(const std::string& name, bool wildcards) {
  if (name.empty() || name.size() > MAX_NAME_CHARS) return false;
  for (char c : name)
    if (!ValidNameChar(c, wildcards)) return false;
  return true;
}

// A DOS path taken apart: its drive and the names below the drive root, with
// "." and ".." applied (".." at the root stays at the root).
struct TDosPath {
  uint8_t Drive = 0;
  std::vector<std::string> Names;
};

// wildcardsInLast: the last name may hold * and ? (search patterns).
uint16_t ParsePath(const std::string& path, TDosPath& out, bool wildcardsInLast = false) {
  // Names are collected purely from the text, without touching the host. With current directory
  // WORK\SRC, "..\A.TXT" gives WORK, A.TXT. The caller's spelling is kept, since Resolve does the
  // matching.
  if (path.size() > MAX_PATH_CHARS) return DOSERR_PATH_NOT_FOUND;
  std::string rest = path;
  out.Drive = gCurrentDrive;
  // A drive letter without a slash after it is relative to that drive's own current directory:
  // "D:X" starts from the current directory of D, "D:\X" from its root.
  if (rest.size() >= 2 && rest[1] == ':') {
    char letter = FoldCase(rest[0]);
    if (letter < 'a' || letter > 'z') return DOSERR_PATH_NOT_FOUND;
    out.Drive = uint8_t(letter - 'a');
    rest = rest.substr(2);
  }
  if (!gDrives[out.Drive].Mapped) return DOSERR_PATH_NOT_FOUND;
  bool fromRoot = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  out.Names = fromRoot ? std::vector<std::string>{} : gDrives[out.Drive].Cur;
  std::vector<std::string> parts;
  std::string part;
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  // Finds the last part with text in it, so a trailing slash does not stop wildcards from being
  // accepted: in "DIR\*.*\" the parts are "DIR", "*.*" and "", and index 1 is the last name. The
  // initial value matches no index when all parts are empty.
  size_t lastNonEmpty = parts.size();
  for (size_t i = parts.size(); i > 0; --i)
    if (!parts[i - 1].empty()) {
      lastNonEmpty = i - 1;
      break;
    }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // Empty parts come from leading, doubled or trailing slashes and are skipped, as is ".".
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // ".." removes the previous name in the text before links are looked at, so going into a
      // linked directory and back up returns to the directory that holds the link.
      if (!out.Names.empty()) out.Names.pop_back();
      continue;
    }
    if (!ValidName(p, wildcardsInLast && i == lastNonEmpty)) return DOSERR_PATH_NOT_FOUND;
    out.Names.push_back(p);
  }
  return DOS_OK;
}

// A DOS path resolved to host names: every directory above the last name
// exists (matched without regard to case); the last name is the host's
// spelling when it exists, else the spelling the caller gave.
struct THostPath {
  uint8_t Drive = 0;
  std::vector<std::string> Names;  // host names below the root
  // Taken from the directory listing, so a symbolic link whose target is gone still counts as
  // existing; opening it is what fails.
  bool LastExists = false;
  bool IsRoot() const { return Names.empty(); }
  std::string Rel() const { return JoinRel(Names, Names.size()); }
  std::string ParentRel() const { return JoinRel(Names, Names.empty() ? 0 : Names.size() - 1); }
  // Must not be called for the root, where Names is empty and back() is undefined; check IsRoot
  // first.
  const std::string& Leaf() const { return Names.back(); }
};

uint16_t Resolve(const TDosPath& dos, THostPath& host) {
  const TDrive& drive = gDrives[dos.Drive];
  host.Drive = dos.Drive;
  host.Names.clear();
  // Holds for the root, where the loop does not run, and is cleared only when the last name has no
  // match.
  host.LastExists = true;
  for (size_t i = 0; i < dos.Names.size(); ++i) {
    std::vector<std::string> names;
    // At step i exactly i host names have been found, so this lists the directory that should hold
    // name i. A name above that is a file rather than a directory fails here and yields path not
    // found.
    if (!ListHostDir(drive, JoinRel(host.Names, i), names)) return DOSERR_PATH_NOT_FOUND;
    std::string found;
    if (MatchHostName(names, dos.Names[i], found)) {
      host.Names.push_back(found);
    } else if (i + 1 == dos.Names.size()) {
      // A missing last name is not an error at this point: creating, making a directory and
      // renaming need it as the new name. Other callers must test LastExists themselves.
      host.Names.push_back(dos.Names[i]);
      host.LastExists = false;
    } else {
      return DOSERR_PATH_NOT_FOUND;
    }
  }
  return DOS_OK;
}

uint16_t ResolvePath(const std::string& path, THostPath& host) {
  TDosPath dos;
  uint16_t err = ParsePath(path, dos);
  if (err != DOS_OK) return err;
  return Resolve(dos, host);
}

// ---- Attributes, dates ----

void ToDosDateTime(time_t t, uint16_t& date, uint16_t& time) {
  tm lt{};
  TDosDateTime dt;
  if (localtime_r(&t, &lt) != nullptr) {
    int year = lt.tm_year + 1900;
    // Out-of-range times are replaced whole, because DOS_PackTime clamps the year alone: 31
    // December 1979 would otherwise turn into 31 December 1980. If localtime_r fails, dt keeps its
    // default value.
    if (year < DOS_EPOCH_YEAR) {
      dt = TDosDateTime{};  // the earliest moment DOS can show: 1 January 1980, 0:00
    } else if (year > DOS_LAST_YEAR) {
      dt = TDosDateTime{uint16_t(DOS_LAST_YEAR), 12, 31, 23, 59, 58};
    } else {
      dt = TDosDateTime{uint16_t(year), uint8_t(lt.tm_mon + 1), uint8_t(lt.tm_mday), uint8_t(lt.tm_hour),
                        uint8_t(lt.tm_min), uint8_t(lt.tm_sec)};
    }
  }
  DOS_PackTime(dt, date, time);
}

// A file the program may not write (no write permission for anyone, or none
// for this process, or a read-only file system) is read-only.
bool NotWritable(int fd, const struct stat& st) {
  // Tested apart from the access check because the superuser passes that check even when no write
  // bit is set.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  // The empty path with AT_EMPTY_PATH checks the object behind fd itself, so the answer belongs to
  // the same object as st even if its name changes meanwhile. AT_EACCESS asks for the effective
  // user, the one that opens are judged by.
  return faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) != 0;
}

uint8_t AttributesOf(int fd, const struct stat& st, const std::string& hostName) {
  uint8_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= DOS_ATTR_DIRECTORY;
  else if (S_ISREG(st.st_mode)) attr |= DOS_ATTR_ARCHIVE;
  else attr |= DOS_ATTR_SYSTEM;  // devices, pipes, sockets: not files a program can use
  // An empty hostName means the entry has no name of its own to judge, as for the root, "." and
  // "..", so these do not become hidden through their leading dot.
  if (!hostName.empty() && hostName[0] == '.') attr |= DOS_ATTR_HIDDEN;
  if (NotWritable(fd, st)) attr |= DOS_ATTR_READONLY;
  return attr;
}

// Fills an entry from the host object at rel (relative to the drive root).
bool StatEntry(const TDrive& drive, const std::string& rel, const std::string& dosName,
               const std::string& hostName, TDosDirEntry& e) {
  // O_PATH needs no read permission on the object and does not trigger a device or wait on a pipe.
  // A final symbolic link is followed, so the entry describes the target.
  int fd = OpenBeneath(drive.RootFd, rel, O_PATH);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    e.Name = dosName;
    e.Attr = AttributesOf(fd, st, hostName);
    e.Size = (e.Attr & DOS_ATTR_DIRECTORY) ? 0 : int64_t(st.st_size);
    ToDosDateTime(st.st_mtime, e.Date, e.Time);
  }
  close(fd);
  return ok;
}

// st and attr are valid only when DOS_OK is returned. A link that leads out of the drive reports
// access denied, since its EXDEV has no case of its own in ErrnoToDos.
uint16_t StatPath(const THostPath& host, struct stat& st, uint8_t& attr) {
  if (!host.LastExists) return DOSERR_FILE_NOT_FOUND;
  int fd = OpenBeneath(gDrives[host.Drive].RootFd, host.Rel(), O_PATH);
  if (fd < 0) return ErrnoToDos(errno, DOSERR_FILE_NOT_FOUND);
  uint16_t err = DOS_OK;
  if (fstat(fd, &st) != 0) err = DOSERR_ACCESS_DENIED;
  else attr = AttributesOf(fd, st, host.IsRoot() ? "" : host.Leaf());
  close(fd);
  return err;
}

// ---- Handles ----

int* FileSlot(TDosHandle handle) {
  // Handles 0 to 4 yield null here, so the file calls answer invalid handle for the standard
  // devices. The returned pointer lasts only until gFiles grows, so it must not be kept across
  // AddFile.
  if (handle < FIRST_FILE_HANDLE) return nullptr;
  size_t i = handle - FIRST_FILE_HANDLE;
  if (i >= gFiles.size() || gFiles[i] < 0) return nullptr;
  return &gFiles[i];
}

// Reuses the lowest free slot before growing the table, so a closed handle number soon comes back
// for another file. On false the caller still owns fd and must close it.
bool AddFile(int fd, TDosHandle& handle) {
  for (size_t i = 0; i < gFiles.size(); ++i)
    if (gFiles[i] < 0) {
      gFiles[i] = fd;
      handle = TDosHandle(i + FIRST_FILE_HANDLE);
      return true;
    }
  if (gFiles.size() >= MAX_OPEN_FILES) return false;
  gFiles.push_back(fd);
  handle = TDosHandle(gFiles.size() - 1 + FIRST_FILE_HANDLE);
  return true;
}

// Opens the regular file at host with the given flags; never blocks on a
// pipe or device and never hands one out.
uint16_t OpenHostFile(const THostPath& host, uint64_t flags, uint8_t createAttr, TDosHandle& handle) {
  const TDrive& drive = gDrives[host.Drive];
  if (host.IsRoot()) return DOSERR_ACCESS_DENIED;
  // O_NONBLOCK keeps the open from waiting on a pipe without a peer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The mode 0666 is reduced by the process umask.
  int fd = OpenBeneath(drive.RootFd, host.Rel(), flags | O_NONBLOCK | O_NOCTTY, 0666);
  // When creating, ENOENT cannot mean the file itself, so it is reported as a missing path.
  if (fd < 0) return ErrnoToDos(errno, (flags & O_CREAT) ? DOSERR_PATH_NOT_FOUND : DOSERR_FILE_NOT_FOUND);
  struct stat st{};
  // Checked on the open descriptor, not the name, so an object swapped in after the caller's own
  // check is still turned away.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DOSERR_ACCESS_DENIED;
  }
  // The flag was needed only for the open itself; later reads and writes should block as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Write bits are removed after the open, so the new handle can still write while later opens for
  // writing are refused. The read-only bit is the only part of createAttr that has an effect.
  if ((flags & O_CREAT) && (createAttr & DOS_ATTR_READONLY))
    if (fchmod(fd, st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) & 07777) != 0) {
      // The file stays writable; DOS has no way to report this, and the data is safe.
    }
  if (!AddFile(fd, handle)) {
    close(fd);
    return DOSERR_TOO_MANY_OPEN_FILES;
  }
  return DOS_OK;
}

uint16_t CreateFile(const std::string& path, uint8_t attr, bool mustBeNew, TDosHandle& handle) {
  handle = 0;
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (host.IsRoot()) return DOSERR_ACCESS_DENIED;
  if (host.LastExists) {
    if (mustBeNew) return DOSERR_FILE_EXISTS;
    // The attributes are checked before O_TRUNC is used, because a truncating open would already
    // have destroyed the contents by the time a refusal could be given.
    struct stat st{};
    uint8_t a = 0;
    err = StatPath(host, st, a);
    if (err != DOS_OK) return err;
    if (a & (DOS_ATTR_DIRECTORY | DOS_ATTR_READONLY | DOS_ATTR_SYSTEM)) return DOSERR_ACCESS_DENIED;
    // An existing file is emptied but keeps its permissions: attr is not applied, and 0 is passed
    // in its place.
    return OpenHostFile(host, O_RDWR | O_TRUNC, 0, handle);
  }
  // O_EXCL: the name was free a moment ago; if it appeared meanwhile, it is
  // not ours to truncate behind the caller's back.
  err = OpenHostFile(host, O_RDWR | O_CREAT | O_EXCL, attr, handle);
  return err;
}

// ---- Wildcards ----

// Glob of one part: * any run, ? one character or nothing at the end of the part.
bool GlobPart(const std::string& p, const std::string& n) {
  // match[j]: the pattern so far matches the first j characters of n.
  std::vector<char> match(n.size() + 1, 0), next(n.size() + 1, 0);
  // Before any pattern character is read, the pattern matches just the empty start of n.
  match[0] = 1;
  for (char pc : p) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= n.size(); ++j) {
      if (pc == '*') {
        // A star either stands for nothing (match[j]) or takes in one more character of a run it
        // already covers (next[j - 1]), so the work stays proportional to pattern length times
        // name length, without backtracking.
        if (match[j] || (j > 0 && next[j - 1])) next[j] = 1;
      } else if (pc == '?') {
        if (j > 0 && match[j - 1]) next[j] = 1;
        if (j == n.size() && match[j]) next[j] = 1;
      } else if (j > 0 && match[j - 1] && FoldCase(pc) == FoldCase(n[j - 1])) {
        next[j] = 1;
      }
    }
    match.swap(next);
  }
  return match[n.size()] != 0;
}

// A volume label from the drive's host directory name.
std::string VolumeLabel(const TDrive& drive) {
  // For a drive mapped to "/" nothing follows the last slash, so the label is empty and a label
  // search finds nothing.
  std::string base = drive.HostRoot.substr(drive.HostRoot.rfind('/') + 1);
  std::string label;
  for (char c : base) {
    if (label.size() >= MAX_VOLUME_CHARS) break;
    // Dots are dropped and the rest is upper-cased until 11 characters are kept: a directory
    // "my.project-files" gives "MYPROJECT-F".
    if (ValidNameChar(c, false) && c != '.') label += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return label;
}

bool SearchAttrAdmits(uint8_t searchAttr, uint8_t entryAttr) {
  // The entry passes when it has no gated bit that the search lacks. A hidden directory in a
  // search for directories only leaves the hidden bit over and is rejected; a plain file passes
  // with a search attribute of 0.
  return (entryAttr & ~searchAttr & SEARCH_GATED_ATTRS) == 0;
}

void DeliverNext(TDosSearchRec& rec) {
  // Needs Next to be below Pending.size(); both callers make sure of that first.
  const TDosDirEntry& e = rec.Pending[rec.Next++];
  rec.Name = e.Name;
  rec.Attr = e.Attr;
  rec.Time = e.Time;
  rec.Date = e.Date;
  rec.Size = e.Size;
}

void CloseAllFiles() {
  for (int& fd : gFiles)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  gFiles.clear();
}

bool Canonical(const std::string& dir, std::string& out) {
  // realpath removes links, "." and "..", so that Inside can compare paths as plain text. It
  // returns memory from malloc, which is freed below.
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return false;
  out = real;
  std::free(real);
  return true;
}

// The names of `path` below `root` when it lies inside it.
bool Inside(const std::string& root, const std::string& path, std::vector<std::string>& names) {
  if (path == root) {
    names.clear();
    return true;
  }
  // The slash at the end makes the comparison stop at a name boundary: with root "/home/a", the
  // path "/home/ab" is not inside. The root "/" already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  names.clear();
  std::string rest = path.substr(prefix.size()), part;
  for (char c : rest) {
    if (c == '/') {
      if (!part.empty()) names.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) names.push_back(part);
  return true;
}

// On failure the entry may keep a HostRoot while staying unmapped; DOS_Start answers each failure
// with DOS_Stop, which resets the table.
bool MapDrive(uint8_t drive, const std::string& hostDir, std::string& error) {
  std::string letter(1, char('A' + drive));
  TDrive& d = gDrives[drive];
  if (d.Mapped) {
    error = "drive " + letter + ": is mapped twice";
    return false;
  }
  if (!Canonical(hostDir, d.HostRoot)) {
    error = "drive " + letter + ": cannot use '" + hostDir + "': " + std::strerror(errno);
    return false;
  }
  d.RootFd = open(d.HostRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d.RootFd < 0) {
    error = "drive " + letter + ": cannot open '" + hostDir + "': " + std::strerror(errno);
    return false;
  }
  // Every access goes through openat2 beneath this root; without it no path could be confined.
  int probe = OpenBeneath(d.RootFd, "", O_PATH | O_DIRECTORY);
  if (probe < 0) {
    error = "drive " + letter + ": cannot confine paths to '" + hostDir + "': " + std::strerror(errno) +
            (errno == ENOSYS ? " (the kernel lacks openat2, Linux 5.6 or later is needed)" : "");
    close(d.RootFd);
    d.RootFd = -1;
    return false;
  }
  close(probe);
  // Set only once the descriptor and the probe have both succeeded, so a mapped drive has a usable
  // RootFd.
  d.Mapped = true;
  d.Cur.clear();
  return true;
}

}  // namespace

// ---- Start and stop ----

bool DOS_Start(const std::vector<TDriveMapping>& drives, std::string& error) {
  // Releases the files and drives of an earlier start, so that a second start does not find its
  // letters already mapped.
  DOS_Stop();
  std::vector<TDriveMapping> list = drives;
  // Without mappings, C: becomes the working directory.
  if (list.empty()) list.push_back(TDriveMapping{'C', "."});
  for (const TDriveMapping& m : list) {
    char letter = FoldCase(m.Letter);
    if (letter < 'a' || letter > 'z') {
      error = std::string("bad drive letter '") + m.Letter + "'";
      DOS_Stop();
      return false;
    }
    if (!MapDrive(uint8_t(letter - 'a'), m.HostDir, error)) {
      DOS_Stop();
      return false;
    }
  }
  // The program starts where the host started it: in the drive that holds
  // the working directory (the innermost one), or in a drive of its own.
  std::string cwd;
  if (!Canonical(".", cwd)) {
    error = std::string("cannot find the current directory: ") + std::strerror(errno);
    DOS_Stop();
    return false;
  }
  int best = -1;
  std::vector<std::string> names, bestNames;
  // Roots that contain the working directory lie within one another, so the longest path is the
  // innermost. With C: at /home/u and D: at /home/u/src, starting in /home/u/src/x gives D: with
  // current directory x. If two drives share a root, the lower letter wins.
  for (uint8_t i = 0; i < DOS_DRIVE_COUNT; ++i)
    if (gDrives[i].Mapped && Inside(gDrives[i].HostRoot, cwd, names) &&
        (best < 0 || gDrives[i].HostRoot.size() > gDrives[best].HostRoot.size())) {
      best = i;
      bestNames = names;
    }
  if (best < 0) {
    // The search starts at C, so A: and B: are used only when the caller maps them.
    for (uint8_t i = DRIVE_C; i < DOS_DRIVE_COUNT && best < 0; ++i)
      if (!gDrives[i].Mapped) best = i;
    if (best < 0) {
      error = "no free drive letter for the current directory";
      DOS_Stop();
      return false;
    }
    if (!MapDrive(uint8_t(best), cwd, error)) {
      DOS_Stop();
      return false;
    }
    bestNames.clear();
  }
  gCurrentDrive = uint8_t(best);
  gDrives[best].Cur = bestNames;
  return true;
}

// May be called repeatedly or before any start: closed entries hold -1 and are skipped.
void DOS_Stop() {
  CloseAllFiles();
  for (TDrive& d : gDrives) {
    if (d.RootFd >= 0) close(d.RootFd);
    d = TDrive{};
  }
  gCurrentDrive = DRIVE_C;
}

// ---- Drives and directories ----

uint8_t DOS_GetCurrentDrive() { return gCurrentDrive; }

bool DOS_DriveMapped(uint8_t drive) { return drive < DOS_DRIVE_COUNT && gDrives[drive].Mapped; }

uint16_t DOS_SetCurrentDrive(uint8_t drive) {
  if (!DOS_DriveMapped(drive)) return DOSERR_INVALID_DRIVE;
  gCurrentDrive = drive;
  return DOS_OK;
}

uint16_t DOS_GetCurrentDir(uint8_t drive, std::string& dir) {
  // The result has no drive letter and no leading backslash, so the root gives an empty string.
  // The names are in the host's spelling, as stored by DOS_ChangeDir or DOS_Start.
  dir.clear();
  // Drive 0 is the current one, 1 is A, 2 is B, hence the subtraction to get the table index.
  uint8_t d = drive == 0 ? gCurrentDrive : uint8_t(drive - 1);
  if (!DOS_DriveMapped(d)) return DOSERR_INVALID_DRIVE;
  for (size_t i = 0; i < gDrives[d].Cur.size(); ++i) {
    if (i) dir += '\\';
    dir += gDrives[d].Cur[i];
  }
  return DOS_OK;
}

uint16_t DOS_ChangeDir(const std::string& path) {
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (!host.LastExists) return DOSERR_PATH_NOT_FOUND;
  // Opening with O_DIRECTORY proves that the name is a directory that can be reached within the
  // drive; the descriptor itself is not needed.
  int fd = OpenBeneath(gDrives[host.Drive].RootFd, host.Rel(), O_PATH | O_DIRECTORY);
  if (fd < 0) return DOSERR_PATH_NOT_FOUND;
  close(fd);
  // Changes the current directory of the drive named in the path but leaves the current drive
  // alone, so "D:\X" given while on C: takes effect on D: only.
  gDrives[host.Drive].Cur = host.Names;
  return DOS_OK;
}

uint16_t DOS_MkDir(const std::string& path) {
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (host.IsRoot() || host.LastExists) return DOSERR_ACCESS_DENIED;
  int parent = OpenBeneath(gDrives[host.Drive].RootFd, host.ParentRel(), O_PATH | O_DIRECTORY);
  if (parent < 0) return DOSERR_PATH_NOT_FOUND;
  // Works on a descriptor of the parent with a single leaf name, so the kernel has no further
  // directories to walk outside the confined open above. The mode is reduced by the umask.
  int r = mkdirat(parent, host.Leaf().c_str(), 0777);
  // errno is saved because the close that follows could overwrite it.
  int e = errno;
  close(parent);
  return r == 0 ? DOS_OK : ExistsAsDenied(ErrnoToDos(e, DOSERR_PATH_NOT_FOUND));
}

uint16_t DOS_RmDir(const std::string& path) {
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (host.IsRoot()) return DOSERR_ACCESS_DENIED;
  if (!host.LastExists) return DOSERR_PATH_NOT_FOUND;
  // Compares host spellings, so the current directory is recognised whatever case the caller used.
  // Only the current directory of the drive in question is tested.
  if (host.Names == gDrives[host.Drive].Cur) return DOSERR_CURRENT_DIRECTORY;
  int parent = OpenBeneath(gDrives[host.Drive].RootFd, host.ParentRel(), O_PATH | O_DIRECTORY);
  if (parent < 0) return DOSERR_PATH_NOT_FOUND;
  // AT_REMOVEDIR removes empty directories only; one with contents comes back as access denied.
  int r = unlinkat(parent, host.Leaf().c_str(), AT_REMOVEDIR);
  int e = errno;
  close(parent);
  if (r == 0) return DOS_OK;
  return e == ENOTDIR ? DOSERR_PATH_NOT_FOUND : ErrnoToDos(e, DOSERR_PATH_NOT_FOUND);
}

int64_t DOS_DiskFree(uint8_t drive) {
  uint8_t d = drive == 0 ? gCurrentDrive : uint8_t(drive - 1);
  if (!DOS_DriveMapped(d)) return -1;
  struct statvfs vfs{};
  if (fstatvfs(gDrives[d].RootFd, &vfs) != 0) return -1;
  // f_bavail counts in units of f_frsize; the block size is the fallback when that field is 0.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // Tests by division before multiplying, so a huge file system yields INT64_MAX rather than an
  // overflowed and possibly negative count.
  if (unit && vfs.f_bavail > uint64_t(INT64_MAX) / unit) return INT64_MAX;
  return int64_t(uint64_t(vfs.f_bavail) * unit);
}

// ---- Files ----

uint16_t DOS_Open(const std::string& path, uint8_t mode, TDosHandle& handle) {
  handle = 0;
  uint64_t flags;
  switch (mode) {
    case DOS_OPEN_READ: flags = O_RDONLY; break;
    case DOS_OPEN_WRITE: flags = O_WRONLY; break;
    case DOS_OPEN_READWRITE: flags = O_RDWR; break;
    default: return DOSERR_INVALID_ACCESS;
  }
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (!host.LastExists) return DOSERR_FILE_NOT_FOUND;
  struct stat st{};
  uint8_t attr = 0;
  // The DOS attributes decide before the host does, since a superuser process could open a file
  // for writing that DOS shows as read-only.
  err = StatPath(host, st, attr);
  if (err != DOS_OK) return err;
  if (attr & (DOS_ATTR_DIRECTORY | DOS_ATTR_SYSTEM)) return DOSERR_ACCESS_DENIED;
  if (mode != DOS_OPEN_READ && (attr & DOS_ATTR_READONLY)) return DOSERR_ACCESS_DENIED;
  return OpenHostFile(host, flags, 0, handle);
}

uint16_t DOS_Create(const std::string& path, uint8_t attr, TDosHandle& handle) {
  return CreateFile(path, attr, false, handle);
}

uint16_t DOS_CreateNew(const std::string& path, uint8_t attr, TDosHandle& handle) {
  return CreateFile(path, attr, true, handle);
}

uint16_t DOS_Read(TDosHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  auto* p = static_cast<char*>(buffer);
  // Repeats short reads until the buffer is full or the file ends. End of file is not an error:
  // the caller sees DOS_OK with done below count.
  while (done < count) {
    ssize_t r = read(*fd, p + done, std::min<size_t>(count - done, SSIZE_MAX));
    if (r < 0 && errno == EINTR) continue;
    // Bytes already delivered are reported as success, and the error is left for a later call to
    // meet. EBADF on a live slot means the file was opened for writing only, hence access denied.
    if (r < 0) return done ? DOS_OK : (errno == EBADF ? DOSERR_ACCESS_DENIED : DOSERR_READ_FAULT);
    if (r == 0) break;
    done += uint32_t(r);
  }
  return DOS_OK;
}

uint16_t DOS_Write(TDosHandle handle, const void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  // In DOS a write of zero bytes sets the file size to the current position: at position 100 a
  // 300-byte file is cut to 100 bytes, and a 40-byte file grows to 100.
  if (count == 0) {
    off_t pos = lseek(*fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(*fd, pos) != 0) return DOSERR_ACCESS_DENIED;
    return DOS_OK;
  }
  auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t r = write(*fd, p + done, std::min<size_t>(count - done, SSIZE_MAX));
    if (r < 0 && errno == EINTR) continue;
    // DOS signals a full disk by success with done less than count, so callers must compare the
    // two.
    if (r < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;  // disk full: a short count
    if (r < 0) return done ? DOS_OK : (errno == EBADF ? DOSERR_ACCESS_DENIED : DOSERR_WRITE_FAULT);
    if (r == 0) break;
    done += uint32_t(r);
  }
  return DOS_OK;
}

uint16_t DOS_Seek(TDosHandle handle, int64_t offset, uint8_t origin, int64_t& position) {
  position = 0;
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  int whence;
  switch (origin) {
    case DOS_SEEK_SET: whence = SEEK_SET; break;
    case DOS_SEEK_CUR: whence = SEEK_CUR; break;
    case DOS_SEEK_END: whence = SEEK_END; break;
    default: return DOSERR_INVALID_FUNCTION;
  }
  // Going beyond the end is allowed and does not change the size by itself; a position before the
  // start makes lseek fail, and position stays 0.
  off_t r = lseek(*fd, off_t(offset), whence);
  if (r < 0) return DOSERR_SEEK;
  position = int64_t(r);
  return DOS_OK;
}

uint16_t DOS_Close(TDosHandle handle) {
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  int r = close(*fd);
  *fd = -1;
  // The slot is freed whatever close returns, because Linux releases the descriptor even on an
  // error, and a second close could hit a descriptor opened since. A real error is still reported,
  // as it may mean that written data was lost.
  return r == 0 || errno == EINTR ? DOS_OK : DOSERR_WRITE_FAULT;
}

uint16_t DOS_GetFileTime(TDosHandle handle, uint16_t& date, uint16_t& time) {
  date = time = 0;
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  struct stat st{};
  if (fstat(*fd, &st) != 0) return DOSERR_ACCESS_DENIED;
  ToDosDateTime(st.st_mtime, date, time);
  return DOS_OK;
}

// The host file's modification time becomes the packed local time (its
// access time stays); DOS keeps seconds in steps of two, and so does this.
uint16_t DOS_SetFileTime(TDosHandle handle, uint16_t date, uint16_t time) {
  int* fd = FileSlot(handle);
  if (!fd) return DOSERR_INVALID_HANDLE;
  TDosDateTime dt;
  DOS_UnpackTime(date, time, dt);
  tm lt{};
  lt.tm_year = dt.Year - 1900;
  lt.tm_mon = dt.Month - 1;
  lt.tm_mday = dt.Day;
  lt.tm_hour = dt.Hour;
  lt.tm_min = dt.Minute;
  lt.tm_sec = dt.Second;
  lt.tm_isdst = -1;
  time_t t = mktime(&lt);
  if (t == time_t(-1) || dt.Month < 1 || dt.Month > 12 || dt.Day < 1) return DOSERR_INVALID_FUNCTION;
  timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
  return futimens(*fd, times) == 0 ? DOS_OK : DOSERR_ACCESS_DENIED;
}

uint16_t DOS_Delete(const std::string& path) {
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  if (host.IsRoot()) return DOSERR_ACCESS_DENIED;
  if (!host.LastExists) return DOSERR_FILE_NOT_FOUND;
  struct stat st{};
  uint8_t attr = 0;
  // A symbolic link is removed itself, whatever it points to; anything else
  // must be a file that is not read-only.
  const TDrive& drive = gDrives[host.Drive];
  int parent = OpenBeneath(drive.RootFd, host.ParentRel(), O_PATH | O_DIRECTORY);
  if (parent < 0) return DOSERR_PATH_NOT_FOUND;
  // Looks at the entry without following it. The last name in a resolved path can be a link, and
  // StatPath would judge its target instead.
  bool isLink = fstatat(parent, host.Leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (!isLink) {
    err = StatPath(host, st, attr);
    if (err == DOS_OK && (attr & (DOS_ATTR_DIRECTORY | DOS_ATTR_READONLY))) err = DOSERR_ACCESS_DENIED;
    if (err != DOS_OK) {
      close(parent);
      return err;
    }
  }
  int r = unlinkat(parent, host.Leaf().c_str(), 0);
  int e = errno;
  close(parent);
  return r == 0 ? DOS_OK : ErrnoToDos(e, DOSERR_FILE_NOT_FOUND);
}

uint16_t DOS_Rename(const std::string& oldPath, const std::string& newPath) {
  THostPath from, to;
  uint16_t err = ResolvePath(oldPath, from);
  if (err != DOS_OK) return err;
  // The source is checked before the new path is looked at, so a missing source is the error
  // reported when both paths are wrong.
  if (!from.LastExists) return DOSERR_FILE_NOT_FOUND;
  err = ResolvePath(newPath, to);
  if (err != DOS_OK) return err;
  if (to.Drive != from.Drive) return DOSERR_NOT_SAME_DEVICE;
  if (from.IsRoot() || to.IsRoot()) return DOSERR_ACCESS_DENIED;
  // Moving a directory into itself would make it unreachable.
  if (to.Names.size() > from.Names.size() && std::equal(from.Names.begin(), from.Names.end(), to.Names.begin()))
    return DOSERR_ACCESS_DENIED;
  // A change of case only: the target "exists" because it is the source.
  bool sameEntry = to.LastExists && to.Names == from.Names;
  // Resolve put the host's old spelling into `to`, so the path is parsed again for the spelling
  // the caller wants. Renaming "readme.txt" to "README.TXT" thus reaches the host as a real
  // change, while an identical spelling is a success with nothing to do.
  if (sameEntry) {
    TDosPath dosTo;
    ParsePath(newPath, dosTo);
    to.Names.back() = dosTo.Names.back();
    if (to.Names == from.Names) return DOS_OK;
  } else if (to.LastExists) {
    // An existing target is refused, not replaced.
    return DOSERR_ACCESS_DENIED;
  }
  const TDrive& drive = gDrives[from.Drive];
  int fromDir = OpenBeneath(drive.RootFd, from.ParentRel(), O_PATH | O_DIRECTORY);
  if (fromDir < 0) return DOSERR_PATH_NOT_FOUND;
  int toDir = OpenBeneath(drive.RootFd, to.ParentRel(), O_PATH | O_DIRECTORY);
  if (toDir < 0) {
    close(fromDir);
    return DOSERR_PATH_NOT_FOUND;
  }
  // Never replace an entry that appeared under the new name meanwhile.
  unsigned flags = sameEntry ? 0 : RENAME_NOREPLACE;
  int r = renameat2(fromDir, from.Leaf().c_str(), toDir, to.Leaf().c_str(), flags);
  int e = errno;
  close(fromDir);
  close(toDir);
  return r == 0 ? DOS_OK : ExistsAsDenied(ErrnoToDos(e, DOSERR_FILE_NOT_FOUND));
}

uint16_t DOS_GetAttributes(const std::string& path, uint8_t& attr) {
  attr = 0;
  THostPath host;
  uint16_t err = ResolvePath(path, host);
  if (err != DOS_OK) return err;
  struct stat st{};
  return StatPath(host, st, attr);
}

bool DOS_Exists(const std::string& path) {
  uint8_t attr = 0;
  // Only directories are excluded, so a device or pipe counts as existing, although DOS_Open
  // refuses it.
  return DOS_GetAttributes(path, attr) == DOS_OK && (attr & DOS_ATTR_DIRECTORY) == 0;
}

// ---- Directory search ----

bool DOS_WildcardMatch(const std::string& pattern, const std::string& name) {
  // "*.*" is a special case because the split below would need nothing more of a name without a
  // dot, yet DOS programs use it to mean all names.
  if (pattern == "*" || pattern == "*.*") return true;
  size_t pdot = pattern.rfind('.');
  // Without a dot the pattern is held against the whole name, dots included, so "read*" matches
  // "readme.txt".
  if (pdot == std::string::npos) return GlobPart(pattern, name);
  // With a dot the pattern has a name part and an extension part, matched
  // apart against the name's own (a name without a dot has an empty extension).
  size_t ndot = name.rfind('.');
  std::string nbase = ndot == std::string::npos ? name : name.substr(0, ndot);
  std::string next = ndot == std::string::npos ? "" : name.substr(ndot + 1);
  // Both sides split at their last dot: "*.txt" matches "a.b.txt" as "a.b" and "txt". "*." has an
  // empty extension part, so it matches "readme" but not "readme.txt".
  return GlobPart(pattern.substr(0, pdot), nbase) && GlobPart(pattern.substr(pdot + 1), next);
}

// Collects all matching entries at once and hands out the first; DOS_FindNext then walks this
// snapshot, so a program may delete or create files during the search without upsetting it.
uint16_t DOS_FindFirst(const std::string& pattern, uint8_t attr, TDosSearchRec& rec) {
  DOS_FindClose(rec);
  TDosPath dos;
  uint16_t err = ParsePath(pattern, dos, true);
  if (err != DOS_OK) return err;
  if (dos.Names.empty()) return DOSERR_NO_MORE_FILES;  // the root itself has no entry
  // The last name is the pattern and is taken off before resolving, since it must not be looked up
  // as a real entry.
  std::string namePattern = dos.Names.back();
  dos.Names.pop_back();
  THostPath dir;
  err = Resolve(dos, dir);
  if (err != DOS_OK) return err;
  if (!dir.LastExists) return DOSERR_PATH_NOT_FOUND;
  const TDrive& drive = gDrives[dos.Drive];
  std::string rel = dir.Rel();
  std::vector<std::string> names;
  if (!ListHostDir(drive, rel, names)) return DOSERR_PATH_NOT_FOUND;

  // Only a search for exactly the volume attribute returns the label; combined with other bits the
  // normal file search runs. The label entry takes its date from the root directory.
  if (attr == DOS_ATTR_VOLUME) {
    std::string label = VolumeLabel(drive);
    if (label.empty() || !DOS_WildcardMatch(namePattern, label)) return DOSERR_NO_MORE_FILES;
    TDosDirEntry e;
    if (!StatEntry(drive, "", label, "", e)) return DOSERR_NO_MORE_FILES;
    e.Attr = DOS_ATTR_VOLUME;
    e.Size = 0;
    rec.Pending.push_back(e);
    DeliverNext(rec);
    return DOS_OK;
  }

  auto consider = [&](const std::string& entryRel, const std::string& dosName, const std::string& hostName) {
    if (!DOS_WildcardMatch(namePattern, dosName)) return;
    TDosDirEntry e;
    if (!StatEntry(drive, entryRel, dosName, hostName, e)) return;  // e.g. a symbolic link that leads out
    if (SearchAttrAdmits(attr, e.Attr)) rec.Pending.push_back(e);
  };
  // The root has no "." or "..". Both are directories, so they show up only when the search asks
  // for directories, and they must match the pattern like other names.
  if (!dir.IsRoot()) {
    consider(rel, ".", "");
    consider(dir.ParentRel(), "..", "");
  }
  // Gives a fixed order, as readdir has none: without regard to case, a shorter name before a
  // longer one that begins with it, and byte order as the last tie-break for names that differ
  // only in case.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (FoldCase(a[i]) != FoldCase(b[i])) return FoldCase(a[i]) < FoldCase(b[i]);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& n : names)
    if (ValidName(n, false)) consider(rel.empty() ? n : rel + "/" + n, n, n);  // else no DOS path reaches it
  if (rec.Pending.empty()) return DOSERR_NO_MORE_FILES;
  DeliverNext(rec);
  return DOS_OK;
}

uint16_t DOS_FindNext(TDosSearchRec& rec) {
  // Also covers a closed record, where Pending is empty. The fields of the last entry delivered
  // stay as they were.
  if (rec.Next >= rec.Pending.size()) return DOSERR_NO_MORE_FILES;
  DeliverNext(rec);
  return DOS_OK;
}

// Drops the remaining entries and touches no host resource, as the search holds no open directory
// between calls.
void DOS_FindClose(TDosSearchRec& rec) {
  rec.Pending.clear();
  rec.Next = 0;
}

// ---- Dates ----

void DOS_UnpackTime(uint16_t date, uint16_t time, TDosDateTime& dt) {
  // The date word holds year since 1980, month and day in 7, 4 and 5 bits; the time word holds
  // hour, minute and half-seconds in 5, 6 and 5. So 0x5A21 is 1 January 2025 (45, 1, 1) and 0x6DAF
  // is 13:45:30 (13, 45, 15). Fields are not range-checked, so a month of 0 passes through.
  dt.Year = uint16_t(DOS_EPOCH_YEAR + (date >> 9));
  dt.Month = uint8_t((date >> 5) & 0x0F);
  dt.Day = uint8_t(date & 0x1F);
  dt.Hour = uint8_t(time >> 11);
  dt.Minute = uint8_t((time >> 5) & 0x3F);
  dt.Second = uint8_t((time & 0x1F) * 2);
}

void DOS_PackTime(const TDosDateTime& dt, uint16_t& date, uint16_t& time) {
  // Clamping keeps the year within its 7 bits; the other fields are only masked, so a month of 17
  // would be stored as 1.
  int year = std::clamp<int>(dt.Year, DOS_EPOCH_YEAR, DOS_LAST_YEAR) - DOS_EPOCH_YEAR;
  date = uint16_t((year << 9) | ((dt.Month & 0x0F) << 5) | (dt.Day & 0x1F));
  // Seconds are kept in steps of two: 45 is stored as 22 and reads back as 44.
  time = uint16_t(((dt.Hour & 0x1F) << 11) | ((dt.Minute & 0x3F) << 5) | ((dt.Second / 2) & 0x1F));
}
