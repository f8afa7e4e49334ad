/*
 * Builds, links and tears down the plugins of a live push and moves them through the states
 * created, initialised and previewing, with pushing as a flag on top of previewing. Host calls
 * such as StartPreview and StartPush become tasks on one engine queue, while plugin messages
 * travel the other way through PluginMsgProcess to the host's callback. Pictures run from capture
 * through detection and render to the encoder and the transport, sound from the device through the
 * audio process to its encoder and the same transport. InitWithConfig links the front of these
 * chains and StartPushInternal the rest, so the order is initialise, preview, push. UnInit undoes
 * whatever of this still stands.
 */
#include "engine/pusher/native_live_pusher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/pusher_records/audio_data_observer_callback.h"
#include "common/pusher_records/audio_encoder_state_rsp.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/pusher_records/video_encoder_records.h"
#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/common_params.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/rollback_guard.h"
#include "common/rtcore/rtc_base/sdk_version.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/audio_device_msgs.h"
#include "core/core_task.h"
#include "core/ex_event_msg.h"
#include "core/serial_task_queue.h"
#include "crash/crash_manager.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "engine/pusher/push_transport.h"
#include "engine/pusher/snapshot_callback.h"
#include "logging/log_printf.h"
#include "platform/system/paths.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/live_player_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "plugins/video_sharp_process_plugin.h"

namespace engine {
namespace {

constexpr const char* kTag = internal::kEngineTag;
constexpr const char* kFile = internal::kEngineFile;
constexpr int kCreateLine = 120;
constexpr int kReleaseLine = 180;
constexpr int kUnInitLine = 2698;
constexpr int kCacheDirLine = 5902;
constexpr char kUnInitLocation[] = "native_live_pusher.cpp:2698";
constexpr int kMsgLine = 5760;
constexpr char kBgmLocation[] = "native_live_pusher.cpp:5792";
constexpr char kLumoBitrateLocation[] = "native_live_pusher.cpp:5770";
constexpr char kDeliverLocation[] = "native_live_pusher.cpp:5810";
constexpr int kInitLine = 2410;
constexpr int kStepLine = 3160;
constexpr int kPreviewLine = 3920;
constexpr int kPushLine = 4460;
constexpr int kControlLine = 2520;
constexpr char kControlLocation[] = "native_live_pusher.cpp:2520";
constexpr char kPusherName[] = "iOS.PusherSDK.v4.4.8";
constexpr int32_t kBizSharpen = 1000;
constexpr int32_t kBizDenoise = 1001;
constexpr char kMicroCoreVersion[] = "07180f3b100320d49751363e6f45f46b466312";
constexpr int32_t kTickPeriodMs = 1000;
constexpr int32_t kAudioProfile23 = 23;
constexpr int32_t kAudioProfile23Rate = 44100;
// Playout is started and stopped for in-ear monitoring, not for music.
constexpr int32_t kPlayoutForCapture = avcore::kPlayoutReasonEarBack;
// Frame formats between the render and the video encoder.
constexpr int32_t kFormatPixelBuffer = 3;
constexpr int32_t kFormatI420 = 5;

// Message types that only pass through the handler.
constexpr int32_t kPluginMsgLumoQosBitrateUpdate = 15;

// Marks a message that was not translated into an event id; PluginMsgProcess answers -2 for it in
// place of calling the host.
constexpr uint32_t kEventNone = 0xfffe;
constexpr uint32_t kEventPushStarted = 0xf0030901;
// Takes the place of kEventPushStarted while a restart is under way, so the host can tell a
// restarted push from a new one.
constexpr uint32_t kEventPushRestarted = 0xf0030206;
constexpr uint32_t kEventFrameRateChanged = 0xf003020a;
constexpr uint32_t kEventLowPerformance = 0x30020303;
constexpr uint32_t kEventDownToRtmp = 0x3002090a;
// Notices in this range end a restart and reach the host.
constexpr uint32_t kRestartPassFirst = 0x30000000;
constexpr uint32_t kRestartPassLast = 0x30030900;
constexpr int32_t kMinDeliveredFps = 3;
// Taken off the lower of the measured and the requested rate. With kMinDeliveredFps at 3, the
// lowest rate that can result is 1, so the capture is not set to 0 or below.
constexpr int32_t kFpsMargin = 2;

// Both ends count. kEventDownToRtmp, 0x3002090a, lies inside and ends a restart;
// kEventPushStarted, 0xf0030901, lies above the range and is handled by name in OnEventNotifyReq.
bool EndsRestart(uint32_t id) { return id >= kRestartPassFirst && id <= kRestartPassLast; }

using avbase::kSdkVersion;
constexpr char kQueueName[] = "live_pusher_tid";
// The preview's first drawn picture is told on a queue of its own: the engine queue can be held
// for seconds by a connect that waits for its server.
constexpr char kNoticeQueueName[] = "live_pusher_notice_tid";
constexpr uint32_t kEventPreviewFirstFrame = 0x10004001;
constexpr char kCacheSubdirectory[] = "/MorvoLivePusher_Cache/";
constexpr int32_t kCloudConfigReleaseEnvironment = 0;
constexpr int32_t kCloudConfigTimeoutMs = 300;

// The plugin's common uninitialisation, then the holder is emptied. Atomically: message
// senders read some holders from their own threads.
template <typename Plugin>
void Release(std::shared_ptr<Plugin>* holder) {
  if (!*holder) return;
  static_cast<avcore::PluginInterface*>(holder->get())->UnInit();
  // A thread that loaded the holder earlier keeps its own reference: the object lives until that
  // is dropped, though it is already uninitialised by then.
  std::atomic_store(holder, std::shared_ptr<Plugin>());
}

// Before a plugin is torn down: no frame reaches a half-destroyed plugin.
void Quiesce(avcore::PluginInterface& plugin) { internal::QuiescePlugin(&plugin); }

using internal::HasScheme;
using internal::kSchemeLumo;
using internal::kSchemeRtmp;

// The text is passed as an argument to "%s", so a percent sign in it is printed and not read as a
// format.
void Log(rtc::Severity severity, int line, const char* text) {
  LogPrintf(severity, kTag, kFile, line, "%s", text);
}
// Text and number are joined without a separator, so `text` has to bring its own trailing space or
// sign.
void LogResult(rtc::Severity severity, int line, const char* text, int32_t result) {
  LogPrintf(severity, kTag, kFile, line, "%s%d", text, result);
}

}  // namespace

NativeLivePusher::NativeLivePusher()
    : config_(std::make_shared<avcore::LivePusherConfig>()),
      custom_filter_(std::make_shared<avcore::CustomFilter>()),
      custom_detector_(std::make_shared<avcore::CustomDetector>()),
      bitrate_monitor_(std::make_shared<BitrateMonitor>()),
      music_(&parts_, [this] { MakePlugin(&live_player_, avcore::kLivePlayerPluginId); }),
      transport_(
          &parts_,
          [this] {
            const auto rtmp = MakePlugin(&rtmp_pusher_, avcore::kRtmpPusherPluginId, kPusherName);
            // Held before the flag is read, and UnInit sets the flag before it reads the holder:
            // one of the two aborts the plugin.
            if (tearing_down_) rtmp->Abort();
          },
          [this] { MakePlugin(&lumo_pusher_, avcore::kLumoPusherPluginId, kPusherName); }) {
  // The last constructed engine receives the process-wide event-monitor reports.
  avcore::SetMicroCoreHandler(&micro_core_);
  task_queue_ = std::make_shared<avcore::SerialTaskQueue>(avcore::SerialTaskQueue::kThreadModeFixed,
                                                          kQueueName, nullptr, nullptr);
  notice_queue_ = std::make_shared<avcore::SerialTaskQueue>(
      avcore::SerialTaskQueue::kThreadModeFixed, kNoticeQueueName, nullptr, nullptr);
  state_.exchange(kStateCreated);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kCreateLine,
            "create native live pusher=%p, task.queue=%p, task.queue.tid=%s",
            static_cast<void*>(this), static_cast<void*>(task_queue_.get()),
            task_queue_->GetThreadName().c_str());
}

// UnInit comes first because it needs a running queue. The tick is stopped and the micro core
// emptied before the queues are flushed and stopped, and config_ goes after both, since queued
// tasks read it. On an engine that was never initialised UnInit just logs and returns, and the
// rest still runs.
NativeLivePusher::~NativeLivePusher() {
  UnInit();
  if (looper_id_) task_queue_->StopLooperTask(looper_id_);
  micro_core_.ReleaseAll();
  task_queue_->Flush(true, true);
  task_queue_->Stop();
  notice_queue_->Flush(true, true);
  notice_queue_->Stop();
  config_.reset();
  avcore::ClearMicroCoreHandler(&micro_core_);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kReleaseLine, "release native pusher=%p",
            static_cast<void*>(this));
}

int32_t NativeLivePusher::UnInit() {
  if (!initialized_) {
    LogPrintf(rtc::kLogError, kTag, kFile, kUnInitLine, "UnInit return invalid state");
    return kErrInvalidState;
  }
  // Set on the caller's thread, ahead of the queued teardown. A start or reconnect may be holding
  // the queue while it waits for its server, and the teardown task would wait behind it.
  // AbortRtmpWaits reads this flag to choose Abort over StopWorking, so the flag has to come
  // first.
  tearing_down_ = true;
  AbortRtmpWaits();
  int32_t result = 0;
  task_queue_->InvokeInternal(rtc::Location("UnInit", kUnInitLocation),
                              [&] { result = UnInitInternal(); });
  return result;
}

