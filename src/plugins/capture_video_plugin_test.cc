/*
 * Runs a CaptureVideoPlugin between a fake process camera and a sink plugin, and checks both ends:
 * the camera calls it makes, and the states, result codes, frames and events that come out. The
 * fixture installs the camera and links the sink before a test starts. Tests that need frames then
 * call CaptureInit and CaptureStart, push frames straight into OnFrame or DataProcess on the test
 * thread, and read the sink right afterwards. Messages to the engine are collected as strings
 * under a mutex, so tests can count them.
 */
#include "plugins/capture_video_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/rtcore/rtc_base/video_frame.h"
#include "core/consume_notifier.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "plugins/fake_camera.h"
#include "plugins/plugin_test_util.h"

namespace avcore {
namespace {

using testing_util::FakeCamera;
using testing_util::LogLines;
using testing_util::SinkPlugin;

class CaptureVideoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    avbase::SetVideoCaptureForTesting(&camera_);
    // The lock pairs with the one in Events(), so the list stays consistent whichever thread
    // raises a message. The "ex" and "notify" prefixes keep the two message types apart even when
    // they carry the same code.
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (msg->type == kPluginMsgExEvent) {
        events_.push_back("ex " + std::to_string(static_cast<const ExEventMsg&>(*msg).id));
      } else if (msg->type == kPluginMsgEventNotify) {
        events_.push_back("notify " +
                          std::to_string(static_cast<const EventNotifyReq&>(*msg).code));
      }
      return 0;
    });
    capture_ = std::make_shared<CaptureVideoPlugin>(&core_, kCaptureVideoPluginId);
    sink_ = std::make_shared<SinkPlugin>(&core_, 13);
    capture_->Init();
    sink_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(capture_, sink_, nullptr));
    // Link changes run on the plugin's own queue. Without this flush a test could deliver a frame
    // before the sink is among the destinations.
    capture_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    capture_->UnInit();
    sink_->UnInit();
    avbase::SetVideoCaptureForTesting(nullptr);
  }

  // The default 720x1280 is a size the plugin passes on unchanged; other sizes may be stepped up,
  // as the capture size test shows. The config lives just for this call.
  int32_t InitCapture(int32_t width = 720, int32_t height = 1280) {
    CaptureVideoConfig config;
    config.width = width;
    config.height = height;
    return capture_->CaptureInit(&config);
  }

  // An NV12 frame as the camera delivers it: w x h with padded rows and (h+1)/2 chroma rows.
  void Deliver(int64_t pts_us, int width = 6, int height = 3, int stride = 8) {
    // With the defaults this is 8 * 3 luma bytes plus 8 * 2 chroma bytes, 40 in all. Rounding the
    // chroma rows up is what gives height 3 two rows instead of one.
    const int32_t size = stride * height + stride * ((height + 1) / 2);
    // The block has to come from malloc, because the plugin takes it over from the frame instead
    // of copying it.
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    // The pattern depends on the position and on the timestamp, modulo 256, so a shifted,
    // truncated or stale block shows up. For 1000000 the first byte is 64.
    for (int32_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i + pts_us);
    // NV12 has two planes, luma and interleaved chroma, with equal strides here; the last two
    // entries stay 0.
    const int32_t strides[4] = {stride, stride, 0, 0};
    avbase::VideoFrame frame(block, block, block + stride * height, nullptr, size, strides, width,
                             height, avbase::kVideoNV12, 0);
    frame.pts_us_ = pts_us;
    capture_->OnFrame(&frame);
  }

  // Returns a copy, so a caller can go through it without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Declared ahead of capture_ so that it is destroyed after it: a plugin still registered with
  // the camera unregisters in its destructor and needs the camera alive then.
  FakeCamera camera_;
  MicroCoreHandler core_;
  std::shared_ptr<CaptureVideoPlugin> capture_;
  std::shared_ptr<SinkPlugin> sink_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(CaptureVideoPluginTest, NamesItsQueueAfterNameAndId) {
  EXPECT_EQ("VideoCapture4", capture_->name());
  EXPECT_EQ("vc", capture_->tag());
  EXPECT_EQ("VideoCapture4_tid", capture_->GetTaskQueue()->name());
  // 8 is the highest state, so 9 is the first value outside the name table.
  EXPECT_STREQ("UNKNOWN_STATUS", CaptureStateName(9));
  EXPECT_STREQ("PAUSED", CaptureStateName(5));
}

