#include "plugins/video_render_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/pusher_records/custom_filter.h"
#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/render_requests.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "libyuv/convert_from_argb.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_work.h"
#include "platform/gl/headless_layer.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/plugin_test_util.h"
#include "render/morvo_eagl_context.h"
#include "testing/ci_skip/ci_skip.h"

namespace avcore {
namespace {

using testing_util::SinkPlugin;

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

class SnapshotCollector : public ISnapshotCallback {
 public:
  void OnSnapshot(std::unique_ptr<vyx::VideoFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(std::move(frame));
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<vyx::VideoFrame>> frames;
};

// Smooth, in-gamut I420 content that differs along both axes: luma grows to the right,
// Cb downwards, Cr falls to the right.
uint8_t SampleY(int x, int /*y*/) { return static_cast<uint8_t>(60 + 2 * x); }
uint8_t SampleU(int /*cx*/, int cy) { return static_cast<uint8_t>(118 + cy * 2 / 3); }
uint8_t SampleV(int cx, int /*cy*/) { return static_cast<uint8_t>(140 - cx / 2); }

std::shared_ptr<vyx::VideoFrame> TestFrame(int64_t pts) {
  const int32_t strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  auto frame =
      std::make_shared<vyx::VideoFrame>(kWidth, kHeight, strides, kImageFormatI420, pts, 0);
  uint8_t* y = frame->data;
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  for (int row = 0; row < kHeight; ++row)
    for (int col = 0; col < kWidth; ++col) y[row * kWidth + col] = SampleY(col, row);
  for (int row = 0; row < kHeight / 2; ++row) {
    for (int col = 0; col < kWidth / 2; ++col) {
      u[row * kWidth / 2 + col] = SampleU(col, row);
      v[row * kWidth / 2 + col] = SampleV(col, row);
    }
  }
  return frame;
}

// The render path as a model: the I420 program's matrix, 8-bit RGBA, then full-range BT.601
// (the kit's one range) and 2x2 chroma means.
struct Rgb {
  double r, g, b;
};
Rgb ModelRgb(int x, int y) {
  const double Y = SampleY(x, y) / 255.0;
  const double U = SampleU(x / 2, y / 2) / 255.0 - 0.5;
  const double V = SampleV(x / 2, y / 2) / 255.0 - 0.5;
  auto quantise = [](double c) { return std::round(std::clamp(c, 0.0, 1.0) * 255.0) / 255.0; };
  return {quantise(Y + 1.4022 * V), quantise(Y - 0.343 * U - 0.7145 * V), quantise(Y + 1.771 * U)};
}
double ModelY(const Rgb& c) { return 76.245 * c.r + 149.685 * c.g + 29.07 * c.b; }
double ModelU(const Rgb& c) { return 128 - 43.0335 * c.r - 84.4815 * c.g + 127.515 * c.b; }
double ModelV(const Rgb& c) { return 128 + 127.5 * c.r - 106.7685 * c.g - 20.7315 * c.b; }

class VideoRenderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      if (auto event = std::dynamic_pointer_cast<const ExEventMsg>(msg)) {
        if (event->id == kEventRenderFirstFrame) ++first_frames_;
        if (event->id == kEventRenderTextureWithoutFrame) ++textureless_;
      }
      return 0;
    });
    plugin_ = std::make_shared<VideoRenderPlugin>(&core_, kVideoRenderPluginId);
    encoder_ = std::make_shared<SinkPlugin>(&core_, 20);
    plugin_->Init();
    encoder_->Init();
    ASSERT_TRUE(plugin_->CreateGLContext());
    ASSERT_TRUE(plugin_->AttachGLContext(nullptr));
    plugin_->SetSnapshotCallback(snapshots_);
    auto request = std::make_shared<RenderInitReq>();
    request->width = kWidth;
    request->height = kHeight;
    request->format = kImageFormatI420;
    request->hasPreview = true;
    ASSERT_EQ(plugin_->Initial(request), 0);
    plugin_->SetFrameRate(0);
    plugin_->ScreenSizeDoChange(kWidth, kHeight);
    ASSERT_EQ(plugin_->AddFrameView(false, true, &frame_view_), 0);
    layer_.SetWatched(true);  // the host shows the preview
    ASSERT_EQ(plugin_->SetDisplayWindow(&layer_, 0), 0);
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, encoder_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    if (!plugin_) return;
    plugin_->Destroy();
    plugin_->DestroyDisplayWindow();
    plugin_->DetachGLContext();
    plugin_->UnInit();
    encoder_->UnInit();
  }
  // Feeds a frame and checks the output against the model, and the preview unless told not
  // to. Pixel-buffer output (BGRA) is checked through the conversion the I420 output takes.
  void CheckOutput(bool pixel_buffer = false, bool check_preview = true);
  void UsePixelBuffers() {
    plugin_->Invoke("Msg", [&] {
      return plugin_->MsgProcess(
          std::make_shared<ExEventMsg>(4, 0, kImageFormatARGB, 0, 0, 0, 0, "", ""));
    });
  }
  int32_t Feed(const std::shared_ptr<PluginData>& data) {
    return plugin_->Invoke("Feed", [&] { return plugin_->DataProcess(data, nullptr); });
  }
  // Feeds `pairs` camera and memory frames, 40 ms apart from `*pts` on, and expects them to
  // cost no upload, draw or read-back.
  void ExpectNoGlWorkFeeding(int pairs, int64_t* pts);
  // A mixed stream shown over the output's bottom-right quarter: its view id in `mixed`.
  void ShowMixedStream(int32_t* mixed) {
    MixFlowDesc desc;
    desc.sourceWidth = kWidth, desc.sourceHeight = kHeight;
    desc.x = 0.5f, desc.y = 0.5f, desc.width = 0.5f, desc.height = 0.5f;
    ASSERT_EQ(plugin_->CreateRenderMixFlowView(&desc, mixed), 0);
    MixFlowVisibleReq show{true, *mixed, 0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_EQ(plugin_->MixFlowVisible(&show), 0);
  }
  // The output shows the mixed stream's bright picture in its quarter, the camera's elsewhere.
  void ExpectMixedPictureShown(const vyx::VideoFrame& out) {
    EXPECT_NEAR(out.data[kHeight * 3 / 4 * out.strides[0] + kWidth * 3 / 4], 200, 3);
    EXPECT_NEAR(out.data[kHeight / 4 * out.strides[0] + kWidth / 4], SampleY(kWidth / 4, 0), 3);
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoRenderPlugin> plugin_;
  std::shared_ptr<SinkPlugin> encoder_;
  std::shared_ptr<SnapshotCollector> snapshots_ = std::make_shared<SnapshotCollector>();
  platform::HeadlessLayer layer_{kWidth, kHeight};
  int32_t frame_view_ = 0;
  std::atomic<int> first_frames_{0};
  std::atomic<int> textureless_{0};
};

TEST_F(VideoRenderPluginTest, RefusesWhatIsNotAVideoFrame) {
  EXPECT_EQ(Feed(nullptr), kErrRenderInvalid);
  EXPECT_EQ(Feed(std::make_shared<PluginData>(kPluginDataRawAudio)), kErrRenderInvalid);
  EXPECT_TRUE(encoder_->Items().empty());
  EXPECT_EQ(plugin_->SetDisplayWindow(nullptr, 0), kErrRenderInvalid);
}

TEST_F(VideoRenderPluginTest, OutputFrameMatchesTheModelUprightAndUnmirrored) { CheckOutput(); }

TEST_F(VideoRenderPluginTest, PlainVideoFrameViewIsUprightToo) {
  int32_t view = 0;
  ASSERT_EQ(plugin_->AddFrameView(false, false, &view), 0);  // drawn over the player view
  CheckOutput();
}

// The engine always installs its filter bridge, which passes the picture through: frame views
// of both kinds stay upright with it.
TEST_F(VideoRenderPluginTest, FrameViewsWithThePassThroughFilterAreUprightToo) {
  ASSERT_EQ(plugin_->SetCustomBeauty(std::make_shared<CustomFilter>()), 0);
  for (bool player_view : {true, false}) {
    SCOPED_TRACE(player_view);
    int32_t view = 0;
    ASSERT_EQ(plugin_->AddFrameView(false, player_view, &view), 0);
    CheckOutput();
  }
}

// Pixel-buffer output, read back without a pass of its own, is the picture the I420 output's
// pass makes: upright and unmirrored, whichever frame view draws it.
TEST_F(VideoRenderPluginTest, PixelBufferOutputMatchesTheModelUprightToo) {
  UsePixelBuffers();
  CheckOutput(true);
  for (bool player_view : {true, false}) {
    SCOPED_TRACE(player_view);
    int32_t view = 0;
    ASSERT_EQ(plugin_->AddFrameView(false, player_view, &view), 0);
    // The held buffers go back to the pool, so the frame checked is the new one.
    encoder_->Clear();
    CheckOutput(true);
    EXPECT_EQ(encoder_->Items().size(), 1u);
  }
}

// The encoder can change on a running push (a platform encoder falling back to the software
// one): each switch of the output format gives frames of that format with the right picture.
TEST_F(VideoRenderPluginTest, OutputFormatSwitchesBackAndForthOnARunningRender) {
  // The encoder lets go of each frame, as a real one does, so the pool never runs dry.
  auto check_new_frame = [&](bool pixel_buffer) {
    encoder_->Clear();
    CheckOutput(pixel_buffer);
    EXPECT_EQ(encoder_->Items().size(), 1u);  // a frame came out, not one dropped
  };
  check_new_frame(false);
  // Read straight from the main target, then drawn by a frame view over the player view.
  for (bool extra_view : {false, true}) {
    SCOPED_TRACE(extra_view);
    int32_t view = 0;
    if (extra_view) {
      ASSERT_EQ(plugin_->AddFrameView(false, false, &view), 0);
    }
    for (bool pixel_buffer : {true, false, true, false}) {
      SCOPED_TRACE(pixel_buffer);
      plugin_->Invoke("Msg", [&] {
        return plugin_->MsgProcess(std::make_shared<ExEventMsg>(
            4, 0, pixel_buffer ? kImageFormatARGB : kImageFormatI420, 0, 0, 0, 0, "", ""));
      });
      check_new_frame(pixel_buffer);
      check_new_frame(pixel_buffer);
    }
  }
}

// The old encoder may still hold the pixel buffers it was given when the output turns to
// I420, and the target's pool is capped: a frame the pool has no buffer for is dropped, not
// handed on without a picture. Once the buffers are back, the I420 output is whole again.
TEST_F(VideoRenderPluginTest, I420OutputWhileTheEncoderHoldsEveryBufferDropsTheFrame) {
  UsePixelBuffers();
  while (true) {  // the encoder keeps what it gets until the pool runs dry
    const size_t before = encoder_->Items().size();
    ASSERT_EQ(Feed(TestFrame(1000)), 0);
    if (encoder_->Items().size() == before) break;
    ASSERT_LT(before, 8u);
  }
  const size_t held = encoder_->Items().size();
  plugin_->Invoke("Msg", [&] {
    return plugin_->MsgProcess(
        std::make_shared<ExEventMsg>(4, 0, kImageFormatI420, 0, 0, 0, 0, "", ""));
  });
  ASSERT_EQ(Feed(TestFrame(2000)), 0);
  EXPECT_EQ(encoder_->Items().size(), held);
  encoder_->Clear();
  CheckOutput();
}

void VideoRenderPluginTest::CheckOutput(bool pixel_buffer, bool check_preview) {
  ASSERT_EQ(Feed(TestFrame(2000)), 0);
  ASSERT_FALSE(encoder_->Items().empty());
  auto out = encoder_->Frame(encoder_->Items().size() - 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, pixel_buffer ? kImageFormatARGB : kImageFormatI420);
  EXPECT_EQ(out->width, kWidth);
  EXPECT_EQ(out->pts, 2000);
  std::vector<uint8_t> converted;
  if (pixel_buffer) {
    platform::PixelBuffer* buffer = out->pixelBuffer;
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->Lock(platform::kPixelBufferLockReadOnly), platform::kPixelBufferOk);
    converted.resize(kWidth * kHeight * 3 / 2);
    uint8_t* cy = converted.data();
    libyuv::ARGBToJ420(buffer->BaseAddress(0), static_cast<int>(buffer->BytesPerRow(0)), cy, kWidth,
                       cy + kWidth * kHeight, kWidth / 2, cy + kWidth * kHeight * 5 / 4, kWidth / 2,
                       kWidth, kHeight);
    buffer->Unlock(platform::kPixelBufferLockReadOnly);
  }
  const uint8_t* y = pixel_buffer ? converted.data() : out->data;
  const uint8_t* u = y + kWidth * kHeight;
  const uint8_t* v = u + kWidth * kHeight / 4;
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const int diff = std::abs(y[row * kWidth + col] -
                                static_cast<int>(std::lround(ModelY(ModelRgb(col, row)))));
      ASSERT_LE(diff, 2) << "Y at " << col << "," << row;
    }
  }
  for (int row = 0; row < kHeight / 2; ++row) {
    for (int col = 0; col < kWidth / 2; ++col) {
      double mu = 0, mv = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const Rgb c = ModelRgb(2 * col + dx, 2 * row + dy);
          mu += ModelU(c) / 4;
          mv += ModelV(c) / 4;
        }
      }
      ASSERT_LE(std::abs(u[row * kWidth / 2 + col] - std::lround(mu)), 2) << col << "," << row;
      ASSERT_LE(std::abs(v[row * kWidth / 2 + col] - std::lround(mv)), 2) << col << "," << row;
    }
  }
  if (!check_preview) return;
  // The preview is upright too: Cb, and with it blue, grows downwards.
  int32_t w = 0, h = 0;
  const std::vector<uint8_t> preview = layer_.Picture(&w, &h);
  ASSERT_GT(w, 0);
  ASSERT_EQ(w * h * 4, static_cast<int32_t>(preview.size()));
  ASSERT_GT(h, 4);
  EXPECT_LT(preview[2 * w * 4 + 2] + 8, preview[(h - 3) * w * 4 + 2]);
}

