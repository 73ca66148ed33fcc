// DOS file services of the emulated PC: files, directory search, attributes,
// wildcards, dates, case, confinement to the drive, and the start-up rule.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "pc/dos.h"
#include "pc/machine.h"
#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"

namespace {

// Drive C: in a temporary directory ("c" below it), with a sibling directory
// "outside" that no DOS path may reach.
class DosTest : public ::testing::Test {
 protected:
  // Google Test builds a new fixture object for each test, so every test gets its own directory.
  // TearDown runs before this member is destroyed, so the machine is stopped while its drive
  // directories still exist.
  TTempDir Tmp;

  // The check for an empty path comes first because every later path is built from it. A failed
  // ASSERT here also keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(Tmp.Path().empty());
    Tmp.MkDir("c");
    Tmp.MkDir("outside");
    Tmp.Write("outside/secret", "SECRET");
    Start({{'C', Tmp / "c"}}, Tmp / "c");
  }
  void TearDown() override { PC_Stop(); }

  // Replaces the running machine with one that has other drives or another working directory.
  // PC_Stop comes first because SetUp has already started a machine when a test calls this. The
  // chdir must precede PC_Start, since the current drive and directory are derived from the host's
  // working directory at start-up.
  void Start(std::vector<TDriveMapping> drives, const std::string& cwd) {
    PC_Stop();
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    TMachineOptions options;
    options.VirtualClock = true;
    options.Drives = std::move(drives);
    std::string error;
    ASSERT_TRUE(PC_Start(options, error)) << error;
  }

  // Returns the file's bytes, or the error number in angle brackets, so error 5 gives "<5>". A
  // comparison with the expected text then fails with the code in its message. Tests that need the
  // number itself pass errOut, which is set on success too.
  static std::string ReadAll(const std::string& path, uint16_t* errOut = nullptr) {
    TDosHandle h = 0;
    uint16_t err = DOS_Open(path, DOS_OPEN_READ, h);
    if (errOut) *errOut = err;
    if (err != DOS_OK) return "<" + std::to_string(err) + ">";
    // A single read fills at most 4096 bytes, and the resize below trims the buffer to the count
    // read. A longer file would come back cut, so test data has to stay below that size.
    std::string data(4096, '\0');
    uint32_t done = 0;
    EXPECT_EQ(DOS_Read(h, data.data(), uint32_t(data.size()), done), DOS_OK);
    EXPECT_EQ(DOS_Close(h), DOS_OK);
    data.resize(done);
    return data;
  }

  // Creates the file or empties an existing one, then writes the data in one call. The result is
  // the error of the create or, after that, of the close; a failed or short write shows up as a
  // test failure instead.
  static uint16_t WriteAll(const std::string& path, const std::string& data) {
    TDosHandle h = 0;
    uint16_t err = DOS_Create(path, 0, h);
    if (err != DOS_OK) return err;
    uint32_t done = 0;
    EXPECT_EQ(DOS_Write(h, data.data(), uint32_t(data.size()), done), DOS_OK);
    EXPECT_EQ(done, data.size());
    return DOS_Close(h);
  }

  // Every entry of a search, by name.
  static std::map<std::string, TDosSearchRec> Find(const std::string& pattern, uint8_t attr) {
    // The map sorts by name and would silently merge two entries of the same name, so the loop
    // checks for a duplicate before storing each record.
    std::map<std::string, TDosSearchRec> found;
    TDosSearchRec rec;
    // The same record goes from the first call into each following one, because it carries the
    // search along. Any error ends the loop, so a search that could not start gives an empty map,
    // just like one without matches. Tests that care about the code call DOS_FindFirst themselves.
    for (uint16_t err = DOS_FindFirst(pattern, attr, rec); err == DOS_OK; err = DOS_FindNext(rec)) {
      EXPECT_EQ(found.count(rec.Name), 0u) << rec.Name << " twice";
      found[rec.Name] = rec;
    }
    DOS_FindClose(rec);
    return found;
  }

  // Unlike Find, this keeps the order in which the search delivers the names, so a test can check
  // that order as well. An error at the start gives an empty list.
  static std::vector<std::string> FindNames(const std::string& pattern, uint8_t attr) {
    std::vector<std::string> names;
    TDosSearchRec rec;
    for (uint16_t err = DOS_FindFirst(pattern, attr, rec); err == DOS_OK; err = DOS_FindNext(rec))
      names.push_back(rec.Name);
    return names;
  }
};

// ---- Files ----

