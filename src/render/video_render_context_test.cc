#include "render/video_render_context.h"

#include <GLES3/gl31.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/render_requests.h"
#include "logging/scoped_temp_dir.h"
#include "platform/gl/gl_work.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/yuv_full_range.h"
#include "render/canvas.h"
#include "render/gl_test_util.h"
#include "render/png_test_util.h"
#include "render/view.h"
#include "render/view_group.h"

namespace avcore {
namespace {

#if !defined(NDEBUG)
// The operation bodies belong to the plugin's queue thread: the first body binds it, and a
// body reached from another thread stops the process instead of racing the GL state.
TEST(VideoRenderContextDeathTest, BodiesOffTheQueueThreadFire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VideoRenderContext context;
  std::thread([&] { EXPECT_EQ(context.SetDisplayMode(1), 0); }).join();
  context.SetFrameRate(15);  // the engine's own calls stay allowed from any thread
  EXPECT_DEATH(context.SetDisplayMode(1), "called off the thread or queue that owns it");
  EXPECT_DEATH(context.ScreenSizeDoChange(64, 48), "called off the thread or queue");
}
#endif

TEST(VideoRenderPacingTest, FortyMsIntervalAgainstThirtyFpsRendersFiveOfSix) {
  VideoRenderContext context;
  context.SetFrameRate(25);
  ASSERT_EQ(context.frameIntervalUs.load(), 40000);
  const int64_t t0 = 1000000;
  std::vector<bool> skipped;
  for (int i = 0; i < 12; ++i) skipped.push_back(context.ShouldSkip(40000, t0 + 33333 * i));
  const std::vector<bool> expected = {false, true,  false, false, false, false,
                                      true,  false, false, false, false, false};
  EXPECT_EQ(skipped, expected);
  int rendered = 0;
  for (int i = 12; i < 612; ++i) rendered += context.ShouldSkip(40000, t0 + 33333 * i) ? 0 : 1;
  EXPECT_EQ(rendered, 500);
}

TEST(VideoRenderPacingTest, BudgetWalksAsTheFramesArrive) {
  VideoRenderContext context;
  context.SetFrameRate(25);
  const int64_t t0 = 1000000;
  EXPECT_FALSE(context.ShouldSkip(40000, t0));
  EXPECT_TRUE(context.ShouldSkip(40000, t0 + 33333));
  const int64_t budgets[] = {13334, 20001, 26668, 33335};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(context.ShouldSkip(40000, t0 + 33333 * (i + 2)));
    EXPECT_EQ(context.paceBudgetUs.load(), budgets[i]) << i;
  }
}

TEST(VideoRenderPacingTest, LongGapResetsTheBudgetAndOldTimesAreNeverSkipped) {
  VideoRenderContext context;
  context.SetFrameRate(25);
  EXPECT_FALSE(context.ShouldSkip(40000, 1000000));
  EXPECT_FALSE(context.ShouldSkip(40000, 1200000));  // 40000 + 40000 - 200000 < 0
  EXPECT_EQ(context.paceBudgetUs.load(), 40000);
  EXPECT_FALSE(context.ShouldSkip(40000, 500000));  // not later: accepted, restarts from it
  EXPECT_EQ(context.lastPacedUs, 500000);
}

TEST(VideoRenderPacingTest, FrameRatesGiveIntervalsAndZeroTurnsPacingOff) {
  VideoRenderContext context;
  context.SetFrameRate(30);
  EXPECT_EQ(context.frameIntervalUs.load(), 33333);
  context.SetFrameRate(0);  // used to divide by zero
  EXPECT_EQ(context.frameIntervalUs.load(), 0);
  EXPECT_FALSE(context.ShouldSkip(context.frameIntervalUs.load(), 1000));
  EXPECT_FALSE(context.ShouldSkip(context.frameIntervalUs.load(), 1001));
}

TEST(VideoRenderCountersTest, CostAverageTakesOneSamplePerClosedSecond) {
  VideoRenderContext context;
  context.costWindow = 200;
  int64_t now_us = 5000000;
  context.clock = [&now_us] { return now_us; };
  // Closes a window with a frame that took `cost` ms.
  auto frame = [&](int64_t cost) {
    now_us += 1001000;
    context.CountFrame(now_us / 1000 - cost);
  };
  frame(12);
  EXPECT_EQ(context.averageCostMs.load(), 12);
  EXPECT_EQ(context.averageCostRemainder, 0);
  frame(20);
  EXPECT_EQ(context.averageCostMs.load(), 19);
  EXPECT_EQ(context.averageCostRemainder, 192);
  EXPECT_EQ(context.lastFps.load(), 1);
}

TEST(VideoRenderCountersTest, FirstFrameIsReportedOncePerDisplayTarget) {
  VideoRenderContext context;
  EXPECT_TRUE(context.CountFrame(0));
  EXPECT_FALSE(context.CountFrame(0));
  context.DestroyDisplayWindow();
  EXPECT_TRUE(context.CountFrame(0));
}

TEST(VideoRenderCountersTest, ViewIdsSkipNinetyNine) {
  VideoRenderContext context;
  std::vector<int32_t> ids;
  for (int i = 0; i < 90; ++i) ids.push_back(context.NextViewId());
  EXPECT_EQ(ids.front(), 11);
  EXPECT_EQ(ids[87], 98);
  EXPECT_EQ(ids[88], 100);
  EXPECT_EQ(ids[89], 101);
}

TEST(VideoRenderCountersTest, SnapshotTimesAreSpacedWithoutOverflow) {
  VideoRenderContext context;
  context.clock = [] { return int64_t{1000000}; };
  context.Snapshot(3, 500);
  EXPECT_EQ(context.snapshotTimes, (std::set<int64_t>{1000000, 1500000, 2000000}));
  context.snapshotTimes.clear();
  // 3 000 000 ms x 1 x 1000 is past 2^31.
  context.Snapshot(2, 3000000);
  EXPECT_EQ(*context.snapshotTimes.rbegin(), 1000000 + int64_t{3000000} * 1000);
}

// --- With GL ---

class CanvasTest : public GlTest {};

TEST_F(CanvasTest, ViewportsForFillFitAndStretch) {
  struct Case {
    int32_t surface_w, surface_h, output_w, output_h, mode;
    Canvas::Viewport preview;
  } cases[] = {
      {1000, 1000, 1280, 720, Canvas::kDisplayModeFill, {-388, 0, 1777, 1000}},
      {1000, 1000, 1280, 720, Canvas::kDisplayModeFit, {0, 218, 1000, 562}},
      {1000, 1000, 720, 1280, Canvas::kDisplayModeFill, {0, -388, 1000, 1777}},
      {1080, 1920, 720, 1280, Canvas::kDisplayModeFill, {0, 0, 1080, 1920}},  // equal aspects
      {640, 481, 640, 480, Canvas::kDisplayModeFill, {0, 0, 640, 481}},       // within 0.01
  };
  for (const Case& c : cases) {
    Canvas canvas(0, true);
    canvas.setOutputSize(c.output_w, c.output_h);
    canvas.setDisplayMode(c.mode);
    canvas.onChange(c.surface_w, c.surface_h);
    EXPECT_EQ(canvas.preview_viewport(), c.preview)
        << c.surface_w << "x" << c.surface_h << " mode " << c.mode;
  }
}

TEST_F(CanvasTest, SnapshotSizeFollowsTheSurfaceAspect) {
  Canvas canvas(0, true);
  canvas.setOutputSize(720, 1280);
  canvas.onChange(1080, 2340);
  EXPECT_EQ(canvas.snapshot_width(), 720);
  EXPECT_EQ(canvas.snapshot_height(), 2340 * 720 / 1080);
}

// A preview without a view, or in a view of no size, gives the snapshot no shape to follow: the
// snapshot is the output picture at its size, whichever of the two sizes comes first.
TEST_F(CanvasTest, WithoutASurfaceTheSnapshotHasTheOutputSize) {
  enum { kNoSurface, kSurfaceFirst, kSurfaceLast };
  for (int order : {kNoSurface, kSurfaceFirst, kSurfaceLast}) {
    SCOPED_TRACE(order);
    Canvas canvas(0, true);
    if (order == kSurfaceFirst) canvas.onChange(0, 0);
    canvas.setOutputSize(36, 64);
    if (order == kSurfaceLast) canvas.onChange(0, 0);
    EXPECT_EQ(canvas.snapshot_width(), 36);
    EXPECT_EQ(canvas.snapshot_height(), 64);
    EXPECT_EQ(canvas.snapshot_viewport(), (Canvas::Viewport{0, 0, 36, 64}));
    canvas.prepareRender(0);
    const std::unique_ptr<vyx::VideoFrame> picture = canvas.snapshot(0);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 36);
    EXPECT_EQ(picture->height, 64);
    EXPECT_GE(picture->dataSize, 36 * 64 * 4);
  }
}

