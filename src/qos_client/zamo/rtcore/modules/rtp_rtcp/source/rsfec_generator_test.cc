/*
 * Checks the bitrate histogram, the repair ratio chosen from RTT and loss, and the generator as a
 * sender drives it. The fixture feeds whole frames of RTP packets with a 24-byte header and looks
 * at what the call for the last packet returns. With the process-wide adaptive switch at 0 the
 * repair packets come from the worker, so a test has to meet the worker and send another frame to
 * collect them; at 1 the same frame returns them.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_generator.h"

#include <map>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/thread.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {
namespace {

using namespace rs_test;

// A value past the end lands in the last bucket, so 12 goes to bucket 9. The ring holds 100
// values: 60 adds of 2 push out 60 old ones and leave 40 in bucket 9. The inverse counts buckets
// up to the one that reaches the share, so reaching it in bucket 2 gives 3; an empty histogram or
// a share of 0 gives 0.
TEST(HistogramTest, RingReplacesOldValuesAndInverseCdfCountsBuckets) {
  video_coding::Histogram h(10, 100);
  EXPECT_EQ(0u, h.InverseCdf(0.5f));
  for (int i = 0; i < 150; ++i) h.Add(12);
  EXPECT_EQ(100u, h.NumValues());
  std::ostringstream out;
  h.Print(out);
  EXPECT_EQ(" 0 0 0 0 0 0 0 0 0 100", out.str());
  EXPECT_EQ(10u, h.InverseCdf(0.5f));
  for (int i = 0; i < 60; ++i) h.Add(2);  // 60 of the 100 now in bucket 2
  EXPECT_EQ(3u, h.InverseCdf(0.5f));
  EXPECT_EQ(0u, h.InverseCdf(0.0f));
}

TEST(GetNackRsfecRedRateTest, RatioFollowsRttAndLoss) {
  EXPECT_FLOAT_EQ(0.3f, GetNackRsfecRedRate(40, 0.3f));  // two NACK rounds: 0.3^3 = 0.027
  EXPECT_FLOAT_EQ(1.0f, GetNackRsfecRedRate(200, 0.12f));
  // A ratio above 1 asks for more repair packets than media packets.
  EXPECT_FLOAT_EQ(1.2f, GetNackRsfecRedRate(200, 0.45f));
  EXPECT_FLOAT_EQ(0.0f, GetNackRsfecRedRate(0, 0.05f));
}

class RsfecGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGf16Tables();
    saved_switch_ = QivGlobalConfig::qos_config.enable_video_adapt_nack_rs.load();
    worker_.Start();
  }
  void TearDown() override {
    // The generator goes first: its destructor may wait for a coding task on the shared worker,
    // and such a task needs the worker running and the tables in place.
    generator_.reset();
    worker_.Stop();
    QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = saved_switch_;
    FreeGf16Tables();
  }
  void Make(int adapt_switch) {
    QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = adapt_switch;
    generator_ = std::make_unique<RsfecGenerator>(false, &worker_, 0, &config_);
    generator_->SetRsParams(kRedPt, kRsfecPt);
    generator_->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
  }
  // Sends one frame of `count` packets; returns what its last packet gave back.
  std::vector<std::unique_ptr<RedPacket>> Frame(int count, uint8_t loss, int frame_type,
                                                int16_t ref_delta = 1) {
    RsfecVideoInfo video;
    video.codec = 4;
    video.tid = 0;
    video.ref_pic_delta = ref_delta;
    NetworkParameters net;
    net.bitrate_bps = 1000000;
    net.congestion_loss_rate = loss;
    net.rtt = 200;
    // Overwritten by each call, so only the result of the last packet is returned; the earlier
    // results are checked to be empty.
    std::vector<std::unique_ptr<RedPacket>> last;
    for (int i = 0; i < count; ++i) {
      const uint16_t seq = seq_++;
      auto p = VideoPacket(seq, 500, seq, i == count - 1);
      last = generator_->GenerateFecAsyncMaybeWithEncoded(p.data(), p.size() - 24, 24, &video, 1.0f,
                                                          count, &net, frame_type);
      if (i < count - 1) {
        EXPECT_TRUE(last.empty());
      }
    }
    return last;
  }
  // Blocks the test until the worker has run an empty function, a meeting point between sending
  // one frame and asking for its repair packets with the next.
  void Flush() {
    worker_.Invoke<void>(rtc::Location("Flush", "test"), [] {});
  }

  rtc::Thread worker_;
  EngineConfig config_;
  std::unique_ptr<RsfecGenerator> generator_;
  int saved_switch_ = 1;
  uint16_t seq_ = 100;
};

TEST_F(RsfecGeneratorTest, WorkerCodesAFrameForALaterFramesLastPacket) {
  Make(0);
  EXPECT_TRUE(Frame(10, 31, kVideoFrameDelta).empty());  // 31/256 = 0.12
  Flush();
  auto red = Frame(1, 31, kVideoFrameDelta);
  ASSERT_EQ(5u, red.size());  // ratio 0.5 below 0.15
  // The RED byte follows the 24-byte RTP header and the repair header starts at 25. Each packet
  // must describe the ten packets of the first frame, not the one-packet frame whose call fetched
  // it.
  for (const auto& r : red) {
    EXPECT_EQ(kRedPt, r->data()[1]);  // marker clear
    EXPECT_EQ(kRsfecPt, r->data()[24]);
    EXPECT_EQ(10, r->data()[25 + 4]);        // num
    EXPECT_EQ(5, r->data()[25 + 5] & 0x3F);  // send count
  }
  EXPECT_EQ(12, config_.rs_fec_loss_percent.load());
}

TEST_F(RsfecGeneratorTest, AdaptiveSwitchCodesAtOnceWithTheNackRatio) {
  Make(1);
  auto red = Frame(10, 31, kVideoFrameDelta);
  EXPECT_EQ(10u, red.size());  // RTT 200 ms: ratio 1.0
}

TEST_F(RsfecGeneratorTest, LowLossCollectsNothing) {
  Make(1);
  EXPECT_TRUE(Frame(10, 1, kVideoFrameKey).empty());  // 1/256 < 0.005
}

TEST_F(RsfecGeneratorTest, FiftyPacketsAreCodedInGroupsOfTwentyFourTwentyFourAndTwo) {
  Make(1);
  auto red = Frame(50, 31, kVideoFrameKey);
  // Both groups of 24 share one key, so at ratio 1.0 their repair packets add up to 48, and the
  // group of two adds 2.
  std::map<int, int> groups;  // num -> repair packets
  for (const auto& r : red) ++groups[r->data()[25 + 4]];
  EXPECT_EQ((std::map<int, int>{{2, 2}, {24, 48}}), groups);
}

// The first call expects nothing for layer 2 at a low bitrate, even on a key frame with 12% loss.
// The second sends the same packet as VP8 layer 0, so the codec and not the layer is what refuses
// it.
TEST_F(RsfecGeneratorTest, LayerTwoWaitsForTheMedianBitrate) {
  Make(1);
  RsfecVideoInfo video;
  video.codec = 4;
  video.tid = 2;
  NetworkParameters net;
  net.bitrate_bps = 200000;  // bucket 1
  net.congestion_loss_rate = 31;
  auto p = VideoPacket(1, 300, 1, true, 2);
  EXPECT_TRUE(generator_
                  ->GenerateFecAsyncMaybeWithEncoded(p.data(), p.size() - 24, 24, &video, 1.0f, 1,
                                                     &net, kVideoFrameKey)
                  .empty());
  video.codec = 2;  // VP8 never gets repair packets
  video.vp8_temporal_idx = 0;
  EXPECT_TRUE(generator_
                  ->GenerateFecAsyncMaybeWithEncoded(p.data(), p.size() - 24, 24, &video, 1.0f, 1,
                                                     &net, kVideoFrameKey)
                  .empty());
}

}  // namespace
}  // namespace rtcore_qos