TEST_F(VideoRenderPluginTest, FirstFrameEventOncePerDisplayTarget) {
  Feed(TestFrame(1000));
  Feed(TestFrame(2000));
  EXPECT_EQ(first_frames_.load(), 1);
  plugin_->DestroyDisplayWindow();
  plugin_->SetDisplayWindow(&layer_, 0);
  Feed(TestFrame(3000));
  EXPECT_EQ(first_frames_.load(), 2);
}

TEST_F(VideoRenderPluginTest, TextureUpdateWithoutAFrameRaisesItsEvent) {
  ASSERT_EQ(plugin_->UpdateTextureFrame(nullptr), 0);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(textureless_.load(), 1);
}

TEST_F(VideoRenderPluginTest, SnapshotsArriveAtTheRequestedCountAndInterval) {
  constexpr int64_t t0 = 10000000;
  plugin_->Invoke("Clock", [&] {
    plugin_->context().clock = [] { return t0; };
    return 0;
  });
  plugin_->Snapshot(3, 500);
  for (int i = 0; i <= 5; ++i) Feed(TestFrame(t0 + 250000 * i));
  std::lock_guard<std::mutex> lock(snapshots_->mutex);
  ASSERT_EQ(snapshots_->frames.size(), 3u);
  EXPECT_EQ(snapshots_->frames[0]->pts, t0);
  EXPECT_EQ(snapshots_->frames[1]->pts, t0 + 500000);
  EXPECT_EQ(snapshots_->frames[2]->pts, t0 + 1000000);
  EXPECT_EQ(snapshots_->frames[0]->format, kImageFormatABGR);
}

