// Module pktdrv over the emulated card on the hub link: the driver search,
// attach and release, the handle file, sending, the receive path and its
// 64-slot queue, start-up and shut-down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "netlib/network.h"
#include "netlib/pktdrv.h"
#include "netlib/util.h"
#include "pc/card.h"
#include "pc/dpmi.h"
#include "pc/link/hub.h"
#include "support/pc_fixture.h"

namespace {
class PktDrvTest : public PCTest {
 protected:
  void SetUp() override {
    TMachineOptions options = DefaultOptions();
    options.Link = "hub";
    StartPC(options);
    Util_Startup();
    Network_Startup();
    PktDrv_Startup();
  }
  void TearDown() override {
    PktDrv_Shutdown();
    Network_Shutdown();
    Util_Shutdown();
    PCTest::TearDown();
  }
};

TEST_F(PktDrvTest, FindsTheCard) {
  TPacketDriverAdapter* a = PktDrv_CreateAdapter(false);
  EXPECT_EQ(a->FStatus, asOK);
  EXPECT_EQ(a->FPDInt, 0x60);
  a->Destroy();
}
}  // namespace
