// What a viewer sees is what the host gave: pictures of known colours through the public pusher
// (host I420, NV12 and NV21 frames in stream mode, camera frames) and both video encoders to
// nginx on loopback, the recording decoded by libavcodec and read with the range and matrix the
// stream itself gives; the preview's read-back; a half-transparent watermark; the snapshot's row
// order.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "engine/pusher/decoded_recording.h"
#include "engine/pusher/engine_test_util.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/camera/camera_session.h"
#include "platform/gl/headless_layer.h"
#include "platform/video/pixel_buffer.h"
#include "render/png_test_util.h"
#include "rtmp/nginx_server_for_test.h"

namespace {

using engine::testing_util::DecodedPicture;
using engine::testing_util::DecodedRecording;
using engine::testing_util::Rgb;
using pusher_test::WaitFor;

constexpr int kWidth = 368, kHeight = 640;  // the 360P push, portrait
constexpr int kFps = 20;

// Twelve horizontal bands of the picture's top: a grey ramp, then the three primaries and
// three secondaries. Bands span the whole width, so crops and mirrors leave them in place.
constexpr int kBands = 12, kBandRows = 40;
const Rgb kBandColours[kBands] = {{20, 20, 20},    {64, 64, 64},    {108, 108, 108},
                                  {152, 152, 152}, {196, 196, 196}, {236, 236, 236},
                                  {200, 40, 40},   {40, 200, 40},   {40, 40, 200},
                                  {40, 200, 200},  {200, 40, 200},  {200, 200, 40}};
// Below the bands, a flat background for the watermark.
const Rgb kBackground{40, 88, 190};
constexpr int kMargin = 10;  // rows and columns left out at band edges (chroma, scaling)

struct Yuv {
  uint8_t y, u, v;
};

// BT.601 full range, the kit's one rule for every YUV picture it takes in.
Yuv ToYuv(const Rgb& c) {
  const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return {clamp(y), clamp(128 + 0.564 * (c.b - y)), clamp(128 + 0.713 * (c.r - y))};
}

const Rgb& ColourOfRow(int row) {
  return row < kBands * kBandRows ? kBandColours[row / kBandRows] : kBackground;
}

// The test picture as I420 (chroma rows pair up inside a band: 40 is even).
std::vector<uint8_t> PictureI420(int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height + 2 * cw * ch);
  uint8_t* u = frame.data() + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int row = 0; row < height; ++row) {
    const Yuv c = ToYuv(ColourOfRow(row));
    std::fill_n(frame.begin() + static_cast<ptrdiff_t>(row) * width, width, c.y);
    if (row % 2 == 0) {
      std::fill_n(u + static_cast<ptrdiff_t>(row / 2) * cw, cw, c.u);
      std::fill_n(v + static_cast<ptrdiff_t>(row / 2) * cw, cw, c.v);
    }
  }
  return frame;
}

// The same picture with interleaved chroma: NV12 (Cb first) or NV21 (Cr first).
std::vector<uint8_t> PictureTwoPlane(int width, int height, bool cr_first) {
  const std::vector<uint8_t> i420 = PictureI420(width, height);
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> out(i420.begin(), i420.begin() + static_cast<ptrdiff_t>(width) * height);
  const uint8_t* u = i420.data() + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int i = 0; i < cw * ch; ++i) {
    out.insert(out.end(), {cr_first ? v[i] : u[i], cr_first ? u[i] : v[i]});
  }
  return out;
}

// Writes `frames` copies of `i420` as a Y4M file for the camera stand-in.
bool WriteY4m(const std::string& path, int width, int height, const std::vector<uint8_t>& i420,
              int frames) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", width, height, kFps);
  for (int f = 0; f < frames; ++f) {
    std::fprintf(file, "FRAME\n");
    std::fwrite(i420.data(), 1, i420.size(), file);
  }
  return std::fclose(file) == 0;
}