// One row per control call over one run: result, state after, camera calls it made.
TEST_F(CaptureVideoPluginTest, FollowsTheStateTable) {
  struct Step {
    const char* op;
    int32_t result;
    int32_t state;
    const char* camera_calls;  // the camera calls the step made, in order
  };
  // The rows form one continuous run: each starts in the state the row before it left, so
  // inserting or moving a row changes what later ones mean. Repeating a call already in effect
  // returns 0 without touching the camera. Resume after pause or stop sends just "Resume", while
  // resume from INITED has to send "Start Resume" as start does.
  const Step kSteps[] = {
      {"start", kCaptureErrInvalidState, kCaptureUninit, ""},
      {"pause", kCaptureErrInvalidState, kCaptureUninit, ""},
      {"resume", kCaptureErrInvalidState, kCaptureUninit, ""},
      {"stop", kCaptureErrInvalidState, kCaptureUninit, ""},
      {"destroy", kCaptureErrInvalidState, kCaptureUninit, ""},
      {"init", 0, kCaptureInited, "SetCallBack Init"},
      {"init", 0, kCaptureInited, ""},
      {"stop", kCaptureErrInvalidState, kCaptureInited, ""},
      {"pause", kCaptureErrInvalidState, kCaptureInited, ""},
      {"start", 0, kCaptureStarted, "Start Resume"},
      {"start", 0, kCaptureStarted, ""},
      {"resume", 0, kCaptureStarted, ""},
      {"pause", 0, kCapturePaused, "Pause"},
      {"pause", 0, kCapturePaused, ""},
      {"resume", 0, kCaptureStarted, "Resume"},
      {"pause", 0, kCapturePaused, "Pause"},
      {"start", 0, kCaptureStarted, "Start Resume"},
      {"stop", 0, kCaptureStopped, "Stop"},
      {"stop", kCaptureErrInvalidState, kCaptureStopped, ""},
      {"pause", kCaptureErrInvalidState, kCaptureStopped, ""},
      {"resume", 0, kCaptureStarted, "Resume"},
      {"stop", 0, kCaptureStopped, "Stop"},
      {"start", 0, kCaptureStarted, "Start Resume"},
      {"destroy", 0, kCaptureUninit, "SetCallBack null UnInit"},
      {"init", 0, kCaptureInited, "SetCallBack Init"},
      {"resume", 0, kCaptureStarted, "Start Resume"},
  };
  for (const Step& step : kSteps) {
    // The fake's call list keeps growing over the run; remembering its length lets the step
    // compare just the calls it added.
    const size_t calls_before = camera_.calls.size();
    const std::string op = step.op;
    // No row expects -100, so a misspelt op, which matches none of the branches below, fails the
    // result check.
    int32_t result = -100;
    if (op == "init") result = InitCapture();
    if (op == "start") result = capture_->CaptureStart(-1, 7);
    if (op == "pause") result = capture_->CapturePause();
    if (op == "resume") result = capture_->CaptureResume();
    if (op == "stop") result = capture_->CaptureStop();
    if (op == "destroy") result = capture_->CaptureDestory();
    SCOPED_TRACE(op + " -> " + CaptureStateName(step.state));
    EXPECT_EQ(step.result, result);
    EXPECT_EQ(step.state, capture_->GetState());
    std::string calls;
    for (size_t i = calls_before; i < camera_.calls.size(); ++i) {
      calls += (calls.empty() ? "" : " ") + camera_.calls[i];
    }
    EXPECT_EQ(step.camera_calls, calls);
  }
  // Each stop told the engine the camera closed.
  std::vector<std::string> closed;
  for (const auto& e : Events()) closed.push_back(e);
  // Two rows stop successfully. The exact count also shows that the refused stop and the destroy
  // from STARTED send no such notification.
  EXPECT_EQ(2, std::count(closed.begin(), closed.end(),
                          "notify " + std::to_string(kCaptureEventCameraClosed)));
}

