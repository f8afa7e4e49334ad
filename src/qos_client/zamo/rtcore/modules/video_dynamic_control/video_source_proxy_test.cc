/*
 * Drives VideoSourceProxy against a real resolution ladder, so the expected sizes come from the
 * ladder's own answers and not from a stub. Each test builds a proxy on the shared owner, usually
 * sets the maxima and the last resolution through Configure, requests an adaptation and then reads
 * the result back with GetWants. Time moves only when a test advances the simulated clock, which
 * makes the hold time after a down step testable to the millisecond.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_source_proxy.h"

#include <gtest/gtest.h>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"

namespace rtcore_qos {
namespace {

class FakeOwner : public VideoSourceProxy::Owner {
 public:
  AdaptiveResolutionAndFramerate* ladder() override { return &ladder_; }
  uint32_t ssrc() const override { return 1234; }
  const std::string& stream_label() const override { return label_; }

 private:
  AdaptiveResolutionAndFramerate ladder_;
  std::string label_ = "varesh_video_camera_large";
};

// 921600 is 1280 x 720, so the pixel limit and the width and height limits describe the same
// picture size.
VideoDynamicEncoderConfig Camera(int kind = 2) {
  VideoDynamicEncoderConfig config;
  config.ssrc = 1234;
  config.stream_kind = kind;
  config.content_type = 0;
  config.max_bitrate_bps = 1500000;
  config.min_bitrate_bps = 100000;
  config.max_framerate = 30;
  config.max_width = 1280;
  config.max_height = 720;
  config.max_pixel_count = 921600;
  return config;
}

class VideoSourceProxyTest : public ::testing::Test {
 protected:
  // The screen test shows that none of these setters gives the proxy a target pixel count: it
  // still reads 0 afterwards. A size seen after Configure therefore comes from an adaptation.
  void Configure(VideoSourceProxy& proxy) {
    proxy.SetMaxResolution(921600);
    proxy.SetMaxFramerate(30);
    proxy.SetLastResolution(921600);
  }
  rtcore::SimulatedClock clock_{100000000};
  FakeOwner owner_;
};

TEST_F(VideoSourceProxyTest, ScreenContentRefusesEveryAdaptation) {
  VideoDynamicEncoderConfig screen = Camera(4);
  screen.content_type = 1;
  VideoSourceProxy proxy(&owner_, screen);
  Configure(proxy);
  EXPECT_FALSE(proxy.AllowsQualityScaling());
  rtc::LogCaptureForTest logs;
  for (int mode = 0; mode <= 2; ++mode)
    EXPECT_FALSE(proxy.AdaptResolutionAndFramerate(mode, 300000));
  // One refusal is logged for each of the three modes, so none of them slips past the content
  // check.
  EXPECT_EQ(3u, logs.Matching(" only for realtime video. encoder_config_.content_type=1").size());
  const VideoSourceProxy::Wants wants = proxy.GetWants();
  EXPECT_EQ(0, wants.target_pixel_count);
  // The 30 was put there by SetMaxFramerate, which fills a target that is still unset; the refused
  // adaptations left it alone.
  EXPECT_EQ(30, wants.max_framerate_fps);
}

TEST_F(VideoSourceProxyTest, DownStepFollowsTheLadderAndSetsTheFrameRate) {
  VideoSourceProxy proxy(&owner_, Camera());
  Configure(proxy);
  EXPECT_TRUE(proxy.AllowsQualityScaling());
  ASSERT_TRUE(proxy.AdaptResolutionAndFramerate(VideoSourceProxy::kModeDown, 300000));
  const VideoSourceProxy::Wants wants = proxy.GetWants();
  // 300 kbps at 10 fps sits between rows 407040 (29 kbits) and 486400 (36 kbits).
  EXPECT_GT(wants.target_pixel_count, 407040);
  EXPECT_LT(wants.target_pixel_count, 486400);
  EXPECT_EQ(wants.target_pixel_count, proxy.last_resolution());
  EXPECT_EQ(10, wants.max_framerate_fps);
  // An up step within 4 s keeps the last resolution.
  clock_.AdvanceTimeMilliseconds(4000);
  ASSERT_TRUE(proxy.AdaptResolutionAndFramerate(VideoSourceProxy::kModeQualityUp, 1500000));
  EXPECT_EQ(wants.target_pixel_count, proxy.GetWants().target_pixel_count);
  clock_.AdvanceTimeMilliseconds(1);
  // The hold is inclusive: at exactly 4000 ms the size stays, at 4001 ms the same request reaches
  // the full 921600.
  ASSERT_TRUE(proxy.AdaptResolutionAndFramerate(VideoSourceProxy::kModeQualityUp, 1500000));
  EXPECT_EQ(921600, proxy.GetWants().target_pixel_count);
}

TEST_F(VideoSourceProxyTest, SomeStreamsAlwaysWantTheMaximumSize) {
  auto& quality_mode = QivGlobalConfig::qos_config.video_quality_mode;
  {
    VideoSourceProxy small(&owner_, Camera(1));
    Configure(small);
    ASSERT_TRUE(small.AdaptResolutionAndFramerate(VideoSourceProxy::kModeDown, 100000));
    EXPECT_EQ(921600, small.GetWants().target_pixel_count);
  }
  // This setting is process-wide, so it goes back to 0 for the tests that follow. GetWants runs
  // after that, which shows that the full size was stored during the adaptation.
  quality_mode.store(2);
  VideoSourceProxy proxy(&owner_, Camera());
  Configure(proxy);
  ASSERT_TRUE(proxy.AdaptResolutionAndFramerate(VideoSourceProxy::kModeDown, 100000));
  quality_mode.store(0);
  EXPECT_EQ(921600, proxy.GetWants().target_pixel_count);
  // 100 kbps over 64 kbits a frame is 1 fps, floored at 5 in this mode.
  EXPECT_EQ(5, proxy.GetWants().max_framerate_fps);
}

TEST_F(VideoSourceProxyTest, CameraWantsAtLeastFiveFramesPerSecond) {
  VideoSourceProxy proxy(&owner_, Camera());
  Configure(proxy);
  // A maximum of 3 at adaptation time leaves a target of 3.
  proxy.SetMaxFramerate(3);
  ASSERT_TRUE(proxy.AdaptResolutionAndFramerate(VideoSourceProxy::kModeDown, 30000));
  proxy.SetMaxFramerate(30);
  // Raising the maximum to 30 does not replace the stored target of 3, so the 5 comes from the
  // floor applied in GetWants.
  EXPECT_EQ(5, proxy.GetWants().max_framerate_fps);
}

TEST_F(VideoSourceProxyTest, MaxFramerateSetsTheTargetOnlyWhileUnset) {
  VideoSourceProxy proxy(&owner_, Camera());
  proxy.SetMaxFramerate(20);
  EXPECT_EQ(20, proxy.max_framerate());
  EXPECT_EQ(20, proxy.GetWants().max_framerate_fps);
  proxy.SetMaxFramerate(25);
  EXPECT_EQ(25, proxy.max_framerate());
  // The target of 20 was already set, so the second call moved only the maximum.
  EXPECT_EQ(20, proxy.GetWants().max_framerate_fps);
  proxy.Reset();
  EXPECT_EQ(0, proxy.max_framerate());
  // The label is still reported after Reset has cleared the limits.
  EXPECT_NE(std::string::npos, proxy.Describe().find(" ,stream_label varesh_video_camera_large"));
}

}  // namespace
}  // namespace rtcore_qos