// Sets the camera stand-in's file while it lives.
class ScopedCameraFile {
 public:
  ScopedCameraFile(const std::string& path, int width, int height, const std::vector<uint8_t>& i420)
      : path_(path), ok_(WriteY4m(path, width, height, i420, 4)) {
    setenv("MORVO_CAMERA_FILE", path.c_str(), 1);
  }
  ~ScopedCameraFile() {
    unsetenv("MORVO_CAMERA_FILE");
    std::remove(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

testing::AssertionResult Near(const Rgb& seen, const Rgb& expected, double tolerance) {
  if (std::abs(seen.r - expected.r) <= tolerance && std::abs(seen.g - expected.g) <= tolerance &&
      std::abs(seen.b - expected.b) <= tolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "(" << seen.r << ", " << seen.g << ", " << seen.b << ") for (" << expected.r << ", "
         << expected.g << ", " << expected.b << ")";
}

// Every band of a decoded picture within ±4 of its colour.
void ExpectBands(const DecodedPicture& picture) {
  ASSERT_EQ(picture.width, kWidth);
  ASSERT_EQ(picture.height, kHeight);
  for (int band = 0; band < kBands; ++band) {
    const int y0 = band * kBandRows;
    EXPECT_TRUE(Near(engine::testing_util::MeanRgb(picture, kMargin, y0 + kMargin, kWidth - kMargin,
                                                   y0 + kBandRows - kMargin),
                     kBandColours[band], 4))
        << "band " << band;
  }
}

// The mean colour of an RGBA picture (top row first) over [x0, x1) x [y0, y1).
Rgb MeanRgba(const std::vector<uint8_t>& rgba, int width, int x0, int y0, int x1, int y1) {
  Rgb sum{0, 0, 0};
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      const uint8_t* p = &rgba[(static_cast<size_t>(row) * width + col) * 4];
      sum.r += p[0];
      sum.g += p[1];
      sum.b += p[2];
    }
  }
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  return {sum.r / n, sum.g / n, sum.b / n};
}

// Keeps the snapshots the pusher hands over, up to `limit` of them.
struct SnapshotRecorder : MorvoLivePusherSnapshotDelegate {
  explicit SnapshotRecorder(size_t limit = SIZE_MAX) : limit(limit) {}
  void onSnapshot(MorvoLivePusher*, const MorvoImage& image) override {
    std::lock_guard<std::mutex> lock(mu);
    if (images.size() < limit) images.push_back(image);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return images.size();
  }
  const size_t limit;
  std::mutex mu;
  std::vector<MorvoImage> images;
};

// A pusher of `config` previewing into `view` at the push's size, its reports silenced; null,
// with the failure recorded, when it does not start. The view and the delegates outlive it.
std::unique_ptr<MorvoLivePusherCore> StartPreviewing(
    const std::shared_ptr<MorvoLivePushConfig>& config, MorvoView* view,
    pusher_test::PreviewDelegate* previews, MorvoLivePusherSnapshotDelegate* snapshots = nullptr) {
  view->bounds = {0, 0, kWidth, kHeight};
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  if (!pusher) {
    ADD_FAILURE() << "the configuration was refused";
    return nullptr;
  }
  pusher->SetReportSinkForTesting([](int64_t, const std::map<std::string, std::string>&) {});
  pusher->setInfoDelegate(previews);
  if (snapshots) pusher->setSnapshotDelegate(snapshots);
  if (pusher->startPreview(view) != 0 || !WaitFor([&] { return previews->previews > 0; }, 20)) {
    ADD_FAILURE() << "the preview did not start";
    return nullptr;
  }
  return pusher;
}

class ColourPushTest : public pusher_test::NginxPushTest {
 protected:
  void SetUp() override {
#if defined(MORVO_WITH_TSAN)
    // The colours do not depend on threads, and six pushes in real time take minutes there.
    GTEST_SKIP() << "the software render runs far below the frame rate under ThreadSanitizer";
#endif
    NginxPushTest::SetUp();
  }
  static uint64_t Uploaded(MorvoLivePusherCore* pusher) {
    MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
    return stats ? stats->totalFramesOfUploadedVideo : 0;
  }
  // Stops and destroys the pusher and decodes what the server recorded.
  DecodedRecording Finish(std::unique_ptr<MorvoLivePusherCore> pusher) {
    EXPECT_EQ(pusher->stopPush(), 0);
    pusher->destory();
    pusher.reset();
    server_.WaitForSessionsToEnd();
    return engine::testing_util::DecodeRecording(server_.recording());
  }

  // A new server for the next case, so that its recording is its own.
  void NextServer() {
    server_.Stop();
    std::string why;
    ASSERT_TRUE(engine::testing_util::StartNginx(&server_, &why)) << why;
  }
};

struct EncoderCase {
  const char* name;
  int64_t mode;
};
const EncoderCase kEncoders[] = {{"platform", MorvoLivePushVideoEncoderModeHard},
                                 {"software", MorvoLivePushVideoEncoderModeSoft}};

// Host frames in stream mode: I420, NV12 and NV21 memory frames, through each encoder.
TEST_F(ColourPushTest, HostFramesKeepTheirColoursThroughBothEncoders) {
  struct InputCase {
    const char* name;
    int64_t format;  // avcore::ImageFormat
    std::vector<uint8_t> frame;
  };
  const InputCase kInputs[] = {{"I420", 5, PictureI420(kWidth, kHeight)},
                               {"NV12", 8, PictureTwoPlane(kWidth, kHeight, false)},
                               {"NV21", 7, PictureTwoPlane(kWidth, kHeight, true)}};
  for (const EncoderCase& encoder : kEncoders) {
    for (const InputCase& input : kInputs) {
      SCOPED_TRACE(std::string(encoder.name) + " encoder, " + input.name);
      auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
      config->externMainStream = true;
      config->externVideoFormat = input.format;
      config->fps = kFps;
      config->videoEncoderMode = encoder.mode;
      std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
      ASSERT_NE(pusher, nullptr);
      pusher->SetReportSinkForTesting([](int64_t, const std::map<std::string, std::string>&) {});
      ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
      ASSERT_TRUE(WaitFor([&] { return pusher->isPushing(); }, 10));
      std::vector<uint8_t> pcm(config->audioSampleRate / 100 * 2, 0);  // 10 ms, mono
      const auto start = std::chrono::steady_clock::now();
      constexpr int kFrames = 2 * kFps;
      for (int i = 0; i < kFrames; ++i) {
        const uint64_t pts_us = uint64_t(i) * 1000000 / kFps;
        pusher->sendVideoData(input.frame.data(), kWidth, kHeight,
                              static_cast<int32_t>(input.frame.size()), pts_us, 0);
        for (int block = 0; block < 100 / kFps; ++block) {
          pusher->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()),
                              static_cast<int32_t>(config->audioSampleRate), 1,
                              pts_us + uint64_t(block) * 10000);
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / kFps));
      }
      ASSERT_TRUE(WaitFor([&] { return Uploaded(pusher.get()) >= kFrames / 2; }, 60));
      const DecodedRecording rec = Finish(std::move(pusher));
      ASSERT_EQ(rec.error, "");
      ASSERT_FALSE(rec.pictures.empty());
      ExpectBands(rec.pictures.back());
      NextServer();
    }
  }
}

