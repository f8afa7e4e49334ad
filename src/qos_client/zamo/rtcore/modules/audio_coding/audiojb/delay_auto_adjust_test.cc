/*
 * Checks the delay floor level by level, the expiry of old maxima, the fast accelerate span and
 * the clamping of configured windows. Each test writes its switches into the global configuration
 * first and then builds the object, because the constructor reads them. Time comes from a
 * simulated clock, so windows of many seconds pass at once. The fixture puts the configuration
 * back when a test ends.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_auto_adjust.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

constexpr int kPacketMs = 20;
// Whole packets in Q8: Q8(5) is 1280, which at 20 ms per packet is 100 ms.
constexpr int Q8(int packets) { return packets * 256; }

// Window indices in filter order: communicate 100, 200, 400, 600, stream 400, 600, 800, 1200.
using Windows = std::array<int, 8>;

// Sets the switches of one test and restores them afterwards.
class DelayAutoAdjustTest : public ::testing::Test {
 protected:
  DelayAutoAdjustTest()
      : saved_(Read()),
        saved_enabled_(Config().enable_audio_delay_auto_adjust_opt),
        saved_fast_(Config().enable_audio_play_fast_accelerate) {}
  // The configuration is shared by the whole process, so values left behind would leak into other
  // tests.
  ~DelayAutoAdjustTest() override { Configure(saved_enabled_, saved_fast_, saved_); }

  static QosConfig& Config() { return QivGlobalConfig::qos_config; }
  // Must follow the order of Windows, since Read and Configure pair the two by index.
  static std::array<std::atomic<int32_t>*, 8> Fields() {
    QosConfig& c = Config();
    return {&c.audio_delay_commun_mode_auto_adjust_100ms,
            &c.audio_delay_commun_mode_auto_adjust_200ms,
            &c.audio_delay_commun_mode_auto_adjust_400ms,
            &c.audio_delay_commun_mode_auto_adjust_600ms,
            &c.audio_delay_stream_mode_auto_adjust_400ms,
            &c.audio_delay_stream_mode_auto_adjust_600ms,
            &c.audio_delay_stream_mode_auto_adjust_800ms,
            &c.audio_delay_stream_mode_auto_adjust_1200ms};
  }
  static Windows Read() {
    Windows w{};
    for (int i = 0; i < 8; ++i) w[i] = Fields()[i]->load();
    return w;
  }
  static void Configure(bool enabled, bool fast, const Windows& windows) {
    Config().enable_audio_delay_auto_adjust_opt.store(enabled);
    Config().enable_audio_play_fast_accelerate.store(fast);
    for (int i = 0; i < 8; ++i) Fields()[i]->store(windows[i]);
  }
  std::unique_ptr<DelayAutoAdjust> Make(bool enabled, bool fast, const Windows& windows) {
    // Has to come before the construction below; windows stored later would not reach the object.
    Configure(enabled, fast, windows);
    auto adjust = std::make_unique<DelayAutoAdjust>();
    adjust->SetPacketAudioLength(kPacketMs);
    return adjust;
  }

  // Moves both the filters' time and the fast accelerate span, as the tests below rely on.
  rtcore::SimulatedClock clock_{100000000};
  const Windows saved_;
  const bool saved_enabled_;
  const bool saved_fast_;
};

TEST_F(DelayAutoAdjustTest, DisabledDoesNothing) {
  auto adjust = Make(false, true, {1, 1, 1, 1, 1, 1, 1, 1});
  // 8 packets are 160 ms, enough to reach a level if the object were enabled.
  EXPECT_FALSE(adjust->Update(Q8(8), Q8(8)));
  EXPECT_EQ(adjust->GetTargetLevel(), 0);
  adjust->EnableStreamMode(true);
  adjust->EnableStreamMode(false);
  EXPECT_FALSE(adjust->AllowFastAccelerate());
}

// Window index 1 is 10 s and 0 switches a level off. With 20 ms packets, 3 packets (60 ms) are
// returned as measured, while 8 packets (160 ms) are capped at 25600 / 20 = 1280. In stream mode
// 50 packets (1000 ms) lie inside the top band and 70 (1400 ms) are capped at 15360.
TEST_F(DelayAutoAdjustTest, TargetFollowsTheHighestLevelReached) {
  struct Case {
    Windows windows;
    bool stream;
    int sample_q8;
    int target;
    int level;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, false, Q8(3), 768, DelayLevel0_100MS},
      {{1, 0, 0, 0, 0, 0, 0, 0}, false, Q8(8), 1280, DelayLevel100MS},
      {{0, 0, 1, 1, 0, 0, 0, 0}, false, Q8(25), Q8(25), DelayLevel400_600MS},
      // 400.5 ms: below the 600 band, capped by the 400 level.
      {{0, 0, 1, 1, 0, 0, 0, 0}, false, 5126, 5120, DelayLevel400MS},
      {{0, 0, 0, 0, 1, 1, 1, 1}, true, Q8(50), Q8(50), DelayLevel800_1200MS},
      {{0, 0, 0, 0, 1, 1, 1, 1}, true, Q8(70), 307200 / kPacketMs, DelayLevel1200MS},
      {{0, 0, 0, 0, 0, 0, 0, 0}, false, Q8(8), 0, DelayLevelNone},
  };
  for (const Case& c : cases) {
    auto adjust = Make(true, false, c.windows);
    adjust->EnableStreamMode(c.stream);
    // The same sample goes to both sets, so a case works in either mode.
    EXPECT_TRUE(adjust->Update(c.sample_q8, c.sample_q8));
    EXPECT_EQ(adjust->GetTargetLevel(), c.target) << c.sample_q8;
    EXPECT_EQ(adjust->LastDelayLevel(), c.level) << c.sample_q8;
    EXPECT_EQ(adjust->TargetDelayMs(), (kPacketMs * c.target) >> 8);
  }
}

TEST_F(DelayAutoAdjustTest, OldMaximaLeaveTheWindow) {
  auto adjust = Make(true, false, {1, 0, 0, 0, 0, 0, 0, 0});  // 10 s window
  adjust->Update(Q8(4), 0);
  // At 3 s the copies of the first maximum are older than a quarter window, so the smaller samples
  // start to fill the runner-up places.
  for (int i = 0; i < 9; ++i) {
    clock_.AdvanceTimeMilliseconds(1000);
    adjust->Update(Q8(2), 0);
  }
  EXPECT_EQ(adjust->GetTargetLevel(), Q8(4));
  // Brings the age of the first sample to 10001 ms, just past the window; at exactly 10000 ms it
  // would still count.
  clock_.AdvanceTimeMilliseconds(1001);
  adjust->Update(Q8(2), 0);
  EXPECT_EQ(adjust->GetTargetLevel(), Q8(2));
}

TEST_F(DelayAutoAdjustTest, WithoutPacketLengthTheLowestLevelReportsTheRawBest) {
  auto adjust = Make(true, false, {1, 1, 1, 1, 0, 0, 0, 0});
  // Clears the packet length that Make has set, so the computed delay is 0. The 200, 400 and 600
  // levels have lower bounds above 0 and are passed over; the 100 level starts at 0 and returns
  // 7680 without a cap.
  adjust->Reset();
  adjust->Update(Q8(30), 0);
  EXPECT_EQ(adjust->GetTargetLevel(), Q8(30));
  EXPECT_EQ(adjust->LastDelayLevel(), DelayLevel0_100MS);
}

TEST_F(DelayAutoAdjustTest, FastAccelerateForTenSecondsAfterStreamMode) {
  auto adjust = Make(true, true, {1, 1, 1, 1, 1, 1, 1, 1});
  adjust->EnableStreamMode(true);
  // Entering stream mode grants nothing; the span starts on leaving it.
  EXPECT_FALSE(adjust->AllowFastAccelerate());
  adjust->EnableStreamMode(false);
  EXPECT_TRUE(adjust->AllowFastAccelerate());
  clock_.AdvanceTimeMilliseconds(9999);
  EXPECT_TRUE(adjust->AllowFastAccelerate());
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_FALSE(adjust->AllowFastAccelerate());
  // The switch off: never.
  auto off = Make(true, false, {1, 1, 1, 1, 1, 1, 1, 1});
  // Make has just cleared the global fast accelerate switch, which would now stop the first object
  // as well.
  off->EnableStreamMode(true);
  off->EnableStreamMode(false);
  EXPECT_FALSE(off->AllowFastAccelerate());
}

TEST_F(DelayAutoAdjustTest, WindowIndicesOutsideThreeBitsAreClamped) {
  // Must exist before Make, because the windows are logged by the constructor.
  rtc::LogCaptureForTest log;
  // 9 is clamped to index 7 and -1 to index 0, so 9 gives 1800000 ms in the communicate table and
  // 3600000 ms in the stream table.
  Make(true, false, {9, -1, 7, 0, 9, 0, 0, 0});
  EXPECT_TRUE(
      log.Contains("communicate_mode_period_time_100ms:1800000   "
                   "communicate_mode_period_time_200ms:0   "
                   "communicate_mode_period_time_400ms:1800000"))
      << log.Text();
  EXPECT_TRUE(log.Contains("stream_mode_period_time_400ms:3600000")) << log.Text();
}

}  // namespace
}  // namespace rtcore_qos