// Takes the engine down from its outer activities to its plugins: music, audio capture, push,
// preview, render, then the plugins themselves. A step that fails is logged and the next one still
// runs, so the result is 0. initialized_ stays true until the end, because the stop functions
// called on the way refuse an engine that is not initialised.
int32_t NativeLivePusher::UnInitInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  Log(rtc::kLogVerbose, kUnInitLine, "UnInit");
  music_.StopInternal();
  int32_t result = StopAudioCapture();
  if (result != 0) {
    LogResult(rtc::kLogError, kUnInitLine, "UnInit StopAudioCapture return ", result);
  }
  result = UninitAudioCapture();
  if (result != 0) {
    LogResult(rtc::kLogError, kUnInitLine, "UnInit UninitAudioCapture return ", result);
  }
  // Before the preview is stopped: StopPushInternal accepts kStatePreviewing alone, and
  // StopPreviewInternal leaves that state.
  if (pushing_) StopPushOfMode();
  if (state_ == kStatePreviewing) StopPreviewInternal();
  // A render set up without a preview (a shared GL context, a destroyed stream) would keep its
  // GL context past the engine's release.
  if (render_inited_ == 1) {
    UnInitVideoRender();
    UninitVideoCanvas();
  }
  Log(rtc::kLogVerbose, kUnInitLine, "uninit UnregService");
  // UninitAudioCapture returns early for a video-only engine and does not reach its own Destroy.
  // InitWithConfig may have made an audio process there too, and this call covers it.
  if (audio_process_) audio_process_->Destroy();
  ReleasePlugins();
  crash_manager_.reset();
  // No host callback is reached once the engine is torn down.
  if (custom_filter_) custom_filter_->ResetUserDataPtr();
  if (custom_detector_) custom_detector_->ResetUserDataPtr();
  std::atomic_store(&custom_filter_, std::shared_ptr<avcore::CustomFilter>());
  std::atomic_store(&custom_detector_, std::shared_ptr<avcore::CustomDetector>());
  // The view belongs to the host; dropping the pointer keeps a later render from being given a
  // view of the earlier session.
  preview_view_ = nullptr;
  state_ = kStateCreated;
  initialized_ = false;
  // Every start queued before the teardown has run: a later initialisation pushes again.
  tearing_down_ = false;
  Log(rtc::kLogVerbose, kUnInitLine, "UnInit return MORVO_COMMON_RETURN_SUCCESS");
  return 0;
}

// Replaces the plugin in `holder`. The new one is published after its Init, so other threads do
// not load it half set up; between Release and the store they load null and have to cope with
// that. Links are not carried over: a caller that replaces a linked plugin links the new one
// itself, as InitWithConfig does after making its set.
template <typename Plugin, typename... Extra>
std::shared_ptr<Plugin> NativeLivePusher::MakePlugin(std::shared_ptr<Plugin>* holder, int32_t id,
                                                     const Extra&... extra) {
  // The micro core drops every link of an id when a plugin of that id leaves: the old plugin
  // has to leave before its replacement registers and is linked, or the replacement loses its
  // links.
  if (*holder) Quiesce(**holder);
  Release(holder);
  auto plugin = std::make_shared<Plugin>(&micro_core_, id, extra...);
  static_cast<avcore::PluginInterface*>(plugin.get())->Init();
  std::atomic_store(holder, plugin);
  // A new set of plugins is released again by the next teardown.
  plugins_released_ = false;
  return plugin;
}

// Made by the engine's other source files.
template std::shared_ptr<avcore::LivePlayerPlugin> NativeLivePusher::MakePlugin(
    std::shared_ptr<avcore::LivePlayerPlugin>*, int32_t);
template std::shared_ptr<avcore::CustomVideoPlugin> NativeLivePusher::MakePlugin(
    std::shared_ptr<avcore::CustomVideoPlugin>*, int32_t);
template std::shared_ptr<avcore::VideoSharpProcessPlugin> NativeLivePusher::MakePlugin(
    std::shared_ptr<avcore::VideoSharpProcessPlugin>*, int32_t);
template std::shared_ptr<avcore::VideoCanvasPlugin> NativeLivePusher::MakePlugin(
    std::shared_ptr<avcore::VideoCanvasPlugin>*, int32_t);

// Runs once per set of plugins: plugins_released_ turns a second call into a no-op until
// MakePlugin clears it. The audio device goes before the audio process, because the device was
// given a bare pointer to that process in StartAudioCapture.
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
  Release(&lumo_pusher_);
  Release(&video_detect_);
  Release(&video_sharp_);
  plugins_released_ = true;
}

// These accessors load the holders atomically, to match the stores in MakePlugin and Release. The
// caller gets a reference of its own, so the object outlasts a replacement that happens meanwhile.
// The result is null before the plugin is made and after it is released.
std::shared_ptr<avcore::AudioDevicePlugin> NativeLivePusher::Parts::AudioDevice() const {
  return std::atomic_load(&engine_.audio_device_);
}
std::shared_ptr<avcore::AudioProcessPlugin2> NativeLivePusher::Parts::AudioProcess() const {
  return std::atomic_load(&engine_.audio_process_);
}
std::shared_ptr<avcore::AudioEncoderPlugin> NativeLivePusher::Parts::AudioEncoder() const {
  return std::atomic_load(&engine_.audio_encoder_);
}
std::shared_ptr<avcore::LivePlayerPlugin> NativeLivePusher::Parts::LivePlayer() const {
  return std::atomic_load(&engine_.live_player_);
}
std::shared_ptr<avcore::CaptureVideoPlugin> NativeLivePusher::Parts::VideoCapture() const {
  return std::atomic_load(&engine_.video_capture_);
}
std::shared_ptr<avcore::VideoEncoderPlugin> NativeLivePusher::Parts::VideoEncoder() const {
  return std::atomic_load(&engine_.video_encoder_);
}
std::shared_ptr<avcore::VideoRenderPlugin> NativeLivePusher::Parts::VideoRender() const {
  return std::atomic_load(&engine_.video_render_);
}
std::shared_ptr<avcore::VideoCanvasPlugin> NativeLivePusher::Parts::VideoCanvas() const {
  return std::atomic_load(&engine_.video_canvas_);
}
std::shared_ptr<avcore::CustomVideoPlugin> NativeLivePusher::Parts::CustomVideo() const {
  return std::atomic_load(&engine_.custom_video_);
}
std::shared_ptr<avcore::RtmpPusherPlugin> NativeLivePusher::Parts::RtmpPusher() const {
  return std::atomic_load(&engine_.rtmp_pusher_);
}
std::shared_ptr<avcore::LumoPusherPlugin> NativeLivePusher::Parts::LumoPusher() const {
  return std::atomic_load(&engine_.lumo_pusher_);
}
std::shared_ptr<avcore::ExternVideoPacketInfo> NativeLivePusher::Parts::ExternVideoInfo() const {
  return std::atomic_load(&engine_.extern_video_info_);
}

// Drops the empty holders, so callers need no null check, and holds a reference to the others for
// as long as the list lives.
std::vector<std::shared_ptr<avcore::PluginInterface>> NativeLivePusher::HeldPlugins() const {
  std::vector<std::shared_ptr<avcore::PluginInterface>> held;
  for (const auto& plugin : GetPluginList()) {
    if (plugin) held.push_back(plugin);
  }
  return held;
}

std::string NativeLivePusher::GetSDKVersion() { return kSdkVersion; }

std::string NativeLivePusher::GetCacheDirectory() {
  const std::string path = platform::CachesDirectory() + kCacheSubdirectory;
  // access fails for a missing directory and for one that cannot be written, and both lead to the
  // attempt to create it. A failure is logged and the path is returned all the same, so a caller
  // cannot take the directory for granted.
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
  // The atomic load pairs with the store in UnInitInternal, which empties the holder on the engine
  // queue. With an empty holder the call answers 0 and keeps nothing.
  const std::shared_ptr<avcore::CustomFilter> filter = std::atomic_load(&custom_filter_);
  return filter ? filter->SetCallbacks(user, create, process, destroy) : 0;
}

void NativeLivePusher::SetCustomFilterActiveCallback(avcore::CustomFilter::ActiveFn active) {
  const std::shared_ptr<avcore::CustomFilter> filter = std::atomic_load(&custom_filter_);
  if (filter) filter->SetActiveCallback(active);
}

int32_t NativeLivePusher::SetCustomDetectorCallbacks(void* user,
                                                     avcore::CustomDetector::CreateFn create,
                                                     avcore::CustomDetector::ProcessFn process,
                                                     avcore::CustomDetector::DestroyFn destroy) {
  const std::shared_ptr<avcore::CustomDetector> detector = std::atomic_load(&custom_detector_);
  return detector ? detector->SetCallbacks(user, create, process, destroy) : 0;
}

void NativeLivePusher::SetCustomDetectorActiveCallback(avcore::CustomDetector::ActiveFn active) {
  const std::shared_ptr<avcore::CustomDetector> detector = std::atomic_load(&custom_detector_);
  if (detector) detector->SetActiveCallback(active);
}

