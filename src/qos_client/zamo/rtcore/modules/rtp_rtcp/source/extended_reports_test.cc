/*
 * Checks extended reports in both directions: a report is grown block by block, built and parsed
 * back, then handwritten bytes exercise the cases where Parse skips a block or gives up. The exact
 * sizes pin BlockLength to what Create writes.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ExtendedReportsTest, WritesPresentBlocksAndParsesThemBack) {
  ExtendedReports xr;
  xr.SetSenderSsrc(0x11);
  // With no blocks there are just the 4-byte header and the sender SSRC.
  EXPECT_EQ(Build(xr).size(), 8u);
  ExtendedReports back;
  ASSERT_TRUE(ParseAs(Build(xr), &back));
  EXPECT_FALSE(back.rrtr());

  Rrtr rrtr;
  rrtr.SetNtp(rtcore::NtpTime(1, 2));
  xr.SetRrtr(rrtr);
  xr.AddDlrrItem({5, 6, 7});
  // 8 bytes as before, 12 for the RRTR, and 16 for a DLRR block of a 4-byte header and one 12-byte
  // item.
  EXPECT_EQ(Build(xr).size(), 36u);

  VoipMetric voip;
  RTCPVoIPMetric metric;
  metric.lossRate = 3;
  metric.JBabsMax = 0x1234;
  voip.SetMediaSsrc(9);
  voip.SetVoipMetric(metric);
  xr.SetVoipMetric(voip);
  TargetBitrate target;
  target.AddTargetBitrate(1, 2, 500);
  xr.SetTargetBitrate(target);
  const Bytes wire = Build(xr);
  ASSERT_EQ(wire.size(), 8u + 12 + 16 + 36 + 8);
  // The layers 1 and 2 share the byte 0x12, and 500 follows as the 24-bit value 0x0001F4.
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0x12, 0x00, 0x01, 0xF4}));

  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.sender_ssrc(), 0x11u);
  ASSERT_TRUE(back.rrtr());
  EXPECT_EQ(back.rrtr()->ntp(), rtcore::NtpTime(1, 2));
  ASSERT_EQ(back.dlrr().sub_blocks().size(), 1u);
  EXPECT_EQ(back.dlrr().sub_blocks()[0].delay_since_last_rr, 7u);
  ASSERT_TRUE(back.voip_metric());
  EXPECT_EQ(back.voip_metric()->voip_metric().JBabsMax, 0x1234);
  ASSERT_TRUE(back.target_bitrate());
  EXPECT_EQ(back.target_bitrate()->GetTargetBitrates()[0].target_bitrate_kbps, 500u);
}

TEST(ExtendedReportsTest, SkipsBadBlocksAndRejectsOversizedOnes) {
  // RRTR of length 3 (skipped), empty DLRR, DLRR with one item, two target bitrates.
  const Bytes wire = {0x80, 207, 0, 15,   0,  0, 0, 1, 4,    0, 0, 3,  0,  0, 0, 1,
                      0,    0,   0, 2,    0,  0, 0, 3, 5,    0, 0, 0,  5,  0, 0, 3,
                      0,    0,   0, 8,    0,  0, 0, 9, 0,    0, 0, 10, 42, 0, 0, 1,
                      0x12, 0,   1, 0xF4, 42, 0, 0, 1, 0x34, 0, 0, 7,  99, 0, 0, 0};
  rtc::LogCaptureForTest log;
  ExtendedReports xr;
  ASSERT_TRUE(ParseAs(wire, &xr));
  // The RRTR is passed over by its stated 3 words, which is why the DLRR and bitrate blocks after
  // it are still found.
  EXPECT_TRUE(log.Contains("Incorrect rrtr block size 3 Should be 2"));
  EXPECT_TRUE(log.Contains("Unknown extended report block type 99"));
  EXPECT_FALSE(xr.rrtr());
  ASSERT_EQ(xr.dlrr().sub_blocks().size(), 1u);
  EXPECT_EQ(xr.dlrr().sub_blocks()[0].ssrc, 8u);
  ASSERT_EQ(xr.target_bitrate()->GetTargetBitrates().size(), 1u);
  // Layer 3 comes from 0x34 in the second bitrate block, which replaced the first one (0x12).
  EXPECT_EQ(xr.target_bitrate()->GetTargetBitrates()[0].spatial_layer, 3);

  // The last block announces one word of content, 8 bytes in all, but only its 4-byte header is
  // there.
  Bytes oversized = {0x80, 207, 0, 2, 0, 0, 0, 1, 42, 0, 0, 1};
  EXPECT_FALSE(ParseAs(oversized, &xr));
  EXPECT_TRUE(log.Contains("Report block in extended report packet is too big."));
}

}  // namespace
}  // namespace rtcp
}  // namespace rtcore_qos
