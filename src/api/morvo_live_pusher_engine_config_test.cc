/*
 * Pins down the engine record produced from a host configuration, and the device check for H.265.
 * One test uses a configuration full of unusual values to catch mixed-up fields, a second uses an
 * untouched configuration, and a third feeds numbers that do not fit 32 bits. The device tests
 * override model, system version and HEVC support for the whole process, so their fixture resets
 * these after the test.
 */
#include "api/morvo_live_pusher_engine_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "morvo/morvo_live_push_config.h"
#include "platform/system/device_model.h"
#include "platform/video_compression/compression_session.h"

namespace {

// A configuration whose every translated property differs from its default and from the
// engine record's default, so a field copied from the wrong property shows.
MorvoLivePushConfig DistinctConfig() {
  // When a property is added to the translation, give it a value here that differs from both
  // defaults; otherwise a missing copy would go unnoticed.
  MorvoLivePushConfig c;
  c.setResolution(MorvoLivePushResolution720P);
  c.orientation = MorvoLivePushOrientationLandscapeRight;
  c.fps = 24;
  c.setTargetVideoBitrate(2100);
  c.setMinVideoBitrate(310);
  c.setInitialVideoBitrate(1100);
  c.videoEncodeGop = 3;
  c.openBFrame = true;
  c.audioSampleRate = 44100;
  c.audioChannel = 2;
  c.audioEncoderProfile = MorvoLivePushAudioEncoderProfileAACLD;
  c.audioBitrate = 96;
  c.audioScene = 2;
  c.connectRetryCount = 7;
  // The fraction tells truncation from rounding: 1500 is expected, where rounding would give 1501.
  c.connectRetryInterval = 1500.9f;
  c.sendDataTimeout = 4000;
  c.cameraType = MorvoLivePushCameraTypeBack;
  c.videoEncoderMode = MorvoLivePushVideoEncoderModeSoft;
  c.videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH265;
  // Deliberately not the 1 that the engine record must carry, which shows that this property is
  // not passed on.
  c.audioEncoderMode = 0;
  c.pushMirror = true;
  c.previewMirror = true;
  // videoOnly is left alone, so the two neighbouring flags end up different and a swap would be
  // seen.
  c.audioOnly = true;
  c.autoFocus = false;
  c.flash = true;
  c.usePelmorPlayerForBGM = true;
  c.enableNarrowbandAndHDForScreenPusher = false;
  c.audioFromExternal = false;
  c.audioSessionOperationRestriction = 5;
  c.minFps = 11;
  c.enableAutoBitrate = false;
  c.enableAutoResolution = true;
  c.qualityMode = MorvoLivePushQualityModeCustom;
  c.previewDisplayMode = MorvoLivePushPreviewDisplayModeFill;
  c.requireGLSharedContext = true;
  return c;
}

TEST(EngineConfigTest, TranslatesEveryFieldInOrder) {
  const avcore::LivePusherConfig r =
      transMorvoLivePushConfigToNativeLivePusherConfig(DistinctConfig());
  EXPECT_EQ(r.width, 1280);  // landscape swaps the 720P size
  EXPECT_EQ(r.height, 720);
  EXPECT_EQ(r.fps, 24);
  EXPECT_EQ(r.maxBitrate, 2100);
  EXPECT_EQ(r.minBitrate, 310);
  EXPECT_EQ(r.initialBitrate, 1100);
  EXPECT_EQ(r.videoGOPSize, 3);
  EXPECT_EQ(r.bFrames, 1);
  EXPECT_EQ(r.audioSample, 44100);
  EXPECT_EQ(r.audioChannel, 2);
  EXPECT_EQ(r.audioEncoderProfile, 23);
  // 96 kbit/s times 1000.
  EXPECT_EQ(r.audioBitrate, 96000);
  EXPECT_EQ(r.audioScene, 2);
  EXPECT_EQ(r.connectRetryCount, 7);
  EXPECT_EQ(r.connectRetryInterval, 1500);
  EXPECT_EQ(r.sendDataTimeout, 4000);
  EXPECT_EQ(r.orientaion, 2);
  EXPECT_EQ(r.captureParam, 0);
  EXPECT_EQ(r.cameraPosition, 0);
  EXPECT_EQ(r.encoderMode, 1);
  EXPECT_EQ(r.videoHardEncoderCodec, 1);
  EXPECT_EQ(r.audioEncoderOption, 1);  // whatever the configuration's audioEncoderMode says
  EXPECT_TRUE(r.pushMirror);
  EXPECT_TRUE(r.previewMirror);
  EXPECT_TRUE(r.audioOnly);
  EXPECT_FALSE(r.videoOnly);
  EXPECT_FALSE(r.autoFocus);
  EXPECT_TRUE(r.flash);
  EXPECT_EQ(r.videoFormat, 0);
  EXPECT_EQ(r.audioFormat, 0);
  EXPECT_EQ(r.exposure, 0.0f);
  EXPECT_TRUE(r.useQivPlayerForBGM);
  EXPECT_FALSE(r.useSharpForScreenPush);
  EXPECT_TRUE(r.enableCrashHandler);
  EXPECT_FALSE(r.audioFromExternal);
  EXPECT_EQ(r.audioSessionOperationRestriction, 5);
  EXPECT_FALSE(r.screenPush);
  EXPECT_EQ(r.ptsMaxDiff, 300);
  // From here to monitorConfirmCount the nine tuning values are checked one by one, which catches
  // an index shifted in the table.
  EXPECT_EQ(r.pusherParam0, 10);
  EXPECT_EQ(r.gopFrameLimit, 200);
  EXPECT_EQ(r.pusherFps, 40);
  EXPECT_EQ(r.monitorParam0, 30);
  EXPECT_EQ(r.bitrateWindow, 3000000);
  EXPECT_EQ(r.monitorParam1, 60000000);
  EXPECT_EQ(r.monitorParam2, 50);
  EXPECT_EQ(r.monitorParam3, 1);
  EXPECT_EQ(r.monitorConfirmCount, 3);
  EXPECT_EQ(r.minFps, 11);
  EXPECT_FALSE(r.enableBitrateControl);
  EXPECT_TRUE(r.enableAutoResolution);
  EXPECT_FALSE(r.headsetOn);
  EXPECT_FALSE(r.mute);
  EXPECT_EQ(r.bgmVolume, -1);
  EXPECT_EQ(r.qualityMode, 2);
  EXPECT_EQ(r.videoEncodingWidht, 720);
  EXPECT_EQ(r.videoEncodingHeight, 1280);
  EXPECT_EQ(r.displayMode, 2);
  EXPECT_TRUE(r.requireGLSharedContext);
}

// Starts from an untouched configuration, so a changed default in the configuration class fails
// here even when the translation is unchanged.
TEST(EngineConfigTest, DefaultConfigurationGivesTheDocumentedRecord) {
  const avcore::LivePusherConfig r =
      transMorvoLivePushConfigToNativeLivePusherConfig(MorvoLivePushConfig());
  // Portrait, so the width is the smaller side.
  EXPECT_EQ(r.width, 544);
  EXPECT_EQ(r.height, 960);
  EXPECT_EQ(r.fps, 20);
  EXPECT_EQ(r.maxBitrate, 800);
  EXPECT_EQ(r.minBitrate, 200);
  EXPECT_EQ(r.initialBitrate, 800);
  EXPECT_EQ(r.audioSample, 48000);
  EXPECT_EQ(r.audioBitrate, 64000);
  EXPECT_EQ(r.connectRetryCount, 5);
  EXPECT_EQ(r.connectRetryInterval, 1000);
  EXPECT_EQ(r.cameraPosition, 1);
  EXPECT_FALSE(r.pushMirror);
  EXPECT_FALSE(r.previewMirror);
  EXPECT_EQ(r.minFps, 8);
  EXPECT_EQ(r.displayMode, 1);
}

TEST(EngineConfigTest, HostValuesOutOfRangeSaturateInsteadOfOverflowing) {
  MorvoLivePushConfig c;
  // With both switches on, the push size is taken from sampleBufferSize, which lets the test pass
  // arbitrary doubles into the truncation.
  c.externMainStream = true;
  c.enableExternSampleBufferSize = true;
  // One side is far above the int32 range and the other is not a number, so the upper clamp and
  // the NaN branch are both covered.
  c.sampleBufferSize = {1e12, std::numeric_limits<double>::quiet_NaN()};
  c.connectRetryInterval = -1e20f;
  // This one does not saturate. The product 2147483647000 is formed in 64 bits and then cut to its
  // low 32 bits, which leaves -1000.
  c.audioBitrate = std::numeric_limits<int32_t>::max();
  const avcore::LivePusherConfig r = transMorvoLivePushConfigToNativeLivePusherConfig(c);
  EXPECT_EQ(r.width, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.connectRetryInterval, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.audioBitrate,
            static_cast<int32_t>(int64_t{std::numeric_limits<int32_t>::max()} * 1000));
}

// The overrides are process-wide, so without the reset in TearDown the last case's device would
// leak into later tests.
class H265CheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetHardwareModelForTesting("");
    platform::SetSystemVersionForTesting("");
    platform::ResetCompressionTestControls();
  }
};

