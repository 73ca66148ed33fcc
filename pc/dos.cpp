#include "pc/dos.h"

// Stubs until the DOS file services land: every call fails cleanly.
bool DOS_Start(const std::vector<TDriveMapping>&, std::string&) { return true; }
void DOS_Stop() {}
uint8_t DOS_GetCurrentDrive() { return 2; }
uint16_t DOS_SetCurrentDrive(uint8_t) { return DOSERR_INVALID_DRIVE; }
bool DOS_DriveMapped(uint8_t) { return false; }
uint16_t DOS_GetCurrentDir(uint8_t, std::string& dir) { dir.clear(); return DOSERR_INVALID_DRIVE; }
uint16_t DOS_ChangeDir(const std::string&) { return DOSERR_PATH_NOT_FOUND; }
uint16_t DOS_MkDir(const std::string&) { return DOSERR_PATH_NOT_FOUND; }
uint16_t DOS_RmDir(const std::string&) { return DOSERR_PATH_NOT_FOUND; }
int64_t DOS_DiskFree(uint8_t) { return -1; }
uint16_t DOS_Open(const std::string&, uint8_t, TDosHandle& h) { h = 0; return DOSERR_FILE_NOT_FOUND; }
uint16_t DOS_Create(const std::string&, uint8_t, TDosHandle& h) { h = 0; return DOSERR_PATH_NOT_FOUND; }
uint16_t DOS_CreateNew(const std::string&, uint8_t, TDosHandle& h) { h = 0; return DOSERR_PATH_NOT_FOUND; }
uint16_t DOS_Read(TDosHandle, void*, uint32_t, uint32_t& done) { done = 0; return DOSERR_INVALID_HANDLE; }
uint16_t DOS_Write(TDosHandle, const void*, uint32_t, uint32_t& done) { done = 0; return DOSERR_INVALID_HANDLE; }
uint16_t DOS_Seek(TDosHandle, int64_t, uint8_t, int64_t& p) { p = 0; return DOSERR_INVALID_HANDLE; }
uint16_t DOS_Close(TDosHandle) { return DOSERR_INVALID_HANDLE; }
uint16_t DOS_Delete(const std::string&) { return DOSERR_FILE_NOT_FOUND; }
uint16_t DOS_Rename(const std::string&, const std::string&) { return DOSERR_FILE_NOT_FOUND; }
bool DOS_Exists(const std::string&) { return false; }
uint16_t DOS_GetAttributes(const std::string&, uint8_t& a) { a = 0; return DOSERR_FILE_NOT_FOUND; }
uint16_t DOS_FindFirst(const std::string&, uint8_t, TDosSearchRec&) { return DOSERR_NO_MORE_FILES; }
uint16_t DOS_FindNext(TDosSearchRec&) { return DOSERR_NO_MORE_FILES; }
void DOS_FindClose(TDosSearchRec& rec) { rec.Pending.clear(); rec.Next = 0; }
bool DOS_WildcardMatch(const std::string&, const std::string&) { return false; }
void DOS_UnpackTime(uint16_t, uint16_t, TDosDateTime& dt) { dt = TDosDateTime{}; }
void DOS_PackTime(const TDosDateTime&, uint16_t& d, uint16_t& t) { d = 0; t = 0; }