// Sends the engine's own events through the micro core's external messages, so they come back to
// PluginMsgProcess and reach the host in the same way as plugin events. They arrive there as
// kPluginMsgExEvent, which skips the restart filter: the preview events of a restart do reach the
// host.
void NativeLivePusher::PostExEvent(uint32_t event, int32_t value1, int32_t value2, int32_t value3,
                                   int32_t value4, int32_t value5, int64_t value6,
                                   const std::string& text1, const std::string& text2) {
  micro_core_.SendExternMsg(std::make_shared<avcore::ExEventMsg>(
      event, value1, value2, value3, value4, value5, value6, text1, text2));
}

void NativeLivePusher::InitEventNotify(avcore::LivePusherEventCallback callback, void* user_data) {
  // Callback and user data are set before the handler is registered, since a message may come in
  // as soon as it is.
  event_callback_ = callback;
  user_data_ = user_data;
  micro_core_.RegisterExternMsgHandler([this](const std::shared_ptr<const avcore::PluginMsg>& msg) {
    return PluginMsgProcess(msg);
  });
}

// Runs on the sender's thread, so work on the engine queue's state is posted and not done here.
// Each message is translated into an event id and data, consumed, or held back by a handler that
// returns false. The result is -2 for a null message or one that stays untranslated, and 0
// otherwise, held-back messages included.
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
      // With that player in use, the mixer's requests for music end here. Otherwise the task holds
      // a reference to the message, which keeps it alive until the queue gets to it.
      if (!config_->useQivPlayerForBGM) {
        task_queue_->PostTask(avcore::CoreTask::create(
            rtc::Location("PluginMsgProcess", kBgmLocation), "NativeLivePusher",
            avcore::kTaskCommand, [this, msg] {
              auto* request = dynamic_cast<const avcore::AudioPlayBGMReq*>(msg.get());
              if (request) music_.OnPlayRequest(*request);
            }));
      }
      return 0;
    case kPluginMsgLumoQosBitrateUpdate:
      task_queue_->PostTask(avcore::CoreTask::create(
          rtc::Location("PluginMsgProcess", kLumoBitrateLocation), "NativeLivePusher",
          avcore::kTaskCommand, [this] { FollowLumoBitrateDown(); }));
      return 0;
    default:
      LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "event callback, evt.id=%u", kEventNone);
      break;
  }
  // The task gets copies and no `this`, so delivery does not depend on the engine's fields at the
  // time it runs.
  const avcore::LivePusherEventCallback callback = event_callback_;
  void* const user_data = user_data_;
  // A null `user_data` silences the host as a null callback would: an engine initialised without
  // it gets no events.
  if (!callback || !forward || !user_data) return 0;
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "event callback, evt.id=%u", id);
  if (id == kEventNone) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kMsgLine, "msg type is unknow!");
    return -2;
  }
  EventQueue(id)->PostTask(avcore::CoreTask::create(
      rtc::Location("PluginMsgProcess", kDeliverLocation), "ExternMsgProcess", avcore::kTaskCommand,
      [callback, id, data, user_data]() mutable {
        callback(static_cast<int>(id), data, user_data);
      }));
  return 0;
}

// The first-frame notice can overtake events that were posted earlier to the engine queue; the
// host cannot rely on its order relative to them. The other events share one queue and keep their
// order.
const std::shared_ptr<avcore::SerialTaskQueue>& NativeLivePusher::EventQueue(uint32_t event) const {
  return event == kEventPreviewFirstFrame ? notice_queue_ : task_queue_;
}

// Translates a transport notice and applies the restart filter. While restarting_ is set,
// kEventPushStarted goes out as kEventPushRestarted and ends the restart, a notice that
// EndsRestart accepts goes out unchanged and ends it too, and the rest is held back. So 0xf0030901
// becomes 0xf0030206, 0x3002090a passes, and 0xf003020a is dropped.
bool NativeLivePusher::OnEventNotifyReq(const avcore::PluginMsg& msg, uint32_t* id) {
  auto* notify = dynamic_cast<const avcore::EventNotifyReq*>(&msg);
  if (!notify) return false;
  *id = notify->code;
  // The transport sees the notice before the filter, so it also follows those that the host will
  // not hear of.
  transport_.FollowEvent(*notify);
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
  // Compares the notice's own code, not `id`, which the filter above may have rewritten.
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
  // The same filter without the renaming: capture has no start event to turn into a restarted one,
  // so a notice either lies in the range and ends the restart or is dropped.
  if (restarting_) {
    forward = EndsRestart(*id);
    if (forward) restarting_ = false;
  }
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "OnCaptureEventNotifyReq type=%u , throw=%d",
            *id, forward ? 1 : 0);
  return forward;
}

// Answers an encoder that cannot keep up by slowing the capture. A failed encoder is reported to
// the event monitor and not to the host. A full queue with a positive requested rate lowers the
// frame rate, and then the host gets kEventFrameRateChanged with the measured rate in value1 and
// the new one in value2.
bool NativeLivePusher::OnVideoEncoderStateRsp(const avcore::PluginMsg& msg, uint32_t* id,
                                              avcore::LivePusherCallbackData* data) {
  auto* rsp = dynamic_cast<const avcore::VideoEncoderStateRsp*>(&msg);
  if (!rsp) return false;
  LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "VideoEncoderStateRsp");
  if (rsp->code == avcore::kVideoEncoderFailed) {
    LogPrintf(rtc::kLogError, kTag, kFile, kMsgLine, "Video  Encode Error with %s",
              config_->videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::ReportEventMonitor(2, "videoEncoderError",
                               {{"errCode", std::to_string(avcore::kVideoEncoderFailed)},
                                {"encoderErrorRet", std::to_string(rsp->value2)}});
    return false;
  }
  const int32_t requested = rsp->value;
  const std::shared_ptr<avcore::CaptureVideoPlugin> capture = std::atomic_load(&video_capture_);
  if (rsp->code != avcore::kVideoEncoderQueueFull || requested <= 0 || !capture) return false;
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp dstFps %d", requested);
  const int32_t measured = capture->GetCaptureFps();
  // Measured 24 and requested 20 give 20, and 18 after the margin. Measured 2 is below
  // kMinDeliveredFps, so the rate stays as it is: there is nothing useful left to take away.
  const int32_t lowest = std::min(measured, requested);
  if (lowest < kMinDeliveredFps) return false;
  const int32_t fps = lowest - kFpsMargin;
  if (const std::shared_ptr<avcore::VideoEncoderPlugin> encoder =
          std::atomic_load(&video_encoder_)) {
    LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp video_encoder_ Flush");
    // The encoder reported a full queue, so it is flushed before the slower rate takes effect.
    encoder->Flush();
  }
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kMsgLine, "VideoEncoderStateRsp SetFrameRate dstFps %d",
            fps);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kMsgLine, "SetFrameRate %d", fps);
  capture->SetFrameRate(fps);
  // The host gets this warning in addition to the rate change. With minFps 15, a new rate of 18
  // stays quiet and 14 warns. During a pause a low rate is no sign of a slow device, so it is held
  // back.
  if (fps < config_->minFps && !paused_) {
    micro_core_.SendExternMsg(
        std::make_shared<avcore::ExEventMsg>(kEventLowPerformance, 0, 0, 0, 0, 0, 0, "", ""));
  }
  *id = kEventFrameRateChanged;
  data->value1 = measured;
  data->value2 = fps;
  return true;
}

