#include "engine/pusher/native_live_pusher.h"

#include <unistd.h>

#include "core/ex_event_msg.h"
#include "core/serial_task_queue.h"
#include "crash/crash_manager.h"
#include "engine/common/cloud_config_manager.h"
#include "engine/common/event_monitor.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/records/audio_data_observer_callback.h"
#include "engine/records/live_pusher_config.h"
#include "logging/log_printf.h"
#include "logging/vyx_log_adapter.h"
#include "platform/system/paths.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/live_player_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "plugins/video_sharp_process_plugin.h"

namespace engine {
namespace {

constexpr char kTag[] = "NativeLivePusher";
constexpr char kFile[] = "native_live_pusher.cpp";
constexpr int kCreateLine = 120;
constexpr int kReleaseLine = 180;
constexpr int kUnInitLine = 2698;
constexpr int kCacheDirLine = 5902;
constexpr char kUnInitLocation[] = "native_live_pusher.cpp:2698";

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kQueueName[] = "live_pusher_tid";
constexpr char kCacheSubdirectory[] = "/MorvoLivePusher_Cache/";
constexpr int32_t kCloudConfigReleaseEnvironment = 0;
constexpr int32_t kCloudConfigTimeoutMs = 300;

// The plugin's common uninitialisation, then the holder is emptied.
template <typename Plugin>
void Release(std::shared_ptr<Plugin>* holder) {
  if (!*holder) return;
  static_cast<avcore::PluginInterface*>(holder->get())->UnInit();
  holder->reset();
}

}  // namespace

NativeLivePusher::NativeLivePusher()
    : config_(std::make_shared<avcore::LivePusherConfig>()),
      custom_filter_(std::make_shared<avcore::CustomFilter>()),
      custom_detector_(std::make_shared<avcore::CustomDetector>()),
      bitrate_monitor_(std::make_shared<BitrateMonitor>()) {
  // The last constructed engine receives the process-wide event-monitor reports.
  avcore::SetMicroCoreHandler(&micro_core_);
  task_queue_ = std::make_shared<avcore::SerialTaskQueue>(avcore::SerialTaskQueue::kThreadModeFixed,
                                                          kQueueName, nullptr, nullptr);
  state_.exchange(kStateCreated);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kCreateLine,
            "create native live pusher=%p, task.queue=%p, task.queue.tid=%s",
            static_cast<void*>(this), static_cast<void*>(task_queue_.get()),
            task_queue_->GetThreadName().c_str());
}

NativeLivePusher::~NativeLivePusher() {
  UnInit();
  micro_core_.ReleaseAll();
  task_queue_->Flush(true, true);
  task_queue_->Stop();
  config_.reset();
  avcore::ClearMicroCoreHandler(&micro_core_);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kReleaseLine, "release native pusher=%p",
            static_cast<void*>(this));
  VyxLogAdapter::GetInstance().Uninit();
}

int32_t NativeLivePusher::UnInit() {
  if (!initialized_) {
    LogPrintf(rtc::kLogError, kTag, kFile, kUnInitLine, "UnInit return invalid state");
    return kErrInvalidState;
  }
  int32_t result = 0;
  task_queue_->InvokeInternal(rtc::Location("UnInit", kUnInitLocation),
                              [&] { result = UnInitInternal(); });
  return result;
}

int32_t NativeLivePusher::UnInitInternal() {
  ReleasePlugins();
  initialized_ = false;
  state_ = kStateCreated;
  return 0;
}

void NativeLivePusher::ReleasePlugins() {
  if (plugins_released_) return;
  Release(&audio_device_);
  Release(&audio_process_);
  Release(&live_player_);
  Release(&audio_encoder_);
  Release(&video_capture_);
  Release(&video_encoder_);
  Release(&video_render_);
  Release(&video_canvas_);
  Release(&custom_video_);
  Release(&rtmp_pusher_);
  Release(&video_detect_);
  Release(&video_sharp_);
  plugins_released_ = true;
}

std::string NativeLivePusher::GetSDKVersion() { return kSdkVersion; }

std::string NativeLivePusher::GetCacheDirectory() {
  const std::string path = platform::CachesDirectory() + kCacheSubdirectory;
  if (access(path.c_str(), W_OK) != 0) {
    const bool made = platform::MakeDirectories(path, platform::kPrivateDirMode);
    LogPrintf(rtc::kLogInfo, kTag, kFile, kCacheDirLine, "mkdir for %s, ret=%d", path.c_str(),
              made ? 0 : -1);
  }
  return path;
}

void NativeLivePusher::InitCloudConfig(const std::string& app_id) {
  avcore::CloudConfigManager* manager = avcore::CloudConfigManager::GetInstance();
  manager->SetUp(kCloudConfigReleaseEnvironment, GetCacheDirectory());
  avcore::CloudConfigDeviceInfo info;
  info.client_appid = app_id;
  info.sdk_version = kSdkVersion;
  manager->StartFetch(info, kCloudConfigTimeoutMs);
}

int32_t NativeLivePusher::SetCustomFilterCallbacks(void* user,
                                                   avcore::CustomFilter::CreateFn create,
                                                   avcore::CustomFilter::ProcessFn process,
                                                   avcore::CustomFilter::DestroyFn destroy) {
  return custom_filter_ ? custom_filter_->SetCallbacks(user, create, process, destroy) : 0;
}

int32_t NativeLivePusher::SetCustomDetectorCallbacks(void* user,
                                                     avcore::CustomDetector::CreateFn create,
                                                     avcore::CustomDetector::ProcessFn process,
                                                     avcore::CustomDetector::DestroyFn destroy) {
  return custom_detector_ ? custom_detector_->SetCallbacks(user, create, process, destroy) : 0;
}

void NativeLivePusher::PostExEvent(uint32_t event, int32_t value1, int32_t value2, int32_t value3,
                                   int32_t value4, int32_t value5, int64_t value6,
                                   const std::string& text1, const std::string& text2) {
  micro_core_.SendExternMsg(std::make_shared<avcore::ExEventMsg>(
      event, value1, value2, value3, value4, value5, value6, text1, text2));
}

}  // namespace engine
