/*
 * Feeds synthetic I420 frames through the canvas plugin and inspects what reaches a linked sink.
 * The fixture attaches a real GL context and is skipped or failed when no EGL display exists; each
 * test then calls Initial for its format and size before feeding. Orientation is checked by
 * sampling pixels, since the source differs left from right in luma and top from bottom in Cb. The
 * last test does without the fixture, to cover a plugin that never got a context.
 */
#include "plugins/video_canvas_plugin.h"

#include <gtest/gtest.h>

#include "common/pusher_records/media_frame.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_work.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/plugin_test_util.h"
#include "testing/ci_skip/ci_skip.h"

namespace avcore {
namespace {

using testing_util::SinkPlugin;

// I420 whose left half is dark and right half bright, with Cb growing downwards.
std::shared_ptr<vyx::VideoFrame> Frame(int32_t w, int32_t h, int64_t pts) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(w, h, strides, kImageFormatI420, pts, 0);
  uint8_t* y = frame->data;
  // Planes are packed without gaps: for 64x48, U starts at 3072 and V at 3840.
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) y[row * w + col] = col < w / 2 ? 40 : 200;
  // Cb is a single step, not a ramp: with a height of 240 there are 120 chroma rows, the first 60
  // at 100 and the rest at 156. Cr stays at the neutral 128.
  for (int row = 0; row < h / 2; ++row) {
    for (int col = 0; col < w / 2; ++col) {
      u[row * w / 2 + col] = static_cast<uint8_t>(row < h / 4 ? 100 : 156);
      v[row * w / 2 + col] = 128;
    }
  }
  return frame;
}

class VideoCanvasPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Checked before the plugins are made, so that a skipped test leaves plugin_ null for TearDown
    // to see.
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    plugin_ = std::make_shared<VideoCanvasPlugin>(&core_, kVideoCanvasPluginId);
    encoder_ = std::make_shared<SinkPlugin>(&core_, 20);
    plugin_->Init();
    encoder_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, encoder_, nullptr));
    ASSERT_TRUE(plugin_->AttachGLContext(nullptr));
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, when there is nothing to take down.
    if (!plugin_) return;
    plugin_->Destroy();
    // Detaching runs a task on the plugin's queue, so it comes before UnInit.
    plugin_->DetachGLContext();
    plugin_->UnInit();
    encoder_->UnInit();
  }
  int32_t Feed(const std::shared_ptr<PluginData>& data) {
    int32_t result = 0;
    // AddVideoFrame checks that it runs on the plugin's queue, so DataProcess is invoked there;
    // the call blocks, which makes `result` valid on return.
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { result = plugin_->DataProcess(data, nullptr); });
    return result;
  }
  MicroCoreHandler core_;
  std::shared_ptr<VideoCanvasPlugin> plugin_;
  std::shared_ptr<SinkPlugin> encoder_;
};

TEST_F(VideoCanvasPluginTest, I420OutputIsAsSuppliedUprightAndKeepsThePts) {
  // The output is twice the source in each direction, so this also covers scaling.
  plugin_->Initial(0, kImageFormatI420, 640, 480);
  ASSERT_EQ(Feed(Frame(320, 240, 777)), 0);
  auto out = encoder_->Frame(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, kImageFormatI420);
  EXPECT_EQ(out->pts, 777);
  EXPECT_EQ(out->planeSizes[0], 307200);
  // Y is 640 * 480 = 307200 bytes and U 320 * 240 = 76800, together 384000.
  EXPECT_EQ(out->planeSizes[0] + out->planeSizes[1], 384000);
  const uint8_t* y = out->data;
  const uint8_t* u = y + 640 * 480;
  // Samples sit well away from the edge between the halves, and the limits leave room around the
  // source values 40 and 200 for scaling and colour conversion.
  EXPECT_LT(y[240 * 640 + 20], 80);  // the dark left half stays on the left
  EXPECT_GT(y[240 * 640 + 620], 150);
  EXPECT_LT(u[10 * 320 + 160], 120);  // Cb low at the top
  EXPECT_GT(u[230 * 320 + 160], 136);
}