// Runs on the caller's thread, not on the engine queue. initialized_ is set near the end, so host
// calls that check it are refused until the plugins are made and linked. Audio capture is started
// here already, while the camera waits for the preview.
int32_t NativeLivePusher::InitWithConfig(const avcore::LivePusherConfig& config,
                                         avcore::LivePusherEventCallback callback,
                                         void* user_data) {
  LogPrintf(rtc::kLogInfo, kTag, kFile, kInitLine,
            "sdk version=%s, pusher.obj=%p, do init with config= %s", kSdkVersion,
            static_cast<void*>(this), avcore::DumpLivePusherConfig(config).c_str());
  if (!callback) {
    Log(rtc::kLogError, kInitLine, "initial with empty callback");
    return kErrInvalidParam;
  }
  if (initialized_) {
    Log(rtc::kLogError, kInitLine, "initial, but status is illegal .");
    return kErrInvalidState;
  }
  // Registered before the first plugin is made, so that events raised during the set-up find the
  // handler.
  InitEventNotify(callback, user_data);
  *config_ = config;
  InitCloudConfig(avcore::SDKCommonConfig::GetInstance()->GetPackageName());
  if (!crash_manager_) crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();
  // Corrected in the engine's copy before anything reads it: with that profile a configured 48000
  // becomes 44100, and the audio process, the device and the encoder then agree on the rate.
  if (config_->audioEncoderProfile == kAudioProfile23 &&
      config_->audioSample != kAudioProfile23Rate) {
    config_->audioSample = kAudioProfile23Rate;
  }
  SetEncodingSize(config_->width, config_->height);
  ApplyQualityMode(config_->qualityMode);
  bitrate_monitor_->SetConfig(config_);

  if (use_audio_process_) MakePlugin(&audio_process_, avcore::kAudioProcessPluginId);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kInitLine, "audio capture plugin=%p, use=%d",
            static_cast<void*>(audio_process_.get()), use_audio_device_ ? 1 : 0);
  if (use_audio_device_) {
    MakePlugin(&audio_device_, avcore::kAudioDevicePluginId);
    int32_t result = InitAudioCapture();
    if (result != 0) {
      UninitAudioCapture();
      LogResult(rtc::kLogError, kInitLine, "InitWithConfig InitAudioCapture return ", result);
      return result;
    }
    // Starts capture and playout together. For a video-only engine both this and InitAudioCapture
    // return 0 with nothing done.
    result = StartAudioCapture(true, true);
    if (result != 0) {
      StopAudioCapture();
      LogResult(rtc::kLogError, kInitLine, "InitWithConfig StartAudioCapture return ", result);
      return result;
    }
  }
  if (audio_device_ && audio_process_) {
    micro_core_.LinkSourceDest(audio_device_, audio_process_, nullptr);
  }

  MakePlugin(&video_capture_, avcore::kCaptureVideoPluginId);
  Log(rtc::kLogInfo, kInitLine, "live player plugin init");
  MakePlugin(&live_player_, avcore::kLivePlayerPluginId);
  Log(rtc::kLogInfo, kInitLine, "video render plugin init");
  MakePlugin(&video_render_, avcore::kVideoRenderPluginId);
  Log(rtc::kLogInfo, kInitLine, "video detector plugin init");
  MakePlugin(&video_detect_, avcore::kVideoDetectPluginId);
  Log(rtc::kLogInfo, kInitLine, "audio encoder plugin init");
  MakePlugin(&audio_encoder_, avcore::kAudioEncoderPluginId);
  Log(rtc::kLogInfo, kInitLine, "video encoder plugin init");
  MakePlugin(&video_encoder_, avcore::kVideoEncoderPluginId);

  // Camera pictures pass the detector on their way to the render. The link from the render to the
  // encoder is left to StartPushInternal, so a preview alone encodes nothing.
  int32_t result = micro_core_.LinkSourceDest(video_capture_, video_detect_, nullptr);
  if (result == 0) result = micro_core_.LinkSourceDest(video_detect_, video_render_, nullptr);
  if (result != 0) {
    LogResult(rtc::kLogError, kInitLine, "InitWithConfig() LinkSourceDest is fail. ret ", result);
    return result;
  }
  // Sets the render up before there is a preview view or size. render_inited_ is then 1, so the
  // later InitVideoRender returns at once and StartPreview hands over the view and the size
  // itself.
  if (config_->requireGLSharedContext) InitVideoRender(true);

  PostExEvent(kEventInitialized, 0, 0, 0, 0, 0, 0, "", "");
  state_ = kStateInitialized;
  restarting_ = false;
  initialized_ = true;
  StartTick();
  LogPrintf(rtc::kLogInfo, kTag, kFile, kInitLine, "pusher init with config success, obj%p",
            static_cast<void*>(this));
  return 0;
}

void NativeLivePusher::StartTick() {
  // A tick of an earlier initialisation keeps running until it is unregistered: dropping its
  // handle alone would leave two ticks.
  if (looper_id_) task_queue_->StopLooperTask(looper_id_);
  looper_id_ = task_queue_->StartLooperTask(kTickPeriodMs, [this] { LivePush(); });
}

// The flags cross over: videoOnly switches the audio half off, and audioOnly below switches the
// picture half off. With both false the two halves run.
bool NativeLivePusher::AudioOff() const { return config_->videoOnly; }
bool NativeLivePusher::VideoOff() const { return config_->audioOnly; }

// The render's output and the encoder's input both take their format from here, so the answer has
// to stay the same between InitVideoRender and InitVideoEncoder. encoderMode 0 without sharpening
// gives 3, pixel buffers; encoderMode 1, or a sharpening plugin with useSharpForScreenPush set,
// gives 5, I420.
int32_t NativeLivePusher::OutputFormat() const {
  const bool sharp = video_sharp_ && config_->useSharpForScreenPush;
  return config_->encoderMode != 0 || sharp ? kFormatI420 : kFormatPixelBuffer;
}

int32_t NativeLivePusher::InitVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "InitVideoCapture");
  // A missing plugin counts as success, here and in the other camera steps, so a sequence goes on
  // without a camera plugin.
  if (!video_capture_) return 0;
  avcore::CaptureVideoConfig params;
  params.position = config_->cameraPosition;
  params.width = config_->width;
  params.height = config_->height;
  params.unused1 = 0;
  params.fps = config_->fps;
  params.orientation = config_->orientaion;
  params.unused2 = config_->captureParam;
  params.unused3 = 8;
  params.autoFocus = config_->autoFocus;
  params.flash = config_->flash;
  params.unused4 = false;
  params.exposure = 0.0f;
  return video_capture_->CaptureInit(&params);
}

int32_t NativeLivePusher::UnInitVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "UnInitVideoCapture");
  if (!video_capture_) return 0;
  Quiesce(*video_capture_);
  // The capture's view in the render goes with the capture. The entry has to be erased as well:
  // InitVideoRender adds with emplace, which does not overwrite, so a leftover entry would keep
  // the old view id for the next preview.
  const auto view = frame_view_ids_.find(video_capture_->id());
  if (video_render_ && view != frame_view_ids_.end()) {
    video_render_->DestroyRenderMixFlowView(view->second);
    frame_view_ids_.erase(view);
  }
  return video_capture_->CaptureDestory();
}

int32_t NativeLivePusher::startVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "startVideoCapture");
  if (!video_capture_) return 0;
  // Without a frame view (adding it failed) the frames carry no view id.
  const auto view = frame_view_ids_.find(video_capture_->id());
  return video_capture_->CaptureStart(-1, view != frame_view_ids_.end() ? view->second : -1);
}

int32_t NativeLivePusher::stopVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "stopVideoCapture");
  return video_capture_ ? video_capture_->CaptureStop() : 0;
}

int32_t NativeLivePusher::pauseVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "pauseVideoCapture");
  if (!video_capture_) return 0;
  const int32_t result = video_capture_->CapturePause();
  LogResult(rtc::kLogVerbose, kStepLine, "pauseVideoCapture return result ", result);
  return result;
}

int32_t NativeLivePusher::resumeVideoCapture() {
  Log(rtc::kLogInfo, kStepLine, "resumeVideoCapture()");
  if (!video_capture_) return 0;
  const int32_t result = video_capture_->CaptureResume();
  LogResult(rtc::kLogVerbose, kStepLine, "resumeVideoCapture return result ", result);
  return result;
}

// Creates the GL context, attaches it, initialises the render and hands it the filter, window,
// size and mirror settings. An audio-only engine and a render that is already set up return 0 at
// once. render_inited_ is set last, so a failed attach leaves it unset and a later call tries
// again.
int32_t NativeLivePusher::InitVideoRender(bool display) {
  if (VideoOff() || render_inited_ == 1) return 0;
  auto request = std::make_shared<avcore::RenderInitReq>();
  request->width = config_->width;
  request->height = config_->height;
  request->format = OutputFormat();
  request->flag0 = true;
  request->hasPreview = display;
  // A nonzero adjusted_fps_ wins over the configured rate: 20 against a configured 30 gives 20.
  // InitVideoEncoder chooses in the same way, which keeps the render and the encoder at one rate.
  const int32_t fps = adjusted_fps_ != 0 ? adjusted_fps_ : config_->fps;
  if (!video_render_) return 0;
  video_render_->CreateGLContext();
  video_render_->OnRenderTimer();
  platform::EglContext* context = video_render_->AttachGLContext(nullptr);
  if (!context) {
    LogPrintf(rtc::kLogError, kTag, kFile, kStepLine, "video.render=%p attach gl context ailure .",
              static_cast<void*>(this));
    return -1;
  }
  // The context pointer travels in value6, the one 64-bit number of an event; value1 to value5
  // have 32 bits and would cut it.
  PostExEvent(kEventRenderContextCreated, 0, 0, 0, 0, 0, reinterpret_cast<intptr_t>(context), "",
              "");
  video_render_->SetCustomBeauty(custom_filter_);
  video_render_->SetSnapshotCallback(overlays_.snapshot_callback());
  video_render_->Initial(request);
  video_render_->SetFrameRate(fps);
  // A product of 0 means that no view size has been given, as with a render set up at
  // initialisation, and the size is then skipped. The cast makes the multiplication 64-bit, so two
  // large 32-bit sides cannot overflow.
  if (static_cast<int64_t>(preview_width_) * preview_height_ > 0) {
    video_render_->ScreenSizeDoChange(preview_width_, preview_height_);
  }
  int32_t view_id = -1;
  // The view id is kept under the id of the plugin that supplies the pictures, the camera first
  // and the custom source if there is no camera. A failure is tolerated: no entry is made and
  // startVideoCapture passes -1.
  if (video_render_->AddFrameView(false, true, &view_id) == 0) {
    if (video_capture_) {
      frame_view_ids_.emplace(video_capture_->id(), view_id);
    } else if (custom_video_) {
      frame_view_ids_.emplace(custom_video_->id(), view_id);
    }
  }
  video_render_->SetDisplayWindow(preview_view_, 0);
  if (config_->pushMirror) video_render_->SwitchOutputMirror();
  if (config_->previewMirror) video_render_->SwitchPreviewMirror();
  if (video_detect_) video_detect_->SetDetector(custom_detector_, config_->width, config_->height);
  video_render_->SetDisplayMode(config_->displayMode);
  render_inited_ = 1;
  return 0;
}