TEST_F(DosTest, FileReadWriteSeekAndHandles) {
  TDosHandle h = 0;
  ASSERT_EQ(DOS_Create("C:\\DATA.BIN", 0, h), DOS_OK);
  EXPECT_GE(h, 5);  // 0 to 4 are the standard devices
  uint32_t done = 0;
  ASSERT_EQ(DOS_Write(h, "0123456789", 10, done), DOS_OK);
  EXPECT_EQ(done, 10u);
  // Starting at -1 makes a seek that succeeds without storing a position visible.
  int64_t pos = -1;
  ASSERT_EQ(DOS_Seek(h, 0, DOS_SEEK_END, pos), DOS_OK);
  EXPECT_EQ(pos, 10);
  // Four back from the end at 10 is 6, which leaves the bytes "6789". The next read asks for 16
  // and gets 4: a short read is a success, and the count tells how much arrived. The read after
  // that succeeds with a count of 0.
  ASSERT_EQ(DOS_Seek(h, -4, DOS_SEEK_CUR, pos), DOS_OK);
  EXPECT_EQ(pos, 6);
  char buf[16] = {};
  ASSERT_EQ(DOS_Read(h, buf, sizeof buf, done), DOS_OK);
  EXPECT_EQ(std::string(buf, done), "6789");
  ASSERT_EQ(DOS_Read(h, buf, sizeof buf, done), DOS_OK);
  EXPECT_EQ(done, 0u);  // end of file
  ASSERT_EQ(DOS_Seek(h, 3, DOS_SEEK_SET, pos), DOS_OK);
  // The position is 3, so bytes 3 to 9 are dropped and "012" remains, which the host-side check
  // after the close confirms.
  ASSERT_EQ(DOS_Write(h, "", 0, done), DOS_OK);  // a count of 0 truncates here
  // A position before the start of the file is refused with an error, not moved to 0.
  EXPECT_EQ(DOS_Seek(h, -1, DOS_SEEK_SET, pos), DOSERR_SEEK);
  ASSERT_EQ(DOS_Close(h), DOS_OK);
  EXPECT_EQ(Tmp.Read("c/DATA.BIN"), "012");

  // A closed handle and handles never given out are refused.
  EXPECT_EQ(DOS_Close(h), DOSERR_INVALID_HANDLE);
  // The variable h still holds the number of the closed handle, so this uses a stale handle, not a
  // random number.
  EXPECT_EQ(DOS_Read(h, buf, 1, done), DOSERR_INVALID_HANDLE);
  // Handle 0 belongs to a standard device in DOS, but these file calls accept just handles that
  // they gave out themselves.
  EXPECT_EQ(DOS_Write(0, buf, 1, done), DOSERR_INVALID_HANDLE);
  EXPECT_EQ(DOS_Seek(999, 0, DOS_SEEK_SET, pos), DOSERR_INVALID_HANDLE);

  // Access modes: a read handle does not write, a write handle does not read.
  ASSERT_EQ(DOS_Open("data.bin", DOS_OPEN_READ, h), DOS_OK);
  EXPECT_EQ(DOS_Write(h, "x", 1, done), DOSERR_ACCESS_DENIED);
  DOS_Close(h);
  ASSERT_EQ(DOS_Open("data.bin", DOS_OPEN_WRITE, h), DOS_OK);
  EXPECT_EQ(DOS_Read(h, buf, 1, done), DOSERR_ACCESS_DENIED);
  // The write starts at position 0 and replaces two of the three bytes, so "012" becomes "AB2".
  ASSERT_EQ(DOS_Write(h, "AB", 2, done), DOS_OK);  // open for write does not truncate
  DOS_Close(h);
  EXPECT_EQ(Tmp.Read("c/DATA.BIN"), "AB2");
  // A mode that is none of read, write and read-write is an error of its own, even though the file
  // exists and could be opened.
  EXPECT_EQ(DOS_Open("data.bin", 7, h), DOSERR_INVALID_ACCESS);

  // Create truncates an existing file.
  ASSERT_EQ(DOS_Create("data.bin", 0, h), DOS_OK);
  DOS_Close(h);
  EXPECT_EQ(Tmp.Read("c/DATA.BIN"), "");
}

// The time of last writing by handle: set, it is what a search and a new
// read of it show (seconds in steps of two); a handle open for reading sets
// it too, and the file's bytes stay as they were.
TEST_F(DosTest, FileTimeByHandle) {
  ASSERT_EQ(WriteAll("C:\\STAMP.TXT", "bytes"), DOS_OK);
  TDosHandle h = 0;
  ASSERT_EQ(DOS_Open("stamp.txt", DOS_OPEN_READ, h), DOS_OK);
  uint16_t date = 0, time = 0;
  // The odd second shows the rounding: 31 is stored as 15 steps of two and unpacks as 30. The date
  // is a leap day, which has to survive the round trip.
  DOS_PackTime(TDosDateTime{2024, 2, 29, 23, 59, 31}, date, time);
  ASSERT_EQ(DOS_SetFileTime(h, date, time), DOS_OK);
  uint16_t gotDate = 0, gotTime = 0;
  ASSERT_EQ(DOS_GetFileTime(h, gotDate, gotTime), DOS_OK);
  EXPECT_EQ(gotDate, date);
  EXPECT_EQ(gotTime, time);
  TDosDateTime dt;
  DOS_UnpackTime(gotDate, gotTime, dt);
  EXPECT_EQ(dt.Second, 30);
  DOS_Close(h);
  // The search runs after the close, so it reports what the file itself holds and not something
  // kept with the handle. If the name were missing, the map would supply a default record and the
  // comparisons would fail.
  TDosSearchRec found = Find("stamp.txt", 0)["STAMP.TXT"];
  EXPECT_EQ(found.Date, date);
  EXPECT_EQ(found.Time, time);
  EXPECT_EQ(Tmp.Read("c/STAMP.TXT"), "bytes");
  EXPECT_EQ(DOS_SetFileTime(h, date, time), DOSERR_INVALID_HANDLE);
  EXPECT_EQ(DOS_GetFileTime(h, gotDate, gotTime), DOSERR_INVALID_HANDLE);
}

// Each path in the table is tried with open and with delete, and both must fail. The checks after
// the loop rely on file.txt and sub still being there. In the table, a missing last name gives
// "file not found", while a missing or unusable part before it gives "path not found".
TEST_F(DosTest, FileErrors) {
  Tmp.MkDir("c/sub");
  Tmp.Write("c/file.txt", "x");
  TDosHandle h = 0;
  struct Case {
    const char* path;
    uint16_t open, del;
  } cases[] = {
      {"missing.txt", DOSERR_FILE_NOT_FOUND, DOSERR_FILE_NOT_FOUND},
      {"nodir\\missing.txt", DOSERR_PATH_NOT_FOUND, DOSERR_PATH_NOT_FOUND},
      {"file.txt\\x", DOSERR_PATH_NOT_FOUND, DOSERR_PATH_NOT_FOUND},  // a file is no directory
      {"sub", DOSERR_ACCESS_DENIED, DOSERR_ACCESS_DENIED},            // a directory is no file
      {"C:\\", DOSERR_ACCESS_DENIED, DOSERR_ACCESS_DENIED},
      {"Q:\\file.txt", DOSERR_PATH_NOT_FOUND, DOSERR_PATH_NOT_FOUND},  // drive not mapped
      {"fi*.txt", DOSERR_PATH_NOT_FOUND, DOSERR_PATH_NOT_FOUND},      // wildcards name no file
      {"bad|name", DOSERR_PATH_NOT_FOUND, DOSERR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DOS_Open(c.path, DOS_OPEN_READ, h), c.open) << c.path;
    // The same h is used for all rows, so it also shows that a failed open stores no handle.
    EXPECT_EQ(h, 0) << c.path;
    EXPECT_EQ(DOS_Delete(c.path), c.del) << c.path;
  }
  EXPECT_EQ(DOS_Create("nodir\\new.txt", 0, h), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DOS_Create("sub", 0, h), DOSERR_ACCESS_DENIED);
  // The name differs from file.txt in case, so the test for an existing file must ignore case too;
  // otherwise a second file would appear on the host.
  EXPECT_EQ(DOS_CreateNew("FILE.TXT", 0, h), DOSERR_FILE_EXISTS);
  EXPECT_EQ(Tmp.Read("c/file.txt"), "x");  // create-new left it alone
  EXPECT_TRUE(DOS_Exists("FILE.txt"));
  // A directory does not count as existing here, although DOS_Open tells it apart from a missing
  // name by its error code.
  EXPECT_FALSE(DOS_Exists("sub"));
  EXPECT_FALSE(DOS_Exists("missing.txt"));
  ASSERT_EQ(DOS_Delete("file.TXT"), DOS_OK);
  EXPECT_FALSE(Tmp.Exists("c/file.txt"));
}