TEST_F(VideoCanvasPluginTest, PixelBufferOutputIsAsSuppliedAndUpright) {
  plugin_->Initial(0, 3, 64, 48);
  ASSERT_EQ(Feed(Frame(64, 48, 5)), 0);
  auto out = encoder_->Frame(0);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->pixelBuffer);
  EXPECT_EQ(out->format, 3);
  platform::PixelBuffer* buffer = out->pixelBuffer;
  ASSERT_EQ(buffer->Lock(platform::kPixelBufferLockReadOnly), platform::kPixelBufferOk);
  const uint8_t* base = buffer->BaseAddress(0);
  // Rows are stepped by the buffer's own row size, which may be larger than 64 * 4 bytes.
  const size_t row = buffer->BytesPerRow(0);
  // BGRA: blue follows Cb, so it is low at the top; green follows luma.
  EXPECT_LT(base[2 * row + 4 * 32], base[45 * row + 4 * 32]);
  // Both samples are in row 24, so they share Cb and differ only in luma. The + 1 picks green out
  // of the four bytes of a pixel.
  EXPECT_LT(base[24 * row + 4 * 2 + 1], base[24 * row + 4 * 61 + 1]);
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
}

TEST_F(VideoCanvasPluginTest, NewOutputSizeRebuildsTheTargetAndTexturesGiveNothing) {
  plugin_->Initial(0, kImageFormatI420, 64, 48);
  Feed(Frame(64, 48, 1));
  // The source stays at 64x48; only the target changes, so the second output must be 32x24.
  plugin_->SetOutputSize(32, 24);
  Feed(Frame(64, 48, 2));
  auto second = encoder_->Frame(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 32);
  EXPECT_EQ(second->height, 24);
  // The texture frame is accepted by type but returns before drawing, so the sink still holds two
  // items.
  Feed(std::make_shared<vyx::VideoFrame>(5u, 64, 48, kImageFormatTexture2D, 3));
  EXPECT_EQ(encoder_->Items().size(), 2u);
  EXPECT_EQ(Feed(std::make_shared<PluginData>(kPluginDataRawAudio)), -1);
}

// While the output is held (no transport can send), frames are neither drawn nor read back;
// the first one after the hold is.
TEST_F(VideoCanvasPluginTest, AHeldOutputIsNeitherDrawnNorReadBack) {
  plugin_->Initial(0, kImageFormatI420, 64, 48);
  ASSERT_EQ(Feed(Frame(64, 48, 1)), 0);  // makes the target
  plugin_->SetOutputHeld(true);
  // The counters also include the first frame's work, so the test compares differences.
  const platform::GlWorkCounts before = platform::GlWork();
  // Held frames still answer 0, because DataProcess reports only the type.
  for (int64_t pts = 2; pts < 5; ++pts) ASSERT_EQ(Feed(Frame(64, 48, pts)), 0);
  EXPECT_EQ(platform::GlWork().draws - before.draws, 0);
  EXPECT_EQ(platform::GlWork().read_backs - before.read_backs, 0);
  EXPECT_EQ(encoder_->Items().size(), 1u);
  plugin_->SetOutputHeld(false);
  ASSERT_EQ(Feed(Frame(64, 48, 5)), 0);
  ASSERT_EQ(encoder_->Items().size(), 2u);
  // The second item is pts 5, which shows that frames 2 to 4 were discarded and not kept for
  // later.
  EXPECT_EQ(encoder_->Frame(1)->pts, 5);
}

// No AttachGLContext here, so AddVideoFrame logs a warning and returns before anything is drawn or
// sent. This needs no EGL display.
TEST(VideoCanvasPluginShellTest, FramesWithoutAGlContextAreDropped) {
  MicroCoreHandler core;
  auto plugin = std::make_shared<VideoCanvasPlugin>(&core, kVideoCanvasPluginId);
  auto encoder = std::make_shared<SinkPlugin>(&core, 20);
  plugin->Init();
  encoder->Init();
  core.LinkSourceDest(plugin, encoder, nullptr);
  plugin->Initial(0, kImageFormatI420, 64, 48);
  plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                         [&] { plugin->DataProcess(Frame(64, 48, 1), nullptr); });
  EXPECT_TRUE(encoder->Items().empty());
  plugin->UnInit();
  encoder->UnInit();
}

}  // namespace
}  // namespace avcore