// A failed Destroy is logged and the rest goes on, because the window and the GL context have to
// be let go in that case too. The result is that of detaching the context. The detector is
// released along with the render, as InitVideoRender set both up.
int32_t NativeLivePusher::UnInitVideoRender() {
  Log(rtc::kLogInfo, kStepLine, "UnInitVideoRender");
  if (VideoOff() || !video_render_) return 0;
  Quiesce(*video_render_);
  const int32_t destroyed = video_render_->Destroy();
  if (destroyed != 0) {
    LogResult(rtc::kLogError, kStepLine, "UnInitVideoRender destory return ", destroyed);
  }
  video_render_->DestroyDisplayWindow();
  const int32_t result = video_render_->DetachGLContext();
  PostExEvent(kEventRenderReleased, 0, 0, 0, 0, 0, 0, "", "");
  if (video_detect_) {
    Quiesce(*video_detect_);
    video_detect_->ReleaseDetector();
  }
  render_inited_ = 0;
  LogResult(rtc::kLogVerbose, kStepLine, "uninit_video_render return ", result);
  return result;
}

int32_t NativeLivePusher::InitAudioCapture() {
  Log(rtc::kLogInfo, kStepLine, "InitAudioCapture");
  if (AudioOff()) return 0;
  int32_t result = 0;
  if (audio_process_) result = audio_process_->Create(config_->audioSample, config_->audioChannel);
  if (!audio_device_) return result;
  Log(rtc::kLogVerbose, kStepLine, "InitAudioCapture Init AudioCapture");
  avcore::AudioDeviceConfig params;
  params.sample_rate = config_->audioSample;
  params.channels = config_->audioChannel;
  params.audio_format = config_->audioFormat;
  params.audio_scene = config_->audioScene;
  params.session_restriction = config_->audioSessionOperationRestriction;
  result = audio_device_->InitDevice(params);
  if (result != 0)
    LogResult(rtc::kLogError, kStepLine, "InitAudioCapture init fail. result: ", result);
  return result;
}

int32_t NativeLivePusher::UninitAudioCapture() {
  Log(rtc::kLogInfo, kStepLine, "UninitAudioCapture");
  if (AudioOff() || (!audio_device_ && !audio_process_)) return 0;
  Log(rtc::kLogVerbose, kStepLine, "UnInit audio capture");
  int32_t result = 0;
  if (audio_device_) {
    // The observer and the device go before the audio process, since the device feeds it: in the
    // other order, captured sound could still arrive at a destroyed process.
    audio_device_->UnRegisterAudioDataObserver();
    Quiesce(*audio_device_);
    result = audio_device_->UnInitDevice();
  }
  Log(rtc::kLogVerbose, kStepLine, "UnInit audio process");
  if (audio_process_) {
    Quiesce(*audio_process_);
    if (audio_process_->Destroy() != 0) return -1;
    result = 0;
  }
  LogResult(rtc::kLogInfo, kStepLine, "uninit audio capture result ", result);
  return result;
}

// Starts the two halves on request: capture with its source in the mix, and playout. Both halves
// need the device and the audio process; with either missing, nothing starts and the result is 0.
int32_t NativeLivePusher::StartAudioCapture(bool start_device, bool start_playout) {
  Log(rtc::kLogInfo, kStepLine, "StartAudioCapture");
  if (AudioOff()) return 0;
  int32_t err = 0;
  const bool both = audio_device_ && audio_process_;
  if (start_device && both) {
    Log(rtc::kLogVerbose, kStepLine, "StartCapture");
    err = audio_device_->StartCapture();
    if (err != 0) return err;
    err = audio_process_->Create(config_->audioSample, config_->audioChannel);
    // Makes the microphone a source of the mix. The id is stored in the device, where
    // StopAudioCapture finds it for removal and SetCaptureAudioVolume for the level.
    const int32_t source = audio_process_->AddAudioSource(0, config_->audioScene);
    if (source < 0) return kErrAudioSourceRefused;
    audio_device_->capture_source_id.store(source);
  }
  if (!start_playout || !both) return err;
  const int32_t result = audio_device_->StartPlayoutFor(kPlayoutForCapture);
  // Brings back a headset state that the configuration holds from an earlier SetHeadSet.
  if (config_->headsetOn) audio_process_->SetHeadSetOn(true);
  // The device gets a bare pointer and no share in the process's life. The process therefore has
  // to be taken down after the device, an order that UninitAudioCapture and ReleasePlugins keep.
  audio_device_->RegisterAudioTransport(audio_process_.get());
  return result;
}

// Capture stops before its source leaves the mix, so no fresh samples arrive for a source that is
// gone. The result is that of the playout stop.
int32_t NativeLivePusher::StopAudioCapture() {
  Log(rtc::kLogInfo, kStepLine, "StopAudioCapture");
  if (AudioOff() || !audio_device_) return 0;
  audio_device_->StopCapture();
  const int32_t result = audio_device_->StopPlayoutFor(kPlayoutForCapture);
  if (audio_process_) audio_process_->RemoveAudioSource(audio_device_->capture_source_id.load());
  return result;
}

int32_t NativeLivePusher::PauseAudioCapture() {
  Log(rtc::kLogInfo, kStepLine, "PauseAudioCapture");
  LogResult(rtc::kLogVerbose, kStepLine, "PauseAudioCapture return result = ", 0);
  return 0;
}

int32_t NativeLivePusher::ResumeAudioCapture() {
  Log(rtc::kLogVerbose, kStepLine, "ResumeAudioCapture");
  LogResult(rtc::kLogVerbose, kStepLine, "ResumeAudioCapture return result = ", 0);
  return 0;
}

int32_t NativeLivePusher::InitAudioEncoder(bool lumo_push) {
  Log(rtc::kLogVerbose, kStepLine, "InitAudioEncoder()");
  if (AudioOff() || !audio_encoder_) return 0;
  Log(rtc::kLogVerbose, kStepLine, "InitAudioEncoder InitEnc");
  avbase::AudioEncoderConfig params;
  params.codecType = avbase::kAudioCodecAac;
  params.bitrateProfile = 1;
  params.sampleRate = config_->audioSample;
  params.channels = config_->audioChannel;
  params.bitrate = config_->audioBitrate;
  params.application = 0;
  params.value2002 = 3000;
  params.complexity = 5;
  params.dtx = false;
  params.inbandFec = false;
  params.cbr = false;
  // A lumo push fixes the object type at 2 and the bit stream type at 1, whatever is configured.
  // An RTMP push takes audioEncoderProfile and 0: profile 23 gives object type 23, at the 44100 Hz
  // that InitWithConfig enforced.
  params.aacObjectType = lumo_push ? 2 : config_->audioEncoderProfile;
  params.eldSbr = false;
  params.aacBitStreamType = lumo_push ? 1 : 0;
  // The encoder's priming output carries the first input's time: start that much earlier.
  params.compensateDelay = true;
  params.wholeFrames = true;
  const int32_t result = audio_encoder_->InitEnc(&params);
  LogResult(rtc::kLogInfo, kStepLine, "init audio encoder result = ", result);
  return result;
}

int32_t NativeLivePusher::UninitAudioEncoder() {
  Log(rtc::kLogInfo, kStepLine, "UninitAudioEncoder");
  if (AudioOff() || !audio_encoder_) return 0;
  Quiesce(*audio_encoder_);
  const int32_t result = audio_encoder_->UnInitEnc(0);
  LogResult(rtc::kLogInfo, kStepLine, "UninitAudioEncoder result ", result);
  return result;
}

int32_t NativeLivePusher::InitVideoEncoder() {
  Log(rtc::kLogInfo, kStepLine, "InitVideoEncoder");
  if (VideoOff() || !video_encoder_) return 0;
  // Names the render as the receiver of the encoder's messages, or -1 when there is no render.
  video_encoder_->SetMsgDestId(video_render_ ? video_render_->id() : -1);
  avcore::VideoEncoderInitReq request;
  request.width = config_->videoEncodingWidht;
  request.height = config_->videoEncodingHeight;
  request.bitrate = config_->initialBitrate;
  request.max_bitrate = config_->maxBitrate;
  request.frame_rate = adjusted_fps_ != 0 ? adjusted_fps_ : config_->fps;
  // Counted in frames, so it follows the rate chosen above: 20 frames per second with videoGOPSize
  // 3 gives a key frame every 60 frames.
  request.key_frame_interval = request.frame_rate * config_->videoGOPSize;
  request.input_format = OutputFormat();
  // The codec the push carries: a software encoder asked for H.265 codes H.264, as the
  // transport expects.
  request.codec = avcore::PushesHevc(*config_) ? 1 : 0;
  // Depends on push_url_, so the URL has to be in place before the encoder is set up;
  // StartPushInternal stores it first. A lumo push gets no B-frames, even when they are
  // configured.
  request.b_frames = HasScheme(push_url_, kSchemeRtmp) && config_->bFrames != 0;
  request.prefer_software = config_->encoderMode != 0;
  const int32_t result = video_encoder_->InitEnc(request);
  if (result == 0) PostExEvent(kEventVideoEncoderInitialized, 0, 0, 0, 0, 0, 0, "", "");
  LogResult(rtc::kLogInfo, kStepLine, "init video encoder result", result);
  return result;
}

