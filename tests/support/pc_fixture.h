// A fresh emulated PC for each test: virtual clock, no network card unless
// the test asks for a link, drive C: in a temporary directory when asked.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "pc/machine.h"

class PCTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPC(); }
  void TearDown() override { PC_Stop(); }

  // Restarts the PC with other options (a link, drives).
  void StartPC(TMachineOptions options = DefaultOptions()) {
    std::string error;
    ASSERT_TRUE(PC_Start(options, error)) << error;
  }

  static TMachineOptions DefaultOptions() {
    TMachineOptions options;
    options.VirtualClock = true;
    options.ConsoleIn = -1;  // no keyboard: a test run from a terminal leaves it alone
    return options;
  }
};