// Camera frames ('420f' buffers) through each encoder, with a watermark of 50 % alpha placed
// from a PNG; and the preview as the host reads it back.
TEST_F(ColourPushTest, CameraFramesPreviewAndAHalfTransparentWatermarkKeepTheirColours) {
  // The camera's size for a 368x640 push; the push shows its middle 368 columns.
  constexpr int kCameraWidth = 480;
  ScopedCameraFile camera(dir_ + "/camera.y4m", kCameraWidth, kHeight,
                          PictureI420(kCameraWidth, kHeight));
  ASSERT_TRUE(camera.ok());
  // A 64x32 mark at (0.25, 0.8), width 0.5: height 0.5 x 32/64 x 368/640 = 0.14375 of the
  // picture, that is [92, 276) x [512, 604), over the background.
  const Rgb kMark{240, 200, 20};
  constexpr int kMarkAlpha = 128;
  constexpr int kMarkX0 = 92, kMarkY0 = 512, kMarkX1 = 276, kMarkY1 = 604;
  const std::string mark = dir_ + "/mark.png";
  ASSERT_TRUE(avcore::WriteSolidPng(mark, 64, 32, 240, 200, 20, kMarkAlpha));
  const double a = kMarkAlpha / 255.0;
  const Rgb kBlended{kMark.r * a + kBackground.r * (1 - a), kMark.g * a + kBackground.g * (1 - a),
                     kMark.b * a + kBackground.b * (1 - a)};

  for (const EncoderCase& encoder : kEncoders) {
    SCOPED_TRACE(std::string(encoder.name) + " encoder");
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->videoEncoderMode = encoder.mode;
    MorvoView view;
    pusher_test::PreviewDelegate previews;
    std::unique_ptr<MorvoLivePusherCore> pusher = StartPreviewing(config, &view, &previews);
    ASSERT_NE(pusher, nullptr);

    // The preview: what the host reads back from its view.
    const platform::HeadlessLayer* layer = pusher->PreviewLayerForTesting();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(WaitFor([&] { return layer->present_count() >= 5; }, 30));
    int32_t pw = 0, ph = 0;
    const std::vector<uint8_t> preview = layer->Picture(&pw, &ph);
    ASSERT_EQ(pw, kWidth);
    ASSERT_EQ(ph, kHeight);
    for (int band = 0; band < kBands; ++band) {
      const int y0 = band * kBandRows;
      EXPECT_TRUE(
          Near(MeanRgba(preview, pw, kMargin, y0 + kMargin, pw - kMargin, y0 + kBandRows - kMargin),
               kBandColours[band], 4))
          << "preview band " << band;
    }

    ASSERT_EQ(pusher->addWatermarkWithPath(mark, 0.25, 0.8, 0.5), 0);
    ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
    ASSERT_TRUE(WaitFor([&] { return pusher->isPushing(); }, 10));
    ASSERT_TRUE(WaitFor([&] { return Uploaded(pusher.get()) >= 2 * kFps; }, 120));
    const DecodedRecording rec = Finish(std::move(pusher));
    ASSERT_EQ(rec.error, "");
    ASSERT_FALSE(rec.pictures.empty());
    const DecodedPicture& last = rec.pictures.back();
    ExpectBands(last);
    EXPECT_TRUE(Near(engine::testing_util::MeanRgb(last, kMarkX0 + kMargin, kMarkY0 + kMargin,
                                                   kMarkX1 - kMargin, kMarkY1 - kMargin),
                     kBlended, 4))
        << "watermark";
    EXPECT_TRUE(Near(engine::testing_util::MeanRgb(last, kMarkX1 + kMargin, kMarkY0 + kMargin,
                                                   kWidth - kMargin, kMarkY1 - kMargin),
                     kBackground, 4))
        << "beside the watermark";
    NextServer();
  }
}