// The snapshot's block is exactly the rows the read-back writes: one plane of packed RGBA rows.
// A block or stride larger than that would hand the host bytes nothing ever wrote.
TEST_F(CanvasTest, TheSnapshotHoldsOnlyTheRowsItsReadBackWrites) {
  for (const auto& size : {std::make_pair(64, 48), std::make_pair(36, 64), std::make_pair(6, 2)}) {
    SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
    Canvas canvas(0, true);
    canvas.setOutputSize(size.first, size.second);
    canvas.prepareRender(0);
    const std::unique_ptr<vyx::VideoFrame> picture = canvas.snapshot(0);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->strides[0], size.first * 4);
    EXPECT_EQ(picture->dataSize, size.first * 4 * size.second);
    EXPECT_EQ(picture->planeSizes[0], picture->dataSize);
  }
}

// A new surface or output size changes the snapshot's size: the next snapshot reads back from a
// target of that size, never from the old one (which overran a smaller picture).
TEST_F(CanvasTest, ASnapshotAfterASizeChangeReadsATargetOfItsOwnSize) {
  Canvas canvas(0, true);
  canvas.setOutputSize(64, 64);
  struct Step {
    int32_t surface_width, surface_height, output_width, output_height;
    int32_t width, height;  // of the snapshot
  };
  const Step steps[] = {
      {100, 200, 64, 64, 64, 128},    // portrait view
      {200, 100, 64, 64, 64, 32},     // turned: a smaller picture
      {200, 100, 128, 128, 128, 64},  // a larger output
      {200, 100, 128, 128, 128, 64},  // unchanged: the same target
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.width << "x" << step.height);
    canvas.onChange(step.surface_width, step.surface_height);
    canvas.setOutputSize(step.output_width, step.output_height);
    canvas.prepareRender(0);
    const std::unique_ptr<vyx::VideoFrame> picture = canvas.snapshot(0);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, step.width);
    EXPECT_EQ(picture->height, step.height);
    // The texture the read-back covers, as GL made it.
    GLint width = 0, height = 0;
    glBindTexture(GL_TEXTURE_2D, canvas.snapshot_texture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(step.width, step.height));
  }
}

