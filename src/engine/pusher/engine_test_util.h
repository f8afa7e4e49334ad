// Helpers of the engine's tests: a recorder of the host's events, a capture plugin over the
// camera double with a known measured rate, an RTMP pusher plugin that publishes to a peer
// which accepts everything, and the loopback nginx server with ffprobe's view of a recording.
#ifndef ENGINE_PUSHER_ENGINE_TEST_UTIL_H_
#define ENGINE_PUSHER_ENGINE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/pusher_records/live_pusher_callback_data.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/fake_camera.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/rtmp_pusher.h"

namespace engine {
namespace testing_util {

// The engine with its members and internal steps in reach. Tests that put plugins into the
// holders release them before the engine's own teardown.
class OpenPusher : public NativeLivePusher {
 public:
  using NativeLivePusher::adjusted_fps_;
  using NativeLivePusher::audio_device_;
  using NativeLivePusher::audio_encoder_;
  using NativeLivePusher::audio_process_;
  using NativeLivePusher::bitrate_monitor_;
  using NativeLivePusher::config_;
  using NativeLivePusher::custom_video_;
  using NativeLivePusher::extern_video_info_;
  using NativeLivePusher::lumo_pusher_;
  using NativeLivePusher::fps_lowered_;
  using NativeLivePusher::initialized_;
  using NativeLivePusher::LivePush;
  using NativeLivePusher::micro_core_;
  using NativeLivePusher::monitor_clock_;
  using NativeLivePusher::paused_;
  using NativeLivePusher::push_url_;
  using NativeLivePusher::pushing_;
  using NativeLivePusher::render_inited_;
  using NativeLivePusher::rtmp_pusher_;
  using NativeLivePusher::SetEncodingSize;
  using NativeLivePusher::state_;
  using NativeLivePusher::statistics_;
  using NativeLivePusher::StepResolution;
  using NativeLivePusher::stream_input_;
  using NativeLivePusher::video_canvas_;
  using NativeLivePusher::video_capture_;
  using NativeLivePusher::video_encoder_;
  using NativeLivePusher::video_render_;
  using NativeLivePusher::video_sharp_;
};

// What the host's callback heard; install with InitEventNotify(&EventRecorder::Callback, &r).
class EventRecorder {
 public:
  struct Event {
    uint32_t code;
    avcore::LivePusherCallbackData data;
  };

  static void Callback(int event, avcore::LivePusherCallbackData& data, void* user) {
    auto* self = static_cast<EventRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({static_cast<uint32_t>(event), data});
  }

