/*
 * Checks the push configuration through its public calls alone: preset sizes and bitrates, values
 * set by the host, the reset, stream-mode sizes and the watermark list. The helpers reduce a
 * config to three bitrates and a watermark list to its paths, so that expectations read as short
 * literals. Each test builds its own config, so no state passes between tests.
 */
#include "morvo/morvo_live_push_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Literals in the tests follow this order: {800, 200, 800} is target 800, minimum 200, initial
// 800.
struct Bitrates {
  int32_t target;
  int32_t minimum;
  int32_t initial;
};

Bitrates BitratesOf(const MorvoLivePushConfig& config) {
  return {config.targetVideoBitrate(), config.minVideoBitrate(), config.initialVideoBitrate()};
}

// Compares field by field, so that a failure names the bitrate that differs.
void ExpectBitrates(const MorvoLivePushConfig& config, Bitrates expected) {
  const Bitrates got = BitratesOf(config);
  EXPECT_EQ(got.target, expected.target);
  EXPECT_EQ(got.minimum, expected.minimum);
  EXPECT_EQ(got.initial, expected.initial);
}

// Keeps order and duplicates, so one comparison checks which entries are left and where they
// stand.
std::vector<std::string> PathsOf(const std::vector<MorvoLiveWatermark>& list) {
  std::vector<std::string> paths;
  for (const MorvoLiveWatermark& entry : list) paths.push_back(entry.watermarkPath);
  return paths;
}

// Pins the defaults other tests build on: 540P in basic mode, hence 800, 200 and 800. Both
// landscape directions have to give the same swapped size.
TEST(MorvoLivePushConfigTest, FreshConfigIs540PWithItsBitratesAndSwapsSizeForLandscape) {
  MorvoLivePushConfig config;
  EXPECT_EQ(config.resolution(), MorvoLivePushResolution540P);
  ExpectBitrates(config, {800, 200, 800});
  EXPECT_TRUE(config.needSetTargetBiterateDefaultValue);
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{544, 960}));
  config.orientation = MorvoLivePushOrientationLandscapeLeft;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{960, 544}));
  config.orientation = MorvoLivePushOrientationLandscapeRight;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{960, 544}));
}

// One row per resolution: the portrait size, then the bitrates expected in each mode.
struct PresetCase {
  int64_t resolution;
  MorvoSize size;
  Bitrates basic;
  Bitrates interactive;
};

// The rows 9 and -1 lie outside the presets on either side and have to give the fallback, 192 x
// 320 with 800, 200 and 800.
TEST(MorvoLivePushConfigTest, SetResolutionWritesThePresetOfTheCurrentMode) {
  const PresetCase cases[] = {
      {MorvoLivePushResolution180P, {192, 320}, {400, 100, 400}, {400, 100, 400}},
      {MorvoLivePushResolution240P, {240, 320}, {600, 100, 600}, {320, 100, 320}},
      {MorvoLivePushResolution360P, {368, 640}, {600, 200, 600}, {600, 200, 600}},
      {MorvoLivePushResolution480P, {480, 640}, {800, 200, 800}, {800, 200, 800}},
      {MorvoLivePushResolution540P, {544, 960}, {800, 200, 800}, {1000, 200, 1000}},
      {MorvoLivePushResolution720P, {720, 1280}, {1200, 200, 1200}, {1600, 200, 1600}},
      {MorvoLivePushResolution1080P, {1088, 1920}, {1500, 200, 1500}, {2000, 200, 2000}},
      {MorvoLivePushResolutionInputSize, {720, 1280}, {1200, 200, 1200}, {1600, 200, 1600}},
      {9, {192, 320}, {800, 200, 800}, {800, 200, 800}},
      {-1, {192, 320}, {800, 200, 800}, {800, 200, 800}},
  };
  for (const PresetCase& c : cases) {
    // Adds the resolution number to a failure message, as the same lines run for each row.
    SCOPED_TRACE(c.resolution);
    MorvoLivePushConfig basic;
    basic.setResolution(c.resolution);
    EXPECT_EQ(basic.resolution(), c.resolution);
    EXPECT_EQ(basic.getPushResolution(), c.size);
    ExpectBitrates(basic, c.basic);

    MorvoLivePushConfig interactive;
    // Has to come before setResolution, which picks the bitrate column by the mode it finds.
    interactive.livePushMode = MorvoLivePushInteractiveMode;
    interactive.setResolution(c.resolution);
    ExpectBitrates(interactive, c.interactive);
    // The mode is read at the call only.
    interactive.livePushMode = MorvoLivePushBasicMode;
    ExpectBitrates(interactive, c.interactive);
  }
  // The constructor takes the same path as setResolution, in the default basic mode: 1200 and not
  // the interactive 1600.
  ExpectBitrates(MorvoLivePushConfig(MorvoLivePushResolution720P), {1200, 200, 1200});
}