TEST_F(CanvasTest, LayersAboveNineStartHiddenAndGoWithTheirLastView) {
  Canvas canvas(0, true);
  canvas.setOutputSize(64, 64);
  auto add = MakeRenderOperation(kOpAddImageView, 20, 12, 0);
  EXPECT_EQ(canvas.applyOperation(add), kOpResultNotMine);
  EXPECT_TRUE(canvas.HasLayer(12));
  EXPECT_FALSE(canvas.LayerShown(12));
  canvas.setLayerVisible(12, true);
  EXPECT_TRUE(canvas.LayerShown(12));
  auto add_low = MakeRenderOperation(kOpAddImageView, 21, 2, 0);
  canvas.applyOperation(add_low);
  EXPECT_TRUE(canvas.LayerShown(2));
  auto remove = MakeRenderOperation(kOpRemoveView, 20, 12, 0);
  canvas.applyOperation(remove);
  EXPECT_FALSE(canvas.HasLayer(12));
  EXPECT_FALSE(canvas.FindView(20));
  auto again = MakeRenderOperation(kOpAddImageView, 22, 12, 0);
  canvas.applyOperation(again);
  EXPECT_FALSE(canvas.LayerShown(12));
  auto unknown = MakeRenderOperation(0x100099, 0, 0, 0);
  EXPECT_EQ(canvas.applyOperation(unknown), kOpResultUnknown);
}

TEST_F(CanvasTest, PostedOperationsApplyInPushOrderAtTheNextFrame) {
  Canvas canvas(0, true);
  canvas.setOutputSize(64, 64);
  canvas.postOperation(MakeRenderOperation(kOpAddImageView, 30, 2, 0));
  std::thread other([&] {
    for (int i = 0; i < 3; ++i)
      canvas.postOperation(MakeRenderOperation(kOpToggleMirrorX, 0, 0, 30));
  });
  other.join();
  EXPECT_FALSE(canvas.FindView(30));
  canvas.prepareRender(0);
  ASSERT_TRUE(canvas.FindView(30));
  EXPECT_EQ(canvas.FindView(30)->scale().x, -1);  // three toggles after the add
}

TEST_F(CanvasTest, SwitchingToAndFromPixelBuffersFlipsTheConversionViewOnce) {
  Canvas canvas(0, true);
  canvas.setOutputSize(16, 16);
  int frames = 0;
  canvas.setOutputCallback([&](std::unique_ptr<vyx::VideoFrame>) { ++frames; });
  canvas.prepareRender(0);
  GLuint texture = 0;
  canvas.bindMainTarget(&texture, true);
  canvas.setImageFormat(4);  // 5 -> 4: no flip
  canvas.drawOutput(texture, 0, 0);
  ASSERT_TRUE(canvas.FindView(Canvas::kConversionViewId));
  EXPECT_EQ(canvas.FindView(Canvas::kConversionViewId)->scale().y, 1);
  canvas.setImageFormat(3);
  canvas.drawOutput(texture, 0, 0);
  EXPECT_EQ(canvas.FindView(Canvas::kConversionViewId)->scale().y, -1);
  canvas.drawOutput(texture, 0, 0);
  EXPECT_EQ(canvas.FindView(Canvas::kConversionViewId)->scale().y, -1);
  canvas.endFrame();
  EXPECT_EQ(frames, 3);
}

