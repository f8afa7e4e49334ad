#include "engine/pusher/native_live_pusher.h"

#include <unistd.h>

#include <algorithm>

#include "core/audio_device_msgs.h"
#include "core/core_task.h"
#include "core/ex_event_msg.h"
#include "core/serial_task_queue.h"
#include "crash/crash_manager.h"
#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/event_monitor.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/records/audio_data_observer_callback.h"
#include "engine/records/audio_encoder_state_rsp.h"
#include "engine/records/live_pusher_config.h"
#include "engine/records/video_encoder_records.h"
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
constexpr int kMsgLine = 5760;
constexpr char kBgmLocation[] = "native_live_pusher.cpp:5792";
constexpr char kDeliverLocation[] = "native_live_pusher.cpp:5810";

// Message types that only pass through the handler.
constexpr int32_t kPluginMsgLumoQosBitrateUpdate = 15;

constexpr uint32_t kEventNone = 0xfffe;
constexpr uint32_t kEventPushStarted = 0xf0030901;
constexpr uint32_t kEventPushRestarted = 0xf0030206;
constexpr uint32_t kEventFrameRateChanged = 0xf003020a;
constexpr uint32_t kEventLowPerformance = 0x30020303;
constexpr uint32_t kEventDownToRtmp = 0x3002090a;
// Notices in this range end a restart and reach the host.
constexpr uint32_t kRestartPassFirst = 0x30000000;
constexpr uint32_t kRestartPassLast = 0x30030900;
constexpr int32_t kVideoEncoderError = 0x10003006;
constexpr int32_t kMinDeliveredFps = 3;
constexpr int32_t kFpsMargin = 2;

bool EndsRestart(uint32_t id) { return id >= kRestartPassFirst && id <= kRestartPassLast; }

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kQueueName[] = "live_pusher_tid";
constexpr char kCacheSubdirectory[] = "/MorvoLivePusher_Cache/";
constexpr int32_t kCloudConfigReleaseEnvironment = 0;
constexpr int32_t kCloudConfigTimeoutMs = 300;

// The plugin's common uninitialisation, then the holder is emptied. Atomically: message
// senders read some holders from their own threads.
template <typename Plugin>
void Release(std::shared_ptr<Plugin>* holder) {
  if (!*holder) return;
  static_cast<avcore::PluginInterface*>(holder->get())->UnInit();
  std::atomic_store(holder, std::shared_ptr<Plugin>());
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

void NativeLivePusher::InitEventNotify(avcore::LivePusherEventCallback callback, void* user_data) {
  event_callback_ = callback;
  user_data_ = user_data;
  micro_core_.RegisterExternMsgHandler([this](const std::shared_ptr<const avcore::PluginMsg>& msg) {
    return PluginMsgProcess(msg);
  });
}

int32_t NativeLivePusher::PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg) {
  if (!msg) {
    LogPrintf(rtc::kLogError, kTag, kFile, kMsgLine, "input is error in PluginMsgProcess");
    return -2;
  }
  uint32_t id = kEventNone;
  avcore::LivePusherCallbackData data;
  bool forward = true;
  switch (msg->type) {
    case avcore::kPluginMsgExEvent: {
      auto* event = dynamic_cast<const avcore::ExEventMsg*>(msg.get());
      if (!event) return 0;
      id = static_cast<uint32_t>(event->id);
      data.value1 = event->value1;
      data.value2 = event->value2;
      data.value3 = event->value3;
      data.value4 = event->value4;
      data.value5 = event->value5;
      data.value6 = event->value6;
      data.text1 = event->text1;
      data.text2 = event->text2;
      break;
    }
    case avcore::kPluginMsgEventNotify:
      forward = OnEventNotifyReq(*msg, &id);
      break;
    case avcore::kPluginMsgCaptureEventNotify:
      forward = OnCaptureEventNotifyReq(*msg, &id);
      break;
    case avcore::kPluginMsgAudioEncoderState:
      return 0;
    case avcore::kPluginMsgVideoEncoderState:
      forward = OnVideoEncoderStateRsp(*msg, &id, &data);
      break;
    case avcore::kPluginMsgAudioPlayBGM:
      if (!config_->useQivPlayerForBGM) {
        task_queue_->PostTask(avcore::CoreTask::create(
            rtc::Location("PluginMsgProcess", kBgmLocation), "NativeLivePusher",
            avcore::kTaskCommand, [this, msg] { PlayBGM(msg); }));
      }
      return 0;
    case kPluginMsgLumoQosBitrateUpdate:
      break;
    default:
      LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "event callback, evt.id=%u", kEventNone);
      break;
  }
  const avcore::LivePusherEventCallback callback = event_callback_;
  void* const user_data = user_data_;
  if (!callback || !forward || !user_data) return 0;
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "event callback, evt.id=%u", id);
  if (id == kEventNone) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMsgLine, "msg type is unknow!");
    return -2;
  }
  task_queue_->PostTask(avcore::CoreTask::create(
      rtc::Location("PluginMsgProcess", kDeliverLocation), "ExternMsgProcess", avcore::kTaskCommand,
      [callback, id, data, user_data]() mutable {
        callback(static_cast<int>(id), data, user_data);
      }));
  return 0;
}

