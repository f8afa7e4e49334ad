/*
 * Feeds host-made video frames to the custom video plugin and checks what comes out at a linked
 * sink plugin. Each frame goes through DataProcess on the plugin's own queue, so its result can be
 * read once the call returns. Outcomes are judged from the sink's items, from the taken and
 * not-taken counts of the queue's monitor, and from captured log lines. A stream has to be
 * registered with InitReq before its frames pass, and the tests also check that a frame's memory
 * or pixel buffer leaves the host frame whether the frame is sent or dropped.
 */
#include "plugins/custom_video_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/pusher_records/custom_video_frame.h"
#include "core/consume_notifier.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "platform/system/monotonic_clock.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/plugin_test_util.h"
#include "testing/scoped_process_state.h"

namespace avcore {
namespace {

using testing_util::LogLines;
using testing_util::SinkPlugin;

constexpr int32_t kPluginId = 9;

CustomVideoStreamInfo Info(int32_t format, int32_t width = 64, int32_t height = 48,
                           int32_t texture = 0) {
  CustomVideoStreamInfo info;
  info.width = width;
  info.height = height;
  info.format = format;
  info.textureId = texture;
  return info;
}

// A host frame over a malloc'ed block of `size` bytes, as the engine builds it.
std::shared_ptr<vyx::CustomVideoFrame> RawFrame(int32_t width, int32_t height, int32_t stride,
                                                int32_t size, int32_t stream = 0) {
  auto frame = std::make_shared<vyx::CustomVideoFrame>();
  // The whole block is allocated and filled by `size`, independent of the stride and height given,
  // so a test can describe a layout that its block does not hold.
  frame->data.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  std::memset(frame->data.get(), 0x40, static_cast<size_t>(size));
  frame->size = size;
  frame->width = width;
  frame->height = height;
  frame->stride = stride;
  frame->rotation = 90;
  frame->pts = 5000;
  frame->videoId = stream;
  return frame;
}

class CustomVideoPluginTest : public ::testing::Test {
 protected:
  // A failed link assertion here makes gtest skip the test body. The flush runs what linking left
  // on the plugin's queue before the first frame is fed.
  void SetUp() override {
    plugin_ = std::make_shared<CustomVideoPlugin>(&core_, kPluginId);
    sink_ = std::make_shared<SinkPlugin>(&core_, 6);
    plugin_->Init();
    sink_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    plugin_->UnInit();
    sink_->UnInit();
  }

  // One item through the data path, on the plugin's queue, as a link delivery runs it.
  void Feed(const std::shared_ptr<PluginData>& data) {
    // The lambda captures by reference, which is sound because the call returns only after the
    // queue has run it.
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { plugin_->DataProcess(data, nullptr); });
  }
  // Counts the video items that ended in `state` on the plugin's queue. A test reads a given state
  // at most once, so no check depends on what a second read would give.
  int64_t Reports(ConsumeState state) {
    return plugin_->GetTaskQueue()->monitor()->GetCountDelta(kTaskRowVideo, state);
  }