// With the main picture free for the rest of the frame, the output's watermark is drawn onto it
// and read back once: the same picture as the passes through the overlay layer's own targets,
// at one draw (the watermark's) instead of four. The main picture covers only the lower half
// of the target, so a watermark kept from the last frame would be blended in again above it.
TEST_F(CanvasTest, OverlaysDrawnOntoTheMainPictureGiveThePicturesOfTheOverlayPasses) {
  constexpr int32_t kW = 64, kH = 48;
  Canvas canvas(0, true);
  canvas.setImageFormat(3);  // pixel buffers, as the encoder takes them
  canvas.setOutputSize(kW, kH);
  std::vector<uint8_t> picture;
  canvas.setOutputCallback([&](std::unique_ptr<vyx::VideoFrame> frame) {
    picture.clear();
    platform::PixelBuffer* buffer = frame ? frame->pixelBuffer : nullptr;
    if (!buffer || buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk)
      return;
    for (int32_t y = 0; y < kH; ++y) {
      const uint8_t* row = buffer->BaseAddress(0) + static_cast<size_t>(y) * buffer->BytesPerRow(0);
      for (int32_t x = 0; x < kW; ++x) picture.insert(picture.end(), row + 4 * x, row + 4 * x + 3);
    }
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
  });
  auto add = MakeRenderOperation(kOpAddImageView, 20, 2, 0);
  canvas.applyOperation(add);
  // Half-transparent premultiplied green, centred, half of each side: across both halves.
  auto bitmap = MakeRenderOperation(kOpSetImageBitmap, 0, 0, 20);
  bitmap->values = {0.5f, 0.5f, 0, 0.5f, 0.5f, 1, 0, 0, 0, 1};
  bitmap->ints = {2, 2, 33, 0, 0};
  bitmap->pixels.size = 16;
  bitmap->pixels.data.reset(static_cast<uint8_t*>(std::malloc(16)));
  for (int i = 0; i < 4; ++i) {
    uint8_t* p = bitmap->pixels.data.get() + 4 * i;
    p[0] = 10, p[1] = 120, p[2] = 30, p[3] = 128;
  }
  canvas.postOperation(std::move(bitmap));
  auto draw_frame = [&](bool main_done, platform::GlWorkCounts* work) {
    canvas.prepareRender(0);
    GLuint texture = 0;
    canvas.bindMainTarget(&texture, false);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, kW, kH / 2);
    glClearColor(0.8f, 0.2f, 0.4f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    const platform::GlWorkCounts before = platform::GlWork();
    canvas.drawOutput(texture, 0, 0, main_done);
    const platform::GlWorkCounts after = platform::GlWork();
    canvas.endFrame();
    if (work) *work = {after.draws - before.draws, after.read_backs - before.read_backs};
    return picture;
  };
  {
    GLuint texture = 0;
    canvas.prepareRender(0);
    canvas.bindMainTarget(&texture, true);
    canvas.endFrame();
  }
  draw_frame(false, nullptr);  // lays the views out at the output's size
  platform::GlWorkCounts passes, onto_main;
  const std::vector<uint8_t> through_passes = draw_frame(false, &passes);
  const std::vector<uint8_t> first = draw_frame(true, &onto_main);
  const std::vector<uint8_t> second = draw_frame(true, nullptr);
  ASSERT_EQ(through_passes.size(), static_cast<size_t>(kW * kH * 3));
  EXPECT_EQ(passes.draws, 4);
  EXPECT_EQ(onto_main.draws, 1);
  EXPECT_EQ(onto_main.read_backs, 1);
  auto most_apart = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
  };
  EXPECT_LE(most_apart(first, through_passes), 2);
  EXPECT_LE(most_apart(second, through_passes), 2);
  // The watermark is there, over both halves: rows are top first, B, G, R in memory.
  int over_clear = 0, over_red = 0;
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const uint8_t* c = &second[(static_cast<size_t>(y) * kW + x) * 3];
      const std::vector<int> rgb{c[2], c[1], c[0]};
      if (y < kH / 2 && rgb == std::vector<int>{10, 120, 30}) ++over_clear;
      if (y >= kH / 2 && rgb != std::vector<int>{204, 51, 102}) ++over_red;
    }
  }
  EXPECT_GT(over_clear, 0);
  EXPECT_GT(over_red, 0);
}

