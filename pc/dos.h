// DOS services of the emulated PC: drives mapped to host directories, files,
// directories, interrupt vectors, terminate-and-stay-resident.
//
// The calls follow the int 21h services they stand for: paths are DOS paths
// (an optional drive letter and colon, "\" or "/" between the names, "." and
// ".." as usual), names are matched without regard to case, and each call
// answers a DOS error code (DOS_OK, or one of the DOSERR_ values below).
//
// A DOS path never reaches outside its drive's host directory: ".." stops at
// the drive root, and every host access is resolved by the kernel beneath the
// drive's root directory, so no symbolic link leads out either.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/machine.h"

// DOS error codes.
constexpr uint16_t DOS_OK = 0;
constexpr uint16_t DOSERR_INVALID_FUNCTION = 1;
constexpr uint16_t DOSERR_FILE_NOT_FOUND = 2;
constexpr uint16_t DOSERR_PATH_NOT_FOUND = 3;
constexpr uint16_t DOSERR_TOO_MANY_OPEN_FILES = 4;
constexpr uint16_t DOSERR_ACCESS_DENIED = 5;
constexpr uint16_t DOSERR_INVALID_HANDLE = 6;
constexpr uint16_t DOSERR_INVALID_ACCESS = 12;
constexpr uint16_t DOSERR_INVALID_DRIVE = 15;
constexpr uint16_t DOSERR_CURRENT_DIRECTORY = 16;  // the current directory cannot be removed
constexpr uint16_t DOSERR_NOT_SAME_DEVICE = 17;    // rename across drives
constexpr uint16_t DOSERR_NO_MORE_FILES = 18;
constexpr uint16_t DOSERR_SEEK = 25;
constexpr uint16_t DOSERR_WRITE_FAULT = 29;
constexpr uint16_t DOSERR_READ_FAULT = 30;
constexpr uint16_t DOSERR_FILE_EXISTS = 80;        // create-new of an existing name

// File attributes.
constexpr uint8_t DOS_ATTR_READONLY = 0x01;
constexpr uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr uint8_t DOS_ATTR_VOLUME = 0x08;
constexpr uint8_t DOS_ATTR_DIRECTORY = 0x10;
constexpr uint8_t DOS_ATTR_ARCHIVE = 0x20;
constexpr uint8_t DOS_ATTR_ANY = 0x3F;

// Access modes of DOS_Open.
constexpr uint8_t DOS_OPEN_READ = 0;
constexpr uint8_t DOS_OPEN_WRITE = 1;
constexpr uint8_t DOS_OPEN_READWRITE = 2;

// Origins of DOS_Seek.
constexpr uint8_t DOS_SEEK_SET = 0;
constexpr uint8_t DOS_SEEK_CUR = 1;
constexpr uint8_t DOS_SEEK_END = 2;

// Drive numbers: 0 = A:, 1 = B:, 2 = C: ... (DOS_GetCurrentDrive, DOS_SetCurrentDrive).
// Calls that take a drive as "0 = default" say so (DOS_GetCurrentDir, DOS_DiskFree).
constexpr uint8_t DOS_DRIVE_COUNT = 26;

// File handles are small integers; 0 to 4 are the standard devices and are
// never handed out for files, so 0 can mean "no file".
using TDosHandle = uint16_t;

// One entry that a directory search still has to deliver (search state).
struct TDosDirEntry {
  std::string Name;
  uint8_t Attr = 0;
  uint16_t Time = 0;
  uint16_t Date = 0;
  int64_t Size = 0;
};

// The search record of find first / find next (the DTA of DOS).
struct TDosSearchRec {
  uint8_t Attr = 0;    // attributes of the entry found
  uint16_t Time = 0;   // packed DOS time: hour << 11 | minute << 5 | second / 2
  uint16_t Date = 0;   // packed DOS date: (year - 1980) << 9 | month << 5 | day
  int64_t Size = 0;    // bytes; 0 for a directory
  std::string Name;    // as the host spells it (long names included)
  // Search state: the matching entries not delivered yet, in order.
  std::vector<TDosDirEntry> Pending;
  size_t Next = 0;
};

