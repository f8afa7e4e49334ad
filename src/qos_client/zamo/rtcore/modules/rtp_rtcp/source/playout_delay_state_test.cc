#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/playout_delay_state.h"

#include <gtest/gtest.h>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"

namespace rtcore_qos {
namespace {

rtcp::ReportBlock Block(uint32_t ssrc, uint32_t ext_highest) {
  rtcp::ReportBlock block;
  block.SetMediaSsrc(ssrc);
  block.SetExtHighestSeqNum(ext_highest);
  return block;
}

TEST(PlayoutDelayStateTest, AnnouncesANewDelayUntilTheReceiverIsPastIt) {
  PlayoutDelayState state;
  PlayoutDelay delay;
  EXPECT_FALSE(state.DelayToSend(&delay));
  EXPECT_EQ(delay.min_ms, -1);

  state.Update(7, {-1, 500}, 65535);
  ASSERT_TRUE(state.DelayToSend(&delay));
  EXPECT_EQ(delay.min_ms, -1);
  EXPECT_EQ(delay.max_ms, 500);

  // Another stream, or not yet past the packet: still announced.
  state.OnReportBlocks({Block(8, 70000), Block(7, 65535)});
  EXPECT_TRUE(state.DelayToSend(&delay));
  state.OnReportBlocks({Block(7, 65536)});
  EXPECT_FALSE(state.DelayToSend(&delay));

  // The same delay again changes nothing; a new minimum after the wrap is unwrapped.
  state.Update(7, {-1, 500}, 0);
  EXPECT_FALSE(state.DelayToSend(&delay));
  state.Update(7, {100, 500}, 1);
  EXPECT_TRUE(state.DelayToSend(&delay));
  state.OnReportBlocks({Block(7, 65537)});
  EXPECT_TRUE(state.DelayToSend(&delay));
  state.OnReportBlocks({Block(7, 65538)});
  EXPECT_FALSE(state.DelayToSend(&delay));
}

}  // namespace
}  // namespace rtcore_qos
