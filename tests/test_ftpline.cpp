// Module ftpline: the control connection's bytes cut into lines, whatever
// pieces they arrive in, with a bound on what an unfinished line may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlib/ftpline.h"

namespace {
// Feeds the pieces in turn; every line taken, a too-long mark as "<too long>".
std::vector<std::string> Cut(TFTPLineCutter& cutter, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  std::string line;
  for (const std::string& p : pieces) {
    cutter.Feed(p);
    for (TFTPLineKind k; (k = cutter.Next(line)) != lkNone;) out.push_back(k == lkTooLong ? "<too long>" : line);
  }
  return out;
}
}  // namespace

TEST(FTPLineTest, PiecesAndLineEnds) {
  struct Case {
    std::vector<std::string> Pieces;
    std::vector<std::string> Lines;
    size_t Partial;
  } cases[] = {
      {{"PWD\r\nNOOP\r\n"}, {"PWD", "NOOP"}, 0},
      {{"RE", "TR a.t", "xt\r\n"}, {"RETR a.txt"}, 0},
      {{"NOOP\r", "\nSYST\r\n"}, {"NOOP", "SYST"}, 0},
      {{"NOOP\nSYST\n"}, {"NOOP", "SYST"}, 0},
      {{"\r\n\n"}, {"", ""}, 0},
      {{"A\rB\r\n"}, {"A\rB"}, 0},  // only the CR before the LF belongs to the line end
      {{"NOOP\r\nSY"}, {"NOOP"}, 2},
      {{"NOOP"}, {}, 4},
  };
  for (const Case& k : cases) {
    TFTPLineCutter cutter;
    EXPECT_EQ(Cut(cutter, k.Pieces), k.Lines) << k.Pieces[0];
    EXPECT_EQ(cutter.Partial(), k.Partial) << k.Pieces[0];
  }
}

TEST(FTPLineTest, LongLineIsMarkedOnceAndDroppedToItsEnd) {
  TFTPLineCutter cutter;
  std::string longest(FTP_MAX_LINE - 2, 'x');  // with CR LF exactly the bound
  EXPECT_EQ(Cut(cutter, {longest + "\r\n"}), std::vector<std::string>{longest});
  EXPECT_EQ(Cut(cutter, {longest + "y\r\nNOOP\r\n"}), (std::vector<std::string>{"<too long>", "NOOP"}));
  // Without a line end, in many pieces: one mark, and what is held stays below the bound.
  std::vector<std::string> out;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> got = Cut(cutter, {std::string(999, 'A') + "\r"});
    out.insert(out.end(), got.begin(), got.end());
    ASSERT_LT(cutter.Partial(), FTP_MAX_LINE);
  }
  EXPECT_EQ(out, std::vector<std::string>{"<too long>"});
  EXPECT_EQ(cutter.Partial(), 0u);
  // Its end (and a command hidden in it) goes too; the next line is whole.
  EXPECT_EQ(Cut(cutter, {"DELE victim.txt\r\nNO", "OP\r\n"}), std::vector<std::string>{"NOOP"});
}
