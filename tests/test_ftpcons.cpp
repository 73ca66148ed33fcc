/*
 * Checks how FTP text is prepared for the console: control bytes other than tab and line ends
 * appear as \xNN, and a line whose verb is PASS shrinks to the bare verb. The second test pins the
 * PASS test by itself.
 */
#include "netlib/ftpcons.h"

#include <gtest/gtest.h>

#include <string>

TEST(FTPConsole, EscapesControlBytesAndHidesPasswords) {
  struct Case {
    // In is a std::string so that one case can hold a NUL; its length of 9 is given, or the text
    // would end after A.
    std::string In, Shown;
  } cases[] = {
      {"USER anna\r\n", "USER anna\r\n"},
      {"PASS secret\r\n", "PASS\r\n"},
      {"pass secret\r\n", "PASS\r\n"},
      {"PASS\tsecret\r\n", "PASS\r\n"},
      {"  PASS secret", "PASS\r\n"},
      {"PASSWORD x\r\n", "PASSWORD x\r\n"},
      {"NOOP\x1b[2J\r\n", "NOOP\\x1b[2J\r\n"},
      {std::string("A\0B\x7f\x07\tC\r\n", 9), "A\\x00B\\x7f\\x07\tC\r\n"},
      {"caf\xc3\xa9\r\n", "caf\xc3\xa9\r\n"},
      {"USER a\r\nPASS b\r\nCWD c\r\n", "USER a\r\nPASS\r\nCWD c\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(FTP_ConsoleText(k.In), k.Shown) << k.In;
}

TEST(FTPConsole, PassLineCases) {
  for (const char* yes : {"PASS", "pass x", " \tPaSs\tx", "PASS\r\n"}) EXPECT_TRUE(FTP_IsPassLine(yes)) << yes;
  for (const char* no : {"PAS", "PASSWORD", "XPASS x", ""}) EXPECT_FALSE(FTP_IsPassLine(no)) << no;
}
