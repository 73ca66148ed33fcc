/*
 * Checks by tables how DOS paths and a client's paths turn into each other. One function rewrites
 * a DOS path in the client's form, one resolves a client's path against a root and a current
 * directory, and one shows the result relative to the root. The rooted cases chain the last two,
 * feeding the DOS path of the first into the second.
 */
#include "netlib/ftppath.h"

#include <gtest/gtest.h>

TEST(FTPPath, UnixFileNameCases) {
  struct Case {
    const char *In, *Out;
  } cases[] = {
      {"c:\\", "/"},        {"C:\\PUB\\Docs", "/pub/docs"}, {"c:\\pub\\", "/pub"}, {"c:", ""},
      {"\\a\\b", "/a/b"},   {"x", "x"},                     {"", ""},              {"c:\\ftp\\pub", "/ftp/pub"},
  };
  // Input without a drive or backslash passes through as it is.
  for (const Case& k : cases) EXPECT_EQ(UnixFileName(k.In), k.Out) << k.In;
}

// Climbing stops at the root: from c:\a\b, four ".." and etc/passwd give c:\etc\passwd. "d:" is an
// ordinary name.
TEST(FTPPath, AdjustPathCases) {
  struct Case {
    const char *Root, *Current, *In, *Out;
  } cases[] = {
      {"C:\\", "C:\\", "/Pub/Docs/", "c:\\pub\\docs"},
      {"C:\\", "c:\\pub", "docs", "c:\\pub\\docs"},
      {"C:\\", "C:\\", "..", "c:\\"},
      {"C:\\", "c:\\pub", "", "c:\\pub\\"},
      {"C:\\", "c:\\pub", "///", "c:\\"},
      {"C:\\", "c:\\pub", "\\", "c:\\"},
      {"C:\\", "c:\\a", "../../..", "c:\\"},
      {"C:\\", "c:\\a\\b", "../../../../etc/passwd", "c:\\etc\\passwd"},
      {"C:\\", "c:\\a\\b", "..\\..\\..\\x", "c:\\x"},
      {"C:\\", "c:\\a", "./b/./c/../d", "c:\\a\\b\\d"},
      {"C:\\", "c:\\a", "/x//y", "c:\\x\\y"},
      {"C:\\", "c:\\a", "d:\\win", "c:\\a\\d:\\win"},
      {"C:\\", "c:\\a", "d:", "c:\\a\\d:"},
      {"C:\\", "c:\\a", "*.*", "c:\\a\\*.*"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "..", "c:\\ftp\\"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "../../..", "c:\\ftp\\"},
      {"C:\\FTP", "c:\\ftp\\pub", "/Pub", "c:\\ftp\\pub"},
      {"C:\\FTP\\", "c:\\ftp\\pub", "x", "c:\\ftp\\pub\\x"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(FTP_AdjustPath(k.Root, k.Current, k.In), k.Out)
        << "root " << k.Root << " cur " << k.Current << " in " << k.In;
}

// A session rooted below the drive: its root is "/" to the client, and no
// path it gives reaches above it.
TEST(FTPPath, RootedSessionCases) {
  struct Case {
    const char *Current, *In, *Dos, *Client;
  } cases[] = {
      {"c:\\pub\\", "", "c:\\pub\\", "/"},
      {"c:\\pub\\", "/", "c:\\pub\\", "/"},
      {"c:\\pub\\", "..", "c:\\pub\\", "/"},
      {"c:\\pub\\", "../../etc", "c:\\pub\\etc", "/etc"},
      {"c:\\pub\\docs", "..\\..\\x", "c:\\pub\\x", "/x"},
      {"c:\\pub\\docs", "/a/b", "c:\\pub\\a\\b", "/a/b"},
      {"c:\\pub\\docs", "f.txt", "c:\\pub\\docs\\f.txt", "/docs/f.txt"},
      {"c:\\pub\\docs", "/../pubx", "c:\\pub\\pubx", "/pubx"},
  };
  for (const Case& k : cases) {
    // The root comes in upper case and the current directory in lower case, so matching them must
    // ignore case.
    std::string dos = FTP_AdjustPath("C:\\PUB\\", k.Current, k.In);
    EXPECT_EQ(dos, k.Dos) << k.In;
    EXPECT_EQ(FTP_ClientPath("C:\\PUB\\", dos), k.Client) << k.In;
  }
  EXPECT_EQ(FTP_ClientPath("C:\\", "c:\\pub\\docs"), "/pub/docs");
  EXPECT_EQ(FTP_ClientPath("C:\\", "c:\\"), "/");
  EXPECT_EQ(FTP_ClientPath("c:\\pub", "C:\\PUB"), "/");
}
