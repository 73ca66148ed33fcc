#include "netlib/ftpdisk.h"

#include "netlib/ftpsrv.h"
#include "netlib/util.h"

int32_t File_OpenRead(const std::string& Path) {
  TDosHandle h = 0;
  return DOS_Open(Path, DOS_OPEN_READ, h) == DOS_OK ? h : 0;
}
int32_t File_Create(const std::string& Path) {
  TDosHandle h = 0;
  return DOS_Create(Path, 0, h) == DOS_OK ? h : 0;
}
int32_t File_OpenReadWrite(const std::string& Path) {
  TDosHandle h = 0;
  return DOS_Open(Path, DOS_OPEN_READWRITE, h) == DOS_OK ? h : 0;
}
bool File_SeekTo(int32_t Handle, int64_t Offset) {
  int64_t pos = -1;
  return DOS_Seek(TDosHandle(Handle), Offset, DOS_SEEK_SET, pos) == DOS_OK && pos == Offset;
}
bool File_Truncate(int32_t Handle) {
  uint32_t done = 0;
  return DOS_Write(TDosHandle(Handle), nullptr, 0, done) == DOS_OK;
}
bool File_SetTime(int32_t Handle, uint16_t Date, uint16_t Time) {
  return DOS_SetFileTime(TDosHandle(Handle), Date, Time) == DOS_OK;
}
int32_t File_Read(int32_t Handle, void* Buffer, int32_t Count) {
  uint32_t done = 0;
  return DOS_Read(TDosHandle(Handle), Buffer, uint32_t(Count), done) == DOS_OK ? int32_t(done) : -1;
}
int32_t File_Write(int32_t Handle, const void* Buffer, int32_t Count) {
  uint32_t done = 0;
  return DOS_Write(TDosHandle(Handle), Buffer, uint32_t(Count), done) == DOS_OK ? int32_t(done) : 0;
}
int64_t File_SeekEnd(int32_t Handle) {
  int64_t pos = -1;
  return DOS_Seek(TDosHandle(Handle), 0, DOS_SEEK_END, pos) == DOS_OK ? pos : -1;
}
void File_Close(int32_t Handle) { DOS_Close(TDosHandle(Handle)); }
bool File_Delete(const std::string& Path) { return DOS_Delete(Path) == DOS_OK; }
bool File_Rename(const std::string& From, const std::string& To) { return DOS_Rename(From, To) == DOS_OK; }
bool File_Exists(const std::string& Path) { return DOS_Exists(Path); }
bool File_MkDir(const std::string& Path) { return DOS_MkDir(Path) == DOS_OK; }
bool File_RmDir(const std::string& Path) { return DOS_RmDir(Path) == DOS_OK; }
bool File_IsDirectory(const std::string& Path) {
  uint8_t attr = 0;
  return DOS_GetAttributes(Path, attr) == DOS_OK && (attr & DOS_ATTR_DIRECTORY) != 0;
}
int64_t File_DiskFree(int Drive) { return DOS_DiskFree(uint8_t(Drive)); }
std::string File_CurrentDir() { return CurDir(); }
bool File_FindFirst(const std::string& Pattern, uint8_t Attr, TDosSearchRec& Rec) {
  return DOS_FindFirst(Pattern, Attr, Rec) == DOS_OK;
}
bool File_FindNext(TDosSearchRec& Rec) { return DOS_FindNext(Rec) == DOS_OK; }
void File_FindClose(TDosSearchRec& Rec) { DOS_FindClose(Rec); }
bool File_Entry(const std::string& Path, TDosSearchRec& Rec) {
  // A name with wildcards would find other entries: it names none.
  if (Path.find_first_of("*?") != std::string::npos) return false;
  bool found = DOS_FindFirst(Path, FTP_LIST_ATTRIBUTES, Rec) == DOS_OK;
  DOS_FindClose(Rec);
  return found;
}
