/*
 * Pins the values that default-constructed records hold, so that a changed default in one of the
 * headers shows up as a failing test.
 */
#include <gtest/gtest.h>

#include "morvo/morvo_live_play_config.h"
#include "morvo/morvo_live_push_error.h"
#include "morvo/morvo_live_pusher_audio_data_sample.h"
#include "morvo/morvo_live_transcoding_config.h"
#include "morvo/morvo_live_video_data_sample.h"

namespace {

TEST(MorvoLiveRecordsTest, RecordsStartAtTheirDefaults) {
  // A const object without an initialiser compiles only when its type supplies the initial values
  // itself.
  const MorvoLiveTranscodingConfig transcoding;
  EXPECT_EQ(transcoding.cropMode, 1);
  EXPECT_EQ(transcoding.backgroundColor, 0);
  EXPECT_TRUE(transcoding.mixStreams.empty());

  const MorvoLivePlayConfig play;
  EXPECT_EQ(play.renderMode, 0u);
  EXPECT_FALSE(play.mirror);
  EXPECT_EQ(play.rotationMode, 0);

  const MorvoLiveVideoDataSample video;
  EXPECT_EQ(video.dataPtr, 0);
  EXPECT_EQ(MorvoLivePusherAudioDataSample().dataPtr, 0);
  EXPECT_EQ(MorvoLivePushError().errorCode, 0);
}

}  // namespace
