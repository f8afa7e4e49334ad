#include "plugins/video_detect_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/consume_notifier.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/custom_detector.h"
#include "plugins/plugin_test_util.h"

namespace avcore {
namespace {

using testing_util::LogLines;
using testing_util::SinkPlugin;

struct HostDetector {
  int creates = 0;
  int destroys = 0;
  std::vector<std::vector<int64_t>> calls;  // data, width, height, rotation, format, extra
};

void Create(void* user) { static_cast<HostDetector*>(user)->creates++; }
void Destroy(void* user) { static_cast<HostDetector*>(user)->destroys++; }
intptr_t Process(void* data, uint32_t w, uint32_t h, int32_t rotation, int32_t format, void* extra,
                 void* user) {
  static_cast<HostDetector*>(user)->calls.push_back(
      {reinterpret_cast<int64_t>(data), w, h, rotation, format, reinterpret_cast<int64_t>(extra)});
  return 1;
}

class VideoDetectPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detect_ = std::make_shared<VideoDetectPlugin>(&core_, kVideoDetectPluginId);
    render_ = std::make_shared<SinkPlugin>(&core_, 6);
    detect_->Init();
    render_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(detect_, render_, nullptr));
    detect_->GetTaskQueue()->Flush(true, true);
    ASSERT_EQ(0, hook_->SetCallbacks(&host_, &Create, &Process, &Destroy));
  }
  void TearDown() override {
    detect_->UnInit();
    render_->UnInit();
  }

  std::shared_ptr<vyx::VideoFrame> Frame(int32_t w, int32_t h, int32_t format = kImageFormatNV12,
                                         int32_t rotation = 0) {
    const int32_t strides[4] = {w, w, 0, 0};
    return std::make_shared<vyx::VideoFrame>(w, h, strides, format, 1, rotation);
  }
  // Runs one frame through the plugin's data path, on its queue, as a link delivery would.
  void Feed(const std::shared_ptr<vyx::VideoFrame>& frame) {
    detect_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { detect_->DataProcess(frame, nullptr); });
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoDetectPlugin> detect_;
  std::shared_ptr<SinkPlugin> render_;
  HostDetector host_;
  std::shared_ptr<CustomDetector> hook_ = std::make_shared<CustomDetector>();
};

TEST_F(VideoDetectPluginTest, CallsTheDetectorOncePerFrameThenForwards) {
  ASSERT_EQ(0, detect_->SetDetector(hook_, 720, 1280));
  EXPECT_EQ(1, host_.creates);
  auto frame = Frame(64, 48, kImageFormatNV12, 90);
  Feed(frame);
  ASSERT_EQ(1u, host_.calls.size());
  EXPECT_EQ((std::vector<int64_t>{reinterpret_cast<int64_t>(frame->data), 64, 48, 90, 0, 0}),
            host_.calls[0]);
  auto items = render_->Items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(frame, items[0]);
  // Reported taken exactly once, before the detector ran.
  auto monitor = detect_->GetTaskQueue()->monitor();
  EXPECT_EQ(1, monitor->GetCountDelta(kTaskRowVideo, kConsumeTaken));
  EXPECT_EQ(0, monitor->GetCountDelta(kTaskRowVideo, kConsumeNotTaken));

  ASSERT_EQ(0, detect_->ReleaseDetector());
  EXPECT_EQ(1, host_.destroys);
  hook_->ResetUserDataPtr();  // the engine clears the hook: later frames pass untouched
  Feed(Frame(64, 48));
  EXPECT_EQ(1u, host_.calls.size());
  EXPECT_EQ(2u, render_->Items().size());
}