// The output's overlays laid into a copy of the camera's picture, with GL drawing and reading
// back only the part they can touch, give the picture of the whole-target road (within 2 per
// sample), wherever the watermark lies: across the picture's edges, turned, or off it (then
// nothing is drawn or read back at all).
TEST_F(CanvasTest, OverlaysLaidIntoTheCameraPictureGiveTheDrawnPicture) {
  constexpr int32_t kW = 64, kH = 48;
  // The camera picture: one colour, which the main target is cleared to where GL draws it.
  const uint8_t kBgra[4] = {102, 51, 204, 255};
  std::vector<uint8_t> bgra_block(2 * 2 * 4);
  for (size_t i = 0; i < bgra_block.size(); ++i) bgra_block[i] = kBgra[i % 4];
  uint8_t y_block[4], uv_block[2];
  ASSERT_EQ(platform::ArgbToNv12FullRange(bgra_block.data(), 8, y_block, 2, uv_block, 2, 2, 2), 0);
  platform::PixelBufferPtr camera(
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, kW, kH));
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->Lock(platform::kPixelBufferLockReadWrite), platform::kPixelBufferOk);
  for (int32_t y = 0; y < kH; ++y) {
    std::fill_n(camera->BaseAddress(0) + y * camera->BytesPerRow(0), kW, y_block[0]);
    if (y % 2 == 0) continue;
    uint8_t* uv = camera->BaseAddress(1) + y / 2 * camera->BytesPerRow(1);
    for (int32_t x = 0; x < kW; x += 2) uv[x] = uv_block[0], uv[x + 1] = uv_block[1];
  }
  camera->Unlock(platform::kPixelBufferLockReadWrite);
  const auto clear_to_camera = [&] {
    glClearColor(kBgra[2] / 255.0f, kBgra[1] / 255.0f, kBgra[0] / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  };
  // Output pictures as the encoder takes them: NV12, full range, packed.
  std::vector<uint8_t> picture;
  const auto keep = [&](std::unique_ptr<vyx::VideoFrame> frame) {
    picture.assign(kW * kH * 3 / 2, 0);
    platform::PixelBuffer* buffer = frame ? frame->pixelBuffer : nullptr;
    if (!buffer || buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk)
      return;
    uint8_t* uv = picture.data() + kW * kH;
    if (buffer->Format() == platform::PixelFormat::kBGRA) {
      platform::ArgbToNv12FullRange(buffer->BaseAddress(0),
                                    static_cast<int>(buffer->BytesPerRow(0)), picture.data(), kW,
                                    uv, kW, kW, kH);
    } else {
      for (int32_t y = 0; y < kH; ++y) {
        std::copy_n(buffer->BaseAddress(0) + y * buffer->BytesPerRow(0), kW, &picture[y * kW]);
        if (y % 2 == 0)
          std::copy_n(buffer->BaseAddress(1) + y / 2 * buffer->BytesPerRow(1), kW, uv + y / 2 * kW);
      }
    }
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
  };
  const struct {
    const char* name;
    std::vector<float> placement;  // centre x, y, z, size x, y, z, angle, axis
    bool touches;
  } kCases[] = {
      {"centred", {0.5f, 0.5f, 0, 0.5f, 0.5f, 1, 0, 0, 0, 1}, true},
      {"past the top left", {0.05f, 0.05f, 0, 0.3f, 0.3f, 1, 0, 0, 0, 1}, true},
      {"past the bottom right", {0.95f, 0.9f, 0, 0.25f, 0.4f, 1, 0, 0, 0, 1}, true},
      {"turned", {0.4f, 0.3f, 0, 0.5f, 0.2f, 1, 0.6f, 0, 0, 1}, true},
      {"a sliver", {0.31f, 0.77f, 0, 0.05f, 0.05f, 1, 0, 0, 0, 1}, true},
      {"off the picture", {1.8f, 0.5f, 0, 0.2f, 0.2f, 1, 0, 0, 0, 1}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(0, true);
    canvas.setImageFormat(3);  // pixel buffers, as the encoder takes them
    canvas.setOutputSize(kW, kH);
    canvas.setOutputCallback(keep);
    auto add = MakeRenderOperation(kOpAddImageView, 20, 2, 0);
    canvas.applyOperation(add);
    // Columns of half-transparent green and opaque dark red (premultiplied): a second blend, a
    // shifted part or a cut edge would show.
    auto bitmap = MakeRenderOperation(kOpSetImageBitmap, 0, 0, 20);
    bitmap->values = c.placement;
    bitmap->ints = {4, 4, 33, 0, 0};
    bitmap->pixels.size = 64;
    bitmap->pixels.data.reset(static_cast<uint8_t*>(std::calloc(64, 1)));
    for (int i = 0; i < 16; ++i) {
      uint8_t* p = bitmap->pixels.data.get() + 4 * i;
      if (i % 2 == 0) {
        p[0] = 10, p[1] = 120, p[2] = 30, p[3] = 128;
      } else {
        p[0] = 100, p[1] = 20, p[2] = 20, p[3] = 255;
      }
    }
    canvas.postOperation(std::move(bitmap));
    const auto drawn_frame = [&](bool main_done) {
      canvas.prepareRender(0);
      GLuint texture = 0;
      canvas.bindMainTarget(&texture, false);
      clear_to_camera();
      canvas.drawOutput(texture, 0, 0, main_done);
      canvas.endFrame();
      return picture;
    };
    drawn_frame(false);  // lays the views out at the output's size
    const std::vector<uint8_t> drawn = drawn_frame(true);
    canvas.prepareRender(0);
    Canvas::PixelRect rect;
    ASSERT_TRUE(canvas.outputOverlayRect(&rect));
    EXPECT_EQ(!rect.empty(), c.touches);
    EXPECT_EQ(rect.x % 2 + rect.y % 2 + rect.width % 2 + rect.height % 2, 0);
    const platform::GlWorkCounts before = platform::GlWork();
    if (!rect.empty()) {
      canvas.limitDraws(&rect);
      canvas.bindMainTarget(nullptr, false);
      clear_to_camera();  // the camera picture, drawn into the part alone
    }
    canvas.drawOutputInto(camera.get(), rect, 0, 0);
    canvas.endFrame();
    const platform::GlWorkCounts after = platform::GlWork();
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_EQ(after.draws - before.draws, c.touches ? 1 : 0);
    EXPECT_EQ(after.read_backs - before.read_backs, c.touches ? 1 : 0);
    ASSERT_EQ(picture.size(), drawn.size());
    int most = 0, watermarked = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
      most = std::max(most, std::abs(picture[i] - drawn[i]));
      if (i < static_cast<size_t>(kW * kH) && std::abs(drawn[i] - y_block[0]) > 2) ++watermarked;
    }
    EXPECT_LE(most, 2);
    EXPECT_EQ(watermarked > 0, c.touches);
  }
}

