// A fresh emulated PC whose console output goes to a memory file the test
// reads back: for the programs that write through the BIOS and DOS.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "pc/machine.h"

class ConsoleCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = memfd_create("console-out", 0);
    ASSERT_GE(out_, 0);
    TMachineOptions options;
    options.VirtualClock = true;
    options.ConsoleIn = -1;  // no keyboard: a test run from a terminal leaves it alone
    options.ConsoleOut = out_;
    Configure(options);
    std::string error;
    ASSERT_TRUE(PC_Start(options, error)) << error;
  }
  void TearDown() override {
    PC_Stop();
    close(out_);
  }

  // A fixture's own machine options (drives, say), before the PC starts.
  virtual void Configure(TMachineOptions&) {}

  // Everything written to the console so far.
  std::string Output() {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(out_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, size_t(n));
      at += n;
    }
    return text;
  }
  void ClearOutput() {
    ASSERT_EQ(ftruncate(out_, 0), 0);
    ASSERT_EQ(lseek(out_, 0, SEEK_SET), 0);
  }

  int out_ = -1;
};