TEST_F(DosTest, PipesAndDevicesAreNeverOpened) {
  // Opening a FIFO for reading on the host waits until a writer comes, and this test has none. The
  // kind of the entry must therefore be known before an open that can block.
  ASSERT_EQ(mkfifo((Tmp / "c/fifo").c_str(), 0666), 0);
  TDosHandle h = 0;
  EXPECT_EQ(DOS_Open("fifo", DOS_OPEN_READ, h), DOSERR_ACCESS_DENIED);  // would block forever
  EXPECT_EQ(DOS_Create("fifo", 0, h), DOSERR_ACCESS_DENIED);
  uint8_t attr = 0;
  // Refusing to open the entry does not hide it: its attributes can be read, and the system bit
  // marks it as something other than an ordinary file.
  ASSERT_EQ(DOS_GetAttributes("fifo", attr), DOS_OK);
  EXPECT_EQ(attr & DOS_ATTR_SYSTEM, DOS_ATTR_SYSTEM);
}

TEST_F(DosTest, ReadOnlyFiles) {
  Tmp.Write("c/ro.txt", "keep");
  // Root may write such a file on the host in spite of its mode. When the tests run as root, the
  // refusals below therefore have to come from the DOS layer and not from a failed host call.
  ASSERT_EQ(chmod((Tmp / "c/ro.txt").c_str(), 0444), 0);
  uint8_t attr = 0;
  ASSERT_EQ(DOS_GetAttributes("ro.txt", attr), DOS_OK);
  EXPECT_EQ(attr, DOS_ATTR_READONLY | DOS_ATTR_ARCHIVE);
  TDosHandle h = 0;
  EXPECT_EQ(DOS_Open("ro.txt", DOS_OPEN_WRITE, h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DOS_Open("ro.txt", DOS_OPEN_READWRITE, h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DOS_Create("ro.txt", 0, h), DOSERR_ACCESS_DENIED);
  // On the host, deleting depends on the permissions of the directory, not of the file. The host
  // would allow this one, so the attribute has to be checked explicitly.
  EXPECT_EQ(DOS_Delete("ro.txt"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll("ro.txt"), "keep");

  // Created read-only: the handle writes, the file is read-only afterwards.
  ASSERT_EQ(DOS_Create("new.txt", DOS_ATTR_READONLY, h), DOS_OK);
  uint32_t done = 0;
  EXPECT_EQ(DOS_Write(h, "abc", 3, done), DOS_OK);
  DOS_Close(h);
  ASSERT_EQ(DOS_GetAttributes("new.txt", attr), DOS_OK);
  EXPECT_TRUE(attr & DOS_ATTR_READONLY);
  EXPECT_EQ(ReadAll("new.txt"), "abc");
}

TEST_F(DosTest, AFileTheProgramMayNotWriteIsReadOnly) {
  Tmp.Write("c/theirs.txt", "t");  // owned by the test's user, writable only by it
  Tmp.Write("c/shared.txt", "s");
  ASSERT_EQ(chmod((Tmp / "c/theirs.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod((Tmp / "c/shared.txt").c_str(), 0666), 0);
  // The other user must pass through both directories to reach the files. Mode 0755 lets it enter
  // and list them without letting it write there.
  for (const char* rel : {"", "c"}) ASSERT_EQ(chmod((Tmp / rel).c_str(), 0755), 0);
  // Switching to another user needs root. For the owner both files are writable, so the two cases
  // could not be told apart.
  if (geteuid() != 0) GTEST_SKIP() << "needs another user than the files' owner";
  // The four conditions are joined into one value, which is 1 if all of them hold. They cover both
  // sides of the rule: theirs.txt is read-only and opens for reading but not for writing, while
  // shared.txt is not read-only.
  EXPECT_EQ(RunWithoutPrivileges([] {
              uint8_t theirs = 0, shared = 0;
              TDosHandle h = 0;
              return DOS_GetAttributes("theirs.txt", theirs) == DOS_OK && theirs & DOS_ATTR_READONLY &&
                     DOS_GetAttributes("shared.txt", shared) == DOS_OK && !(shared & DOS_ATTR_READONLY) &&
                     DOS_Open("theirs.txt", DOS_OPEN_WRITE, h) == DOSERR_ACCESS_DENIED &&
                     DOS_Open("theirs.txt", DOS_OPEN_READ, h) == DOS_OK;
            }),
            1);
}

// ---- Names without regard to case ----

TEST_F(DosTest, NamesMatchWithoutRegardToCase) {
  Tmp.MkDir("c/SubDir/Deeper");
  Tmp.Write("c/SubDir/Deeper/ReadMe.Txt", "hello");
  EXPECT_EQ(ReadAll("C:\\SUBDIR\\DEEPER\\README.TXT"), "hello");
  // A lower-case drive letter and forward slashes are accepted as well as the DOS form.
  EXPECT_EQ(ReadAll("c:/subdir/deeper/readme.txt"), "hello");

  // Create of an existing name in another case rewrites that file, not a second one.
  ASSERT_EQ(WriteAll("subdir\\deeper\\README.TXT", "again"), DOS_OK);
  EXPECT_EQ(Tmp.Read("c/SubDir/Deeper/ReadMe.Txt"), "again");
  // The host file system distinguishes case, so a second file under the new spelling would show up
  // here.
  EXPECT_FALSE(Tmp.Exists("c/SubDir/Deeper/README.TXT"));

  // A new file keeps the name as given.
  ASSERT_EQ(WriteAll("SUBDIR\\NewFile.Dat", "n"), DOS_OK);
  EXPECT_TRUE(Tmp.Exists("c/SubDir/NewFile.Dat"));

  // The current directory holds the host's spelling.
  ASSERT_EQ(DOS_ChangeDir("subdir\\DEEPER"), DOS_OK);
  std::string dir;
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  // The result has neither a drive letter nor a leading backslash, and its parts are spelled as on
  // the host, not as they were typed.
  EXPECT_EQ(dir, "SubDir\\Deeper");
  EXPECT_EQ(ReadAll("readme.txt"), "again");

  // Of two host names equal without regard to case, the exact spelling wins.
  Tmp.Write("c/SubDir/Deeper/README.TXT", "upper");
  // Both README.TXT and ReadMe.Txt exist now. Each exact name must find its own file, so the
  // search for a name cannot simply stop at the first match that ignores case.
  EXPECT_EQ(ReadAll("README.TXT"), "upper");
  EXPECT_EQ(ReadAll("ReadMe.Txt"), "again");
}

// ---- Rename, directories ----

TEST_F(DosTest, Rename) {
  Tmp.MkDir("c/dir");
  Tmp.MkDir("c/other");
  Tmp.Write("c/a.txt", "A");
  Tmp.Write("c/b.txt", "B");
  // A second drive is needed for the rename across drives, so the machine is started again with E:
  // on the sibling directory.
  Start({{'C', Tmp / "c"}, {'E', Tmp / "outside"}}, Tmp / "c");
  struct Case {
    const char* from;
    const char* to;
    uint16_t err;
  } cases[] = {
      {"a.txt", "b.txt", DOSERR_ACCESS_DENIED},     // never replaces
      {"a.txt", "B.TXT", DOSERR_ACCESS_DENIED},
      {"missing", "x", DOSERR_FILE_NOT_FOUND},
      {"a.txt", "nodir\\a.txt", DOSERR_PATH_NOT_FOUND},
      {"a.txt", "E:\\a.txt", DOSERR_NOT_SAME_DEVICE},
      {"dir", "dir\\inside", DOSERR_ACCESS_DENIED},
      {"a.txt", "dir\\moved.txt", DOS_OK},
      {"DIR\\MOVED.TXT", "dir\\Moved.Txt", DOS_OK},  // a change of case only
      {"other", "Renamed", DOS_OK},                   // directories too
  };
  // The rows build on each other and must stay in order. The failing ones have to leave a.txt in
  // place, since a later row moves it to dir\moved.txt, and the row after that renames the result.
  // That change of case must not be refused because the target "exists": it is the same file.
  for (const Case& c : cases) EXPECT_EQ(DOS_Rename(c.from, c.to), c.err) << c.from << " -> " << c.to;
  EXPECT_EQ(Tmp.Read("c/b.txt"), "B");
  EXPECT_EQ(Tmp.Read("c/dir/Moved.Txt"), "A");
  EXPECT_FALSE(Tmp.Exists("c/dir/moved.txt"));
  EXPECT_TRUE(Tmp.Exists("c/Renamed"));
  EXPECT_FALSE(Tmp.Exists("outside/a.txt"));
}

TEST_F(DosTest, MakeAndRemoveDirectories) {
  EXPECT_EQ(DOS_MkDir("C:\\New"), DOS_OK);
  EXPECT_TRUE(std::filesystem::is_directory(Tmp / "c/New"));
  EXPECT_EQ(DOS_MkDir("new"), DOSERR_ACCESS_DENIED);  // exists
  EXPECT_EQ(DOS_MkDir("C:"), DOSERR_ACCESS_DENIED);   // the drive root
  EXPECT_EQ(DOS_MkDir("C:\\"), DOSERR_ACCESS_DENIED);
  // One call makes one level. The parent "a" does not exist, so this is a path error and nothing
  // is created.
  EXPECT_EQ(DOS_MkDir("a\\b"), DOSERR_PATH_NOT_FOUND);
  ASSERT_EQ(DOS_MkDir("new\\inner"), DOS_OK);
  Tmp.Write("c/New/inner/f", "f");
  EXPECT_EQ(DOS_RmDir("new\\inner"), DOSERR_ACCESS_DENIED);  // not empty
  EXPECT_EQ(DOS_Delete("new\\inner\\f"), DOS_OK);
  // With f deleted the directory is empty, so the refusal below can only be due to its being the
  // current directory. Moving up with ".." lifts it, and the same removal then succeeds.
  ASSERT_EQ(DOS_ChangeDir("new\\inner"), DOS_OK);
  EXPECT_EQ(DOS_RmDir("C:\\NEW\\INNER"), DOSERR_CURRENT_DIRECTORY);
  ASSERT_EQ(DOS_ChangeDir(".."), DOS_OK);
  EXPECT_EQ(DOS_RmDir("inner"), DOS_OK);
  // A missing directory gives "path not found", not "file not found", and so does a file in the
  // place of a directory two checks further on.
  EXPECT_EQ(DOS_RmDir("inner"), DOSERR_PATH_NOT_FOUND);
  Tmp.Write("c/New/file", "f");
  EXPECT_EQ(DOS_RmDir("file"), DOSERR_PATH_NOT_FOUND);
  // The current directory is C:\New at this point, so the root is refused for being the root and
  // not for being current.
  EXPECT_EQ(DOS_RmDir("\\"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DOS_ChangeDir("file"), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DOS_ChangeDir("nowhere"), DOSERR_PATH_NOT_FOUND);
  EXPECT_TRUE(Tmp.Exists("c/New/file"));
}

TEST_F(DosTest, CurrentDirectoryPerDrive) {
  Tmp.MkDir("c/one/two");
  Tmp.MkDir("outside/x");
  Start({{'C', Tmp / "c"}, {'E', Tmp / "outside"}}, Tmp / "c");
  ASSERT_EQ(DOS_ChangeDir("E:\\X"), DOS_OK);  // changes E:'s directory, not the current drive
  // Two ways of counting drives are in use. Here A: is 0, so C: is 2 and E: is 4;
  // DOS_SetCurrentDrive and DOS_DriveMapped count the same way. DOS_GetCurrentDir starts with A:
  // at 1 and keeps 0 for the current drive, so C: is 3 and E: is 5.
  EXPECT_EQ(DOS_GetCurrentDrive(), 2);
  std::string dir;
  ASSERT_EQ(DOS_GetCurrentDir(5, dir), DOS_OK);
  EXPECT_EQ(dir, "x");
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  // The root is an empty string, not a backslash. C: is still there because the change above
  // concerned E: alone.
  EXPECT_EQ(dir, "");
  ASSERT_EQ(DOS_ChangeDir("one\\two"), DOS_OK);
  ASSERT_EQ(DOS_GetCurrentDir(3, dir), DOS_OK);
  EXPECT_EQ(dir, "one\\two");
  // A drive-relative path starts at that drive's current directory.
  Tmp.Write("outside/x/f.txt", "in x");
  EXPECT_EQ(ReadAll("E:f.txt"), "in x");
  // Switching to E: picks up the directory x that was set while C: was current, so the bare name
  // f.txt now finds the file in it.
  ASSERT_EQ(DOS_SetCurrentDrive(4), DOS_OK);
  EXPECT_EQ(ReadAll("f.txt"), "in x");
  EXPECT_EQ(DOS_SetCurrentDrive(7), DOSERR_INVALID_DRIVE);
  // Number 7 is a letter without a mapping, while 40 lies past Z:, which is 25. Both give the same
  // error, and the check after them shows that a failed change leaves E: current.
  EXPECT_EQ(DOS_SetCurrentDrive(40), DOSERR_INVALID_DRIVE);
  EXPECT_EQ(DOS_GetCurrentDrive(), 4);
  EXPECT_EQ(DOS_GetCurrentDir(8, dir), DOSERR_INVALID_DRIVE);
  EXPECT_TRUE(DOS_DriveMapped(2));
  EXPECT_FALSE(DOS_DriveMapped(3));
}

// ---- Start-up rule ----

TEST_F(DosTest, StartsInTheHostWorkingDirectory) {
  Tmp.MkDir("c/Sub/Deep");
  Tmp.MkDir("elsewhere");
  std::string dir;

  // Inside a mapped drive: that drive and directory.
  Start({{'C', Tmp / "c"}}, Tmp / "c/Sub/Deep");
  EXPECT_EQ(DOS_GetCurrentDrive(), 2);
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  EXPECT_EQ(dir, "Sub\\Deep");

  // Outside every drive: the next free letter, mapped to it.
  Start({{'C', Tmp / "c"}}, Tmp / "elsewhere");
  // C: is taken, so the working directory becomes D:, number 3 when A: is 0. With C: and D: both
  // taken further down, it becomes E:, number 4.
  EXPECT_EQ(DOS_GetCurrentDrive(), 3);
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  EXPECT_EQ(dir, "");
  ASSERT_EQ(WriteAll("PktDrv.Hdl", "7"), DOS_OK);
  EXPECT_EQ(Tmp.Read("elsewhere/PktDrv.Hdl"), "7");
  EXPECT_FALSE(Tmp.Exists("c/PktDrv.Hdl"));

  Start({{'C', Tmp / "c"}, {'D', Tmp / "outside"}}, Tmp / "elsewhere");
  EXPECT_EQ(DOS_GetCurrentDrive(), 4);

  // Nested drives: the innermost one holds the directory.
  Start({{'C', Tmp.Path()}, {'F', Tmp / "c/Sub"}}, Tmp / "c/Sub/Deep");
  // Both drives contain the working directory: seen from C: it is c\Sub\Deep, from F: just Deep.
  // The longer host path wins, so the current drive is F:, number 5.
  EXPECT_EQ(DOS_GetCurrentDrive(), 5);
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  EXPECT_EQ(dir, "Deep");

  // No drives given: C: is the working directory.
  Start({}, Tmp / "c/Sub");
  EXPECT_EQ(DOS_GetCurrentDrive(), 2);
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  EXPECT_EQ(dir, "");
  // The file appears after the start, so the lookup has to see the host directory as it is now.
  Tmp.Write("c/Sub/here.txt", "here");
  EXPECT_EQ(ReadAll("C:\\HERE.TXT"), "here");
}

TEST_F(DosTest, BadDriveMappingsFailTheStart) {
  // This test calls DOS_Start directly because the fixture's Start asserts success. The machine
  // from SetUp must be stopped first.
  PC_Stop();
  std::string error;
  EXPECT_FALSE(DOS_Start({{'C', Tmp / "c"}, {'C', Tmp / "outside"}}, error));
  // The message has to name the letter that was given twice. The two starts below fail for a host
  // directory that does not exist and for a drive that is not a letter.
  EXPECT_NE(error.find("C:"), std::string::npos) << error;
  EXPECT_FALSE(DOS_Start({{'C', Tmp / "missing"}}, error));
  EXPECT_FALSE(DOS_Start({{'1', Tmp / "c"}}, error));
  DOS_Stop();
}

// ---- Free space ----

TEST_F(DosTest, FreeSpace) {
  struct statvfs vfs{};
  ASSERT_EQ(statvfs((Tmp / "c").c_str(), &vfs), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so the product is the
  // free space in bytes that the drive should report.
  int64_t host = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
  // Drives count from A: as 1 here, with 0 for the current one. Both calls therefore ask about C:,
  // and their results must agree.
  int64_t free0 = DOS_DiskFree(0);
  int64_t freeC = DOS_DiskFree(3);
  EXPECT_GT(free0, 0);
  // Other tests write meanwhile: compare within 64 MiB.
  EXPECT_NEAR(double(free0), double(host), 64.0 * 1048576);
  EXPECT_NEAR(double(freeC), double(free0), 64.0 * 1048576);
  // The error value is -1 because 0 would be a valid answer for a full disk. Number 30 is past Z:,
  // which is 26 in this count.
  EXPECT_EQ(DOS_DiskFree(4), -1);   // D: not mapped
  EXPECT_EQ(DOS_DiskFree(30), -1);
}

// ---- Directory search ----

TEST_F(DosTest, WildcardTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README.TXT", true},
      {"*.*", "Makefile", true},
      {"*", "README.TXT", true},
      {"*.TXT", "readme.txt", true},
      {"*.txt", "README.TXT", true},
      {"*.TXT", "README.TX", false},
      {"*.TXT", "README", false},
      {"README.*", "README", true},
      {"README.*", "readme.doc", true},
      {"READ*.*", "readme.doc", true},
      {"R?ADME.TXT", "README.TXT", true},
      {"R?ADME.TXT", "RADME.TXT", false},
      {"FILE????.TXT", "FILE.TXT", true},  // trailing ? also match nothing
      {"FILE????.TXT", "FILE12345.TXT", false},
      {"????????.???", "AUTOEXEC.BAT", true},
      {"?.?", "A.B", true},
      {"*.", "README", true},              // names without an extension
      {"*.", "README.TXT", false},
      {"a*", "abc.txt", true},             // without a dot the pattern covers the whole name
      {"a*", "bac.txt", false},
      {"*.tar.gz", "pkg-1.0.tar.gz", true},
      {"*.gz", "pkg-1.0.tar.gz", true},
      {"long*name.text", "Long File Name.TEXT", true},
      {"report", "REPORT", true},
      {"report", "report.txt", false},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*.txt", "..", false},
      {"*.profile", ".profile", true},
      {"", "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DOS_WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST_F(DosTest, SearchAttributesFollowTheDosRule) {
  Tmp.Write("c/plain.txt", "12345");
  Tmp.Write("c/ro.txt", "1");
  ASSERT_EQ(chmod((Tmp / "c/ro.txt").c_str(), 0444), 0);
  Tmp.Write("c/.hidden", "hh");
  Tmp.MkDir("c/dir");
  Tmp.MkDir("c/.hiddendir");
  ASSERT_EQ(mkfifo((Tmp / "c/pipe").c_str(), 0666), 0);
  Tmp.Write("c/bad:name", "no DOS path reaches it, so it is not listed");

  using Names = std::set<std::string>;
  // Collects the names into a set, so that these checks depend on which entries are found and not
  // on their order.
  auto names = [&](uint8_t attr) {
    Names n;
    for (auto& [name, rec] : Find("*.*", attr)) n.insert(name);
    return n;
  };
  EXPECT_EQ(names(0), (Names{"plain.txt", "ro.txt"}));
  // Asking for archive or read-only changes nothing: ordinary and read-only files are found
  // anyway. The directory, hidden and system bits add entries to these files and do not filter
  // them out.
  EXPECT_EQ(names(DOS_ATTR_ARCHIVE), (Names{"plain.txt", "ro.txt"}));
  EXPECT_EQ(names(DOS_ATTR_READONLY), (Names{"plain.txt", "ro.txt"}));
  EXPECT_EQ(names(DOS_ATTR_DIRECTORY), (Names{"plain.txt", "ro.txt", "dir"}));
  EXPECT_EQ(names(DOS_ATTR_HIDDEN), (Names{"plain.txt", "ro.txt", ".hidden"}));
  EXPECT_EQ(names(DOS_ATTR_SYSTEM), (Names{"plain.txt", "ro.txt", "pipe"}));
  EXPECT_EQ(names(0x35), (Names{"plain.txt", "ro.txt", "dir", "pipe"}));  // a listing: no hidden entries
  // An entry needs each of its special bits to be asked for. That is why .hiddendir appears in
  // this search but in neither the directory search nor the hidden search above.
  EXPECT_EQ(names(DOS_ATTR_ANY & ~DOS_ATTR_VOLUME),
            (Names{"plain.txt", "ro.txt", "dir", "pipe", ".hidden", ".hiddendir"}));

  auto all = Find("*.*", DOS_ATTR_ANY & ~DOS_ATTR_VOLUME);
  EXPECT_EQ(all["plain.txt"].Attr, DOS_ATTR_ARCHIVE);
  // The size is the five bytes of "12345". Directories report 0 below, whatever size the host
  // gives them.
  EXPECT_EQ(all["plain.txt"].Size, 5);
  EXPECT_EQ(all["ro.txt"].Attr, DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY);
  EXPECT_EQ(all[".hidden"].Attr, DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN);
  EXPECT_EQ(all["dir"].Attr, DOS_ATTR_DIRECTORY);
  EXPECT_EQ(all["dir"].Size, 0);
  EXPECT_EQ(all[".hiddendir"].Attr, DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN);

  // The volume label only for a search of exactly the volume attribute.
  auto vol = Find("*.*", DOS_ATTR_VOLUME);
  ASSERT_EQ(vol.size(), 1u);
  // The label is the name of the mapped host directory "c" in upper case, not the drive letter;
  // the two just happen to be alike here.
  EXPECT_EQ(vol.begin()->first, "C");  // from the host directory's name
  EXPECT_EQ(vol.begin()->second.Attr, DOS_ATTR_VOLUME);
}

TEST_F(DosTest, DotEntriesOnlyInSubdirectories) {
  Tmp.MkDir("c/sub/inner");
  Tmp.Write("c/sub/f.txt", "abc");
  Tmp.Write("c/top.txt", "t");
  // The lists are compared in order, but a host directory has no fixed order of its own. The
  // search must therefore sort its entries, with files and directories mixed and the dot entries
  // first.
  EXPECT_EQ(FindNames("C:\\*.*", 0x35), (std::vector<std::string>{"sub", "top.txt"}));
  EXPECT_EQ(FindNames("C:\\SUB\\*.*", 0x35), (std::vector<std::string>{".", "..", "f.txt", "inner"}));
  EXPECT_EQ(FindNames("sub\\*.*", 0), (std::vector<std::string>{"f.txt"}));  // "." and ".." are directories
  EXPECT_EQ(FindNames("sub\\*.txt", 0x35), (std::vector<std::string>{"f.txt"}));
  ASSERT_EQ(DOS_ChangeDir("sub\\inner"), DOS_OK);
  EXPECT_EQ(FindNames("*.*", 0x35), (std::vector<std::string>{".", ".."}));
  auto recs = Find("*.*", 0x35);
  EXPECT_EQ(recs["."].Attr, DOS_ATTR_DIRECTORY);
  EXPECT_EQ(recs[".."].Size, 0);
  // A name without wildcards that names a directory finds that directory's own entry.
  EXPECT_EQ(FindNames("C:\\SUB", 0x35), (std::vector<std::string>{"sub"}));
  // The root has no parent directory to hold an entry for it, so nothing is found.
  EXPECT_EQ(FindNames("C:\\", 0x35), (std::vector<std::string>{}));
}

TEST_F(DosTest, SearchErrorsAndEnd) {
  Tmp.Write("c/a.txt", "a");
  TDosSearchRec rec;
  // A pattern without a match gives "no more files" on the very first call, while a bad directory
  // part gives "path not found". Callers can tell an empty result from a wrong path.
  EXPECT_EQ(DOS_FindFirst("*.doc", 0x35, rec), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DOS_FindFirst("nodir\\*.*", 0x35, rec), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DOS_FindFirst("a.txt\\*.*", 0x35, rec), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DOS_FindFirst("*\\*.*", 0x35, rec), DOSERR_PATH_NOT_FOUND);  // wildcards only in the last name
  ASSERT_EQ(DOS_FindFirst("A.TXT", 0x35, rec), DOS_OK);
  EXPECT_EQ(rec.Name, "a.txt");
  // The single match is used up. The end can be asked for again, even after the close, and gives
  // the same answer.
  EXPECT_EQ(DOS_FindNext(rec), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DOS_FindNext(rec), DOSERR_NO_MORE_FILES);
  DOS_FindClose(rec);
  EXPECT_EQ(DOS_FindNext(rec), DOSERR_NO_MORE_FILES);
}

TEST_F(DosTest, DatesArePackedLocalModificationTimes) {
  struct Case {
    int year, month, day, hour, minute, second;
    // What the file should show after packing. Times before 1980 cannot be stored, since the year
    // is kept as a count from 1980, so the whole stamp becomes midnight on 1 January 1980 and not
    // just the year.
    TDosDateTime expect;
  } cases[] = {
      {2021, 3, 4, 5, 6, 8, {2021, 3, 4, 5, 6, 8}},
      {1999, 12, 31, 23, 59, 59, {1999, 12, 31, 23, 59, 58}},  // two-second steps
      {1980, 1, 1, 0, 0, 0, {1980, 1, 1, 0, 0, 0}},
      {1975, 6, 15, 12, 30, 0, {1980, 1, 1, 0, 0, 0}},         // before 1980: shown as 1980
      {1970, 1, 1, 0, 0, 1, {1980, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Tmp.Write("c/dated", "x");
    tm lt{};
    // The tm structure counts years from 1900 and months from 0, so March 2021 is 121 and 2.
    lt.tm_year = c.year - 1900;
    lt.tm_mon = c.month - 1;
    lt.tm_mday = c.day;
    lt.tm_hour = c.hour;
    lt.tm_min = c.minute;
    lt.tm_sec = c.second;
    // A value of -1 lets mktime work out whether summer time applies, so that the hour in the
    // table is the local hour on that date.
    lt.tm_isdst = -1;
    // The first element is the access time, the second the modification time, which is the one the
    // search reports. The first mktime call normalizes the structure, and the second gives the
    // same time from it.
    timespec times[2] = {{mktime(&lt), 0}, {mktime(&lt), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Tmp / "c/dated").c_str(), times, 0), 0);
    TDosSearchRec rec;
    ASSERT_EQ(DOS_FindFirst("dated", 0, rec), DOS_OK);
    TDosDateTime dt;
    DOS_UnpackTime(rec.Date, rec.Time, dt);
    EXPECT_EQ(dt.Year, c.expect.Year) << c.year;
    EXPECT_EQ(dt.Month, c.expect.Month) << c.year;
    EXPECT_EQ(dt.Day, c.expect.Day) << c.year;
    EXPECT_EQ(dt.Hour, c.expect.Hour) << c.year;
    EXPECT_EQ(dt.Minute, c.expect.Minute) << c.year;
    EXPECT_EQ(dt.Second, c.expect.Second) << c.year;
  }
  // The packed layout itself: 5 January 2000, 9:07:30.
  uint16_t date = 0, time = 0;
  DOS_PackTime(TDosDateTime{2000, 1, 5, 9, 7, 30}, date, time);
  // The year counts from 1980 and sits above four bits of month and five bits of day: 20 * 512 + 1
  // * 32 + 5 = 10277.
  EXPECT_EQ(date, (20 << 9) | (1 << 5) | 5);
  // The hour sits above six bits of minutes and five bits of half seconds: 9 * 2048 + 7 * 32 + 15
  // = 18671, where 15 stands for 30 seconds.
  EXPECT_EQ(time, (9 << 11) | (7 << 5) | 15);
}

// ---- Confinement ----

TEST_F(DosTest, NoPathLeavesTheDrive) {
  Tmp.MkDir("c/sub");
  Tmp.Write("c/etc_marker", "");
  // Every escape aims at a sacrificial file outside the drive, never at a file
  // of the host: were confinement broken, the test must not harm the machine.
  const std::string secretHostPath = Tmp / "outside/secret";
  std::string up = "";
  // Twelve steps up are far more than the one level between C:\sub and the root, so the surplus
  // has to be dropped at the root.
  for (int i = 0; i < 12; ++i) up += "..\\";
  const std::string paths[] = {
      "..\\outside\\secret",         "C:\\..\\outside\\secret", "\\..\\outside\\secret",
      "sub\\..\\..\\outside\\secret", "C:..\\outside\\secret",  "../outside/secret",
      secretHostPath,                "C:" + secretHostPath,      up + secretHostPath.substr(1),
      "C:/../../../.." + secretHostPath,
  };
  // Relative paths now start at C:\sub. "..\outside\secret" becomes C:\outside\secret, and the
  // drive has no directory of that name.
  ASSERT_EQ(DOS_ChangeDir("sub"), DOS_OK);
  for (const std::string& s : paths) {
    const char* p = s.c_str();
    uint16_t err = 0;
    std::string got = ReadAll(p, &err);
    // Either code will do, since it depends on which part of the path is missing inside the drive.
    // Another error, such as access denied, would mean that the path had reached something.
    EXPECT_TRUE(err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND) << p << " gave " << got;
    TDosSearchRec rec;
    EXPECT_NE(DOS_FindFirst(p, DOS_ATTR_ANY & ~DOS_ATTR_VOLUME, rec), DOS_OK) << p;
    // The delete is the step that would do damage, and the check after the loop confirms that the
    // outside file is still whole.
    EXPECT_NE(DOS_Delete(p), DOS_OK) << p;
  }
  EXPECT_EQ(Tmp.Read("outside/secret"), "SECRET");

  // ".." stops at the root: writes land inside the drive.
  ASSERT_EQ(WriteAll("..\\..\\..\\escape.txt", "e"), DOS_OK);
  EXPECT_TRUE(Tmp.Exists("c/escape.txt"));
  EXPECT_FALSE(Tmp.Exists("escape.txt"));
  ASSERT_EQ(DOS_MkDir("\\..\\..\\newdir"), DOS_OK);
  EXPECT_TRUE(Tmp.Exists("c/newdir"));
  EXPECT_FALSE(Tmp.Exists("newdir"));
  ASSERT_EQ(DOS_ChangeDir("..\\..\\.."), DOS_OK);
  std::string dir;
  ASSERT_EQ(DOS_GetCurrentDir(0, dir), DOS_OK);
  EXPECT_EQ(dir, "");
  // An absolute host path is a path of the drive: \etc\passwd of C:.
  Tmp.MkDir("c/etc");
  Tmp.Write("c/etc/passwd", "drive's own");
  // The text differs from that of any real host file of this path, so the comparison shows which
  // of the two was read.
  EXPECT_EQ(ReadAll("/etc/passwd"), "drive's own");
}

TEST_F(DosTest, SymbolicLinksDoNotLeadOut) {
  Tmp.MkDir("c/sub");
  Tmp.Write("c/sub/in.txt", "inside");
  // A relative link target counts from the directory that holds the link, so from c this one leads
  // to the outside directory. The links cover relative and absolute targets, directories and
  // files.
  ASSERT_EQ(symlink("../outside", (Tmp / "c/rel").c_str()), 0);
  ASSERT_EQ(symlink((Tmp / "outside").c_str(), (Tmp / "c/abs").c_str()), 0);
  ASSERT_EQ(symlink((Tmp / "outside/secret").c_str(), (Tmp / "c/passwd").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret", (Tmp / "c/secret").c_str()), 0);
  // The target does not exist. On the host, creating a file through such a link would make the
  // target, so outside/newfile is checked further down.
  ASSERT_EQ(symlink("../outside/newfile", (Tmp / "c/dangling").c_str()), 0);
  ASSERT_EQ(symlink("sub", (Tmp / "c/goodlink").c_str()), 0);
  // This target climbs with ".." but stays below c. What counts is where a link ends up, so it has
  // to keep working.
  ASSERT_EQ(symlink("../sub/in.txt", (Tmp / "c/sub/up.txt").c_str()), 0);

  for (const char* p : {"rel\\secret", "abs\\secret", "passwd", "secret", "dangling"}) {
    uint16_t err = 0;
    std::string got = ReadAll(p, &err);
    EXPECT_NE(err, DOS_OK) << p << " gave " << got;
    TDosHandle h = 0;
    // A create that followed the link would empty the outside file, which is why its contents are
    // compared after the loop.
    EXPECT_NE(DOS_Create(p, 0, h), DOS_OK) << p;
    EXPECT_NE(DOS_Open(p, DOS_OPEN_WRITE, h), DOS_OK) << p;
  }
  TDosHandle h = 0;
  // These calls go through a linked directory to a name that does not exist yet. Checking just the
  // last name would miss them, because it is an earlier part of the path that leaves the drive.
  EXPECT_NE(DOS_Create("rel\\planted", 0, h), DOS_OK);
  EXPECT_NE(DOS_MkDir("abs\\planted"), DOS_OK);
  EXPECT_NE(DOS_ChangeDir("rel"), DOS_OK);
  EXPECT_NE(DOS_Rename("sub\\in.txt", "rel\\in.txt"), DOS_OK);
  TDosSearchRec rec;
  EXPECT_NE(DOS_FindFirst("rel\\*.*", DOS_ATTR_ANY & ~DOS_ATTR_VOLUME, rec), DOS_OK);
  EXPECT_EQ(Tmp.Read("outside/secret"), "SECRET");
  EXPECT_FALSE(Tmp.Exists("outside/newfile"));
  EXPECT_FALSE(Tmp.Exists("outside/planted"));
  EXPECT_FALSE(Tmp.Exists("outside/in.txt"));

  // Links that lead out are not listed; links within the drive work.
  std::set<std::string> listed;
  for (auto& [name, r] : Find("*.*", 0x35)) listed.insert(name);
  // The five links that lead outside are missing from the list, while goodlink appears beside the
  // directory it points to.
  EXPECT_EQ(listed, (std::set<std::string>{"goodlink", "sub"}));
  EXPECT_EQ(ReadAll("goodlink\\in.txt"), "inside");
  EXPECT_EQ(ReadAll("sub\\up.txt"), "inside");

  // Deleting a link removes the link, never what it points to.
  EXPECT_EQ(DOS_Delete("secret"), DOS_OK);
  EXPECT_FALSE(Tmp.Exists("c/secret"));
  EXPECT_EQ(Tmp.Read("outside/secret"), "SECRET");
}

}  // namespace
