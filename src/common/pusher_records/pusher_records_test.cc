#include <gtest/gtest.h>

#include <memory>

#include "common/pusher_records/custom_video_frame.h"
#include "common/pusher_records/render_requests.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "core/ex_event_msg.h"

namespace avcore {
namespace {

TEST(PusherRecordsTest, ExtendedEventReportsType10AndKeepsItsValues) {
  const auto msg = std::make_shared<ExEventMsg>(0xf003090d, 1, -2, 3, -4, 5, int64_t{1} << 40,
                                                "first", "second");
  EXPECT_EQ(msg->type, kPluginMsgExEvent);
  EXPECT_EQ(static_cast<uint32_t>(msg->id), 0xf003090du);
  EXPECT_EQ(msg->value2, -2);
  EXPECT_EQ(msg->value4, -4);
  EXPECT_EQ(msg->value5, 5);
  EXPECT_EQ(msg->value6, int64_t{1} << 40);
  EXPECT_EQ(msg->text1, "first");
  EXPECT_EQ(msg->text2, "second");
  const std::shared_ptr<PluginMsg> base = msg;
  EXPECT_EQ(base->type, 10);
  EXPECT_EQ(EventMsg(7).type, kPluginMsgEvent);
}

TEST(PusherRecordsTest, RecordDefaults) {
  const RenderAddDynamicAdonsReq adons;
  EXPECT_EQ(adons.type, -1);
  EXPECT_EQ(adons.duration, 1000);
  EXPECT_EQ(adons.startTime, 0);
  EXPECT_EQ(adons.flip, 0);

  const RenderSetImageReq images;
  EXPECT_EQ(images.type, -1);
  for (const RenderImage* image : {&images.pauseImage, &images.poorNetworkImage}) {
    EXPECT_EQ(image->pixels, nullptr);
    EXPECT_EQ(image->x, 0.5f);
    EXPECT_EQ(image->y, 0.5f);
    EXPECT_EQ(image->w, 1.0f);
    EXPECT_EQ(image->h, 1.0f);
  }

  const vyx::CustomVideoFrame frame;
  EXPECT_EQ(frame.type, kPluginDataRawVideo);
  EXPECT_EQ(frame.data, nullptr);
  EXPECT_EQ(frame.size | frame.width | frame.height | frame.stride | frame.rotation |
                frame.videoId | frame.textureId | frame.noRender,
            0);
  for (int32_t stride : frame.planeStrides) EXPECT_EQ(stride, 0);
  EXPECT_EQ(frame.pts, 0);
  EXPECT_EQ(frame.reserved, 0);
  EXPECT_EQ(frame.pixelBuffer, nullptr);

  const vyx::VYXVideoFrame video;
  EXPECT_EQ(video.type, kPluginDataRawVideo);
  EXPECT_EQ(video.frame, nullptr);
  EXPECT_EQ(video.value0, 1);
  EXPECT_EQ(video.value1, 0);
  EXPECT_EQ(video.flag, 0);
}

TEST(PusherRecordsTest, AudioFrameRecordSharesThePcmFrame) {
  auto pcm =
      std::make_shared<avbase::AudioFrame>(640, avbase::kAudioFormatS16, 1, 32000, 320, 0, 0, 0, 0);
  {
    vyx::VYXAudioFrame record(pcm);
    EXPECT_EQ(record.type, kPluginDataRawAudio);
    EXPECT_EQ(record.frame, pcm);
    EXPECT_EQ(pcm.use_count(), 2);
  }
  EXPECT_EQ(pcm.use_count(), 1);
}

}  // namespace
}  // namespace avcore