bool NativeLivePusher::OnEventNotifyReq(const avcore::PluginMsg& msg, uint32_t* id) {
  auto* notify = dynamic_cast<const avcore::EventNotifyReq*>(&msg);
  if (!notify) return false;
  *id = notify->code;
  bool forward = true;
  if (restarting_) {
    if (EndsRestart(*id)) {
      restarting_ = false;
    } else if (*id == kEventPushStarted) {
      *id = kEventPushRestarted;
      restarting_ = false;
    } else {
      forward = false;
    }
  }
  if (notify->code == kEventDownToRtmp) {
    avcore::ReportEventMonitor(2, "vyxDownToRtmp", {{"errCode", std::to_string(notify->value1)}});
  }
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "OnEventNotifyReq type=,%u, throw=%d",
            notify->code, forward ? 1 : 0);
  return forward;
}

bool NativeLivePusher::OnCaptureEventNotifyReq(const avcore::PluginMsg& msg, uint32_t* id) {
  auto* notify = dynamic_cast<const avcore::CaptureEventNotifyReq*>(&msg);
  if (!notify) return false;
  *id = static_cast<uint32_t>(notify->code);
  bool forward = true;
  if (restarting_) {
    forward = EndsRestart(*id);
    if (forward) restarting_ = false;
  }
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "OnCaptureEventNotifyReq type=%u , throw=%d",
            *id, forward ? 1 : 0);
  return forward;
}

bool NativeLivePusher::OnVideoEncoderStateRsp(const avcore::PluginMsg& msg, uint32_t* id,
                                              avcore::LivePusherCallbackData* data) {
  auto* rsp = dynamic_cast<const avcore::VideoEncoderStateRsp*>(&msg);
  if (!rsp) return false;
  LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "VideoEncoderStateRsp");
  if (rsp->code == kVideoEncoderError) {
    LogPrintf(rtc::kLogError, kTag, kFile, kMsgLine, "Video  Encode Error with %s",
              config_->videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::ReportEventMonitor(2, "videoEncoderError",
                               {{"errCode", std::to_string(kVideoEncoderError)},
                                {"encoderErrorRet", std::to_string(rsp->value2)}});
    return false;
  }
  const int32_t requested = rsp->value;
  const std::shared_ptr<avcore::CaptureVideoPlugin> capture = std::atomic_load(&video_capture_);
  if (rsp->code != avcore::kVideoEncoderQueueFull || requested <= 0 || !capture) return false;
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp dstFps %d", requested);
  const int32_t measured = capture->GetCaptureFps();
  const int32_t lowest = std::min(measured, requested);
  if (lowest < kMinDeliveredFps) return false;
  const int32_t fps = lowest - kFpsMargin;
  if (const std::shared_ptr<avcore::VideoEncoderPlugin> encoder =
          std::atomic_load(&video_encoder_)) {
    LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp video_encoder_ Flush");
    encoder->Flush();
  }
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp SetFrameRate dstFps %d",
            fps);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "SetFrameRate %d", fps);
  capture->SetFrameRate(fps);
  if (fps < config_->minFps && !paused_) {
    micro_core_.SendExternMsg(
        std::make_shared<avcore::ExEventMsg>(kEventLowPerformance, 0, 0, 0, 0, 0, 0, "", ""));
  }
  *id = kEventFrameRateChanged;
  data->value1 = measured;
  data->value2 = fps;
  return true;
}

void NativeLivePusher::PlayBGM(const std::shared_ptr<const avcore::PluginMsg>& msg) {
  auto* request = dynamic_cast<const avcore::AudioPlayBGMReq*>(msg.get());
  if (!request) return;
  if (live_player_ && bgm_playing_) {
    live_player_->NeedMorePlayData(request->channels, request->sample_rate, request->byte_count);
  }
  bgm_sample_rate_ = request->sample_rate;
  bgm_channels_ = request->channels;
}

}  // namespace engine