TEST_F(VideoRenderPluginTest, EncoderFormatEventSwitchesTheOutputToPixelBuffers) {
  plugin_->Invoke("Msg", [&] {
    plugin_->MsgProcess(std::make_shared<ExEventMsg>(3, 0, 0, 0, 0, 0, 0, "", ""));
    return plugin_->MsgProcess(
        std::make_shared<ExEventMsg>(4, 0, kImageFormatARGB, 0, 0, 0, 0, "", ""));
  });
  Feed(TestFrame(1000));
  auto out = encoder_->Frame(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, kImageFormatARGB);
  EXPECT_NE(out->pixelBuffer, nullptr);
}

uint32_t SameTexture(uint32_t texture, uint32_t, uint32_t, int64_t, void*) { return texture; }
void NoCreate(void*, platform::EglContext*) {}
void NoDestroy(void*) {}

// Installs a host filter that hands its texture back, active while `active` says so, and the
// frame view it draws into.
void InstallSameTextureFilter(VideoRenderPlugin* plugin, CustomFilter::ActiveFn active,
                              int32_t* view) {
  static int user = 0;
  auto filter = std::make_shared<CustomFilter>();
  ASSERT_EQ(filter->SetCallbacks(&user, &NoCreate, &SameTexture, &NoDestroy), 0);
  filter->SetActiveCallback(active);
  ASSERT_EQ(plugin->SetCustomBeauty(filter), 0);
  ASSERT_EQ(plugin->AddFrameView(false, true, view), 0);
}

bool Active(void*) { return true; }
bool Idle(void*) { return false; }

// Full-frame passes per output frame: the frame drawn into the canvas and the canvas into the
// I420 output's target, read back once; an encoder that takes pixel buffers gets the canvas
// read straight into its buffer, without the second pass. A watched preview adds its pass and
// read-back, a filter that looks at the picture the pass that makes its texture. A preview
// nobody watches gets nothing presented.
struct GlWorkCase {
  const char* name;
  bool watched;
  bool pixel_buffer;
  CustomFilter::ActiveFn filter;  // null: no host filter
  int64_t draws;
  int64_t read_backs;
};

class VideoRenderGlWorkTest : public VideoRenderPluginTest,
                              public ::testing::WithParamInterface<GlWorkCase> {};

TEST_P(VideoRenderGlWorkTest, PassesPerOutputFrame) {
  const GlWorkCase& c = GetParam();
  layer_.SetWatched(c.watched);
  if (c.pixel_buffer) UsePixelBuffers();
  if (c.filter) {
    int32_t view = 0;
    ASSERT_NO_FATAL_FAILURE(InstallSameTextureFilter(plugin_.get(), c.filter, &view));
  }
  int64_t pts = 1000;
  ASSERT_EQ(Feed(TestFrame(pts)), 0);  // makes the targets
  encoder_->Clear();
  const platform::GlWorkCounts before = platform::GlWork();
  constexpr int kFrames = 3;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(Feed(TestFrame(pts += 1000)), 0);
    ASSERT_EQ(encoder_->Items().size(), 1u);  // the frame was output
    encoder_->Clear();
  }
  const platform::GlWorkCounts after = platform::GlWork();
  EXPECT_EQ(after.draws - before.draws, c.draws * kFrames);
  EXPECT_EQ(after.read_backs - before.read_backs, c.read_backs * kFrames);
  EXPECT_EQ(layer_.present_count() > 0, c.watched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoRenderGlWorkTest,
    ::testing::Values(GlWorkCase{"PreviewUnwatched", false, false, nullptr, 2, 1},
                      GlWorkCase{"PixelBufferOutput", false, true, nullptr, 1, 1},
                      GlWorkCase{"IdleFilter", false, true, &Idle, 1, 1},
                      GlWorkCase{"ActiveFilter", false, true, &Active, 2, 1},
                      GlWorkCase{"PreviewWatched", true, false, nullptr, 3, 2}),
    [](const ::testing::TestParamInfo<GlWorkCase>& info) { return info.param.name; });