// Each host detector is destroyed once per create: not twice by a repeated release, and not
// never when another detector replaces it.
TEST_F(VideoDetectPluginTest, DestroysEachCreatedDetectorExactlyOnce) {
  struct Case {
    const char* ops;  // a/b: SetDetector with that host, 0: SetDetector(null), r: release
    int a_creates, a_destroys, b_creates, b_destroys;
  };
  const Case kCases[] = {
      {"arr", 1, 1, 0, 0}, {"ab", 1, 1, 1, 0},  {"arb", 1, 1, 1, 0},
      {"a0r", 1, 1, 0, 0}, {"abr", 1, 1, 1, 1}, {"arar", 2, 2, 0, 0},
  };
  for (const Case& c : kCases) {
    HostDetector a, b;
    auto hook_a = std::make_shared<CustomDetector>();
    auto hook_b = std::make_shared<CustomDetector>();
    hook_a->SetCallbacks(&a, &Create, &Process, &Destroy);
    hook_b->SetCallbacks(&b, &Create, &Process, &Destroy);
    for (const char* op = c.ops; *op; ++op) {
      if (*op == 'a') detect_->SetDetector(hook_a, 0, 0);
      if (*op == 'b') detect_->SetDetector(hook_b, 0, 0);
      if (*op == '0') detect_->SetDetector(nullptr, 0, 0);
      if (*op == 'r') detect_->ReleaseDetector();
    }
    EXPECT_EQ(c.a_creates, a.creates) << c.ops;
    EXPECT_EQ(c.a_destroys, a.destroys) << c.ops;
    EXPECT_EQ(c.b_creates, b.creates) << c.ops;
    EXPECT_EQ(c.b_destroys, b.destroys) << c.ops;
    detect_->SetDetector(nullptr, 0, 0);  // destroys what the case left created
  }
}

TEST_F(VideoDetectPluginTest, FramesTheDetectorCannotSeePassAsNotTaken) {
  ASSERT_EQ(0, detect_->SetDetector(hook_, 0, 0));
  Feed(Frame(16, 16, kImageFormatTexture2D));
  Feed(Frame(16, 16, kImageFormatTextureOES));
  auto no_data = std::make_shared<vyx::VideoFrame>(7u, 16, 16, kImageFormatRGBA, 0);
  Feed(no_data);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(3u, render_->Items().size());
  EXPECT_EQ(3, detect_->GetTaskQueue()->monitor()->GetCountDelta(kTaskRowVideo, 1));
  // Other data is neither forwarded nor reported.
  detect_->DataProcess(std::make_shared<PluginData>(kPluginDataRawAudio), nullptr);
  detect_->DataProcess(nullptr, nullptr);
  EXPECT_EQ(3u, render_->Items().size());
}

TEST_F(VideoDetectPluginTest, DropsDetectableFramesPastTheBacklog) {
  LogLines logs;
  ASSERT_EQ(0, detect_->SetDetector(hook_, 0, 0));
  auto monitor = detect_->GetTaskQueue()->monitor();
  for (int i = 0; i < 5; ++i) monitor->IncQueued(kTaskRowVideo);
  Feed(Frame(16, 16));  // exactly 5 unreported: processed
  EXPECT_EQ(1u, host_.calls.size());
  EXPECT_EQ(1u, render_->Items().size());
  for (int i = 0; i < 2; ++i) monitor->IncQueued(kTaskRowVideo);  // 6 unreported now
  Feed(Frame(16, 16));
  EXPECT_EQ(1u, host_.calls.size());
  EXPECT_EQ(1u, render_->Items().size());
  EXPECT_EQ(1, logs.Count("[VideoDet]Video Remain Count: 6 > maxCount 5, ignore this frame"));
  // Texture frames never take the backlog check.
  Feed(Frame(16, 16, kImageFormatTextureOES));
  EXPECT_EQ(2u, render_->Items().size());
}

TEST_F(VideoDetectPluginTest, ComputesTheCropAndScaleRecordOnce) {
  LogLines logs;
  Feed(Frame(1280, 720));
  EXPECT_EQ(-1, detect_->GetCropScale().deleteX);  // no output size yet
  ASSERT_EQ(0, detect_->SetDetector(nullptr, 720, 1280));
  Feed(Frame(1280, 720));
  VideoDetectPlugin::CropScale r = detect_->GetCropScale();
  EXPECT_FLOAT_EQ(875.0f, r.deleteX);
  EXPECT_FLOAT_EQ(0.0f, r.deleteY);
  EXPECT_FLOAT_EQ(720.0f / 405.0f, r.scaleX);
  EXPECT_FLOAT_EQ(1280.0f / 720.0f, r.scaleY);
  EXPECT_EQ(1, logs.Count("[VideoDet]DetectFaceAndLandmark detect face, deleteX 875.000000"));

  // A new size through SetDetector, or the same size again, keeps the record.
  detect_->SetDetector(nullptr, 480, 640);
  detect_->UpdateResolution(480, 640);
  Feed(Frame(1280, 720));
  EXPECT_FLOAT_EQ(875.0f, detect_->GetCropScale().deleteX);
  // A different size resets it; a rotated frame then swaps the axes.
  detect_->UpdateResolution(720, 1280);
  EXPECT_EQ(-1, detect_->GetCropScale().deleteX);
  Feed(Frame(720, 1280, kImageFormatNV12, 90));
  r = detect_->GetCropScale();
  EXPECT_FLOAT_EQ(875.0f, r.deleteX);
  EXPECT_FLOAT_EQ(0.0f, r.deleteY);
  EXPECT_EQ(4u, render_->Items().size());
}