// Four quadrants, left to right and top to bottom: a picture whose mirror image differs.
const Rgb kQuadrants[4] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {230, 230, 230}};

// The quadrant means of a picture, from the inner part of each quadrant (a fitted preview or
// snapshot has bars at its edges, and the middle fifth carries the picture's number).
std::vector<Rgb> QuadrantMeans(const std::function<Rgb(int, int, int, int)>& mean, int w, int h) {
  std::vector<Rgb> out;
  for (int q = 0; q < 4; ++q) {
    const int x0 = q % 2 ? w * 13 / 20 : w / 10;
    const int y0 = q / 2 ? h * 6 / 10 : h / 4;
    out.push_back(mean(x0, y0, x0 + w / 4, y0 + h * 3 / 20));
  }
  return out;
}

// Whether `seen` shows the quadrants as painted or mirrored left to right, within ±12.
testing::AssertionResult Shows(const std::vector<Rgb>& seen, bool mirrored) {
  for (int q = 0; q < 4; ++q) {
    const int from = mirrored ? q ^ 1 : q;
    if (!Near(seen[q], kQuadrants[from], 12)) {
      return testing::AssertionFailure()
             << "quadrant " << q << ": " << Near(seen[q], kQuadrants[from], 12).message();
    }
  }
  return testing::AssertionSuccess();
}