// An encoder that holds every laid-in picture gets no more until it lets one go: the frame
// between is dropped, and the next one after a release comes through.
TEST_F(CanvasTest, LaidInPicturesHeldByTheEncoderDropFramesUntilOneIsBack) {
  constexpr int32_t kW = 16, kH = 8;
  platform::PixelBufferPtr camera(
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, kW, kH));
  ASSERT_TRUE(camera);
  Canvas canvas(0, true);
  canvas.setImageFormat(3);
  canvas.setOutputSize(kW, kH);
  std::vector<std::unique_ptr<vyx::VideoFrame>> held;
  canvas.setOutputCallback(
      [&](std::unique_ptr<vyx::VideoFrame> frame) { held.push_back(std::move(frame)); });
  canvas.prepareRender(0);
  const Canvas::PixelRect nothing;  // no overlay touches the picture: a copy alone
  for (int i = 0; i < 5; ++i) canvas.drawOutputInto(camera.get(), nothing, i, 0);
  ASSERT_GE(held.size(), 1u);
  const size_t most = held.size();
  EXPECT_LT(most, 5u);
  held.pop_back();
  canvas.drawOutputInto(camera.get(), nothing, 5, 0);
  ASSERT_EQ(held.size(), most);
  EXPECT_EQ(held.back()->pts, 5);
  canvas.endFrame();
}

// A planar output of an odd size gets a frame that holds what the read-back writes: chroma rows
// and columns of half the size rounded up (the conversion library is not instrumented, so the
// sanitizer build would not see the bytes it wrote past a smaller block).
TEST_F(CanvasTest, AnOddPlanarOutputIsReadBackInsideItsFrame) {
  for (const auto& size : {std::pair<int32_t, int32_t>{17, 9}, {16, 16}}) {
    Canvas canvas(0, true);
    canvas.setImageFormat(5);  // planar 4:2:0
    canvas.setOutputSize(size.first, size.second);
    std::unique_ptr<vyx::VideoFrame> out;
    canvas.setOutputCallback(
        [&](std::unique_ptr<vyx::VideoFrame> frame) { out = std::move(frame); });
    canvas.prepareRender(0);
    GLuint texture = 0;
    canvas.bindMainTarget(&texture, true);
    canvas.drawOutput(texture, 0, 0);
    canvas.endFrame();
    ASSERT_NE(out, nullptr);
    const int32_t chroma_w = (size.first + 1) / 2, chroma_h = (size.second + 1) / 2;
    EXPECT_EQ(out->strides[1], chroma_w);
    EXPECT_EQ(out->dataSize, size.first * size.second + 2 * chroma_w * chroma_h);
  }
}

// A context initialised on the test's GL context, with an output of 720 x 1280.
class RenderContextTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RenderInitReq request;
    request.width = 720;
    request.height = 1280;
    request.hasPreview = true;
    context_.InnerInitial(request, nullptr);
  }
  void TearDown() override {
    context_.Destroy();
    GlTest::TearDown();
  }
  std::shared_ptr<View> ViewAfterFrame(int32_t id) {
    context_.canvas->prepareRender(0);
    return context_.canvas->FindView(id);
  }
  std::string WritePicture(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(WritePng(path, 2, 2, PNG_FORMAT_RGBA, std::vector<uint8_t>(16, 255)));
    return path;
  }
  VideoRenderContext context_;
  logtest::ScopedTempDir dir_;
};

TEST_F(RenderContextTest, FileWatermarkMakesThreeCopiesWithAMirroredSnapshotCopy) {
  RenderAddWatermarkReq request;
  request.path = WritePicture("mark.png");
  request.x = 0.1f, request.y = 0.2f, request.width = 0.3f, request.height = 0.1f;
  ASSERT_EQ(context_.AddWatermark(request), 0);
  auto output = ViewAfterFrame(11), preview = ViewAfterFrame(12), snapshot = ViewAfterFrame(13);
  ASSERT_TRUE(output && preview && snapshot);
  EXPECT_EQ(output->layer_id(), kLayerOutputWatermarks);
  EXPECT_EQ(preview->layer_id(), kLayerPreviewWatermarks);
  EXPECT_EQ(snapshot->layer_id(), kLayerSnapshotWatermarks);
  EXPECT_FLOAT_EQ(preview->size().y, output->size().y);
  EXPECT_FLOAT_EQ(output->position().y, 1 - 2 * 0.2f);
  EXPECT_FLOAT_EQ(snapshot->position().y, 1 - 2 * 0.8f);
  EXPECT_EQ(output->scale().y, 1);
  EXPECT_EQ(snapshot->scale().y, -1);
}