TEST_F(H265CheckTest, OnlyRecentPhonesWithHevcDecodingQualify) {
  struct Case {
    const char* model;
    const char* version;
    bool hevc;
    bool expected;
  };
  // The second row sits exactly on both lower bounds, major number 9 and version 11.0, and must
  // still pass. The refused rows each break a single condition, so every condition is seen to
  // matter by itself.
  const Case cases[] = {
      {"iPhone10,3", "12.1", true, true},   {"iPhone9,0", "11.0", true, true},
      {"iPhone8,2", "12.1", true, false},    // too old a phone
      {"iPhone10,3", "10.3", true, false},   // too old a system
      {"iPhone10,3", "12.1", false, false},  // no hardware HEVC decoding
      {"iPad8,1", "12.1", true, false},     {"x86_64", "12.1", true, false},
      {"iPhone", "12.1", true, false},  // no number reads as 0
  };
  for (const Case& c : cases) {
    // Adds model and version to a failure message, since the assertion line is the same for all
    // rows.
    SCOPED_TRACE(std::string(c.model) + " " + c.version);
    platform::SetHardwareModelForTesting(c.model);
    platform::SetSystemVersionForTesting(c.version);
    platform::CompressionTestControls controls;
    // The control is phrased the other way round, as unavailability, hence the negation. The
    // controls object is built anew for each row, so nothing carries over from the previous one.
    controls.hevc_unavailable = !c.hevc;
    platform::SetCompressionTestControls(controls);
    EXPECT_EQ(checkIsDeviceSupportH265(), c.expected);
  }
}

}  // namespace