TEST_F(CaptureVideoPluginTest, StepsTheCaptureSizeUpAndFillsTheCameraRecord) {
  struct Case {
    int32_t w, h, out_w, out_h;
  };
  // Portrait input stays portrait and landscape stays landscape, so 540x960 becomes 720x1280 and
  // 960x540 becomes 1280x720. The last row is passed through as it is.
  const Case kCases[] = {{540, 960, 720, 1280},   {960, 540, 1280, 720}, {368, 640, 480, 640},
                         {640, 360, 640, 480},    {180, 320, 288, 352},  {320, 180, 352, 288},
                         {1080, 1920, 1080, 1920}};
  for (const Case& c : kCases) {
    // CaptureInit in INITED returns 0 without calling the camera, so without this the record of
    // the previous case would be compared. On the first pass the state is UNINIT and the refusal
    // is ignored.
    capture_->CaptureDestory();
    ASSERT_EQ(0, InitCapture(c.w, c.h));
    EXPECT_EQ(c.out_w, camera_.last_config.width) << c.w << "x" << c.h;
    EXPECT_EQ(c.out_h, camera_.last_config.height) << c.w << "x" << c.h;
  }
  EXPECT_EQ(avbase::kCaptureOutputPixelBuffer, camera_.last_config.output_type);
  EXPECT_TRUE(camera_.last_config.mirror);
  EXPECT_EQ(2, camera_.last_config.business);

  capture_->CaptureDestory();
  CaptureVideoConfig config;
  config.orientation = 1;
  // The fraction is dropped rather than rounded: 1.7 reaches the camera record as 1, not 2.
  config.exposure = 1.7f;
  config.position = 1;
  ASSERT_EQ(0, capture_->CaptureInit(&config));
  EXPECT_EQ(270, camera_.last_config.rotation);
  EXPECT_EQ(1, camera_.last_config.exposure);
  // The destroy has to come first, since an init in INITED returns 0 before a missing config
  // matters.
  EXPECT_EQ(kCaptureErrNoConfig, [&] {
    capture_->CaptureDestory();
    return capture_->CaptureInit(nullptr);
  }());
}

TEST_F(CaptureVideoPluginTest, CameraInitFailureStaysUninitAndRaisesTheEvent) {
  camera_.init_result = -1;
  EXPECT_EQ(kCaptureErrCameraOpen, InitCapture());
  EXPECT_EQ(kCaptureUninit, capture_->GetState());
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ("ex " + std::to_string(kCaptureErrCameraOpen), Events()[0]);

  camera_.init_result = 0;
  ASSERT_EQ(0, InitCapture());
  // From here the camera initialises but refuses to start, so both calls below fail and the state
  // stays INITED.
  camera_.start_result = -1;
  // A start failure from CaptureStart only returns the code; from CaptureResume it also
  // raises the event.
  EXPECT_EQ(kCaptureErrCameraOpen, capture_->CaptureStart(-1, 1));
  EXPECT_EQ(1u, Events().size());
  EXPECT_EQ(kCaptureErrCameraOpen, capture_->CaptureResume());
  EXPECT_EQ(2u, Events().size());
  EXPECT_EQ(kCaptureInited, capture_->GetState());
}

TEST_F(CaptureVideoPluginTest, DeliversCopiedFramesWithFormatStridesPtsAndStream) {
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 42));
  ASSERT_EQ(static_cast<avbase::VideoCaptureInterface::VideoCaptureCallBack*>(capture_.get()),
            camera_.callback);
  // Width 6 with stride 8 leaves two padding bytes per row, so a stride taken from the width would
  // be noticed.
  Deliver(1000000, 6, 3, 8);
  auto items = sink_->Items();
  ASSERT_EQ(1u, items.size());
  auto frame = sink_->Frame(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(kPluginDataRawVideo, frame->type);
  EXPECT_EQ(kImageFormatNV12, frame->format);
  EXPECT_EQ(6, frame->width);
  EXPECT_EQ(3, frame->height);
  EXPECT_EQ(8, frame->strides[0]);
  EXPECT_EQ(8, frame->strides[1]);
  EXPECT_EQ(1000000, frame->pts);
  EXPECT_EQ(42, frame->streamId);
  EXPECT_EQ(kCaptureVideoPluginId, frame->sourcePluginId);
  EXPECT_GT(frame->captureTimeMs, 0);
  // 8 x 3 luma bytes and two chroma rows of 8: the odd height keeps its last chroma row.
  ASSERT_EQ(8 * 3 + 8 * 2, frame->dataSize);
  for (int i = 0; i < frame->dataSize; ++i) {
    ASSERT_EQ(static_cast<uint8_t>(i + 1000000), frame->data[i]) << i;
  }
  // The frame keeps its pts in microseconds while the getter reports milliseconds: 1000000 becomes
  // 1000.
  EXPECT_EQ(1000, capture_->GetCurrentCapturePts());
}