// The push mirror and the preview mirror, from the configuration and then switched while
// pushing, each reach their own pictures: the push the one, the preview and snapshots the
// other. Camera frames carry quadrants and the number of the step they belong to.
TEST_F(ColourPushTest, MirrorsReachThePushThePreviewAndSnapshots) {
  static std::atomic<int> step{1};
  struct ScopedPainter {
    explicit ScopedPainter(platform::CameraSession::Painter painter) {
      platform::CameraSession::SetPainterForTesting(std::move(painter));
    }
    ~ScopedPainter() { platform::CameraSession::SetPainterForTesting(nullptr); }
  } painter([](platform::PixelBuffer* buffer) {
    const int w = buffer->Width(), h = buffer->Height();
    uint8_t* y = buffer->BaseAddress(0);
    uint8_t* uv = buffer->BaseAddress(1);
    const size_t ys = buffer->BytesPerRow(0), uvs = buffer->BytesPerRow(1);
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        const Yuv c = ToYuv(kQuadrants[(row >= h / 2) * 2 + (col >= w / 2)]);
        y[row * ys + col] = c.y;
        if (row % 2 == 0 && col % 2 == 0) {
          uv[(row / 2) * uvs + col] = c.u;
          uv[(row / 2) * uvs + col + 1] = c.v;
        }
      }
    }
    engine::testing_util::MarkPicture(y, ys, w, h, step.load());
  });
  SnapshotRecorder snapshots;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  config->previewMirror = true;
  MorvoView view;
  pusher_test::PreviewDelegate previews;
  std::unique_ptr<MorvoLivePusherCore> pusher =
      StartPreviewing(config, &view, &previews, &snapshots);
  ASSERT_NE(pusher, nullptr);
  ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
  ASSERT_TRUE(WaitFor([&] { return pusher->isPushing(); }, 10));
  const platform::HeadlessLayer* layer = pusher->PreviewLayerForTesting();
  ASSERT_NE(layer, nullptr);

  struct Step {
    bool push_mirror, preview_mirror;
  };
  const Step kSteps[] = {{false, true}, {true, false}};
  // The preview's quadrants, and the number of its picture (read as ReadMark does).
  auto preview_quadrants = [&] {
    int32_t pw = 0, ph = 0;
    const std::vector<uint8_t> preview = layer->Picture(&pw, &ph);
    return QuadrantMeans(
        [&](int x0, int y0, int x1, int y1) { return MeanRgba(preview, pw, x0, y0, x1, y1); }, pw,
        ph);
  };
  auto preview_number = [&] {
    int32_t pw = 0, ph = 0;
    const std::vector<uint8_t> preview = layer->Picture(&pw, &ph);
    int number = 0;
    for (int bit = 0; bit < 16; ++bit) {
      const int y0 = bit * ph / 16, y1 = (bit + 1) * ph / 16;
      const Rgb c =
          MeanRgba(preview, pw, 9 * pw / 20, y0 + (y1 - y0) / 4, 11 * pw / 20, y1 - (y1 - y0) / 4);
      number = number << 1 | (0.299 * c.r + 0.587 * c.g + 0.114 * c.b > 128 ? 1 : 0);
    }
    return number;
  };
  // The render runs in order: once the preview shows a number, every picture painted before
  // it has been drawn.
  auto show_step = [&](int number) {
    step = number;
    return WaitFor([&] { return preview_number() == number; }, 60);
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Step& s = kSteps[i];
    if (i > 0) {
      // No picture of the previous step is drawn after the switch, and none of this one before.
      ASSERT_TRUE(show_step(0));
      pusher->setPushMirror(s.push_mirror);
      pusher->setPreviewMirror(s.preview_mirror);
      ASSERT_TRUE(WaitFor([&] { return Shows(preview_quadrants(), s.preview_mirror); }, 60));
    }
    ASSERT_TRUE(show_step(i + 1));
    const uint64_t from = Uploaded(pusher.get());
    ASSERT_TRUE(WaitFor([&] { return Uploaded(pusher.get()) >= from + kFps; }, 120));
    EXPECT_TRUE(Shows(preview_quadrants(), s.preview_mirror)) << "preview";
    pusher->snapshot(1, 10);
    ASSERT_TRUE(WaitFor([&] { return snapshots.Count() == static_cast<size_t>(i + 1); }, 60));
    const MorvoImage& image = snapshots.images[i];
    EXPECT_TRUE(Shows(
        QuadrantMeans([&](int x0, int y0, int x1,
                          int y1) { return MeanRgba(image.pixels, image.width, x0, y0, x1, y1); },
                      image.width, image.height),
        s.preview_mirror))
        << "snapshot";
  }
  const DecodedRecording rec = Finish(std::move(pusher));
  ASSERT_EQ(rec.error, "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const DecodedPicture* last = nullptr;
    for (const DecodedPicture& p : rec.pictures) {
      if (engine::testing_util::ReadMark(p) == i + 1) last = &p;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(Shows(
        QuadrantMeans([&](int x0, int y0, int x1,
                          int y1) { return engine::testing_util::MeanRgb(*last, x0, y0, x1, y1); },
                      last->width, last->height),
        kSteps[i].push_mirror))
        << "push";
  }
}

