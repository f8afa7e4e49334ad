/*
 * Tests the dropper alone and then inside MediaOptimization, on a simulated clock that moves only
 * when a test advances it. The fixture turns the global adaptive switch off, so decisions rest on
 * the bucket and the ratio and not on the measured output rate. One group of tests pins the ratio
 * to read exact drop patterns; the others fill and leak the bucket to see the level and the number
 * of drops that result.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/frame_dropper.h"

#include <gtest/gtest.h>

#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/media_optimization.h"

namespace rtcore_qos {
namespace {

// Pins the filtered drop ratio to see the run patterns it gives.
class PinnedDropper : public FrameDropper {
 public:
  explicit PinnedDropper(rtcore::Clock* clock) : FrameDropper(clock, nullptr) {}
  // The reset clears the history, so the single sample becomes the ratio itself, up to the
  // filter's ceiling.
  void PinRatio(float r) {
    drop_ratio_.Reset(0.9f);
    drop_ratio_.Apply(1.0f, r);
  }
};

// Never calls Leak, which would recompute the pinned ratio.
std::string Pattern(PinnedDropper& dropper, int frames) {
  std::string out;
  for (int i = 0; i < frames; ++i) out += dropper.DecideDrop() ? 'D' : 'k';
  return out;
}

class FrameDropperTest : public ::testing::Test {
 protected:
  void SetUp() override { adapt_.store(false); }
  // The setting is global and outlives the fixture, so it is switched on again for later tests.
  void TearDown() override { adapt_.store(true); }
  std::atomic<bool>& adapt_ = QivGlobalConfig::qos_config.adapt_resolution_framerate;
  rtcore::SimulatedClock clock_;
};

TEST_F(FrameDropperTest, DropRatioGivesRunsOfDropsOrOfKeptFrames) {
  const struct {
    float ratio;
    const char* pattern;
  } cases[] = {{0.75f, "DDDkDDDkDDDk"},
               {0.25f, "DkkkDkkkDkkk"},
               {0.5f, "DkDkDkDkDkDk"},
               {0.0f, "kkkkkkkkkkkk"}};
  for (const auto& c : cases) {
    PinnedDropper dropper(&clock_);
    dropper.PinRatio(c.ratio);
    EXPECT_EQ(c.pattern, Pattern(dropper, 12)) << c.ratio;
  }
}

TEST_F(FrameDropperTest, DropRunNeverExceedsFourSeconds) {
  PinnedDropper dropper(&clock_);
  // The ratio's ceiling of 0.96 keeps runs at 24 frames, well within 4 s at 30 fps...
  dropper.SetTarget(500, 30);
  dropper.PinRatio(1.0f);
  // 1 / (1 - 0.96) - 1 = 24 drops, then one kept frame that resets the run.
  EXPECT_EQ(std::string(24, 'D') + "k", Pattern(dropper, 25));
  // ...while at 5 fps the 4 s cap (20 frames) is the shorter one.
  dropper.SetTarget(500, 5);
  // SetTarget leaves the pinned ratio alone, so only the time cap has changed.
  EXPECT_EQ(std::string(20, 'D') + "k", Pattern(dropper, 21));
}

TEST_F(FrameDropperTest, KeyFrameAfterRestartIsChargedOverFifteenLeaks) {
  FrameDropper dropper(&clock_, nullptr);
  // With a target of 0 nothing drains, so each Leak shows just the chunk it adds.
  dropper.SetTarget(0, 30);
  dropper.Fill(300000 / 8, false);
  EXPECT_EQ(0.0f, dropper.accumulator());
  for (int i = 1; i <= 16; ++i) {
    dropper.Leak(30);
    // 300 kbits over 15 frames is 20 per Leak; the sixteenth finds no chunk left and the level
    // stays at 300.
    EXPECT_NEAR(20.0f * std::min(i, 15), dropper.accumulator(), 0.01f) << i;
  }
}

TEST_F(FrameDropperTest, DisabledDropperNeitherFillsNorDrops) {
  PinnedDropper dropper(&clock_);
  dropper.SetTarget(100, 30);
  dropper.SetEnabled(false);
  dropper.Fill(100000, true);
  dropper.Leak(30);
  EXPECT_EQ(0.0f, dropper.accumulator());
  // This ratio would start a run of drops if the dropper were enabled.
  dropper.PinRatio(0.9f);
  EXPECT_FALSE(dropper.DecideDrop());
}

TEST_F(FrameDropperTest, OverfullBucketStartsDropping) {
  FrameDropper dropper(&clock_, nullptr);
  dropper.SetTarget(300, 30);  // 10 kbits a frame, limit 150
  dropper.Fill(1000, true);
  dropper.Leak(0);  // a rate of 0 changes nothing
  // 1000 bytes are 8 kbits; the first delta frame has no average to exceed, so it is charged in
  // full.
  EXPECT_NEAR(8.0f, dropper.accumulator(), 0.01f);
  int drops = 0;
  for (int i = 0; i < 60; ++i) {
    // The first of these exceeds three times the 8 kbit average and is spread; those after it
    // arrive during that spread and are charged whole, a net gain of about 30 kbits each.
    dropper.Fill(5000, true);  // 40 kbits a frame: four times the budget
    dropper.Leak(30);
    drops += dropper.DecideDrop();
  }
  EXPECT_GT(drops, 20);
  // Three times the target of 300, the cap applied by Fill.
  EXPECT_LE(dropper.accumulator(), 900.0f);
}

TEST_F(FrameDropperTest, TargetDoublesOnAGoodNetworkWithTheSwitch) {
  EngineConfig settings;
  auto& doubling = QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok;
  const bool saved = doubling.load();
  FrameDropper dropper(&clock_, &settings);
  doubling.store(true);
  dropper.SetTarget(100, 30);
  // Doubled to 200 kbps, of which the limit is half.
  EXPECT_EQ(100.0f, dropper.accumulator_max());
  settings.network_ok.store(false);
  dropper.SetTarget(100, 30);
  EXPECT_EQ(50.0f, dropper.accumulator_max());
  // Puts back the global value found at the start, as other tests share it.
  doubling.store(saved);
}

EncodedImage Frame(uint32_t timestamp, size_t length, FrameType type = kVideoFrameDelta) {
  EncodedImage image;
  image._timeStamp = timestamp;
  image._length = length;
  image._frameType = type;
  return image;
}

TEST_F(FrameDropperTest, MediaOptimizationMeasuresInputAndSentRates) {
  MediaOptimization media(&clock_, nullptr);
  media.ConfigureEncoding(1000000, 300000, 640, 480, 15, 1, 1200);
  // The configured maximum of 1000000 wins over the larger request.
  EXPECT_EQ(1000000, media.UpdateTargetBitrate(2000000));
  // No drop decision has been asked for yet, so there are no frame times to measure.
  EXPECT_EQ(0u, media.MeasuredInputFps());
  for (int i = 0; i < 20; ++i) {
    media.OnEncodedFrame(Frame(i * 40, 1000));
    // Two parts of one frame count once.
    media.OnEncodedFrame(Frame(i * 40, 250));
    // Each call also records one input frame time, 40 ms after the last, which gives 25 fps.
    media.ShouldDropFrame();
    clock_.AdvanceTimeMilliseconds(40);
  }
  EXPECT_EQ(25u, media.MeasuredInputFps());
  // Samples of the last second: 25 frames of 1250 bytes, 40 ms apart.
  EXPECT_EQ(20u * 1000 / (19 * 40), media.MeasuredSentFps());
  // 20 frames of 1250 bytes are 200000 bits over 800 ms, or 250000 bps.
  EXPECT_GT(media.MeasuredSentBps(), 200000u);
  clock_.AdvanceTimeMilliseconds(3000);
  EXPECT_EQ(0u, media.MeasuredSentBps());
  EXPECT_EQ(25u, media.MeasuredInputFps());  // too few recent frames: the rate stays
}

TEST_F(FrameDropperTest, MediaOptimizationDropsAnOvershootingStream) {
  MediaOptimization media(&clock_, nullptr);
  // About 3.3 kbits a frame at 30 fps, against the 16 kbits each frame below really has.
  media.ConfigureEncoding(0, 100000, 640, 480, 30, 1, 1200);
  int drops = 0;
  for (int i = 0; i < 90; ++i) {
    media.OnEncodedFrame(Frame(i * 33, 2000));
    // The answer is only counted: encoding goes on regardless, so the overshoot lasts for the
    // whole loop.
    drops += media.ShouldDropFrame();
    clock_.AdvanceTimeMilliseconds(33);
  }
  EXPECT_GT(drops, 30);
  media.EnableDropping(false);
  EXPECT_FALSE(media.ShouldDropFrame());
}

}  // namespace
}  // namespace rtcore_qos