// The capture's frame owns its block, which moves on as it is: no copy per frame.
TEST_F(CaptureVideoPluginTest, TakesTheCapturedBlockOverInsteadOfCopyingIt) {
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 1));
  const int32_t size = 8 * 3 + 8 * 2;
  auto* block = static_cast<uint8_t*>(std::calloc(size, 1));
  const int32_t strides[4] = {8, 8, 0, 0};
  avbase::VideoFrame frame(block, block, block + 8 * 3, nullptr, size, strides, 6, 3,
                           avbase::kVideoNV12, 0);
  capture_->OnFrame(&frame);
  EXPECT_EQ(nullptr, frame.Data());  // the frame let go of it, and frees nothing
  auto out = sink_->Frame(0);
  ASSERT_TRUE(out);
  // Comparing the pointers, not the bytes, is what proves that the block moved on without a copy.
  EXPECT_EQ(block, out->data);
  EXPECT_EQ(size, out->dataSize);
}

TEST_F(CaptureVideoPluginTest, PausedFramesAreCountedNotForwarded) {
  LogLines logs;
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 1));
  ASSERT_EQ(0, capture_->CapturePause());
  EXPECT_TRUE(capture_->IsCapturePaused());
  Deliver(5000000);
  EXPECT_EQ(0u, sink_->Items().size());
  // The newest pts advances even though the frame is dropped, because frames are counted before
  // the state decides on forwarding.
  EXPECT_EQ(5000, capture_->GetCurrentCapturePts());
  EXPECT_EQ(1, logs.Count("[VideoCapture]video data process, drop frame="));
  EXPECT_EQ(1, logs.Count("status=PAUSED !"));
  ASSERT_EQ(0, capture_->CaptureResume());
  Deliver(5033000);
  EXPECT_EQ(1u, sink_->Items().size());
}

TEST_F(CaptureVideoPluginTest, MeasuresTheRateOverOneSecondWindows) {
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 1));
  const int64_t t = 10000000;
  // The last of these 30 frames lies 966666 microseconds after the first, so the one-second window
  // is still open and the rate still reads 0.
  for (int i = 0; i < 30; ++i) Deliver(t + i * 1000000 / 30);
  EXPECT_EQ(0, capture_->GetCaptureFps());
  Deliver(t + 1000000);  // the 31st frame closes the window
  // The closing frame is counted too, hence 31 rather than 30.
  EXPECT_EQ(31, capture_->GetCaptureFps());
  EXPECT_EQ(31u, sink_->Items().size());
  // Stopping clears the measured rate and the newest pts, so neither getter reports values of the
  // ended run.
  ASSERT_EQ(0, capture_->CaptureStop());
  EXPECT_EQ(0, capture_->GetCaptureFps());
  EXPECT_EQ(0, capture_->GetCurrentCapturePts());
}

