// File and directory helpers of module util, over the DOS services of the PC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "netlib/util.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"

namespace {

// Drive C: in a temporary directory, which is also the current directory.
class UtilFilesTest : public ::testing::Test {
 protected:
  // As a member it is destroyed after TearDown(), so the directory still exists while the PC is
  // being stopped.
  TTempDir Tmp;

  void SetUp() override {
    ASSERT_FALSE(Tmp.Path().empty());
    Tmp.MkDir("c");
    // The process moves into the directory that becomes drive C:, so names without a drive such as
    // "bytes.bin" mean the same files as "C:\\BYTES.BIN".
    ASSERT_EQ(chdir((Tmp / "c").c_str()), 0);
    TMachineOptions options;
    options.VirtualClock = true;
    options.Drives = {{'C', Tmp / "c"}};
    std::string error;
    ASSERT_TRUE(PC_Start(options, error)) << error;
  }
  void TearDown() override { PC_Stop(); }

  // Counts what lies directly in the directory, files and subdirectories alike, so a probe file
  // left behind would show up.
  size_t EntriesIn(const std::string& rel) const {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(Tmp / rel); it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

TEST_F(UtilFilesTest, StringToFileAndBackKeepEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // The right side is built before it is appended, so `all` on it still means the first 256 bytes.
  // The result has 256 + 5000 + 3 + 256 = 5515 bytes.
  all += std::string(5000, '\0') + "\r\n\x1A" + all;  // NULs, CR LF, ^Z: nothing is special
  ASSERT_TRUE(StringToFile(all, "C:\\BYTES.BIN"));
  EXPECT_EQ(Tmp.Read("c/BYTES.BIN"), all);
  EXPECT_EQ(FileToString("c:\\bytes.bin"), all);

  // An existing file is emptied first: a shorter content leaves no tail.
  ASSERT_TRUE(StringToFile("short", "bytes.bin"));
  EXPECT_EQ(FileToString("bytes.bin"), "short");
  ASSERT_TRUE(StringToFile("", "bytes.bin"));
  EXPECT_TRUE(Tmp.Exists("c/BYTES.BIN"));
  EXPECT_EQ(Tmp.Read("c/BYTES.BIN"), "");
  EXPECT_EQ(FileToString("bytes.bin"), "");

  // A missing file and a directory give the same "" as an empty file. The caller can't tell them
  // apart from the result.
  EXPECT_EQ(FileToString("missing.txt"), "");
  EXPECT_EQ(FileToString("C:\\"), "");
  EXPECT_FALSE(StringToFile("x", "nodir\\f.txt"));
  Tmp.MkDir("c/adir");
  EXPECT_FALSE(StringToFile("x", "adir"));
  Tmp.Write("c/ro.txt", "keep");
  ASSERT_EQ(chmod((Tmp / "c/ro.txt").c_str(), 0444), 0);
  EXPECT_FALSE(StringToFile("x", "ro.txt"));
  EXPECT_EQ(Tmp.Read("c/ro.txt"), "keep");
}

TEST_F(UtilFilesTest, GoodDirTable) {
  // Blanks and control characters are stripped from both ends, then a backslash is added if none
  // is there. An empty text stays empty, but one of blanks only becomes "\\", because just the
  // text as passed in is tested for being empty.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" C:\\FTP ", "C:\\FTP\\"},
      {"C:\\FTP\\", "C:\\FTP\\"},
      {"   ", "\\"},
      {"\t\r\nC:\x01", "C:\\"},
      {"C:/pub/", "C:/pub/\\"},  // only a backslash counts as the final separator
      {"a b", "a b\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoodDir(c.in), c.out) << '"' << c.in << '"';
}

TEST_F(UtilFilesTest, TempFileIsEightDigitsFromZeroToEight) {
  // Collects each digit the first time it appears. 2000 names give 16000 digits, so one of the
  // nine staying away by chance is practically impossible.
  std::string seen;
  for (int i = 0; i < 2000; ++i) {
    std::string name = TempFile();
    ASSERT_EQ(name.size(), 8u) << name;
    for (char c : name) {
      ASSERT_TRUE(c >= '0' && c <= '8') << name;
      if (seen.find(c) == std::string::npos) seen += c;
    }
  }
  EXPECT_EQ(seen.size(), 9u) << seen;  // every digit 0 to 8 occurs
}

TEST_F(UtilFilesTest, IsDirProbesWithoutLeavingAFile) {
  Tmp.MkDir("c/Pub/Docs");
  Tmp.Write("c/file.txt", "f");
  EXPECT_TRUE(IsDir("C:\\PUB"));
  EXPECT_TRUE(IsDir("c:\\pub\\docs\\"));
  EXPECT_TRUE(IsDir(""));  // the current directory
  EXPECT_TRUE(IsDir("C:\\"));
  // IsDir() finds out by creating a file in the directory and must remove it again, so the empty
  // directory has to be empty still.
  EXPECT_EQ(EntriesIn("c/Pub/Docs"), 0u);
  // The one entry is Docs.
  EXPECT_EQ(EntriesIn("c/Pub"), 1u);
  EXPECT_FALSE(IsDir("C:\\NOWHERE"));
  EXPECT_FALSE(IsDir("file.txt"));
  EXPECT_FALSE(IsDir("Q:\\"));
  EXPECT_EQ(Tmp.Read("c/file.txt"), "f");
}

TEST_F(UtilFilesTest, IsDirNeverHarmsAnExistingFile) {
  // Arrange for the first probe name to be taken: the same seed draws the same name.
  std::srand(4242);
  std::string taken = TempFile();
  Tmp.Write("c/" + taken, "precious");
  std::srand(4242);
  EXPECT_TRUE(IsDir("C:\\"));
  EXPECT_EQ(Tmp.Read("c/" + taken), "precious");
  // One entry means that the taken file is still there and that the probe made under another name
  // is gone.
  EXPECT_EQ(EntriesIn("c"), 1u);

  // Also when the name is taken by a directory.
  std::filesystem::remove(Tmp / ("c/" + taken));
  Tmp.MkDir("c/" + taken);
  std::srand(4242);
  EXPECT_TRUE(IsDir("C:\\"));
  EXPECT_TRUE(std::filesystem::is_directory(Tmp / ("c/" + taken)));
  EXPECT_EQ(EntriesIn("c"), 1u);
}

TEST_F(UtilFilesTest, IsDirOfAReadOnlyDirectoryIsFalse) {
  Tmp.MkDir("c/locked");
  Tmp.MkDir("c/open");
  // The directories are made before write permission is taken away. Mode 0555 still lets another
  // user pass through the upper directories, so the refusal comes from "locked" itself and not
  // from an unreachable path.
  for (const char* rel : {"", "c", "c/locked"}) ASSERT_EQ(chmod((Tmp / rel).c_str(), 0555), 0);
  ASSERT_EQ(chmod((Tmp / "c/open").c_str(), 0777), 0);
  // Permission bits don't stop a privileged user, so the calls run without privileges.
  // IsDir("open") has to succeed in the same run, which shows that the two refusals come from the
  // permissions and not from a user who can reach nothing.
  EXPECT_EQ(RunWithoutPrivileges([] { return !IsDir("locked") && !ExtMkDir("locked\\below") && IsDir("open"); }), 1);
  EXPECT_EQ(EntriesIn("c/locked"), 0u);
  EXPECT_EQ(EntriesIn("c/open"), 0u);
}

TEST_F(UtilFilesTest, PathPartsTable) {
  // The path part follows the rule of GoodDir(): "C:" becomes "C:\\", and "dir/sub/" gets a
  // backslash after its slash. The name is what follows the last separator or colon, and the
  // extension starts at the last dot within that name.
  struct Case {
    const char* in;
    const char* path;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\DIR\\FILE.TXT", "C:\\DIR\\", "FILE.TXT", ".TXT"},
      {"C:FILE.TXT", "C:\\", "FILE.TXT", ".TXT"},
      {"dir/sub/name", "dir/sub/\\", "name", ""},
      {"FILE", "", "FILE", ""},
      {"C:\\DIR\\", "C:\\DIR\\", "", ""},
      {"A.B.C", "", "A.B.C", ".C"},
      {"C:\\D.X\\NAME", "C:\\D.X\\", "NAME", ""},  // a dot in the directory is no extension
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FPath(c.in), c.path) << c.in;
    EXPECT_EQ(FName(c.in), c.name) << c.in;
    EXPECT_EQ(FExt(c.in), c.ext) << c.in;
  }
}

TEST_F(UtilFilesTest, GoodFileNameTable) {
  // The extension is added only to a name without a dot, and its own leading dot is not doubled.
  // "NAME." already has a dot and stays as it is; so does an empty name.
  struct Case {
    const char* s;
    const char* ext;
    const char* out;
  } cases[] = {
      {"README", "TXT", "README.TXT"},
      {"README", ".TXT", "README.TXT"},
      {"A.B", "TXT", "A.B"},
      {"", "TXT", ""},
      {"NAME.", "TXT", "NAME."},
  };
  for (const Case& c : cases) EXPECT_EQ(GoodFileName(c.s, c.ext), c.out) << c.s << " + " << c.ext;
}

TEST_F(UtilFilesTest, CurDirIsInDirectoryForm) {
  EXPECT_EQ(CurDir(), "C:\\");
  Tmp.MkDir("c/Pub/Docs");
  ASSERT_EQ(DOS_ChangeDir("pub\\docs"), DOS_OK);
  // The answer shows the names as they are stored, not in the lower case used for the change.
  EXPECT_EQ(CurDir(), "C:\\Pub\\Docs\\");
}

TEST_F(UtilFilesTest, ExtMkDirCreatesEveryMissingParent) {
  EXPECT_TRUE(ExtMkDir("C:\\A\\B\\C"));
  EXPECT_TRUE(std::filesystem::is_directory(Tmp / "c/A/B/C"));
  EXPECT_TRUE(ExtMkDir(" C:\\A\\B\\C\\ "));  // existing, blanks around it
  EXPECT_TRUE(ExtMkDir("rel\\dir"));
  EXPECT_TRUE(std::filesystem::is_directory(Tmp / "c/rel/dir"));
  Tmp.Write("c/file", "f");
  // A file stands where a parent directory is needed, so the call fails and must leave the file
  // alone.
  EXPECT_FALSE(ExtMkDir("file\\below"));
  EXPECT_EQ(Tmp.Read("c/file"), "f");
}

TEST_F(UtilFilesTest, DelDeletesOnlyOrdinaryMatchingFiles) {
  Tmp.MkDir("c/Work/x.tmp");  // a directory that matches
  Tmp.Write("c/Work/a.tmp", "a");
  Tmp.Write("c/Work/B.TMP", "b");
  Tmp.Write("c/Work/keep.txt", "k");
  Tmp.Write("c/Work/.h.tmp", "hidden");
  Tmp.Write("c/Work/ro.tmp", "ro");
  ASSERT_EQ(chmod((Tmp / "c/Work/ro.tmp").c_str(), 0444), 0);
  // Five entries match the pattern, but the directory, the file with a leading dot and the
  // read-only file are passed over. That leaves a.tmp and B.TMP. The count is of files really
  // deleted, so the repeated call gives 0.
  EXPECT_EQ(Del("C:\\WORK\\*.TMP"), 2);
  EXPECT_FALSE(Tmp.Exists("c/Work/a.tmp"));
  EXPECT_FALSE(Tmp.Exists("c/Work/B.TMP"));
  EXPECT_TRUE(Tmp.Exists("c/Work/keep.txt"));
  EXPECT_TRUE(Tmp.Exists("c/Work/.h.tmp"));
  EXPECT_TRUE(Tmp.Exists("c/Work/ro.tmp"));
  EXPECT_TRUE(Tmp.Exists("c/Work/x.tmp"));
  EXPECT_EQ(Del("C:\\WORK\\*.TMP"), 0);
  EXPECT_EQ(Del("C:\\NOWHERE\\*.*"), 0);
}

TEST_F(UtilFilesTest, IsFile) {
  // An empty file is still a file; the length plays no part.
  Tmp.Write("c/f.txt", "");
  Tmp.MkDir("c/d");
  EXPECT_TRUE(IsFile("F.TXT"));
  EXPECT_FALSE(IsFile("d"));
  EXPECT_FALSE(IsFile("missing"));
  EXPECT_FALSE(IsFile(""));
  // Every handle was closed again.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(IsFile("f.txt"));
}

}  // namespace