TEST_F(RenderContextTest, WatermarkRefusalsAndBitmapPreviewHeight) {
  RenderAddWatermarkReq missing;
  missing.path = dir_.path() + "/none.png";
  EXPECT_EQ(context_.AddWatermark(missing), kErrRenderInvalid);

  struct Case {
    int32_t screen_w, screen_h;
    float preview_height;
  } cases[] = {{1080, 1920, 0.1f}, {1080, 2340, 0.1f * 1080 * 1280 / (720 * 2340)}};
  int32_t next_view = 11;
  for (const Case& c : cases) {
    context_.ScreenSizeDoChange(c.screen_w, c.screen_h);
    RenderAddWatermarkByBufferReq request;
    request.pixels = static_cast<uint8_t*>(std::calloc(4 * 3 * 2, 1));
    request.pixelWidth = 2, request.pixelHeight = 2, request.rowLength = 3;
    request.width = 0.2f, request.height = 0.1f;
    ASSERT_EQ(context_.AddWatermarkByBuffer(request), 0);
    EXPECT_EQ(request.pixels, nullptr);  // taken over
    auto preview = ViewAfterFrame(next_view + 1);
    ASSERT_TRUE(preview);
    EXPECT_NEAR(preview->size().y, c.preview_height, 1e-5) << c.screen_h;
    next_view += 3;
  }
  RenderAddWatermarkByBufferReq empty;
  EXPECT_EQ(context_.AddWatermarkByBuffer(empty), kErrRenderInvalid);
}

TEST_F(RenderContextTest, AdornmentKeepsThePackageAspect) {
  const std::string dir = dir_.path() + "/adorn";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  ASSERT_TRUE(WritePng(dir + "/a0.png", 2, 2, PNG_FORMAT_RGBA, std::vector<uint8_t>(16, 200)));
  FILE* config = fopen((dir + "/config.json").c_str(), "w");
  ASSERT_TRUE(config);
  fputs(R"({"n": "a", "du": 1, "w": 200, "h": 100,
           "frameArry": [{"time": 0, "pic": 0}, {"time": 0.5, "pic": 0}], "timeArry": []})",
        config);
  fclose(config);
  RenderAddDynamicAdonsReq request;
  request.path = dir;
  request.w = 0.5f;
  request.h = 0.9f;
  int32_t id = 0;
  ASSERT_EQ(context_.AddDynamicAdons(request, &id), 0);
  EXPECT_EQ(id, 11);
  EXPECT_FLOAT_EQ(request.h, 0.140625f);
  EXPECT_EQ(context_.adornmentPreviewViews.at(11), 12);
  EXPECT_EQ(context_.adornmentSnapshotViews.at(11), 13);
  EXPECT_EQ(context_.adornmentOutputAnimations.at(11), 11);
  EXPECT_EQ(context_.adornmentSnapshotAnimations.at(13), 13);
  context_.canvas->prepareRender(0);
  EXPECT_TRUE(context_.canvas->FindAnimation(12));
  context_.RemoveDynamicAdons(11);
  context_.canvas->prepareRender(0);
  EXPECT_FALSE(context_.canvas->FindView(11));
  EXPECT_FALSE(context_.canvas->FindView(13));
  EXPECT_FALSE(context_.canvas->FindAnimation(12));

  RenderAddDynamicAdonsReq not_dir;
  not_dir.path = dir + "/a0.png";
  EXPECT_EQ(context_.AddDynamicAdons(not_dir, &id), 0);
  EXPECT_EQ(id, -1);
}

// Sizes that overflow single precision still give the package's aspect, or leave the requested
// height, never an infinite or undefined one.
TEST_F(RenderContextTest, AdornmentAspectOfExtremePackageSizes) {
  const struct {
    const char* sizes;
    float height;
  } kCases[] = {
      {R"("w": 3e38, "h": 3e38)", 0.5f * 720 / 1280},
      {R"("w": 1e-30, "h": 1e30)", 0.9f},
      {R"("w": 1e-30, "h": 1e-30)", 0.5f * 720 / 1280},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string dir = dir_.path() + "/adorn" + std::to_string(n++);
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    ASSERT_TRUE(WritePng(dir + "/a0.png", 2, 2, PNG_FORMAT_RGBA, std::vector<uint8_t>(16, 200)));
    std::ofstream(dir + "/config.json")
        << R"({"n": "a", "du": 1, "frameArry": [{"time": 0, "pic": 0}], "timeArry": [], )"
        << c.sizes << "}";
    RenderAddDynamicAdonsReq request;
    request.path = dir;
    request.w = 0.5f;
    request.h = 0.9f;
    int32_t id = 0;
    ASSERT_EQ(context_.AddDynamicAdons(request, &id), 0) << c.sizes;
    EXPECT_FLOAT_EQ(request.h, c.height) << c.sizes;
  }
}