  morvo_testing::ScopedProcessStateForTest process_state_;
  // Members are destroyed in reverse order, so the core outlives both plugins, which were built
  // with its address.
  MicroCoreHandler core_;
  std::shared_ptr<CustomVideoPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
};

TEST_F(CustomVideoPluginTest, PixelBufferFrameKeepsItsLayoutAndTakesTheStreamFormat) {
  // The configured 1280x720 differs from the frame's 320x240, which shows that only the format
  // comes from the stream here.
  ASSERT_EQ(0, plugin_->InitReq(3, Info(kImageFormatNV12, 1280, 720)));
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, 320, 240);
  auto host = std::make_shared<vyx::CustomVideoFrame>();
  host->pixelBuffer.reset(buffer);  // the host's reference, handed over
  host->width = 320;
  host->height = 240;
  const int32_t bpr = static_cast<int32_t>(buffer->BytesPerRow(0));
  host->planeStrides[0] = bpr;
  // Half the luma stride, so that a swap of the two planes' strides would show in the checks
  // below.
  host->planeStrides[1] = bpr / 2;
  host->rotation = -90;
  host->videoId = 3;
  Feed(host);
  auto frame = sink_->Frame(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(buffer, frame->pixelBuffer);
  EXPECT_EQ(nullptr, host->pixelBuffer);
  // A count of one means the host's reference moved to the outgoing frame and no second one was
  // taken.
  EXPECT_EQ(1, buffer->RetainCount());
  EXPECT_EQ(320, frame->width);
  EXPECT_EQ(240, frame->height);
  EXPECT_EQ(kImageFormatNV12, frame->format);
  EXPECT_EQ(bpr, frame->strides[0]);
  EXPECT_EQ(bpr / 2, frame->strides[1]);
  EXPECT_EQ(-90, frame->rotation);
  EXPECT_EQ(3, frame->streamId);
  EXPECT_EQ(1, Reports(kConsumeTaken));
}

// The stream is registered as an OES texture, yet the outgoing frame is marked as a 2D texture.
// The same stream format with a memory block in place of a texture id is refused in the strides
// test.
TEST_F(CustomVideoPluginTest, TextureFrameBecomesATextureFrameFromThisPlugin) {
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatTextureOES)));
  auto host = std::make_shared<vyx::CustomVideoFrame>();
  host->textureId = 12;
  host->width = 640;
  host->height = 360;
  Feed(host);
  auto frame = sink_->Frame(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(12u, frame->textureId);
  EXPECT_EQ(kImageFormatTexture2D, frame->format);
  EXPECT_TRUE(frame->isTextureInput);
  EXPECT_EQ(kPluginId, frame->sourcePluginId);
  EXPECT_EQ(640, frame->width);
  EXPECT_EQ(1, Reports(kConsumeTaken));
}

TEST_F(CustomVideoPluginTest, RawFramesGetTheStridesOfTheirFormat) {
  struct Case {
    int32_t format;
    int32_t stride;
    int32_t size;
    bool sent;
    int32_t strides[4];
  };
  // Each block is exactly as large as its layout needs. For NV12 with stride 1280 and height 48
  // that is 61440 luma bytes plus 30720 chroma bytes, 92160 in all. I420 has two chroma planes of
  // half the stride, 640 each. YV12 passes with its strides left at zero.
  const Case kCases[] = {
      {kImageFormatNV12, 1280, 1280 * 48 * 3 / 2, true, {1280, 1280, 0, 0}},
      {kImageFormatNV21, 1280, 1280 * 48 * 3 / 2, true, {1280, 1280, 0, 0}},
      {kImageFormatI420, 1280, 1280 * 48 * 3 / 2, true, {1280, 640, 640, 0}},
      {kImageFormatARGB, 64, 64 * 48 * 4, true, {64, 64, 64, 64}},  // stride in pixels
      {kImageFormatABGR, 64, 64 * 48 * 4, true, {64, 64, 64, 64}},
      {kImageFormatYV12, 64, 64 * 48 * 3 / 2, true, {0, 0, 0, 0}},
      {-1, 64, 64 * 48 * 3 / 2, false, {}},
      {kImageFormatTextureOES, 64, 64 * 48 * 3 / 2, false, {}},
  };
  // Serves both as the number of frames expected so far and as the index of the next one in the
  // sink.
  int64_t sent = 0;
  for (const Case& c : kCases) {
    // InitReq keeps the first record of an id, so the previous row's stream must go before the new
    // format can apply. Removing an unregistered stream, as in the first pass, is harmless.
    plugin_->UnInitReq(0);
    ASSERT_EQ(0, plugin_->InitReq(0, Info(c.format)));
    auto host = RawFrame(64, 48, c.stride, c.size);
    // Kept before the feed, because the host frame's pointer is null afterwards. Finding the same
    // address in the outgoing frame shows that the block was handed over, not copied.
    uint8_t* block = host->data.get();
    Feed(host);
    EXPECT_EQ(nullptr, host->data) << c.format;  // taken over or freed, never left behind
    auto items = sink_->Items();
    ASSERT_EQ(sent + (c.sent ? 1 : 0), static_cast<int64_t>(items.size())) << c.format;
    if (!c.sent) continue;
    auto frame = sink_->Frame(sent++);
    EXPECT_EQ(block, frame->data);
    EXPECT_EQ(c.size, frame->dataSize);
    EXPECT_EQ(c.format, frame->format);
    EXPECT_EQ(90, frame->rotation);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.strides[i], frame->strides[i]) << c.format << " " << i;
  }
  EXPECT_EQ(6, Reports(kConsumeTaken));
  EXPECT_EQ(2, Reports(kConsumeNotTaken));
}

