// The engine over the real plugins and the Linux stand-ins, for the tests of its pipelines: an
// engine with its members in reach, the host's event recorder, and three fixtures -- the
// initialised engine over the virtual audio device, a camera preview on EGL, and a push to
// nginx with its RTMP module on loopback.
#ifndef ENGINE_PUSHER_ENGINE_PIPELINE_FIXTURE_H_
#define ENGINE_PUSHER_ENGINE_PIPELINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/video_capture.h"
#include "capture/video_capture_objc.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/core_errors.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/native_live_pusher.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_unit.h"
#include "platform/camera/camera_session.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/headless_layer.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/fake_camera.h"
#include "plugins/plugin_test_util.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "rtmp/nginx_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/scoped_process_state.h"

namespace engine {
namespace testing_util {

using platform::VirtualAudioIo;

class TestPusher : public NativeLivePusher {
 public:
  using NativeLivePusher::audio_device_;
  using NativeLivePusher::audio_process_;
  using NativeLivePusher::config;
  using NativeLivePusher::config_;
  using NativeLivePusher::custom_video_;
  using NativeLivePusher::frame_view_ids_;
  using NativeLivePusher::initialized_;
  using NativeLivePusher::InitVideoRender;
  using NativeLivePusher::live_player_;
  using NativeLivePusher::looper_id_;
  using NativeLivePusher::micro_core_;
  using NativeLivePusher::mix_audio_streams_;
  using NativeLivePusher::mix_textures_;
  using NativeLivePusher::paused_;
  using NativeLivePusher::preview_height_;
  using NativeLivePusher::preview_view_;
  using NativeLivePusher::preview_width_;
  using NativeLivePusher::push_url_;
  using NativeLivePusher::pushing_;
  using NativeLivePusher::render_inited_;
  using NativeLivePusher::restarting_;
  using NativeLivePusher::rtmp_pusher_;
  using NativeLivePusher::StartPreviewInternal;
  using NativeLivePusher::state_;
  using NativeLivePusher::StopPreviewInternal;
  using NativeLivePusher::video_canvas_;
  using NativeLivePusher::video_capture_;
  using NativeLivePusher::video_detect_;
  using NativeLivePusher::video_encoder_;
  using NativeLivePusher::video_render_;

  bool Pushing() {
    return OnQueue([this] { return pushing_ ? 1 : 0; }) == 1;
  }

  // Runs `body` on the engine queue, then lets the events it raised reach the host.
  int32_t OnQueue(const std::function<int32_t()>& body) {
    int32_t result = -1;
    task_queue()->InvokeInternal(rtc::Location("test", "test"), [&] { result = body(); });
    task_queue()->Flush(true, true);
    return result;
  }
};

// A cap, not a pace: under ThreadSanitizer on two busy cores the software GL render can fall
// to one frame a second, so the first encoded frame may take several seconds.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct EventHost {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  std::mutex mutex;
  std::vector<uint32_t> events;
  bool all_on_engine_queue = true;

  static void Callback(int event, avcore::LivePusherCallbackData&, void* user) {
    auto* host = static_cast<EventHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->events.push_back(static_cast<uint32_t>(event));
    host->all_on_engine_queue = host->all_on_engine_queue && host->queue->IsCurrent();
  }
  int Count(uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (uint32_t e : events) count += e == event;
    return count;
  }
};

// The recording's audio as mono 16-bit samples at `rate`, decoded by ffmpeg (libavcodec).
inline std::vector<int16_t> RecordedAudio(const std::string& recording, int rate) {
  const std::string raw = recording + ".pcm";
  const std::string command = "ffmpeg -v error -y -i '" + recording + "' -vn -ac 1 -ar " +
                              std::to_string(rate) + " -f s16le '" + raw + "' </dev/null 2>&1";
  rtmp_test::RunCommand(command);
  std::vector<int16_t> pcm;
  if (FILE* file = std::fopen(raw.c_str(), "rb")) {
    int16_t block[4096];
    size_t got;
    while ((got = std::fread(block, sizeof(int16_t), 4096, file)) > 0) {
      pcm.insert(pcm.end(), block, block + got);
    }
    std::fclose(file);
  }
  std::remove(raw.c_str());
  return pcm;
}

// Energy of `pcm` at `frequency` (Goertzel) over the mean energy at frequencies away from it.
inline double ToneRatio(const std::vector<int16_t>& pcm, int rate, double frequency) {
  auto energy = [&](double f) {
    const double coefficient = 2 * std::cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (int16_t sample : pcm) {
      const double s0 = sample + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  };
  double others = 0;
  int count = 0;
  for (double f = 250; f < 4000; f += 125) {
    if (std::abs(f - frequency) < 100) continue;
    others += energy(f);
    ++count;
  }
  return others > 0 ? energy(frequency) / (others / count) : 0;
}

// The process state comes first: reset before the engine exists and after it is gone.
class EngineInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VirtualAudioIo::SetManualTick(true);
    VirtualAudioIo::SetSource(std::make_shared<platform::ToneSource>(440.0, 0.5));
    VirtualAudioIo::SetSink(std::make_shared<platform::DiscardSink>());
    pusher_ = std::make_unique<TestPusher>();
    host_.queue = pusher_->task_queue();
    config_.width = 640;
    config_.height = 480;
    config_.audioSample = 48000;
  }
  void TearDown() override { pusher_.reset(); }

  int32_t Init() { return pusher_->InitWithConfig(config_, &EventHost::Callback, &host_); }

  morvo_testing::ScopedProcessStateForTest process_state_;
  avcore::testing_util::LogLines logs_;
  avcore::LivePusherConfig config_;
  EventHost host_;
  std::unique_ptr<TestPusher> pusher_;
};

// Preview over the real camera object (manual frames) and the EGL render.
class EnginePreviewTest : public EngineInitTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    EngineInitTest::SetUp();
    platform::CameraSession::SetManualFramesForTesting(true);
    camera_ =
        std::make_unique<avbase::VideoCapture>(std::make_unique<avbase::VideoCaptureObjc>(""));
    avbase::SetVideoCaptureForTesting(camera_.get());
    // The camera's smallest size keeps frames cheap under the sanitizers.
    config_.width = 352;
    config_.height = 288;
  }
  void TearDown() override {
    EngineInitTest::TearDown();
    avbase::SetVideoCaptureForTesting(nullptr);
    camera_.reset();
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) camera_->camera()->FlushCameraQueue();
  }
  bool Produce() {
    auto session = camera_->camera()->session();
    if (!session || !session->ProduceFrameForTesting()) return false;
    camera_->camera()->FlushOutputQueue();
    return true;
  }

  std::unique_ptr<avbase::VideoCapture> camera_;
  platform::HeadlessLayer layer_{64, 48};
};

// A push of camera and microphone to nginx on loopback, with pause, resume, restart and stop.
class EnginePushTest : public EnginePreviewTest {
 protected:
  void SetUp() override {
    EnginePreviewTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (!StartNginx(&server_, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  }
  std::string Url() const { return NginxUrl(server_); }
  // Camera frames a frame interval apart and the matching microphone cycles, until `done`.
  bool FeedUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      Produce();
      VirtualAudioIo::Tick(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return done();
    });
  }
  int CountTags(uint8_t type) {
    int count = 0;
    for (const rtmp_test::FlvTag& tag : rtmp_test::ReadFlvTags(server_.recording())) {
      count += tag.type == type;
    }
    return count;
  }

  rtmp_test::NginxServer server_;
};

}  // namespace testing_util
}  // namespace engine

#endif  // ENGINE_PUSHER_ENGINE_PIPELINE_FIXTURE_H_