TEST_F(RenderContextTest, PushImageShowsOnlyAnImageThatWasGiven) {
  context_.DisplayPushImage(true, false);  // before any SetImage
  EXPECT_EQ(context_.displayState, kDisplayVideo);

  RenderSetImageReq request;
  request.poorNetworkImage.pixels = static_cast<uint8_t*>(std::calloc(16, 1));
  request.poorNetworkImage.width = request.poorNetworkImage.height = 2;
  context_.SetImage(request);
  EXPECT_LE(context_.pushImageViewA, 0);
  EXPECT_GT(context_.pushImageViewB, 0);
  context_.DisplayPushImage(false, true);
  EXPECT_EQ(context_.displayState, kDisplayPushImage);
  EXPECT_TRUE(context_.canvas->LayerShown(kLayerPushImage));
  context_.DisplayPushImage(true, false);
  EXPECT_EQ(context_.displayState, kDisplayVideo);
  EXPECT_FALSE(context_.canvas->LayerShown(kLayerPushImage));

  RenderSetImageReq with_a;
  with_a.pauseImage.pixels = static_cast<uint8_t*>(std::calloc(4 * 4 * 2, 1));
  with_a.pauseImage.width = 4, with_a.pauseImage.height = 2;
  context_.SetImage(with_a);
  ASSERT_TRUE(context_.pushBitmap);
  EXPECT_EQ(context_.pushBitmap->width, 4);
}

TEST_F(RenderContextTest, MixedStreamsGetLayersAndKeepTheirAspect) {
  MixFlowDesc desc;
  desc.sourceWidth = 640, desc.sourceHeight = 360;
  desc.x = 0.1f, desc.y = 0.1f, desc.width = 0.3f, desc.height = 0.5f;
  desc.keepAspectFromWidth = true;
  desc.drivesOutput = true;
  int32_t first = 0, second = 0;
  ASSERT_EQ(context_.CreateRenderMixFlowView(desc, &first), 0);
  desc.drivesOutput = false;
  ASSERT_EQ(context_.CreateRenderMixFlowView(desc, &second), 0);
  const MixFlowRecord& record = context_.mixFlowsByView.at(first);
  EXPECT_EQ(record.layerId, 11);
  EXPECT_EQ(context_.mixFlowsByView.at(second).layerId, 12);
  EXPECT_FLOAT_EQ(record.height, 0.094921875f);
  EXPECT_FLOAT_EQ(record.y, 1 - 0.1f - 0.094921875f);
  EXPECT_FALSE(context_.canvas->LayerShown(11));
  EXPECT_EQ(context_.layoutMode, 2);

  EXPECT_EQ(context_.MixFlowPosChange(0, 0.1f, 0.2f, 0.5f, 0.5f), 0);
  EXPECT_FLOAT_EQ(context_.mainRect[1], 1 - 0.2f - 0.5f);
  EXPECT_EQ(context_.MixFlowPosChange(77, 0, 0, 1, 1), -1);

  MixFlowVisibleReq show{true, first, 0.1f, 0.1f, 0.3f, 0.5f};
  context_.MixFlowVisible(show);
  EXPECT_TRUE(context_.canvas->LayerShown(11));
  EXPECT_EQ(context_.layoutMode, 2);
  MixFlowVisibleReq hide{false, first, 0.1f, 0.1f, 0.3f, 0.5f};
  context_.MixFlowVisible(hide);
  EXPECT_EQ(context_.layoutMode, 0);  // the main frame view drives output again

  context_.DestroyRenderMixFlowView(second);
  EXPECT_EQ(context_.mixFlowsByLayer.count(12), 0u);
}

TEST_F(RenderContextTest, FrameViewFlipsAndRefusalsBeforeInitial) {
  int32_t view = 0;
  ASSERT_EQ(context_.InnerAddFrameView(false, &view), 0);
  auto frame_view = ViewAfterFrame(view);
  ASSERT_TRUE(frame_view);
  // The context's flip without a filter, on top of the canvas's own for video views.
  EXPECT_EQ(frame_view->scale().y, 1);
  EXPECT_EQ(context_.SwitchOutputMirror(), 0);
  EXPECT_EQ(context_.canvas->FindView(Canvas::kOutputRootViewId)->scale().x, 1);
  context_.canvas->prepareRender(0);
  EXPECT_EQ(context_.canvas->FindView(Canvas::kOutputRootViewId)->scale().x, -1);

  VideoRenderContext fresh;
  EXPECT_EQ(fresh.SwitchOutputMirror(), kErrRenderInvalid);
  EXPECT_EQ(fresh.SwitchPreviewMirror(), 0);
  EXPECT_EQ(fresh.InnerAddFrameView(true, &view), kErrRenderInvalid);
  RenderAddWatermarkByBufferReq request;
  request.pixels = static_cast<uint8_t*>(std::malloc(16));  // freed although refused
  EXPECT_EQ(fresh.AddWatermarkByBuffer(request), kErrRenderInvalid);
  RenderSetImageReq image;
  image.pauseImage.pixels = static_cast<uint8_t*>(std::malloc(16));
  fresh.SetImage(image);
  EXPECT_EQ(image.pauseImage.pixels, nullptr);
}

}  // namespace
}  // namespace avcore