// Each setter protects its own value only. With the target set to 1000, 180P still brings its
// minimum of 100 and initial 400; once all three are set, 1080P changes none of them.
TEST(MorvoLivePushConfigTest, BitratesSetByTheHostSurviveAPresetChange) {
  MorvoLivePushConfig config;
  config.setTargetVideoBitrate(1000);
  EXPECT_FALSE(config.needSetTargetBiterateDefaultValue);
  config.setResolution(MorvoLivePushResolution180P);
  ExpectBitrates(config, {1000, 100, 400});

  config.setMinVideoBitrate(150);
  config.setInitialVideoBitrate(700);
  config.setResolution(MorvoLivePushResolution1080P);
  ExpectBitrates(config, {1000, 150, 700});

  // Back to the defaults: the flags are set again and the preset applies once more.
  config.setDefaultValue();
  ExpectBitrates(config, {800, 200, 800});
  // A second preset change proves that the flags came back: had only the numbers been reset, 1080P
  // would leave 800 in place.
  config.setResolution(MorvoLivePushResolution1080P);
  ExpectBitrates(config, {1500, 200, 1500});
}

// Each value is first moved off its default, so that a field the reset skipped would show.
TEST(MorvoLivePushConfigTest, SetDefaultValueKeepsOnlyTheImagesAndBusinessInfo) {
  MorvoLivePushConfig config;
  config.businessInfo = {{"traceId", "t-1"}};
  config.fps = 30;
  config.orientation = MorvoLivePushOrientationLandscapeLeft;
  config.setResolution(MorvoLivePushResolution720P);
  config.addWatermarkWithPath("/a.png", 0.1, 0.1, 0.2);
  config.setDefaultValue();
  EXPECT_EQ(config.fps, 20);
  EXPECT_EQ(config.orientation, MorvoLivePushOrientationPortrait);
  EXPECT_EQ(config.resolution(), MorvoLivePushResolution540P);
  EXPECT_TRUE(config.watermarkArray.empty());
  EXPECT_EQ(config.businessInfo.at("traceId"), "t-1");
}

// Tries each flag alone before both: one by itself has to leave the preset's 544 x 960.
TEST(MorvoLivePushConfigTest, StreamModeTakesTheSampleBufferSizeOnlyWithBothFlags) {
  MorvoLivePushConfig config;
  config.sampleBufferSize = {720, 1560};
  config.externMainStream = true;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{544, 960}));
  config.externMainStream = false;
  config.enableExternSampleBufferSize = true;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{544, 960}));
  config.externMainStream = true;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{720, 1560}));
  // Landscape swaps and truncates the former width.
  config.sampleBufferSize = {720.6, 1560.5};
  config.orientation = MorvoLivePushOrientationLandscapeLeft;
  EXPECT_EQ(config.getPushResolution(), (MorvoSize{1560.5, 720}));
}

TEST(MorvoLivePushConfigTest, WatermarkListKeepsThreeAndUpdatesOrRemovesEveryMatch) {
  MorvoLivePushConfig config;
  config.addWatermarkWithPath("", 0.1, 0.1, 0.1);
  EXPECT_TRUE(config.getAllWatermarks().empty());
  // The fourth path meets a full list and is dropped, while the repeated /a.png is kept as an
  // entry of its own. That leaves matches at positions 0 and 2 for the update and the removal.
  for (const char* path : {"/a.png", "/b.png", "/a.png", "/d.png"}) {
    config.addWatermarkWithPath(path, 0.1, 0.2, 0.3);
  }
  EXPECT_EQ(PathsOf(config.getAllWatermarks()),
            (std::vector<std::string>{"/a.png", "/b.png", "/a.png"}));

  const std::vector<MorvoLiveWatermark> before = config.getAllWatermarks();
  config.updateWatermarkWithPath("/a.png", 0.5, 0.6, 0.7);
  const std::vector<MorvoLiveWatermark> after = config.getAllWatermarks();
  // An update changes entries in place, so the order of the paths has to stay the same.
  EXPECT_EQ(PathsOf(after), PathsOf(before));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(after[i].watermarkCoordX, 0.5);
    EXPECT_EQ(after[i].watermarkCoordY, 0.6);
    EXPECT_EQ(after[i].watermarkWidth, 0.7);
  }
  EXPECT_EQ(after[1].watermarkCoordX, 0.1);
  EXPECT_EQ(before[0].watermarkCoordX, 0.1);  // an earlier answer is a copy

  config.removeWatermarkWithPath("/a.png");
  EXPECT_EQ(PathsOf(config.getAllWatermarks()), (std::vector<std::string>{"/b.png"}));
  // Removing a path that is not in the list has to leave the rest alone.
  config.removeWatermarkWithPath("/none.png");
  EXPECT_EQ(config.getAllWatermarks().size(), 1u);
}

}  // namespace