// NV12 of width and stride 8: an odd height has (h+1)/2 chroma rows.
TEST_F(CaptureVideoPluginTest, DropsFramesWhoseBlockIsShorterThanItsPlanes) {
  struct Case {
    int32_t height, size;
    bool forwarded;
  };
  // Height 4 needs 8 * 4 + 8 * 2 = 48 bytes, and 16 falls short. Height 3 needs 24 + 16 = 40; 36
  // would be enough if one and a half chroma rows were accepted.
  const Case kCases[] = {{4, 16, false}, {4, 48, true}, {3, 36, false}, {3, 40, true}};
  LogLines logs;
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 1));
  const int32_t strides[4] = {8, 8, 0, 0};
  size_t forwarded = 0;
  int dropped = 0;
  for (const Case& c : kCases) {
    auto* block = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(c.size)));
    avbase::VideoFrame frame(block, block, block + 8 * c.height, nullptr, c.size, strides, 8,
                             c.height, avbase::kVideoNV12, 0);
    capture_->OnFrame(&frame);
    forwarded += c.forwarded ? 1 : 0;
    dropped += c.forwarded ? 0 : 1;
    // Compares a running total, since the sink keeps the frames of earlier cases.
    EXPECT_EQ(forwarded, sink_->Items().size()) << c.height << " rows, " << c.size << " bytes";
  }
  EXPECT_EQ(dropped, logs.Count("video_frame.Data() is nullptr or  video_frame.length_ <= 0!"));
}

// Destroying the plugin without CaptureDestory (or after a camera that failed to initialise)
// must not leave it registered with the process camera.
TEST_F(CaptureVideoPluginTest, DestructionUnregistersFromTheCamera) {
  // With -1 the init fails and the state stays UNINIT, yet the callback is already set, because
  // SetCallBack precedes Init. Cleanup therefore can't depend on the state.
  for (int32_t init_result : {0, -1}) {
    camera_.init_result = init_result;
    auto other = std::make_shared<CaptureVideoPlugin>(&core_, kCaptureVideoPluginId);
    CaptureVideoConfig config;
    other->CaptureInit(&config);
    ASSERT_EQ(other.get(), camera_.callback) << init_result;
    other.reset();
    EXPECT_EQ(nullptr, camera_.callback) << init_result;
  }
}

TEST_F(CaptureVideoPluginTest, UnlinkedDestinationsStopReceiving) {
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 1));
  EXPECT_EQ(1u, capture_->DestinationCount());
  ASSERT_EQ(0, core_.UnLinkSourceDest(capture_, sink_, nullptr));
  // Unlinking is also a task on the plugin's queue, so the destination is gone for certain only
  // after the flush.
  capture_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(0u, capture_->DestinationCount());
  Deliver(1000);
  EXPECT_EQ(0u, sink_->Items().size());
}

TEST_F(CaptureVideoPluginTest, GettersAndCameraOperations) {
  // All four getters return this value while the state is UNINIT and no camera may be used.
  const float kInvalid = 268455936.0f;
  EXPECT_EQ(kInvalid, capture_->GetCameraMaxZoomFactor());
  EXPECT_EQ(kInvalid, capture_->GetCurrentExposure());
  EXPECT_EQ(kInvalid, capture_->GetMinExposure());
  EXPECT_EQ(kInvalid, capture_->GetMaxExposure());
  CameraOperationParam param;
  EXPECT_EQ(kCaptureErrInvalidState, capture_->CameraOperation(param));

  ASSERT_EQ(0, InitCapture());
  EXPECT_EQ(16.0f, capture_->GetCameraMaxZoomFactor());
  EXPECT_EQ(-2.0f, capture_->GetMinExposure());
  struct Op {
    int32_t type;
    float value;
    bool flag;
    std::vector<std::string> calls;
  };
  // Autofocus and flash read `flag`; zoom and exposure read `value`. Setting a focus point also
  // turns face mode off. Type 6 is one past the last operation and is accepted without any camera
  // call.
  const Op kOps[] = {
      {0, 0, false, {"SwitchCamera"}},
      {1, 0, true, {"SetFaceMode 1"}},
      {2, 0.5f, false, {"SetCameraFocusPoint", "SetFaceMode 0"}},
      {3, 4.0f, false, {"SetCameraZoom 4"}},
      {4, 0, true, {"SetTorch 1"}},
      {5, -1.0f, false, {"SetExposure -1"}},
      {6, 0, false, {}},
  };
  for (const Op& op : kOps) {
    camera_.calls.clear();
    param.type = op.type;
    param.value = op.value;
    param.flag = op.flag;
    EXPECT_EQ(0, capture_->CameraOperation(param)) << op.type;
    EXPECT_EQ(op.calls, camera_.calls) << op.type;
  }
  camera_.calls.clear();
  capture_->SetFrameRate(20);
  EXPECT_EQ(std::vector<std::string>{"SetCameraFPS 20"}, camera_.calls);
}