// Raw frames whose size and strides describe more than the host's block would send the render
// and the encoder past its end; they are dropped, and the block is freed.
TEST_F(CustomVideoPluginTest, DropsFramesWhoseLayoutDoesNotFitTheirData) {
  // Larger than the 64x48 frames below, so that the rows with noRender set, which use the
  // configured size, ask for more than the frame's own size would.
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatNV12, 128, 96)));
  LogLines logs;
  struct Case {
    const char* name;
    int32_t width, height, stride, size;
    bool no_render;
  };
  // A 64x48 NV12 picture with stride 64 needs 64 * 48 luma and 64 * 24 chroma bytes, which is 64 *
  // 72 = 4608. An odd height rounds the chroma rows up: 47 rows need 24 chroma rows, 4544 bytes,
  // and the last case has 4480.
  const Case kCases[] = {
      {"block one byte short", 64, 48, 64, 64 * 72 - 1, false},
      {"stride below width", 64, 48, 32, 64 * 72, false},
      {"zero width", 0, 48, 64, 64 * 72, false},
      {"negative stride", 64, 48, -64, 64 * 72, false},
      {"zero stride", 64, 48, 0, 64 * 72, false},
      {"configured size larger than the block", 64, 48, 64, 64 * 72, true},
      {"odd height one chroma row short", 64, 47, 64, 64 * 47 + 64 * 23, false},
  };
  for (const Case& c : kCases) {
    auto host = RawFrame(c.width, c.height, c.stride, c.size);
    host->noRender = c.no_render;
    Feed(host);
    EXPECT_EQ(nullptr, host->data) << c.name;
  }
  EXPECT_TRUE(sink_->Items().empty());
  EXPECT_EQ(7, Reports(kConsumeNotTaken));
  EXPECT_EQ(7, logs.Count("drop video"));

  // The fitting frames of the same shapes pass.
  Feed(RawFrame(64, 48, 64, 64 * 72));
  // Holds the configured 128x96 exactly: 128 * 96 luma plus 128 * 48 chroma bytes is 128 * 144.
  // The frame still says 64x48, so the 128 and 96 read from the sink come from the stream.
  auto sized = RawFrame(64, 48, 128, 128 * 144);
  sized->noRender = 1;
  Feed(sized);
  ASSERT_EQ(2u, sink_->Items().size());
  EXPECT_EQ(128, sink_->Frame(1)->width);
  EXPECT_EQ(96, sink_->Frame(1)->height);
}

TEST_F(CustomVideoPluginTest, DropsPixelBufferFramesLargerThanTheirBuffer) {
  // The stream is configured as 64x48, smaller than these frames, so the limit under test is the
  // pixel buffer and not the configured size.
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatNV12)));
  struct Case {
    const char* name;
    int32_t width, height, stride0_extra, stride2;
  };
  // Each row breaks one limit of a 160x120 buffer by the smallest step, one pixel or one byte. The
  // last gives a stride to plane 2, while NV12 has only planes 0 and 1.
  const Case kCases[] = {
      {"wider than the buffer", 161, 120, 0, 0},
      {"taller than the buffer", 160, 121, 0, 0},
      {"stride past the row", 160, 120, 1, 0},
      {"stride of a plane it lacks", 160, 120, 0, 160},
  };
  for (const Case& c : kCases) {
    // A new buffer is needed for each row, because the plugin gives up the reference when it drops
    // the frame.
    platform::PixelBuffer* buffer =
        platform::PixelBuffer::Create(platform::PixelFormat::kNV12VideoRange, 160, 120);
    auto host = std::make_shared<vyx::CustomVideoFrame>();
    host->pixelBuffer.reset(buffer);
    host->width = c.width;
    host->height = c.height;
    host->planeStrides[0] = static_cast<int32_t>(buffer->BytesPerRow(0)) + c.stride0_extra;
    host->planeStrides[2] = c.stride2;
    Feed(host);
    EXPECT_EQ(nullptr, host->pixelBuffer) << c.name;  // released, not leaked
  }
  EXPECT_TRUE(sink_->Items().empty());
  EXPECT_EQ(4, Reports(kConsumeNotTaken));
}