// Samples of a camera picture: luma at (x, y), chroma at (cx, cy) of the half-size planes.
struct CameraPainter {
  std::function<uint8_t(int, int)> y, u, v;
};

// A camera frame: a pooled-style NV12 (full range) pixel buffer, of the smooth content unless
// painted otherwise.
std::shared_ptr<vyx::VideoFrame> CameraFrame(int64_t pts, int32_t width = kWidth,
                                             int32_t height = kHeight,
                                             const CameraPainter& paint = {&SampleY, &SampleU,
                                                                           &SampleV}) {
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, width, height);
  if (!buffer || buffer->Lock(platform::kPixelBufferLockReadWrite) != platform::kPixelBufferOk) {
    return nullptr;
  }
  uint8_t* y = buffer->BaseAddress(0);
  uint8_t* uv = buffer->BaseAddress(1);
  const size_t y_row = buffer->BytesPerRow(0), uv_row = buffer->BytesPerRow(1);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) y[row * y_row + col] = paint.y(col, row);
  for (int row = 0; row < height / 2; ++row) {
    for (int col = 0; col < width / 2; ++col) {
      uv[row * uv_row + 2 * col] = paint.u(col, row);
      uv[row * uv_row + 2 * col + 1] = paint.v(col, row);
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadWrite);
  const int32_t strides[4] = {static_cast<int32_t>(y_row), static_cast<int32_t>(uv_row), 0, 0};
  auto frame =
      std::make_shared<vyx::VideoFrame>(buffer, width, height, kImageFormatNV12, strides, pts, 0);
  frame->captureTimeMs = pts / 1000 + 7;
  return frame;
}

void VideoRenderPluginTest::ExpectNoGlWorkFeeding(int pairs, int64_t* pts) {
  const platform::GlWorkCounts before = platform::GlWork();
  for (int i = 0; i < pairs; ++i) {
    ASSERT_EQ(Feed(CameraFrame(*pts += 40000)), 0);
    ASSERT_EQ(Feed(TestFrame(*pts += 40000)), 0);
  }
  const platform::GlWorkCounts after = platform::GlWork();
  EXPECT_EQ(after.draws - before.draws, 0);
  EXPECT_EQ(after.uploads - before.uploads, 0);
  EXPECT_EQ(after.read_backs - before.read_backs, 0);
}

// The I420 picture of a pixel buffer (NV12 split, BGRA through the full-range conversion the
// encoder makes).
std::vector<uint8_t> PictureOf(platform::PixelBuffer* buffer) {
  const int w = buffer->Width(), h = buffer->Height();
  std::vector<uint8_t> out(w * h * 3 / 2);
  uint8_t* y = out.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  if (buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return {};
  const int row0 = static_cast<int>(buffer->BytesPerRow(0));
  if (buffer->Format() == platform::PixelFormat::kBGRA) {
    libyuv::ARGBToJ420(buffer->BaseAddress(0), row0, y, w, u, w / 2, v, w / 2, w, h);
  } else {
    const int row1 = static_cast<int>(buffer->BytesPerRow(1));
    for (int row = 0; row < h; ++row)
      std::copy_n(buffer->BaseAddress(0) + row * row0, w, y + row * w);
    for (int row = 0; row < h / 2; ++row) {
      for (int col = 0; col < w / 2; ++col) {
        u[row * w / 2 + col] = buffer->BaseAddress(1)[row * row1 + 2 * col];
        v[row * w / 2 + col] = buffer->BaseAddress(1)[row * row1 + 2 * col + 1];
      }
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  return out;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// While no encoder is linked and nobody watches the preview (a push still connecting), frames
// from the camera's buffers or from memory are neither uploaded nor drawn. Each reader that
// turns up gets the very next frame drawn: a snapshot falling due, a watched preview, an
// encoder linked (its first frame is that frame's picture, not one kept from before).
TEST_F(VideoRenderPluginTest, FramesNobodyReadsAreNeitherUploadedNorDrawn) {
  ASSERT_EQ(core_.UnLinkSourceDest(plugin_, encoder_, nullptr), 0);
  const int32_t presented = layer_.present_count();  // asks for the pictures: unwatched after
  layer_.SetWatched(false);
  constexpr int64_t kNow = 1000000;
  plugin_->Invoke("Clock", [&] {
    plugin_->context().clock = [] { return kNow; };
    return 0;
  });
  const auto mid_grey = [](int, int) { return uint8_t{128}; };
  const CameraPainter grey{mid_grey, mid_grey, mid_grey};
  int64_t pts = kNow;
  ASSERT_NO_FATAL_FAILURE(ExpectNoGlWorkFeeding(5, &pts));

  plugin_->Snapshot(1, 0);
  plugin_->GetTaskQueue()->Flush(true, true);
  ASSERT_EQ(Feed(CameraFrame(pts += 40000, kWidth, kHeight, grey)), 0);
  {
    std::lock_guard<std::mutex> lock(snapshots_->mutex);
    ASSERT_EQ(snapshots_->frames.size(), 1u);
    const vyx::VideoFrame& snapshot = *snapshots_->frames[0];
    ASSERT_GT(snapshot.dataSize, 4);
    EXPECT_NEAR(snapshot.data[snapshot.dataSize / 2], 128, 2);  // the grey frame's, not black
  }
  layer_.SetWatched(true);
  ASSERT_EQ(Feed(CameraFrame(pts += 40000, kWidth, kHeight, grey)), 0);
  EXPECT_GT(layer_.present_count(), presented);
  layer_.SetWatched(false);
  ASSERT_EQ(core_.LinkSourceDest(plugin_, encoder_, nullptr), 0);
  plugin_->GetTaskQueue()->Flush(true, true);
  CheckOutput(false, false);
  EXPECT_EQ(encoder_->Items().size(), 1u);
}

// While the output is held (linked, but no transport can send), frames go as if nothing were
// linked: unwatched, nothing is uploaded, drawn or read back; watched, only the preview is
// drawn; the encoder gets nothing until the hold ends, and then the very next frame.
TEST_F(VideoRenderPluginTest, AHeldOutputIsNeitherDrawnNorReadBackUntilItEnds) {
  layer_.SetWatched(false);
  plugin_->SetOutputHeld(true);
  int64_t pts = 1000000;
  ASSERT_NO_FATAL_FAILURE(ExpectNoGlWorkFeeding(3, &pts));

  layer_.SetWatched(true);
  const int32_t presented = layer_.present_count();
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);
  EXPECT_GT(layer_.present_count(), presented);
  EXPECT_TRUE(encoder_->Items().empty());

  layer_.SetWatched(false);
  plugin_->SetOutputHeld(false);
  CheckOutput(false, false);
  EXPECT_EQ(encoder_->Items().size(), 1u);
}

// A mixed stream's frames wait while nothing reads the picture: none is uploaded, and the
// first frame drawn afterwards shows the newest of them in the stream's place.
TEST_F(VideoRenderPluginTest, MixedFramesNobodyReadsWaitForTheNextDrawnFrame) {
  int32_t mixed = 0;
  ASSERT_NO_FATAL_FAILURE(ShowMixedStream(&mixed));
  ASSERT_EQ(core_.UnLinkSourceDest(plugin_, encoder_, nullptr), 0);
  layer_.SetWatched(false);
  plugin_->GetTaskQueue()->Flush(true, true);
  const auto bright = [](int, int) { return uint8_t{200}; };
  const auto neutral = [](int, int) { return uint8_t{128}; };
  int64_t pts = 1000000;
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);  // applies the mixed stream's operations
  const platform::GlWorkCounts before = platform::GlWork();
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<vyx::VideoFrame> frame =
        CameraFrame(pts += 40000, kWidth, kHeight, {bright, neutral, neutral});
    frame->streamId = mixed;
    ASSERT_EQ(Feed(frame), 0);
  }
  EXPECT_EQ(platform::GlWork().uploads - before.uploads, 0);

  ASSERT_EQ(core_.LinkSourceDest(plugin_, encoder_, nullptr), 0);
  plugin_->GetTaskQueue()->Flush(true, true);
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);
  ASSERT_EQ(encoder_->Items().size(), 1u);
  const std::shared_ptr<vyx::VideoFrame> out = encoder_->Frame(0);
  ASSERT_TRUE(out && out->data);
  ExpectMixedPictureShown(*out);
}