// A snapshot reaches the host upright: a picture of four coloured quadrants from the camera
// comes back with each quadrant in its place.
TEST(ColourSnapshotTest, SnapshotsAreUpright) {
  char dir[] = "/tmp/morvo_snapshot_e2eXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("MORVO_CACHE_DIR", dir, 1);
  constexpr int kCameraWidth = 480;
  const Rgb kQuadrants[4] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {230, 230, 230}};
  std::vector<uint8_t> i420(static_cast<size_t>(kCameraWidth) * kHeight * 3 / 2);
  const int cw = kCameraWidth / 2;
  uint8_t* u = i420.data() + static_cast<size_t>(kCameraWidth) * kHeight;
  uint8_t* v = u + static_cast<size_t>(cw) * (kHeight / 2);
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kCameraWidth; ++col) {
      const Yuv c = ToYuv(kQuadrants[(row >= kHeight / 2) * 2 + (col >= kCameraWidth / 2)]);
      i420[static_cast<size_t>(row) * kCameraWidth + col] = c.y;
      if (row % 2 == 0 && col % 2 == 0) {
        u[(row / 2) * cw + col / 2] = c.u;
        v[(row / 2) * cw + col / 2] = c.v;
      }
    }
  }
  SnapshotRecorder recorder(1);
  {
    ScopedCameraFile camera(std::string(dir) + "/camera.y4m", kCameraWidth, kHeight, i420);
    ASSERT_TRUE(camera.ok());
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    MorvoView view;
    pusher_test::PreviewDelegate previews;
    std::unique_ptr<MorvoLivePusherCore> pusher =
        StartPreviewing(config, &view, &previews, &recorder);
    ASSERT_NE(pusher, nullptr);
    const platform::HeadlessLayer* layer = pusher->PreviewLayerForTesting();
    ASSERT_TRUE(WaitFor([&] { return layer && layer->present_count() >= 3; }, 30));
    pusher->snapshot(1, 10);
    EXPECT_TRUE(WaitFor([&] { return recorder.Count() == 1; }, 30));
    pusher->destory();
  }
  unsetenv("MORVO_CACHE_DIR");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(recorder.Count(), 1u);
  const MorvoImage& image = recorder.images[0];
  ASSERT_GT(image.width, 40);
  ASSERT_GT(image.height, 40);
  const int w = image.width, h = image.height;
  for (int q = 0; q < 4; ++q) {
    const int x0 = (q % 2) * w / 2, y0 = (q / 2) * h / 2;
    EXPECT_TRUE(
        Near(MeanRgba(image.pixels, w, x0 + w / 8, y0 + h / 8, x0 + 3 * w / 8, y0 + 3 * h / 8),
             kQuadrants[q], 6))
        << "quadrant " << q;
  }
}

}  // namespace
