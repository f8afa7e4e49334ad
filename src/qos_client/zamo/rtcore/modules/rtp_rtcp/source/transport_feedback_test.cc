/*
 * Checks the feedback packet from both ends: reports are built from sequence numbers and arrival
 * times, serialised, compared with expected bytes and parsed back. The offsets used follow the
 * wire layout, with the status count at byte 14, the reference time at 16, the first chunk at 20
 * and the deltas behind the last chunk. The malformed cases start from a valid packet and
 * overwrite a few bytes.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TransportFeedbackTest, WritesTheDraftExample) {
  TransportFeedback feedback;
  feedback.SetBase(1000, 0);
  ASSERT_TRUE(feedback.AddReceivedPacket(1000, 0));
  ASSERT_TRUE(feedback.AddReceivedPacket(1002, 500));
  EXPECT_EQ(feedback.status_count(), 3);
  const Bytes wire = Build(feedback);
  ASSERT_EQ(wire.size(), 24u);
  ASSERT_EQ(feedback.BlockLength(), 24u);
  EXPECT_EQ(wire[0], 0x8F);
  // 0xD1 0x00 is a two-bit chunk, binary 11 then 01 00 01: small delta, not received, small delta.
  // The deltas 0 and 2 follow, as 500 us is 2 ticks.
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0xD1, 0x00, 0x00, 0x02}));

  TransportFeedback back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.GetBaseSequence(), 1000);
  ASSERT_EQ(back.GetReceivedPackets().size(), 2u);
  EXPECT_EQ(back.GetReceivedPackets()[1].sequence_number(), 1002);
  EXPECT_EQ(back.GetReceivedPackets()[1].delta_us(), 500);
  EXPECT_EQ(Build(back), wire);
}

TEST(TransportFeedbackTest, RoundsDeltasAndRefusesLargeOnes) {
  // Half a tick rounds away from zero: 125 us is 0.5 tick and becomes 1, -125 us becomes -1.
  const std::pair<int64_t, int16_t> cases[] = {{124, 0}, {125, 1}, {-125, -1}};
  for (const auto& [us, ticks] : cases) {
    TransportFeedback feedback;
    feedback.SetBase(0, 640000);
    ASSERT_TRUE(feedback.AddReceivedPacket(0, 640000 + us));
    EXPECT_EQ(feedback.GetReceivedPackets()[0].delta_ticks(), ticks) << us;
    if (ticks < 0) {
      const Bytes wire = Build(feedback);
      // A negative delta takes two bytes, so -1 is 0xFFFF right after the single chunk.
      EXPECT_EQ(wire[22], 0xFF);
      EXPECT_EQ(wire[23], 0xFF);
    }
  }
  TransportFeedback feedback;
  feedback.SetBase(0, 0);
  rtc::LogCaptureForTest log;
  // 8192000 / 250 = 32768, one more than a signed 16-bit delta can hold; the refused packet adds
  // no status.
  EXPECT_FALSE(feedback.AddReceivedPacket(0, 8192000));
  EXPECT_TRUE(log.Contains("Delta value too large ( >= 2^16 ticks )"));
  EXPECT_EQ(feedback.status_count(), 0);
  ASSERT_TRUE(feedback.AddReceivedPacket(5, 0));
  EXPECT_FALSE(feedback.AddReceivedPacket(5, 0));  // not newer
  EXPECT_FALSE(feedback.AddReceivedPacket(3, 0));

  TransportFeedback empty;
  Bytes buffer(100);
  CollectingCallback callback;
  EXPECT_FALSE(empty.BuildExternalBuffer(buffer.data(), buffer.size(), &callback));
}

TEST(TransportFeedbackTest, ChoosesChunkKinds) {
  TransportFeedback run;
  run.SetBase(0, 0);
  for (uint16_t i = 0; i < 8191; ++i) ASSERT_TRUE(run.AddReceivedPacket(i, 0));
  Bytes wire = Build(run);
  // 0x3FFF is a full run: top bit 0, symbol 01, then 13 bits of length, 8191. The next packet
  // therefore opens a second chunk, 0x2001, a run of 1.
  EXPECT_EQ(wire[20], 0x3F);
  EXPECT_EQ(wire[21], 0xFF);
  ASSERT_TRUE(run.AddReceivedPacket(8191, 0));
  wire = Build(run);
  EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{0x3F, 0xFF, 0x20, 0x01}));
  TransportFeedback back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.GetReceivedPackets().size(), 8192u);

  // 1, 2, 1, 1, 1, 1, 1 then 0: the seven become a two-bit chunk, the 0 stays open.
  TransportFeedback mixed;
  mixed.SetBase(0, 0);
  int64_t t = 0;
  for (uint16_t i = 0; i < 7; ++i) {
    // The jump of 100000 us is 400 ticks, too many for a one-byte delta, so packet 1 gets symbol
    // 2.
    t += i == 1 ? 100000 : 250;
    ASSERT_TRUE(mixed.AddReceivedPacket(i, t));
  }
  ASSERT_TRUE(mixed.AddReceivedPacket(8, t));
  wire = Build(mixed);
  EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{0xD9, 0x55, 0xC4, 0x00}));
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.GetReceivedPackets().size(), 8u);
  EXPECT_EQ(back.GetReceivedPackets()[1].delta_ticks(), 400);
}

TEST(TransportFeedbackTest, RefusesMalformedPackets) {
  TransportFeedback feedback;
  feedback.SetBase(0, 0);
  feedback.AddReceivedPacket(0, 0);
  Bytes wire = Build(feedback);
  wire[14] = wire[15] = 0;  // status count 0
  TransportFeedback back;
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(log.Contains("Empty feedback messages not allowed."));

  wire = Build(feedback);
  wire[15] = 20;  // 20 symbols from one run-length chunk of 1, more deltas than bytes
  wire[20] = 0x20;
  wire[21] = 20;
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(back.GetReceivedPackets().empty());
  EXPECT_EQ(back.status_count(), 0);
  wire[21] = 1;
  wire[20] = 0x60;  // symbol 3
  wire[15] = 1;
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(log.Contains("Invalid delta_size for seq_no 0"));

  wire = Build(feedback);
  // The reference time is a signed 24-bit field, so 0xFFFFFF is -1 tick of 64000 us.
  wire[16] = wire[17] = wire[18] = 0xFF;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.GetBaseTimeUs(), -64000);
}

}  // namespace
}  // namespace rtcp
}  // namespace rtcore_qos