// A mixed stream's frame given while the push is paused is kept for its stream as one given
// during a hold is: the first frame drawn after the resume shows it in the stream's place.
TEST_F(VideoRenderPluginTest, AMixedFrameGivenWhilePausedShowsAfterTheResume) {
  int32_t mixed = 0;
  ASSERT_NO_FATAL_FAILURE(ShowMixedStream(&mixed));
  plugin_->GetTaskQueue()->Flush(true, true);
  const auto bright = [](int, int) { return uint8_t{200}; };
  const auto neutral = [](int, int) { return uint8_t{128}; };
  int64_t pts = 1000000;
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);  // applies the mixed stream's operations
  plugin_->SetPaused(1);
  std::shared_ptr<vyx::VideoFrame> frame =
      CameraFrame(pts += 40000, kWidth, kHeight, {bright, neutral, neutral});
  frame->streamId = mixed;
  ASSERT_EQ(Feed(frame), 0);
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);  // the camera's frames are not drawn
  plugin_->SetPaused(0);
  encoder_->Clear();
  ASSERT_EQ(Feed(TestFrame(pts += 40000)), 0);
  ASSERT_EQ(encoder_->Items().size(), 1u);
  const std::shared_ptr<vyx::VideoFrame> out = encoder_->Frame(0);
  ASSERT_TRUE(out && out->data);
  ExpectMixedPictureShown(*out);
}

// The push image while nothing takes or watches it: paused (frames made for the encoder on
// the tick) or only shown (redrawn every 200 ms), the held output gets no frame and nothing
// is drawn; once the hold ends the next tick feeds the encoder again.
TEST_F(VideoRenderPluginTest, APushImageNobodyReadsIsNeitherMadeNorDrawn) {
  auto request = std::make_shared<RenderSetImageReq>();
  RenderImage& image = request->pauseImage;
  image.width = 8, image.height = 8;
  image.pixels = static_cast<uint8_t*>(std::malloc(8 * 8 * 4));
  std::memset(image.pixels, 0xff, 8 * 8 * 4);
  ASSERT_EQ(plugin_->SetImage(request), 0);
  plugin_->SetFrameRate(25);
  layer_.SetWatched(false);
  // Static: the plugin's own render timer may read the clock after this body has returned.
  static std::atomic<int64_t> now;
  now = 1000000;
  plugin_->Invoke("Clock", [&] {
    plugin_->context().clock = [] { return now.load(); };
    return 0;
  });
  const auto tick = [&] {
    now += 250000;  // past both the frame interval and the 200 ms redraw
    plugin_->Invoke("Tick", [&] {
      plugin_->OnRenderTimer();
      return 0;
    });
  };
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "shown");
    plugin_->SetPaused(paused ? 1 : 0);
    ASSERT_EQ(plugin_->DisplayPushImage(true, false), 0);
    plugin_->SetOutputHeld(true);
    plugin_->GetTaskQueue()->Flush(true, true);
    encoder_->Clear();
    const platform::GlWorkCounts before = platform::GlWork();
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(platform::GlWork().draws - before.draws, 0);
    EXPECT_TRUE(encoder_->Items().empty());
    plugin_->SetOutputHeld(false);
    tick();
    EXPECT_FALSE(encoder_->Items().empty());
  }
}

std::atomic<bool> g_filter_looks{false};
bool FilterLooks(void*) { return g_filter_looks.load(); }

class VideoRenderDirectRoadTest : public VideoRenderPluginTest {
 protected:
  void SetUp() override {
    VideoRenderPluginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    layer_.SetWatched(false);
    UsePixelBuffers();
  }
  // Feeds a camera frame (`frame`, or one of the smooth content); the frame the encoder got,
  // and whether it was the camera's buffer.
  std::shared_ptr<vyx::VideoFrame> Push(bool* straight,
                                        std::shared_ptr<vyx::VideoFrame> frame = nullptr) {
    encoder_->Clear();
    if (!frame) frame = CameraFrame(pts_ += 40000);
    if (!frame || Feed(frame) != 0 || encoder_->Items().size() != 1) return nullptr;
    auto out = encoder_->Frame(0);
    if (!out || !out->pixelBuffer || out->pts != frame->pts ||
        out->captureTimeMs != frame->captureTimeMs || out->format != kImageFormatARGB) {
      return nullptr;
    }
    *straight = out->pixelBuffer == frame->pixelBuffer;
    return out;
  }