TEST_F(VideoDetectPluginTest, LinkingTwiceDeliversTwiceAndUnlinkRemovesOne) {
  auto link = std::make_shared<PluginLinkInfo>(detect_, render_, nullptr);
  detect_->LinkProcess(link);
  Feed(Frame(8, 8));
  EXPECT_EQ(2u, render_->Items().size());
  detect_->UnlinkProcess(link);
  Feed(Frame(8, 8));
  EXPECT_EQ(3u, render_->Items().size());
}

// What the host's detector saw of each frame.
struct SeenBytes {
  std::vector<std::vector<uint8_t>> frames;
};

intptr_t CopyFrame(void* data, uint32_t w, uint32_t h, int32_t, int32_t, void*, void* user) {
  // The camera's NV12 block: w x h luma, then (h+1)/2 rows of whole U/V pairs.
  const size_t chroma_stride = std::max<size_t>(w, (w + 1) / 2 * 2);
  const size_t size = w * h + chroma_stride * ((h + 1) / 2);
  const auto* bytes = static_cast<const uint8_t*>(data);
  static_cast<SeenBytes*>(user)->frames.emplace_back(bytes, bytes + size);
  return 0;
}
void Ignore(void*) {}

// A camera frame over a pool's pixel buffer (padded rows, odd size) reaches the host's
// detector as the camera's blocks did: rows packed to the picture's width, the last chroma
// row and column kept. Without a host to look, nothing is packed and the frame still passes.
TEST_F(VideoDetectPluginTest, PixelBufferFramesReachTheDetectorPacked) {
  SeenBytes seen;
  auto hook = std::make_shared<CustomDetector>();
  ASSERT_EQ(0, hook->SetCallbacks(&seen, &Ignore, &CopyFrame, &Ignore));
  ASSERT_EQ(0, detect_->SetDetector(hook, 0, 0));
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, 7, 5, 64);
  ASSERT_EQ(platform::kPixelBufferOk, buffer->Lock(platform::kPixelBufferLockReadWrite));
  for (int plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < buffer->PlaneHeight(plane); ++y) {
      uint8_t* row = buffer->BaseAddress(plane) + y * buffer->BytesPerRow(plane);
      for (size_t x = 0; x < buffer->BytesPerRow(plane); ++x) {
        const bool picture = x < static_cast<size_t>(buffer->PlaneWidth(plane) * (plane + 1));
        row[x] = picture ? static_cast<uint8_t>(100 * plane + 10 * y + x) : 0xEE;
      }
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadWrite);
  const int32_t strides[4] = {static_cast<int32_t>(buffer->BytesPerRow(0)),
                              static_cast<int32_t>(buffer->BytesPerRow(1)), 0, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(buffer, 7, 5, kImageFormatNV12, strides, 1, 0);
  Feed(frame);
  ASSERT_EQ(1u, seen.frames.size());
  std::vector<uint8_t> expected;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) expected.push_back(static_cast<uint8_t>(10 * y + x));
  }
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 8; ++x) expected.push_back(static_cast<uint8_t>(100 + 10 * y + x));
  }
  EXPECT_EQ(expected, seen.frames[0]);
  EXPECT_EQ(1u, render_->Items().size());

  hook->ResetUserDataPtr();
  Feed(frame);
  EXPECT_EQ(1u, seen.frames.size());
  EXPECT_EQ(2u, render_->Items().size());
  EXPECT_FALSE(buffer->IsLocked());
}

}  // namespace
}  // namespace avcore