// The engine's monitor sets the frame rate on its queue while the host zooms on its own
// thread: the two take turns instead of meeting inside the camera.
TEST_F(CaptureVideoPluginTest, HostCameraOperationsAndEngineControlsTakeTurns) {
  // Holds a zoom open until the test releases it, and records whether a frame rate change arrives
  // meanwhile. The flags are atomic because the host, engine and test threads share them.
  class SlowZoomCamera : public FakeCamera {
   public:
    int32_t SetCameraZoom(float) override {
      zooming = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      zooming = false;
      return 0;
    }
    void SetCameraFPS(int32_t) override { overlapped = zooming.load(); }
    std::atomic<bool> zooming{false}, release{false}, overlapped{false};
  };
  SlowZoomCamera camera;
  // Has to happen before InitCapture, which registers the plugin with the camera installed at that
  // moment.
  avbase::SetVideoCaptureForTesting(&camera);
  ASSERT_EQ(0, InitCapture());
  std::thread host([&] {
    CameraOperationParam zoom;
    zoom.type = 3;
    zoom.value = 2.0f;
    capture_->CameraOperation(zoom);
  });
  while (!camera.zooming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread engine([&] { capture_->SetFrameRate(20); });
  // Gives the engine thread time to reach SetFrameRate while the zoom is still held. Without
  // control_mu_ it would enter the camera now and set `overlapped`.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  camera.release = true;
  host.join();
  engine.join();
  EXPECT_FALSE(camera.overlapped);
  // The plugin stays registered with this local camera until CaptureDestory, so it must let go
  // before the camera leaves scope.
  capture_->CaptureDestory();
  avbase::SetVideoCaptureForTesting(&camera_);
}

TEST_F(CaptureVideoPluginTest, ExternalRecordsAreCheckedAndForwarded) {
  ASSERT_EQ(0, InitCapture());
  ASSERT_EQ(0, capture_->CaptureStart(-1, 3));
  // Builds a 4x4 NV12 record with stride 4. The data is heap allocated because the plugin takes
  // the block over when is_pixel_buffer is false, the default.
  auto make = [](int32_t length) {
    auto record = std::make_shared<CaptureVideoPluginData>();
    record->data = std::calloc(1, static_cast<size_t>(length));
    record->length = length;
    record->pts = 777;
    record->description = std::make_unique<CaptureVideoPluginData::Description>();
    record->description->width = 4;
    record->description->height = 4;
    record->description->stride = 4;
    record->description->format = kImageFormatNV12;
    return record;
  };
  // A length shorter than the described NV12 planes (16 + 8 bytes) is refused.
  EXPECT_EQ(kCaptureErrDataNotAccepted, capture_->DataProcess(make(20), nullptr));
  EXPECT_EQ(0, capture_->DataProcess(make(24), nullptr));
  // Height 3: 12 luma bytes and two chroma rows, not one and a half.
  auto odd = make(18);
  odd->description->height = 3;
  // 12 + 4 * 2 = 20 bytes are needed, so 18 is refused.
  EXPECT_EQ(kCaptureErrDataNotAccepted, capture_->DataProcess(odd, nullptr));
  auto frame = sink_->Frame(0);
  ASSERT_TRUE(frame);
  // The description has a single stride, which also serves the chroma plane.
  EXPECT_EQ(4, frame->strides[1]);
  EXPECT_EQ(777, frame->pts);
  EXPECT_EQ(3, frame->streamId);
  auto empty = std::make_shared<CaptureVideoPluginData>();
  EXPECT_EQ(kCaptureErrDataNotAccepted, capture_->DataProcess(empty, nullptr));
  // One taken, three reported as not taken (the record without description included).
  auto monitor = capture_->GetTaskQueue()->monitor();
  // The counts cover the four DataProcess calls above: the 24-byte record was taken; the 20-byte,
  // the 18-byte and the empty one were not.
  EXPECT_EQ(1, monitor->GetCountDelta(kTaskRowVideo, kConsumeTaken));
  EXPECT_EQ(3, monitor->GetCountDelta(kTaskRowVideo, kConsumeNotTaken));
}

}  // namespace
}  // namespace avcore