  int64_t pts_ = 1000000;
};

// Nothing changes the picture: each camera buffer goes to the encoder as it is, with its times,
// and GL draws nothing and reads nothing back.
TEST_F(VideoRenderDirectRoadTest, CameraBuffersGoToTheEncoderWithoutGlWork) {
  const platform::GlWorkCounts before = platform::GlWork();
  for (int i = 0; i < 3; ++i) {
    bool straight = false;
    ASSERT_TRUE(Push(&straight));
    EXPECT_TRUE(straight);
  }
  const platform::GlWorkCounts after = platform::GlWork();
  EXPECT_EQ(after.draws - before.draws, 0);
  EXPECT_EQ(after.read_backs - before.read_backs, 0);
  EXPECT_EQ(layer_.present_count(), 0);
  // An encoder of I420 frames does not take the camera's layout: the graph draws for it.
  plugin_->Invoke("Msg", [&] {
    return plugin_->MsgProcess(
        std::make_shared<ExEventMsg>(4, 0, kImageFormatI420, 0, 0, 0, 0, "", ""));
  });
  encoder_->Clear();
  ASSERT_EQ(Feed(CameraFrame(pts_ += 40000)), 0);
  ASSERT_TRUE(encoder_->Frame(0));
  EXPECT_EQ(encoder_->Frame(0)->format, kImageFormatI420);
}

// Each thing that changes the picture has the graph draw from the next frame on; turned off,
// the frames go straight again. Where the change keeps the picture (a filter handing its
// texture back), the drawn picture is the camera's within 2 per sample.
TEST_F(VideoRenderDirectRoadTest, GraphDrawsWhileAnythingChangesThePicture) {
  ASSERT_NO_FATAL_FAILURE(InstallSameTextureFilter(plugin_.get(), &FilterLooks, &frame_view_));
  auto watermark_on = [&] {
    auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
    request->pixels = static_cast<uint8_t*>(std::calloc(8 * 8, 4));
    for (int i = 0; i < 64; ++i) request->pixels[4 * i + 3] = 255;
    request->pixelWidth = request->pixelHeight = request->rowLength = 8;
    request->x = request->y = 0.25f;
    request->width = request->height = 0.25f;
    plugin_->AddWatermarkByBuffer(request);
  };
  const struct {
    const char* name;
    std::function<void()> on, off;
    bool same_picture;
  } kChanges[] = {
      {"host filter", [] { g_filter_looks = true; }, [] { g_filter_looks = false; }, true},
      {"watermark", watermark_on, [&] { plugin_->SetWaterMarkVisible(false); }, false},
      {"output mirror", [&] { plugin_->SwitchOutputMirror(); },
       [&] { plugin_->SwitchOutputMirror(); }, false},
      {"output size", [&] { plugin_->SetOutputResolution(kWidth / 2, kHeight / 2); },
       [&] { plugin_->SetOutputResolution(kWidth, kHeight); }, false},
  };
  bool straight = false;
  auto camera = Push(&straight);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(straight);
  const std::vector<uint8_t> camera_picture = PictureOf(camera->pixelBuffer);
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.name);
    change.on();
    std::shared_ptr<vyx::VideoFrame> drawn = Push(&straight);
    ASSERT_TRUE(drawn);
    EXPECT_FALSE(straight);
    if (std::string(change.name) == "output size") {
      EXPECT_EQ(drawn->width, kWidth / 2);  // the graph scales the picture to the new size
    } else {
      const int difference = MaxDifference(PictureOf(drawn->pixelBuffer), camera_picture);
      if (change.same_picture) {
        EXPECT_LE(difference, 2);
      } else {
        EXPECT_GT(difference, 2);
      }
    }
    change.off();
    ASSERT_TRUE(Push(&straight));
    EXPECT_TRUE(straight);
  }
}