  // The events delivered once `queue` ran what was posted before the call.
  std::vector<Event> Take(const std::shared_ptr<avcore::SerialTaskQueue>& queue) {
    queue->Flush(true, true);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> events;
    events.swap(events_);
    return events;
  }
  // How many events with `code` were delivered so far, without waiting for the queue.
  int CountNow(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Event& e : events_) count += e.code == code;
    return count;
  }
  std::vector<uint32_t> TakeCodes(const std::shared_ptr<avcore::SerialTaskQueue>& queue) {
    std::vector<uint32_t> codes;
    for (const Event& e : Take(queue)) codes.push_back(e.code);
    return codes;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A started capture plugin over a camera double; after Make, its measured rate is `fps`.
// Control calls must come from the thread that made it.
class MeasuredCapture {
 public:
  ~MeasuredCapture() {
    if (plugin) plugin->UnInit();
    avbase::SetVideoCaptureForTesting(nullptr);
  }

  void Make(avcore::MicroCoreHandler* core, int32_t fps) {
    avbase::SetVideoCaptureForTesting(&camera);
    plugin = std::make_shared<avcore::CaptureVideoPlugin>(core, avcore::kCaptureVideoPluginId);
    plugin->Init();
    avcore::CaptureVideoConfig config;
    config.width = 720;
    config.height = 1280;
    ASSERT_EQ(plugin->CaptureInit(&config), 0);
    ASSERT_EQ(plugin->CaptureStart(-1, 1), 0);
    // fps frames spread over one second.
    for (int i = 0; i < fps; ++i) Deliver(10000000 + int64_t{i} * 1000000 / (fps - 1));
    ASSERT_EQ(plugin->GetCaptureFps(), fps);
  }

  // The rates the plugin asked the camera for, in order.
  std::vector<std::string> RateRequests() const {
    std::vector<std::string> rates;
    for (const std::string& call : camera.calls) {
      if (call.rfind("SetCameraFPS ", 0) == 0) rates.push_back(call.substr(13));
    }
    return rates;
  }

  avcore::testing_util::FakeCamera camera;
  std::shared_ptr<avcore::CaptureVideoPlugin> plugin;

 private:
  void Deliver(int64_t pts_us) {
    constexpr int32_t kSize = 24;  // a 6x2 NV12 picture in 8-byte rows
    auto* block = static_cast<uint8_t*>(std::calloc(kSize, 1));
    const int32_t strides[4] = {8, 8, 0, 0};
    avbase::VideoFrame frame(block, block, block + 16, nullptr, kSize, strides, 6, 2,
                             avbase::kVideoNV12, 0);
    frame.pts_us_ = pts_us;
    plugin->OnFrame(&frame);
  }
};

// A peer that connects at once and takes every packet; counts the SEI bytes it is given.
class AcceptingRtmp : public avcore::IRtmp {
 public:
  explicit AcceptingRtmp(std::shared_ptr<std::atomic<int32_t>> sei_bytes)
      : sei_bytes_(std::move(sei_bytes)) {}

  int32_t Connect(const char*, avcore::RtmpTimeoutCallback, void*, const char*) override {
    connected_ = true;
    return 0;
  }
  bool IsConnected() override { return connected_; }
  int32_t SendH264Data(const uint8_t*, int32_t, int32_t, int64_t, int64_t, bool) override {
    return 1;
  }
  int32_t SendH265Data(const uint8_t*, int32_t, int32_t, int64_t, int64_t, bool) override {
    return 1;
  }
  int32_t SendAacData(const uint8_t*, int32_t, int32_t, int64_t) override { return 1; }
  int32_t SendMetaData(double, double, double, double, double) override { return 1; }
  int32_t Reconnect() override { return 0; }
  void Disconnect() override { connected_ = false; }
  void SetSendTimeout(int32_t) override {}
  void Stop() override {}
  void Abort() override {}
  bool IsTimeout() override { return false; }
  int32_t SetSei(const uint8_t*, int32_t size, int32_t, int32_t, bool, bool,
                 avcore::RtmpSeiCallback, void*) override {
    if (sei_bytes_) *sei_bytes_ += size;
    return 0;
  }
  int32_t GetAvgQueuedBytes() override { return 0; }
  int32_t GetAvgSendTime() override { return 0; }
  int32_t GetSendBufferSize() override { return 0; }

 private:
  std::atomic<bool> connected_{false};
  std::shared_ptr<std::atomic<int32_t>> sei_bytes_;
};

// An RTMP pusher plugin registered with `core`; Publish starts a push to an accepting peer.
inline std::shared_ptr<avcore::RtmpPusherPlugin> MakeRtmpPusher(
    avcore::MicroCoreHandler* core, std::shared_ptr<std::atomic<int32_t>> sei_bytes = nullptr) {
  auto plugin = std::make_shared<avcore::RtmpPusherPlugin>(core, avcore::kRtmpPusherPluginId, "t");
  static_cast<avcore::PluginInterface*>(plugin.get())->Init();
  plugin->SetPusherFactory([sei_bytes] { return std::make_unique<AcceptingRtmp>(sei_bytes); });
  return plugin;
}
inline void Publish(avcore::RtmpPusherPlugin* plugin) {
  ASSERT_EQ(plugin->Init(avcore::PusherInitReq()), 0);
  ASSERT_EQ(plugin->Start("rtmp://127.0.0.1/live/key"), 0);
  ASSERT_TRUE(plugin->connected());
}
inline void Unpublish(avcore::RtmpPusherPlugin* plugin) {
  plugin->Uninit();
  static_cast<avcore::PluginInterface*>(plugin)->UnInit();
}

// Starts `server` on a free loopback port; a few tries, since another test may take the port
// between its choice and nginx's bind.
inline bool StartNginx(rtmp_test::NginxServer* server, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (server->Start(why)) return true;
  }
  return false;
}
inline std::string NginxUrl(const rtmp_test::NginxServer& server) {
  return "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/" +
         rtmp_test::kNginxTestStream;
}

// One stream of a recording as ffprobe reads it, every frame decoded and counted.
struct ProbedStream {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};
// The recording's streams; `output` gets ffprobe's text for failure messages.
inline std::vector<ProbedStream> ProbeStreams(const std::string& recording, std::string* output) {
  *output = rtmp_test::RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      recording + "' 2>&1");
  std::vector<ProbedStream> streams;
  for (const std::string& line : rtmp_test::CsvLines(*output)) {
    ProbedStream stream;
    char codec[32] = {};
    if (std::sscanf(line.c_str(), "h264,%d,%d,%d", &stream.width, &stream.height,
                    &stream.frames) == 3) {
      stream.codec = "h264";
    } else if (std::sscanf(line.c_str(), "%31[^,],%d", codec, &stream.frames) == 2) {
      stream.codec = codec;
    }
    streams.push_back(stream);
  }
  return streams;
}
inline bool HaveFfprobe() {
  return !rtmp_test::FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty();
}

}  // namespace testing_util
}  // namespace engine

#endif  // ENGINE_PUSHER_ENGINE_TEST_UTIL_H_