TEST_F(CustomVideoPluginTest, FramesOfUnknownStreamsAndOtherDataAreNotTaken) {
  LogLines logs;
  ASSERT_EQ(0, plugin_->InitReq(1, Info(kImageFormatNV12)));
  Feed(RawFrame(64, 48, 64, 64 * 72, 2));
  // Has the raw video data type but is not a custom video frame, and is logged as empty data just
  // like the null item after it.
  Feed(std::make_shared<PluginData>(kPluginDataRawVideo));
  Feed(nullptr);
  EXPECT_TRUE(sink_->Items().empty());
  EXPECT_EQ(3, Reports(kConsumeNotTaken));
  EXPECT_EQ(1, logs.Count("[CustomVideo]data process a unint src.id=2 video data="));
  EXPECT_EQ(2, logs.Count("[CustomVideo]data process a empty video data="));
}

TEST_F(CustomVideoPluginTest, StreamTableKeepsTheFirstRecordAndForgetsRemovedStreams) {
  LogLines logs;
  EXPECT_EQ(0, plugin_->InitReq(4, Info(kImageFormatNV12, 64, 48, 21)));
  // A second InitReq for a registered id succeeds but changes nothing: the texture stays 21 and
  // the format stays NV12.
  EXPECT_EQ(0, plugin_->InitReq(4, Info(kImageFormatI420, 64, 48, 22)));
  EXPECT_EQ(21, plugin_->GetTextureId(4));
  EXPECT_EQ(0, plugin_->GetTextureId(5));
  EXPECT_EQ(kCustomVideoErrFailed, plugin_->UpdateResolution(5, 10, 10));
  EXPECT_EQ(0, plugin_->UpdateResolution(4, 32, 24));
  auto host = RawFrame(64, 48, 64, 64 * 72, 4);
  // Makes the plugin use the stream's size, which is how the updated 32x24 becomes visible in the
  // outgoing frame.
  host->noRender = 1;
  Feed(host);
  auto frame = sink_->Frame(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(kImageFormatNV12, frame->format);
  EXPECT_EQ(32, frame->width);
  EXPECT_EQ(24, frame->height);

  EXPECT_EQ(0, plugin_->UnInitReq(4));
  // Removing a stream twice still returns 0; only the log tells the two calls apart.
  EXPECT_EQ(0, plugin_->UnInitReq(4));
  EXPECT_EQ(0, plugin_->GetTextureId(4));
  Feed(RawFrame(64, 48, 64, 64 * 72, 4));
  EXPECT_EQ(1u, sink_->Items().size());
  EXPECT_EQ(2, logs.Count("[CustomVideo]CaptureInit() return MORVO_COMMON_RETURN_SUCCESS"));
  // Two calls, one of them for a registered stream.
  EXPECT_EQ(1, logs.Count("[CustomVideo]CaptureDestory() return MORVO_COMMON_RETURN_SUCCESS"));
  // The text is also the start of the success line, so two calls and one success give three
  // matches.
  EXPECT_EQ(3, logs.Count("[CustomVideo]CaptureDestory()"));
}

// A stopped queue can no longer run the stream operations, so they return the failure code, and
// the texture id reads as 0 although 7 was registered. TearDown calls UnInit once more after this
// test, so a repeated UnInit has to be harmless.
TEST_F(CustomVideoPluginTest, StreamOperationsFailOnceTheQueueStopped) {
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatNV12, 64, 48, 7)));
  plugin_->UnInit();
  EXPECT_EQ(kCustomVideoErrFailed, plugin_->InitReq(1, Info(kImageFormatNV12)));
  EXPECT_EQ(kCustomVideoErrFailed, plugin_->UpdateResolution(0, 1, 1));
  EXPECT_EQ(kCustomVideoErrFailed, plugin_->UnInitReq(0));
  EXPECT_EQ(0, plugin_->GetTextureId(0));
}