int32_t NativeLivePusher::UninitVideoEncoder() {
  Log(rtc::kLogInfo, kStepLine, "UninitVideoEncoder");
  if (VideoOff() || !video_encoder_) return 0;
  Quiesce(*video_encoder_);
  const int32_t result = video_encoder_->UnInitEnc(0);
  LogResult(rtc::kLogInfo, kStepLine, "UninitVideoEncoder result ", result);
  return result;
}

int32_t NativeLivePusher::UninitVideoCanvas() {
  Log(rtc::kLogVerbose, kStepLine, "uninitVideoCanavs");
  if (VideoOff() || !video_canvas_) return 0;
  Quiesce(*video_canvas_);
  video_canvas_->Destroy();
  video_canvas_->DetachGLContext();
  PostExEvent(kEventRenderReleased, 0, 0, 0, 0, 0, 0, "", "");
  // The flag that UnInitVideoRender clears too: after either teardown the next InitVideoRender
  // sets up anew.
  render_inited_ = 0;
  Log(rtc::kLogInfo, kStepLine, "UninitVideoCanavas success");
  return 0;
}

// Brings up camera, render and capture in that order. After each step that succeeds, its undo is
// added to the guard, and a return before Dismiss runs the undos added so far. A failed start
// therefore leaves the engine in kStateInitialized, ready for another try.
int32_t NativeLivePusher::StartPreviewInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  LogPrintf(rtc::kLogInfo, kTag, kFile, kPreviewLine,
            "start preview internal micro core git version %s", kMicroCoreVersion);
  RollbackGuard rollback;
  int32_t result = InitVideoCapture();
  if (result != 0) {
    LogResult(rtc::kLogError, kPreviewLine, "startPreview InitVideoCapture return result ", result);
    return result;
  }
  rollback.Add([this] { UnInitVideoCapture(); });
  if (InitVideoRender(true) != 0) {
    LogResult(rtc::kLogError, kPreviewLine, "startPreview return result ", -1);
    return -1;
  }
  rollback.Add([this] { UnInitVideoRender(); });
  // Comes after the render, because the capture is started with the view id that InitVideoRender
  // recorded.
  result = startVideoCapture();
  if (result != 0) {
    LogResult(rtc::kLogError, kPreviewLine, "startPreview return result ", result);
    return result;
  }
  rollback.Add([this] { stopVideoCapture(); });
  PostExEvent(kEventPreviewStarted, 0, 0, 0, 0, 0, 0, "", "");
  rollback.Dismiss();
  state_ = kStatePreviewing;
  LogResult(rtc::kLogInfo, kPreviewLine, "start preview success result ", 0);
  return 0;
}

// Stops a running push first, then the capture, then the render. Failures are logged and do not
// end the sequence, and the state goes back to kStateInitialized in either case. The returned
// value is that of UnInitVideoRender, and RestartInternal takes a nonzero one as a failed step.
int32_t NativeLivePusher::StopPreviewInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  Log(rtc::kLogInfo, kPreviewLine, "StopPreviewInternal");
  if (pushing_) StopPushOfMode();
  int32_t result = stopVideoCapture();
  if (result != 0) LogResult(rtc::kLogError, kPreviewLine, "StopVideoCapture return ", result);
  result = UnInitVideoCapture();
  if (result != 0) LogResult(rtc::kLogError, kPreviewLine, "UnInitVideoCapture return ", result);
  result = UnInitVideoRender();
  if (result != 0) LogResult(rtc::kLogError, kPreviewLine, "UnInitVideoRender return ", result);
  PostExEvent(kEventPreviewStopped, 0, 0, 0, 0, 0, 0, "", "");
  state_ = kStateInitialized;
  LogResult(rtc::kLogVerbose, kPreviewLine, "StopPreviewInternal return result ", result);
  return result;
}

// Narrows results to the codes the host knows: 0, -1 and the two listed errors pass, and a
// plugin's own code becomes -1.
int32_t NativeLivePusher::MapResult(int32_t result) {
  return result == 0 || result == -1 || result == kErrInvalidParam || result == kErrInvalidState
             ? result
             : -1;
}

// The meaning of the result depends on `sync`. With it the caller waits and gets the body's
// result. Without it the value just tells whether the task was posted, and a refusal inside the
// body shows in the log. The posted task holds a copy of `body`, which outlives this call; the
// waiting form can refer to it.
int32_t NativeLivePusher::RunOnQueue(const char* name, bool sync, std::function<int32_t()> body) {
  const rtc::Location location(name, kControlLocation);
  if (!sync) {
    return task_queue_->PostTask(avcore::CoreTask::create(
        location, "NativeLivePusher", avcore::kTaskCommand, [body] { body(); }));
  }
  int32_t result = -1;  // stays when the queue no longer runs the body
  task_queue_->InvokeInternal(location, [&] { result = body(); });
  return result;
}

int32_t NativeLivePusher::StartPreview(void* view, int32_t width, int32_t height, bool sync) {
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kControlLine,
            "StartPreview view %p, width %d, height %d, sync %d", view, width, height,
            sync ? 1 : 0);
  return RunOnQueue("StartPreview", sync, [this, view, width, height] {
    Log(rtc::kLogInfo, kControlLine, "startPreview");
    if (state_ != kStateInitialized) {
      Log(rtc::kLogError, kControlLine, "startPreview return invalid state");
      return kErrInvalidState;
    }
    // An audio-only engine has nothing to show, but it still has to enter kStatePreviewing,
    // because StartPushInternal accepts no other state.
    if (VideoOff()) {
      state_ = kStatePreviewing;
      return 0;
    }
    preview_view_ = view;
    preview_width_ = width;
    preview_height_ = height;
    // The render was set up before this preview, for example for a shared GL context.
    // InitVideoRender will return at once and not pass on the view and size stored above, so they
    // are given to the render here.
    if (render_inited_ == 1) {
      if (view && video_render_) video_render_->SetDisplayWindow(view, 0);
      if (render_inited_ == 1 && video_render_ && static_cast<int64_t>(width) * height > 0) {
        video_render_->ScreenSizeDoChange(width, height);
      }
    }
    return MapResult(StartPreviewInternal());
  });
}

int32_t NativeLivePusher::StopPreview() {
  Log(rtc::kLogInfo, kControlLine, "StopPreview");
  return RunOnQueue("StopPreview", false, [this] {
    if (!initialized_ || state_ != kStatePreviewing) {
      Log(rtc::kLogWarning, kControlLine, "StopPreviewInternal return invalid param");
      return kErrInvalidState;
    }
    StopPreviewInternal();
    // Notices that come after a deliberate stop are no longer part of a restart, and the filter
    // must not hold them back. StopPush clears the flag for the same reason.
    restarting_ = false;
    return 0;
  });
}

// A null URL is refused before anything is queued. An empty one is let through, and
// StartPushInternal then uses the URL of the last push. The text is copied, since the task may run
// after the caller's buffer is gone.
int32_t NativeLivePusher::StartPush(const char* url, bool sync) {
  Log(rtc::kLogInfo, kControlLine, "startPush");
  if (!url) {
    Log(rtc::kLogError, kControlLine, "startPush return invalid param");
    return kErrInvalidParam;
  }
  return RunOnQueue("StartPush", sync,
                    [this, target = std::string(url)] { return StartPushInternal(target); });
}

int32_t NativeLivePusher::Restart(bool sync, int32_t delay_ms) {
  LogResult(rtc::kLogVerbose, kControlLine, "Restart sync ", sync ? 1 : 0);
  const int32_t result = MapResult(RunOnQueue("Restart", sync, [this, delay_ms] {
    if (!initialized_ || state_ != kStatePreviewing) {
      Log(rtc::kLogError, kControlLine, "Restart return invalid state");
      return kErrInvalidState;
    }
    // Kept in a field, as the stop step in RestartInternal reads it there.
    restart_delay_ms_ = delay_ms;
    return RestartInternal();
  }));
  LogResult(rtc::kLogVerbose, kControlLine, "Restart return ", result);
  return result;
}

int32_t NativeLivePusher::ReconnectPush(const char* url, bool sync) {
  LogResult(rtc::kLogVerbose, kControlLine, "ReconnectPush() sync ", sync ? 1 : 0);
  if (!url) {
    Log(rtc::kLogError, kControlLine, "ReconnectPush return invalid param");
    return kErrInvalidParam;
  }
  return RunOnQueue("ReconnectPush", sync, [this, target = std::string(url)] {
    if (!initialized_ || !pushing_ || state_ != kStatePreviewing) {
      Log(rtc::kLogError, kControlLine, "ReconnectPush return invalid state");
      return kErrInvalidState;
    }
    // A different URL is logged but not refused: it replaces push_url_, so a later restart goes to
    // the new address.
    if (target != push_url_) Log(rtc::kLogError, kControlLine, "url is not equal push_url_");
    push_url_ = target;
    // Set just for the length of the call, which can hold the queue. StopPush reads it on the
    // caller's thread to decide whether the waits have to be broken off.
    rtmp_reconnecting_ = true;
    const int32_t result = MapResult(transport_.Reconnect(push_url_));
    rtmp_reconnecting_ = false;
    LogResult(rtc::kLogVerbose, kControlLine, "ReconnectPush return ", result);
    return result;
  });
}