// A watched preview is drawn (the frame into the canvas and the canvas onto the preview) while
// the encoder still gets the camera's buffer; a snapshot due on the way is the one the graph
// would take.
TEST_F(VideoRenderDirectRoadTest, WatchedPreviewAndSnapshotsAreDrawnBesideTheDirectRoad) {
  layer_.SetWatched(true);
  bool straight = false;
  ASSERT_TRUE(Push(&straight));
  const platform::GlWorkCounts before = platform::GlWork();
  ASSERT_TRUE(Push(&straight));
  EXPECT_TRUE(straight);
  const platform::GlWorkCounts after = platform::GlWork();
  EXPECT_EQ(after.draws - before.draws, 2);
  EXPECT_GT(layer_.present_count(), 0);
  layer_.SetWatched(false);
  plugin_->Invoke("Clock", [&] {
    plugin_->context().clock = [this] { return pts_; };
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(InstallSameTextureFilter(plugin_.get(), &FilterLooks, &frame_view_));
  for (bool drawn : {false, true}) {
    g_filter_looks = drawn;
    plugin_->Snapshot(1, 0);
    plugin_->GetTaskQueue()->Flush(true, true);
    ASSERT_TRUE(Push(&straight));
    EXPECT_EQ(straight, !drawn);
  }
  g_filter_looks = false;
  std::lock_guard<std::mutex> lock(snapshots_->mutex);
  ASSERT_EQ(snapshots_->frames.size(), 2u);
  const vyx::VideoFrame& a = *snapshots_->frames[0];
  const vyx::VideoFrame& b = *snapshots_->frames[1];
  ASSERT_EQ(a.dataSize, b.dataSize);
  ASSERT_GT(a.dataSize, 0);
  ASSERT_EQ(a.width, b.width);
  ASSERT_GT(a.height, 0);
  // Rows as the frame states them; packed, so no byte of the block goes unwritten.
  const int32_t row = a.strides[0];
  ASSERT_EQ(row, a.width * 4);
  ASSERT_EQ(b.strides[0], row);
  ASSERT_EQ(a.dataSize, row * a.height);
  int most = 0, bright = 0;
  for (int32_t y = 0; y < a.height; ++y) {
    for (int32_t i = y * row; i < y * row + a.width * 4; ++i) {
      most = std::max(most, std::abs(a.data[i] - b.data[i]));
      bright = std::max<int>(bright, a.data[i]);
    }
  }
  EXPECT_LE(most, 2);
  EXPECT_GT(bright, 100);  // a picture, not a cleared target
}

// A watermarked frame costs two draws (the camera picture and the watermark, drawn onto it) and
// one read-back. A snapshot is taken from the main picture before the watermark lands on it:
// the one taken on the first watermarked frame, which still goes through the overlay passes,
// and a later one are the same picture.
TEST_F(VideoRenderDirectRoadTest, AWatermarkedFrameTakesTwoDrawsAndOneReadBack) {
  plugin_->Invoke("Clock", [&] {
    plugin_->context().clock = [this] { return pts_; };
    return 0;
  });
  auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
  request->pixels = static_cast<uint8_t*>(std::calloc(8 * 8, 4));
  for (int i = 0; i < 64; ++i) {  // half-transparent, premultiplied: a second blend would show
    request->pixels[4 * i + 1] = 100;
    request->pixels[4 * i + 3] = 128;
  }
  request->pixelWidth = request->pixelHeight = request->rowLength = 8;
  request->x = request->y = 0.5f;
  request->width = request->height = 0.5f;
  plugin_->AddWatermarkByBuffer(request);
  bool straight = true;
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    if (frame == 0 || frame == 4) {
      plugin_->Snapshot(1, 0);
      plugin_->GetTaskQueue()->Flush(true, true);
    }
    const platform::GlWorkCounts before = platform::GlWork();
    ASSERT_TRUE(Push(&straight));
    EXPECT_FALSE(straight);
    const platform::GlWorkCounts after = platform::GlWork();
    if (frame > 0 && frame < 4) {
      EXPECT_LE(after.draws - before.draws, 2);
      EXPECT_EQ(after.read_backs - before.read_backs, 1);
    }
  }
  std::lock_guard<std::mutex> lock(snapshots_->mutex);
  ASSERT_EQ(snapshots_->frames.size(), 2u);
  const vyx::VideoFrame& a = *snapshots_->frames[0];
  const vyx::VideoFrame& b = *snapshots_->frames[1];
  ASSERT_GT(a.dataSize, 0);
  ASSERT_EQ(a.dataSize, b.dataSize);
  int most = 0;
  for (int32_t i = 0; i < a.dataSize; ++i) most = std::max(most, std::abs(a.data[i] - b.data[i]));
  EXPECT_LE(most, 2);
}

// With a watermark on and nothing else reading the canvas, the encoder gets a copy of the
// camera's buffer with the watermark laid into it (GL draws the camera picture and the
// watermark in their part only): the picture the drawn road gives beside a watched preview,
// within 2 per sample, and the camera's own samples everywhere else.
TEST_F(VideoRenderDirectRoadTest, AWatermarkLaidIntoACopyOfTheCameraBufferIsTheDrawnPicture) {
  auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
  request->pixels = static_cast<uint8_t*>(std::calloc(8 * 8, 4));
  for (int i = 0; i < 64; ++i) {  // half-transparent green beside opaque red, premultiplied
    request->pixels[4 * i + (i % 2 == 0 ? 1 : 0)] = i % 2 == 0 ? 100 : 200;
    request->pixels[4 * i + 3] = i % 2 == 0 ? 128 : 255;
  }
  request->pixelWidth = request->pixelHeight = request->rowLength = 8;
  request->x = 0.7f, request->y = 0.1f;
  request->width = 0.25f, request->height = 0.2f;
  plugin_->AddWatermarkByBuffer(request);
  bool straight = true;
  ASSERT_TRUE(Push(&straight));  // lays the watermark out through the overlay passes
  layer_.SetWatched(true);
  std::shared_ptr<vyx::VideoFrame> drawn = Push(&straight);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->pixelBuffer->Format(), platform::PixelFormat::kBGRA);
  layer_.SetWatched(false);
  const platform::GlWorkCounts before = platform::GlWork();
  std::shared_ptr<vyx::VideoFrame> laid_in = Push(&straight);
  const platform::GlWorkCounts after = platform::GlWork();
  ASSERT_TRUE(laid_in);
  EXPECT_FALSE(straight);
  EXPECT_EQ(laid_in->pixelBuffer->Format(), platform::PixelFormat::kNV12FullRange);
  EXPECT_EQ(after.draws - before.draws, 2);
  EXPECT_EQ(after.read_backs - before.read_backs, 1);
  const std::vector<uint8_t> picture = PictureOf(laid_in->pixelBuffer);
  EXPECT_LE(MaxDifference(picture, PictureOf(drawn->pixelBuffer)), 2);
  auto camera = CameraFrame(0);
  ASSERT_TRUE(camera);
  const std::vector<uint8_t> camera_picture = PictureOf(camera->pixelBuffer);
  EXPECT_GT(MaxDifference(picture, camera_picture), 50);  // the watermark is there
  // Outside the watermark's part the samples are the camera's own, unconverted.
  int same = 0;
  for (size_t i = 0; i < picture.size(); ++i) same += picture[i] == camera_picture[i];
  EXPECT_GT(same, static_cast<int>(picture.size() * 8 / 10));
}

// On the watermark's road only the camera's samples under the watermark are uploaded (about 20k
// of a 368x640 frame's 294k texels here), and the pictures are those of the road that uploads
// and draws the whole frame, within 2 per sample, frame after frame as the camera's picture
// changes: a part uploaded out of place, or too tight, would show an earlier frame's samples.
TEST_F(VideoRenderDirectRoadTest, AWatermarkLaidInUploadsOnlyTheCameraSamplesUnderIt) {
  constexpr int32_t kW = 368, kH = 640;
  ASSERT_EQ(plugin_->SetOutputResolution(kW, kH), 0);
  auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
  request->pixels = static_cast<uint8_t*>(std::calloc(8 * 8, 4));
  for (int i = 0; i < 64; ++i) {  // half-transparent green beside opaque red, premultiplied
    request->pixels[4 * i + (i % 2 == 0 ? 1 : 0)] = i % 2 == 0 ? 100 : 200;
    request->pixels[4 * i + 3] = i % 2 == 0 ? 128 : 255;
  }
  request->pixelWidth = request->pixelHeight = request->rowLength = 8;
  request->x = request->y = 0.25f;
  request->width = request->height = 0.25f;
  plugin_->AddWatermarkByBuffer(request);
  // In-gamut content that moves from frame to frame, luma and chroma both.
  auto painted = [&](int frame) {
    const CameraPainter paint{
        [frame](int x, int y) { return static_cast<uint8_t>(70 + (x + 2 * y + 29 * frame) % 120); },
        [frame](int, int cy) { return static_cast<uint8_t>(100 + cy / 10 + 10 * frame); },
        [frame](int cx, int) { return static_cast<uint8_t>(150 - cx / 6 - 8 * frame); }};
    return CameraFrame(pts_ += 40000, kW, kH, paint);
  };
  bool straight = true;
  ASSERT_TRUE(Push(&straight, painted(0)));  // lays the watermark out through the overlay passes
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    layer_.SetWatched(false);
    const platform::GlWorkCounts before = platform::GlWork();
    std::shared_ptr<vyx::VideoFrame> laid_in = Push(&straight, painted(frame));
    const platform::GlWorkCounts after = platform::GlWork();
    ASSERT_TRUE(laid_in);
    ASSERT_EQ(laid_in->pixelBuffer->Format(), platform::PixelFormat::kNV12FullRange);
    EXPECT_EQ(after.uploads - before.uploads, 2);  // the luma and chroma planes
    // The watermark's box, two pixels around it and a sample of the planes around that.
    const int64_t texels = after.uploaded_texels - before.uploaded_texels;
    const int64_t box = (kW / 4 + 8) * (kH / 4 + 8);
    EXPECT_GE(texels, (kW / 4) * (kH / 4));
    EXPECT_LE(texels, box + box / 4);
    layer_.SetWatched(true);
    std::shared_ptr<vyx::VideoFrame> drawn = Push(&straight, painted(frame));
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->pixelBuffer->Format(), platform::PixelFormat::kBGRA);
    EXPECT_LE(MaxDifference(PictureOf(laid_in->pixelBuffer), PictureOf(drawn->pixelBuffer)), 2);
  }
}