TEST_F(CustomVideoPluginTest, RateWindowClosesOneSecondAfterItsFirstFrame) {
  LogLines logs;
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatNV12)));
  // Timestamps are in microseconds. The last one lies 999999 after the first, one short of a full
  // second, so no rate is logged yet.
  for (int64_t pts : {2000000, 2400000, 2999999}) {
    auto host = RawFrame(64, 48, 64, 64 * 72);
    host->pts = pts;
    Feed(host);
  }
  EXPECT_EQ(0, logs.Count("Custom Capture video fps"));
  auto host = RawFrame(64, 48, 64, 64 * 72);
  // Exactly one second after the first frame, which closes the window. The closing frame is
  // counted too, hence 4.
  host->pts = 3000000;
  Feed(host);
  EXPECT_EQ(1, logs.Count("[CustomVideo]Custom Capture video fps 4"));
}

// Two streams on capture clocks 10 s apart, arriving interleaved with jitter: each keeps its
// own capture spacing once its aligner settled, and neither is pulled by the other's offset.
TEST_F(CustomVideoPluginTest, EachStreamAlignsItsTimestampsOnItsOwnClock) {
  // Arrival times come from this clock, so the jitter is the same on every run.
  platform::ScopedFakeMonotonicClock clock;
  ASSERT_EQ(0, plugin_->InitReq(0, Info(kImageFormatNV12)));
  ASSERT_EQ(0, plugin_->InitReq(1, Info(kImageFormatNV12)));

  constexpr int64_t kFrameUs = 33333;
  const int64_t kJitterUs[] = {0, 6000, 2000, 9000, 4000, 1000, 7000, 3000};
  const uint64_t start_ns = 1000000000000ull;
  for (int k = 0; k < 60; ++k) {
    for (int stream : {0, 1}) {
      // Arrival in microseconds, with jitter of up to 9 ms on stream 0 and half of a shifted
      // pattern on stream 1. For k = 0 stream 0 arrives at 0 and stream 1 at 1000 + 9000 / 2 =
      // 5500.
      const int64_t arrival_us =
          k * kFrameUs + (stream ? 1000 + kJitterUs[(k + 3) % 8] / 2 : kJitterUs[k % 8]);
      clock.SetTicks(start_ns + static_cast<uint64_t>(arrival_us) * 1000);
      auto host = RawFrame(64, 48, 64, 64 * 72, stream);
      // Capture times are evenly spaced, with stream 1 ahead by 10.0005 s. Only the arrivals
      // jitter, so uneven output steps would come from the alignment.
      host->pts = (stream ? 10000000 + 500 : 0) + k * kFrameUs;
      Feed(host);
    }
  }
  std::vector<int64_t> pts[2];
  for (const auto& item : sink_->Items()) {
    auto frame = std::dynamic_pointer_cast<vyx::VideoFrame>(item);
    pts[frame->streamId].push_back(frame->pts);
  }
  for (int stream : {0, 1}) {
    ASSERT_EQ(60u, pts[stream].size());
    for (size_t i = 1; i < pts[stream].size(); ++i) {
      const int64_t step = pts[stream][i] - pts[stream][i - 1];
      EXPECT_GT(step, 0) << "stream " << stream << " frame " << i;
      // The first 20 frames, about 0.67 s, are left for the aligner to settle, though time must
      // move forward even there. After that 1 ms of error is allowed, well below the jitter, so
      // passing arrival times through would fail.
      if (i >= 20) {
        EXPECT_NEAR(kFrameUs, step, 1000) << "stream " << stream << " frame " << i;
      }
    }
  }
}

}  // namespace
}  // namespace avcore
