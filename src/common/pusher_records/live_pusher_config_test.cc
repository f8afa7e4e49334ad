/*
 * Pins the text of the dump, and the defaults and copying of the record. One test compares the
 * whole string for a default record, one looks for changed fields and for the absence of unlisted
 * ones, and one checks chosen defaults and an assignment between two records.
 */
#include "common/pusher_records/live_pusher_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace avcore {
namespace {

// Formats the address just as the dump does, since its text depends on the platform and can change
// from run to run, which rules out a literal.
std::string AddressOf(const LivePusherConfig& config) {
  std::ostringstream out;
  out << static_cast<const void*>(&config);
  return out.str();
}

TEST(LivePusherConfigTest, DefaultRecordDumpsEveryListedFieldInOrder) {
  const LivePusherConfig config;
  // Comparing the whole string catches a renamed, reordered or dropped field; it also means that a
  // new default for a listed field has to be entered here.
  EXPECT_EQ(DumpLivePusherConfig(config),
            "live.pusher.config.obj[" + AddressOf(config) +
                "]:{qualityMode=0, videoEncodingWidht=720, videoEncodingHeight=1280, width=720, "
                "height=1280, fps=25, maxBitrate=1500, minBitrate=300, initialBitrate=800, "
                "videoGOPSize=2, audioSample=32000, audioChannel=1, connectRetryCount=15, "
                "connectRetryInterval=1000, orientaion=0, cameraPosition=0, encoderMode=0, "
                "pushMirror=1, previewMirror=1, audioOnly=0, autoFocus=1, flash=0, "
                "videoFormat=0, audioFormat=0, exposure=0, enableBitrateControl=1, "
                "enableAutoResolution=0, displayMode=1, videoHardEncoderCodec=0, "
                "useQivPlayerForBGM=0, bFrames=0, useSharpForScreenPush=1, "
                "enableCrashHandler=1}");
}

TEST(LivePusherConfigTest, DumpShowsChangedValuesAndLeavesUnlistedFieldsOut) {
  LivePusherConfig config;
  // A quarter is exact in binary, so the printed text is "0.25" without any rounding.
  config.exposure = 0.25f;
  config.orientaion = 2;
  config.videoEncodingWidht = 540;
  config.flash = true;
  config.minFps = 7;      // not dumped
  config.bgmVolume = 55;  // not dumped
  const std::string dump = DumpLivePusherConfig(config);
  // The separators on both sides tie the match to one complete field: a value of 0.255 would not
  // pass.
  EXPECT_NE(dump.find(", exposure=0.25, "), std::string::npos);
  EXPECT_NE(dump.find(", orientaion=2, "), std::string::npos);
  // The opening brace fixes the match to the start of the list, so the encoding width is checked
  // in second place and cannot be confused with the plain width, still 720.
  EXPECT_NE(dump.find("{qualityMode=0, videoEncodingWidht=540, "), std::string::npos);
  EXPECT_NE(dump.find(", flash=1, "), std::string::npos);
  EXPECT_EQ(dump.find("minFps"), std::string::npos);
  // Only the fields: the object address in front may contain any digits.
  EXPECT_EQ(dump.substr(dump.find("]:{")).find("55"), std::string::npos);
}

TEST(LivePusherConfigTest, RunTimeDefaultsAndCopyCarryEveryField) {
  LivePusherConfig running;
  EXPECT_EQ(running.bgmVolume, -1);
  EXPECT_EQ(running.ptsMaxDiff, 300);
  EXPECT_EQ(running.bitrateWindow, 1000000);
  EXPECT_EQ(running.monitorParam1, 60000000);
  EXPECT_EQ(running.audioEncoderOption, 0);
  EXPECT_TRUE(running.audioFromExternal);
  EXPECT_FALSE(running.requireGLSharedContext);

  running.qualityMode = 2;
  running.videoEncodingWidht = 360;
  running.videoEncodingHeight = 640;
  running.mute = true;
  running.requireGLSharedContext = true;
  // This is 1099511627776, beyond 32 bits; if the field were narrowed to 32 bits, the low half
  // would be 0 and the check on the copy would fail.
  running.ptsMaxDiff = 1LL << 40;
  // The copy starts with the defaults, 720 by 1280 and unmuted, so the values expected below can
  // only have come from the assignment.
  LivePusherConfig copy;
  copy = running;
  EXPECT_EQ(copy.qualityMode, 2);
  EXPECT_EQ(copy.videoEncodingWidht, 360);
  EXPECT_EQ(copy.videoEncodingHeight, 640);
  EXPECT_TRUE(copy.mute);
  EXPECT_TRUE(copy.requireGLSharedContext);
  EXPECT_EQ(copy.ptsMaxDiff, 1LL << 40);
}

}  // namespace
}  // namespace avcore