// Answers 0 as soon as the stop is queued. The outcome reaches the host as an event and not
// through this value.
int32_t NativeLivePusher::StopPush() {
  Log(rtc::kLogInfo, kControlLine, "StopPush");
  // The stop would otherwise wait behind the whole sequence.
  if (rtmp_reconnecting_) AbortRtmpWaits();
  RunOnQueue("StopPush", false, [this] {
    StopPushAnnounced(&NativeLivePusher::StopPushInternal);
    restarting_ = false;
    return 0;
  });
  Log(rtc::kLogVerbose, kControlLine, "StopPush success");
  return 0;
}

int32_t NativeLivePusher::Pause() {
  Log(rtc::kLogInfo, kControlLine, "PausePush()");
  return RunOnQueue("Pause", false, [this] {
    if (!initialized_ || state_ != kStatePreviewing) {
      Log(rtc::kLogWarning, kControlLine, "PausePush return invalid param");
      return kErrInvalidState;
    }
    Log(rtc::kLogVerbose, kControlLine, "video capture pause");
    // An audio-only push runs no camera: its capture plugin would refuse the pause.
    int32_t result = VideoOff() ? 0 : pauseVideoCapture();
    if (result != 0) {
      LogResult(rtc::kLogError, kControlLine, "pause video capture return ", result);
      return MapResult(result);
    }
    if (pushing_) PauseAudioCapture();
    if (video_render_) {
      result = video_render_->SetPaused(1);
      if (result != 0) {
        LogResult(rtc::kLogError, kControlLine, "pause return ", result);
        return MapResult(result);
      }
      video_render_->DisplayPushImage(true, false);
    } else {
      // An audio-only push has no render: its pause is the sound's alone, told like any other,
      // or the host's pusher would stay pausing, unable to resume or stop.
      Log(rtc::kLogWarning, kControlLine, "video_render is null");
    }
    // From here OnVideoEncoderStateRsp holds back its low-performance warning. A pause that failed
    // above has already returned, so the flag and the event below go together.
    paused_ = true;
    PostExEvent(kEventPushPaused, 0, 0, 0, 0, 0, 0, "", "");
    // Bitrate monitoring rests during the pause; Resume attaches the monitor to an RTMP pusher
    // again.
    if (!VideoOff()) bitrate_monitor_->DetachPushers();
    LogResult(rtc::kLogVerbose, kControlLine, "PausePush() return ", 0);
    return 0;
  });
}

int32_t NativeLivePusher::Resume(bool sync) {
  LogResult(rtc::kLogInfo, kControlLine, "ResumePush sync ", sync ? 1 : 0);
  return RunOnQueue("Resume", sync, [this] {
    // Only an audio-only push, which pauses without one, resumes without a render.
    if (!initialized_ || state_ != kStatePreviewing || (!video_render_ && !VideoOff())) {
      Log(rtc::kLogWarning, kControlLine, "ResumePush return invalid param");
      return kErrInvalidState;
    }
    if (video_render_) video_render_->DisplayPushImage(false, false);
    if (pushing_ && !VideoOff() && video_encoder_) {
      // The argument is the reverse of the setting: encoderMode 0 passes 1, and any other mode
      // passes 0.
      video_encoder_->SwitchEncoderType(config_->encoderMode == 0 ? 1 : 0);
    }
    if (video_render_) video_render_->SetPaused(0);
    const int32_t result = VideoOff() ? 0 : resumeVideoCapture();
    // When the camera does not resume, paused_ stays set and no resumed event goes out, so the
    // host does not hear of a resume that did not happen.
    if (result != 0) {
      LogResult(rtc::kLogError, kControlLine, "pause return ", result);
      return MapResult(result);
    }
    if (pushing_) ResumeAudioCapture();
    paused_ = false;
    PostExEvent(kEventPushResumed, 0, 0, 0, 0, 0, 0, "", "");
    if (!VideoOff() && rtmp_pusher_)
      bitrate_monitor_->AttachRtmpPusher(video_encoder_, rtmp_pusher_);
    LogResult(rtc::kLogVerbose, kControlLine, "ResumePush result ", 0);
    return 0;
  });
}

// Sets up the transport, then the encoders, starts the transport and links the chain last.
// Requires a preview and no running push. Up to the end, a failing step returns and the guard
// undoes what was done, in which case pushing_ stays false.
int32_t NativeLivePusher::StartPushInternal(const std::string& url) {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!initialized_ || state_ != kStatePreviewing) {
    Log(rtc::kLogWarning, kPushLine, "StartPushInternal return invalid param");
    return kErrInvalidState;
  }
  if (pushing_) {
    Log(rtc::kLogError, kPushLine, "StartPushInternal return invalid state");
    return kErrAlreadyPushing;
  }
  // An empty URL, which RestartInternal passes, keeps the one from the last push.
  if (!url.empty()) push_url_ = url;
  RollbackGuard rollback;
  const bool lumo = HasScheme(push_url_, kSchemeLumo);
  if (!lumo && !HasScheme(push_url_, kSchemeRtmp)) {
    LogPrintf(rtc::kLogError, kTag, kFile, kPushLine, "url is not rtmp or lumo: %s",
              rtc::LoggableUrl(push_url_).c_str());
    return kErrInvalidParam;
  }
  // Done before the encoders are set up, because InitAudioEncoder copies the sample rate from the
  // configuration.
  if (lumo) transport_.RaiseLumoSampleRate();
  LogPrintf(rtc::kLogVerbose, kTag, kFile, kPushLine, "StartPushInternal with url: %s",
            rtc::LoggableUrl(push_url_).c_str());
  // One frame more than a full group of pictures: 20 frames per second with videoGOPSize 3 gives
  // 61.
  config_->gopFrameLimit = config_->fps * config_->videoGOPSize + 1;
  config_->pusherFps = config_->fps;

  int32_t result = lumo ? transport_.InitLumo() : transport_.InitRtmp();
  // Added before the result is looked at, unlike the steps of the preview, so that a transport
  // whose set-up failed halfway is uninitialised as well.
  rollback.Add([this, lumo] { lumo ? transport_.UninitLumo() : transport_.UninitRtmp(); });
  if (result != 0) {
    LogPrintf(rtc::kLogError, kTag, kFile, kPushLine, "StartPushInternal return result %d, url %s",
              result, rtc::LoggableUrl(push_url_).c_str());
    return MapResult(result);
  }
  int32_t running = 0;
  result = StartEncodersAndTransport(lumo, "StartPushInternal return result ", rollback, &running);
  if (result != 0) return result;
  const std::shared_ptr<avcore::PluginInterface> transport = transport_.Plugin(lumo);
  if (!AudioOff()) {
    if (audio_process_) micro_core_.LinkSourceDest(audio_process_, audio_encoder_, nullptr);
    micro_core_.LinkSourceDest(audio_encoder_, transport, nullptr);
  }
  if (!VideoOff()) {
    // The encoder is linked to the transport before the render is linked to the encoder. In the
    // other order, the first encoded frames, the opening key frame among them, could find no
    // receiver.
    micro_core_.LinkSourceDest(video_encoder_, transport, nullptr);
    micro_core_.LinkSourceDest(video_render_, video_encoder_, nullptr);
    AttachPusher(lumo);
  }
  result = SettleStart(running, rollback);
  pushing_ = true;
  paused_ = false;
  LogResult(rtc::kLogInfo, kPushLine, "StartPushInternal result ", result);
  return result;
}

// Returns nonzero when the start has to be given up; the caller then returns and its guard undoes
// the steps added here. On 0, `running` carries the result that SettleStart judges. That is 0 as
// soon as sound or pictures are encoded, because a lumo transport may report a failed start and
// the push still goes on.
int32_t NativeLivePusher::StartEncodersAndTransport(bool lumo, const char* failure_line,
                                                    RollbackGuard& rollback, int32_t* running) {
  // The encoders come before the transport starts: a push that cannot encode never connects,
  // so neither the server nor the host hears of a start that then fails.
  if (!AudioOff()) {
    const int32_t result = InitAudioEncoder(lumo);
    if (result != 0) {
      LogResult(rtc::kLogError, kPushLine, failure_line, result);
      return MapResult(result);
    }
    rollback.Add([this] { UninitAudioEncoder(); });
  }
  if (!VideoOff()) {
    const int32_t result = InitVideoEncoder();
    if (result != 0) {
      LogResult(rtc::kLogError, kPushLine, failure_line, result);
      return MapResult(result);
    }
    rollback.Add([this] { UninitVideoEncoder(); });
  }
  // The encoder exists only now: key-frame requests go to it.
  if (lumo && lumo_pusher_)
    lumo_pusher_->SetVideoEncoderPluginId(video_encoder_ ? video_encoder_->id() : -1);
  const int32_t started = lumo ? transport_.StartLumo() : transport_.StartRtmp();
  // Added before `started` is examined, so a start that failed is stopped too.
  rollback.Add([this, lumo] { lumo ? transport_.StopLumo() : transport_.StopRtmp(); });
  // Without this line a refused connection would leave no trace at error severity.
  if (started != 0) LogResult(rtc::kLogError, kPushLine, "StartRtmp failed, result=", started);
  // An RTMP pusher whose start failed neither sends nor reconnects: no push runs. The start is
  // undone and answers the code of the connect-failure event that the pusher has raised.
  if (started != 0 && !lumo) return started;
  // A lumo start's result fails the push only when nothing is encoded.
  *running = (!AudioOff() || !VideoOff()) ? 0 : started;
  return 0;
}