struct TDosDateTime {
  uint16_t Year = 1980;
  uint8_t Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// Maps the drives (C: is the current directory when none is given) and sets
// the current drive and directory from the host's working directory: the
// drive that contains it, or else the next free drive letter mapped to it.
bool DOS_Start(const std::vector<TDriveMapping>& drives, std::string& error);
void DOS_Stop();

// Drives and current directories.
uint8_t DOS_GetCurrentDrive();                 // 0 = A:
uint16_t DOS_SetCurrentDrive(uint8_t drive);   // 0 = A:; DOSERR_INVALID_DRIVE when not mapped
bool DOS_DriveMapped(uint8_t drive);           // 0 = A:
// Current directory of a drive (0 = default, 1 = A:) without drive and
// leading backslash, as int 21h 47h gives it: "" at the root, "PUB\DOCS" below.
uint16_t DOS_GetCurrentDir(uint8_t drive, std::string& dir);
// Changes the current directory of the drive the path names (not the current drive).
uint16_t DOS_ChangeDir(const std::string& path);
uint16_t DOS_MkDir(const std::string& path);
uint16_t DOS_RmDir(const std::string& path);
// Free bytes of a drive (0 = default, 1 = A:), or -1 for a drive that cannot be asked.
int64_t DOS_DiskFree(uint8_t drive);

// Files.
uint16_t DOS_Open(const std::string& path, uint8_t mode, TDosHandle& handle);
// Creates the file, or truncates an existing one; attr DOS_ATTR_READONLY makes
// the new file read-only (the handle still writes).
uint16_t DOS_Create(const std::string& path, uint8_t attr, TDosHandle& handle);
// Creates the file only when no entry of that name exists (DOSERR_FILE_EXISTS otherwise).
uint16_t DOS_CreateNew(const std::string& path, uint8_t attr, TDosHandle& handle);
uint16_t DOS_Read(TDosHandle handle, void* buffer, uint32_t count, uint32_t& done);
// Writes count bytes (done < count when the disk is full); a count of 0
// truncates the file at the current position, as DOS does.
uint16_t DOS_Write(TDosHandle handle, const void* buffer, uint32_t count, uint32_t& done);
uint16_t DOS_Seek(TDosHandle handle, int64_t offset, uint8_t origin, int64_t& position);
uint16_t DOS_Close(TDosHandle handle);
// The file's date and time of last writing (int 21h 5700h / 5701h), packed
// as in TDosSearchRec; local time, as DOS keeps it.
uint16_t DOS_GetFileTime(TDosHandle handle, uint16_t& date, uint16_t& time);
uint16_t DOS_SetFileTime(TDosHandle handle, uint16_t date, uint16_t time);
uint16_t DOS_Delete(const std::string& path);  // files only; a read-only file is refused
// Renames or moves a file or directory within one drive; an existing target is refused.
uint16_t DOS_Rename(const std::string& oldPath, const std::string& newPath);
// True when the path names an existing file (not a directory).
bool DOS_Exists(const std::string& path);
uint16_t DOS_GetAttributes(const std::string& path, uint8_t& attr);

// Directory search. attr selects the entries: those with neither hidden,
// system nor directory are always found; hidden, system and directory
// entries only when the search attribute has that bit; the volume label only
// when the search attribute is exactly DOS_ATTR_VOLUME. The last name of the
// pattern may hold the wildcards * and ?.
uint16_t DOS_FindFirst(const std::string& pattern, uint8_t attr, TDosSearchRec& rec);
uint16_t DOS_FindNext(TDosSearchRec& rec);  // DOSERR_NO_MORE_FILES at the end
void DOS_FindClose(TDosSearchRec& rec);

// DOS wildcard match of a name against a pattern, without regard to case.
bool DOS_WildcardMatch(const std::string& pattern, const std::string& name);

// Packed DOS date and time.
void DOS_UnpackTime(uint16_t date, uint16_t time, TDosDateTime& dt);
void DOS_PackTime(const TDosDateTime& dt, uint16_t& date, uint16_t& time);