// Overlays drawn onto the main picture leave the GL bindings as they found them: after a frame
// nobody watched, whether its watermark was laid into a copy of the camera's buffer or drawn
// onto the main picture, the next frame's preview goes to the display and not into the
// encoder's picture (a preview smaller than the output would show in its corner).
TEST_F(VideoRenderDirectRoadTest, APreviewAfterAWatermarkedFrameStaysOutOfTheEncodersPicture) {
  ASSERT_EQ(plugin_->ScreenSizeDoChange(kWidth / 2, kHeight / 2), 0);
  auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
  request->pixels = static_cast<uint8_t*>(std::calloc(8 * 8, 4));
  for (int i = 0; i < 64; ++i) request->pixels[4 * i + 1] = request->pixels[4 * i + 3] = 255;
  request->pixelWidth = request->pixelHeight = request->rowLength = 8;
  request->x = 0.6f, request->y = 0.2f;
  request->width = request->height = 0.25f;
  plugin_->AddWatermarkByBuffer(request);
  bool straight = true;
  ASSERT_TRUE(Push(&straight));  // lays the watermark out through the overlay passes
  const struct {
    const char* name;
    std::function<std::shared_ptr<vyx::VideoFrame>()> frame;
    platform::PixelFormat unwatched_output;
  } kRoads[] = {
      {"laid into the camera's buffer", [&] { return CameraFrame(pts_ += 40000); },
       platform::PixelFormat::kNV12FullRange},
      {"drawn onto the main picture", [&] { return TestFrame(pts_ += 40000); },
       platform::PixelFormat::kBGRA},
  };
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    layer_.SetWatched(false);
    std::shared_ptr<vyx::VideoFrame> unwatched = Push(&straight, road.frame());
    ASSERT_TRUE(unwatched);
    EXPECT_EQ(unwatched->pixelBuffer->Format(), road.unwatched_output);
    layer_.SetWatched(true);
    std::shared_ptr<vyx::VideoFrame> watched = Push(&straight, road.frame());
    ASSERT_TRUE(watched);
    EXPECT_LE(MaxDifference(PictureOf(unwatched->pixelBuffer), PictureOf(watched->pixelBuffer)), 2);
  }
}

TEST_F(VideoRenderPluginTest, PausedPushImageFeedsTheEncoderFromTheTick) {
  auto request = std::make_shared<RenderSetImageReq>();
  RenderImage& image = request->pauseImage;
  image.width = 8, image.height = 8;
  image.pixels = static_cast<uint8_t*>(std::malloc(8 * 8 * 4));
  for (int i = 0; i < 64; ++i) {
    image.pixels[4 * i] = 255, image.pixels[4 * i + 1] = 0, image.pixels[4 * i + 2] = 0;
    image.pixels[4 * i + 3] = 255;
  }
  ASSERT_EQ(plugin_->SetImage(request), 0);
  plugin_->SetFrameRate(25);
  plugin_->SetPaused(1);
  ASSERT_EQ(plugin_->DisplayPushImage(true, false), 0);
  std::shared_ptr<vyx::VideoFrame> out;
  for (int i = 0; i < 200 && !out; ++i) {
    out = encoder_->Frame(0);
    if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(out) << "no push frame from the render tick";
  EXPECT_EQ(out->width, kWidth);
  EXPECT_NEAR(out->data[kWidth * kHeight / 2 + kWidth / 2], 82, 2);  // red, video range
}

TEST(VideoRenderPluginShellTest, RequestsBeforeInitialAreRefusedAndTheirPixelsFreed) {
  MicroCoreHandler core;
  auto plugin = std::make_shared<VideoRenderPlugin>(&core, kVideoRenderPluginId);
  plugin->Init();
  plugin->OnRenderTimer();  // before Initial: nothing
  plugin->SetFrameRate(0);
  EXPECT_EQ(plugin->GetRenderFps(), 0);
  EXPECT_EQ(plugin->SwitchOutputMirror(), kErrRenderInvalid);
  auto buffer = std::make_shared<RenderAddWatermarkByBufferReq>();
  buffer->pixels = static_cast<uint8_t*>(std::malloc(64));
  EXPECT_EQ(plugin->AddWatermarkByBuffer(buffer), 0);
  auto image = std::make_shared<RenderSetImageReq>();
  image->pauseImage.pixels = static_cast<uint8_t*>(std::malloc(64));
  image->poorNetworkImage.pixels = static_cast<uint8_t*>(std::malloc(64));
  EXPECT_EQ(plugin->SetImage(image), 0);
  plugin->GetTaskQueue()->Flush(true, true);
  plugin->UnInit();
  // A request posted after the queue stopped still frees its block (checked by the leak
  // checker at exit).
  auto late = std::make_shared<RenderAddWatermarkByBufferReq>();
  late->pixels = static_cast<uint8_t*>(std::malloc(64));
  plugin->AddWatermarkByBuffer(late);
}

}  // namespace
}  // namespace avcore