// Dismisses the guard on 0, which makes the start final; on another result the caller's guard
// still undoes it. Codes other than the two listed errors are narrowed to -1. The use of
// sharpening and noise reduction is reported in both cases.
int32_t NativeLivePusher::SettleStart(int32_t result, RollbackGuard& rollback) {
  if (result == 0) {
    rollback.Dismiss();
  } else if (result != kErrInvalidParam && result != kErrInvalidState) {
    result = -1;
  }
  if (video_sharp_) avcore::ReportBizUsed(&micro_core_, kBizSharpen, "");
  if (audio_process_ && audio_process_->IsDenoiseOn()) {
    avcore::ReportBizUsed(&micro_core_, kBizDenoise, "");
  }
  return result;
}

void NativeLivePusher::AttachPusher(bool lumo) {
  if (lumo) {
    if (lumo_pusher_) bitrate_monitor_->AttachLumoPusher(video_encoder_, lumo_pusher_);
  } else if (rtmp_pusher_) {
    bitrate_monitor_->AttachRtmpPusher(video_encoder_, rtmp_pusher_);
  }
}

// Takes the chain apart from its source end: the links into the encoders are cut first, then those
// to the transport, then the encoders and the transport are closed. No encoder is closed while it
// still receives input. Failures in closing are logged and the stop goes on, so 0 does not mean
// that each step succeeded.
int32_t NativeLivePusher::StopPushInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!initialized_ || state_ != kStatePreviewing) {
    Log(rtc::kLogError, kPushLine, "stopPush return invalid state");
    return kErrInvalidState;
  }
  // A stop without a running push is accepted if a URL is known. RestartInternal relies on this:
  // it runs the stop step whenever push_url_ is set, and a refusal here would end the restart.
  if (!pushing_ && push_url_.empty()) {
    Log(rtc::kLogError, kPushLine, "stopPush eturn invalid state");
    return kErrInvalidState;
  }
  if (audio_process_ && audio_encoder_) {
    micro_core_.UnLinkSourceDest(audio_process_, audio_encoder_, nullptr);
  }
  if (!VideoOff() && video_render_ && video_encoder_) {
    Log(rtc::kLogVerbose, kPushLine, "stopPush unlink [capture] x [video encoder]");
    micro_core_.UnLinkSourceDest(video_render_, video_encoder_, nullptr);
  }
  const bool rtmp = HasScheme(push_url_, kSchemeRtmp);
  const bool lumo = HasScheme(push_url_, kSchemeLumo);
  // Chosen by the URL's scheme alone, so push_url_ must still be that of the running push.
  const std::shared_ptr<avcore::PluginInterface> transport = transport_.Plugin(!rtmp);
  if (!AudioOff() && audio_encoder_ && transport) {
    Log(rtc::kLogVerbose, kPushLine, "stopPush unlink [audio encoder] x [rtmp]");
    micro_core_.UnLinkSourceDest(audio_encoder_, transport, nullptr);
  }
  if (!VideoOff() && video_encoder_ && transport) {
    Log(rtc::kLogVerbose, kPushLine, "stopPush unlink [video encoder] x [rtmp]");
    micro_core_.UnLinkSourceDest(video_encoder_, transport, nullptr);
  }
  int32_t result = 0;
  if (!AudioOff() && (result = UninitAudioEncoder()) != 0) {
    LogResult(rtc::kLogError, kPushLine, "stopPush return ", result);
  }
  if (!VideoOff() && (result = UninitVideoEncoder()) != 0) {
    LogResult(rtc::kLogError, kPushLine, "stopPush return ", result);
  }
  int32_t uninit = 0;
  if (rtmp && rtmp_pusher_) {
    // Breaks off the pusher's waits first, so that StopRtmp is not held up by a connection
    // attempt.
    rtmp_pusher_->StopWorking();
    if ((result = transport_.StopRtmp()) != 0)
      LogResult(rtc::kLogError, kPushLine, "stopPush return ", result);
    uninit = transport_.UninitRtmp();
  } else if (lumo && lumo_pusher_) {
    if ((result = transport_.StopLumo()) != 0)
      LogResult(rtc::kLogError, kPushLine, "stopLumo return ", result);
    uninit = transport_.UninitLumo();
  }
  // Stopping a paused push ends the pause as well, or the preview that stays open would keep
  // showing the push image with the camera halted.
  if (video_capture_ && video_capture_->IsCapturePaused()) {
    if (video_render_) {
      video_render_->DisplayPushImage(false, false);
      video_render_->SetPaused(0);
    }
    result = resumeVideoCapture();
    if (result != 0) {
      LogResult(rtc::kLogError, kPushLine, "stopPush return ", result);
      return result;
    }
  }
  bitrate_monitor_->DetachPushers();
  pushing_ = false;
  paused_ = false;
  LogResult(rtc::kLogInfo, kPushLine, "stopPush return ", uninit);
  return 0;
}

void NativeLivePusher::AbortRtmpWaits() {
  // Called on the host's thread while the queue may be replacing the pusher, hence the atomic
  // load; the local reference keeps the pusher alive during the call.
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = std::atomic_load(&rtmp_pusher_);
  if (!rtmp) return;
  if (tearing_down_) {
    rtmp->Abort();
  } else {
    rtmp->StopWorking();
  }
}

// True for an RTMP push whose pusher is not in the pushing status, for instance one that is still
// connecting. StopPushAnnounced then has to tell the host of the stop itself.
bool NativeLivePusher::PushStopIsSilent() const {
  return pushing_ && HasScheme(push_url_, kSchemeRtmp) && rtmp_pusher_ &&
         rtmp_pusher_->status() != avcore::RtmpPusherPlugin::kStatusPushing;
}

int32_t NativeLivePusher::StopPushAnnounced(int32_t (NativeLivePusher::*stop)()) {
  // Asked before the stop, because the stop clears pushing_ and closes the pusher, and the answer
  // would then be false. Afterwards pushing_ shows whether the stop took place: a refused one
  // leaves it set, and no stopped event goes out.
  const bool silent = PushStopIsSilent();
  const int32_t result = (this->*stop)();
  if (silent && !pushing_) PostExEvent(avcore::kRtmpEventPushStopped, 0, 0, 0, 0, 0, 0, "", "");
  return result;
}

int32_t NativeLivePusher::StopPushOfMode() {
  // The camera-mode stop would leave a stream push's canvas set up, and the next push's canvas
  // would then never be initialised.
  return stream_mode_ ? StopPushStreamInternal() : StopPushInternal();
}

void NativeLivePusher::SetEncodingSize(int32_t width, int32_t height) {
  config_->videoEncodingWidht = width;
  config_->videoEncodingHeight = height;
  // Width in the upper 32 bits and height in the lower, so one value carries a matching pair: 540
  // by 960 is 540 * 2^32 + 960, or 2319282340800. The casts to uint32_t keep a negative height
  // from spreading its sign bits into the width.
  encoding_size_ = uint64_t{static_cast<uint32_t>(width)} << 32 | static_cast<uint32_t>(height);
}

// Runs stop push, stop preview, start preview and start push as a list, and the first failing step
// ends it without running the rest. The encoding size and quality settings are worked out again
// from the configured size first. Without a push, running or remembered, just the two preview
// steps are run.
int32_t NativeLivePusher::RestartInternal() {
  RTC_DCHECK_RUN_ON(task_queue_);
  // On success it stays set after this function returns: the transport's notice arrives later, and
  // the filter in OnEventNotifyReq needs the flag to turn it into the restarted event.
  restarting_ = true;
  SetEncodingSize(config_->width, config_->height);
  ApplyQualityMode(config_->qualityMode);
  bitrate_monitor_->SetConfig(config_);
  struct Step {
    const char* failure;
    std::function<int32_t()> run;
  };
  std::vector<Step> steps;
  // Decided before the steps run, since the stop step clears pushing_. A push that failed earlier
  // but left its URL is started again too.
  const bool with_push = pushing_ || !push_url_.empty();
  if (with_push) {
    steps.push_back({"restart stopPush failed with ", [this] {
                       const int32_t result = StopPushInternal();
                       // The pause lies between a successful stop and the new start. It sleeps on
                       // the engine queue, so other queued calls and the events delivered there
                       // wait just as long: 500 holds them for half a second.
                       if (result == 0 && restart_delay_ms_ > 0) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(restart_delay_ms_));
                       }
                       return result;
                     }});
  }
  steps.push_back({"restart stopPreview failed with ", [this] { return StopPreviewInternal(); }});
  steps.push_back({"restart startPreview failed with ", [this] { return StartPreviewInternal(); }});
  if (with_push) {
    steps.push_back({"restart startPush failed with ", [this] { return StartPushInternal(""); }});
  }
  for (const Step& step : steps) {
    const int32_t result = step.run();
    if (result != 0) {
      // A failed restart brings no restarted event, so the filter is switched off here; otherwise
      // it would go on holding back notices from the host.
      restarting_ = false;
      LogResult(rtc::kLogError, kPushLine, step.failure, result);
      return result;
    }
  }
  LogResult(rtc::kLogVerbose, kPushLine, "restart return ", 0);
  return 0;
}

}  // namespace engine
