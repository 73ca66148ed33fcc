// The platform's file services as the FTP commands use them: a handle of 0
// is no file, and every failure is just a failure.
#pragma once
#include <cstdint>
#include <string>

#include "pc/dos.h"

int32_t File_OpenRead(const std::string& Path);
int32_t File_Create(const std::string& Path);
// An existing file open for reading and writing, where it is (0: none).
int32_t File_OpenReadWrite(const std::string& Path);
// Moves the handle to Offset from the start; false when it cannot.
bool File_SeekTo(int32_t Handle, int64_t Offset);
// Cuts the file off where its handle stands.
bool File_Truncate(int32_t Handle);
bool File_SetTime(int32_t Handle, uint16_t Date, uint16_t Time);
// Bytes read; -1 when the read failed.
int32_t File_Read(int32_t Handle, void* Buffer, int32_t Count);
// Bytes the file took; fewer than Count when the disk is full or the write failed.
int32_t File_Write(int32_t Handle, const void* Buffer, int32_t Count);
// The file's size, the handle left at its end; -1 when it cannot tell.
int64_t File_SeekEnd(int32_t Handle);
void File_Close(int32_t Handle);
bool File_Delete(const std::string& Path);
bool File_Rename(const std::string& From, const std::string& To);
bool File_Exists(const std::string& Path);
bool File_MkDir(const std::string& Path);
bool File_RmDir(const std::string& Path);
// A directory by its attributes: nothing is written, so a directory the
// server may not write to counts too.
bool File_IsDirectory(const std::string& Path);
int64_t File_DiskFree(int Drive);
std::string File_CurrentDir();
// The entry of one file or directory (found as a listing would find it:
// hidden files are not); false when there is none. The root has
// no entry.
bool File_Entry(const std::string& Path, TDosSearchRec& Rec);
bool File_FindFirst(const std::string& Pattern, uint8_t Attr, TDosSearchRec& Rec);
bool File_FindNext(TDosSearchRec& Rec);
void File_FindClose(TDosSearchRec& Rec);
