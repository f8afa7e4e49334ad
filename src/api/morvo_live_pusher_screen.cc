// Screen pushing through the application group, and the pusher's answers to the application's
// lifecycle, the audio route and the network.
//
// The host's broadcast extension records and encodes the screen in its own process and shares
// each encoded frame and PCM block through the group (MorvoScreenGroup holds the link); the
// pusher, in stream mode, hands them to the engine while it pushes. The pusher publishes the
// encoding parameters at every push start and the bitrate when the engine asks for another, and
// tells the extension to stop when the push stops. The extension's "FinishBroadcast" stops the
// push. A screen push that has had no frame or audio block from the extension for the
// send-data time-out tells the host with the send time-out event, as a push whose data cannot
// leave does.
//
// Threads: the group's handlers run on the group's observer threads; the application
// observers on the thread that posts them; route changes on the audio session's thread.
// Every observer is removed before the pusher is torn down.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_log.h"
#include "api/morvo_screen_frame_reader.h"
#include "api/morvo_screen_group.h"
#include "api/morvo_stream_engine_call.h"
#include "api/services/morvo_live_assist_tools.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/app_group/application_group.h"
#include "platform/audio/audio_session.h"
#include "platform/system/application_state.h"
#include "report/qiv_live_event_report_info_utils.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kErrScreenCapture = -1;

// Older devices encode 1080P screens at this width.
constexpr int32_t kNarrowScreenWidth = 720;
constexpr long kFirstFullWidthModel = 11;  // NOLINT(runtime/int): strtol's type
constexpr size_t kModelNumberAt = 6;
constexpr size_t kMinModelLength = 9;
constexpr int64_t kScreenHeightStep = 16;

// The engine's send time-out event, raised for a screen push left without media.
constexpr int32_t kScreenSendTimeoutEvent = 0x30020907;

constexpr uint32_t kRouteNewDevice = 1;
constexpr uint32_t kRouteOldDeviceGone = 2;

// The picture rotation the extension is told ("Ration").
int32_t RotationOf(int64_t orientation) {
  if (orientation == MorvoLivePushOrientationLandscapeLeft) return 90;
  if (orientation == MorvoLivePushOrientationLandscapeRight) return -90;
  return 0;
}

}  // namespace

// Hands the audio session's route changes to the pusher.
class MorvoRouteObserver : public platform::AudioSessionListener {
 public:
  explicit MorvoRouteObserver(std::function<void(uint32_t)> changed)
      : changed_(std::move(changed)) {}
  void OnRouteChange(uint32_t reason, const platform::AudioRouteDescription&) override {
    changed_(reason);
  }

 private:
  std::function<void(uint32_t)> changed_;
};

// ---- screen capture ----

int32_t MorvoLivePusherCore::startScreenCapture(const std::string& group) {
  LOG_INFO("startScreenCapture");
  // The identifier names a directory: only a single path component is taken.
  if (checkLiveInteractiveMode() || !platform::IsValidGroupName(group)) {
    LOG_ERROR("startScreenCapture group Illegality");
    return kErrScreenCapture;
  }
  // The observers reach the pusher through its event gate: a teardown never races them.
  MorvoScreenGroup::Handlers handlers;
  handlers.video_package = [this](const std::string& value) {
    GatedCallback([&value](MorvoLivePusherCore* p) { p->HandleVideoPackage(value, true); })();
  };
  handlers.finish_broadcast = GatedCallback([](MorvoLivePusherCore* p) { p->stopPush(); });
  handlers.audio_frame_changed =
      GatedCallback([](MorvoLivePusherCore* p) { p->handlerAudioFrameChangeNotification(); });
  handlers.video_frame_changed =
      GatedCallback([](MorvoLivePusherCore* p) { p->handlerVideoFrameChangeNotification(); });
  if (!screen_group_.Open(group, std::move(handlers))) {
    LOG_ERROR("startScreenCapture group container unavailable");
    return kErrScreenCapture;
  }
  return kOk;
}

void MorvoLivePusherCore::publishScreenFrameInfo() {
  if (!screen_group_.active()) return;
  const MorvoSize size = config_->getPushResolution();
  const bool narrowband_hd = config_->resolution() != MorvoLivePushResolution1080P &&
                             config_->enableNarrowbandAndHDForScreenPusher;
  char info[512];
  snprintf(info, sizeof(info),
           "{\"VideoFrameRate\":%lld,\"VideoWidth\":%.17g,\"VideoHeight\":%.17g,\"Ration\":%d,"
           "\"targetVideoBitrate\":%d,\"initialVideoBitrate\":%d,\"gopSize\":%lld,"
           "\"enableNarrowbandAndHDForScreenPusher\":%s}",
           static_cast<long long>(config_->fps), size.width, size.height,  // NOLINT
           RotationOf(config_->orientation), config_->targetVideoBitrate(),
           config_->initialVideoBitrate(),
           static_cast<long long>(config_->videoEncodeGop),  // NOLINT
           narrowband_hd ? "true" : "false");
  screen_group_.PublishFrameInfo(info);
  is_check_size_for_screen_ = false;
  if (native_pusher_) native_pusher_->SetIosScreenPusherFlag();
  StartScreenMediaWatch();
}

void MorvoLivePusherCore::StartScreenMediaWatch() {
  StopScreenMediaWatch();
  const int32_t timeout_ms = config_->sendDataTimeout;
  if (!native_pusher_ || timeout_ms <= 0) return;
  screen_media_.Reset();
  std::lock_guard<std::mutex> lock(screen_watch_mu_);
  screen_watch_queue_ = native_pusher_->task_queue();
  screen_watch_ = screen_watch_queue_->StartLooperTask(
      MorvoScreenMediaWatch::TickIntervalMs(timeout_ms),
      GatedCallback([](MorvoLivePusherCore* p) { p->TickScreenMediaWatch(); }));
}

void MorvoLivePusherCore::StopScreenMediaWatch() {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  std::shared_ptr<avcore::DispatcherLooperId> looper;
  {
    std::lock_guard<std::mutex> lock(screen_watch_mu_);
    queue = std::move(screen_watch_queue_);
    looper = std::move(screen_watch_);
  }
  // A tick already queued then does nothing.
  if (queue && looper) queue->StopLooperTask(looper);
}

void MorvoLivePusherCore::TickScreenMediaWatch() {
  // The silence counts while the push runs.
  if (!screen_group_.active() || !isPushing()) {
    screen_media_.Reset();
    return;
  }
  if (!screen_media_.Tick()) return;
  LOG_ERROR("screen push: no media from the extension for %d ms", config_->sendDataTimeout);
  DeliverEngineEvent(kScreenSendTimeoutEvent, avcore::LivePusherCallbackData());
}

void MorvoLivePusherCore::updateScreenEncoderBitrate(int32_t bitrate) {
  if (screen_group_.active()) screen_group_.PublishEncoderBitrate(bitrate);
}

void MorvoLivePusherCore::stopScreenEncoder() { screen_group_.PostStopEncoder(); }

void MorvoLivePusherCore::stopScreenCapture() {
  StopScreenMediaWatch();
  config_->enableExternSampleBufferSize = false;
  config_->sampleBufferSize = MorvoSize{0, 0};
  stopScreenEncoder();
  screen_group_.Drop();
}

void MorvoLivePusherCore::handlerAudioFrameChangeNotification() {
  const int64_t pts = MorvoLiveAssistTools::getCurrentTimeUs();
  std::string text;
  platform::ReadWholeFile(screen_group_.audio_file(), kMaxScreenFileBytes, &text);
  MorvoScreenAudioFrame frame;
  ReadScreenAudioFrame(text, &frame);
  if (!isPushing()) return;
  const int32_t size = UsableScreenAudioSize(frame);
  if (size == 0) {
    LOG_ERROR("handlerAudioFrameChangeNotification frame Illegality");
    return;
  }
  screen_media_.Received();
  sendPCMData(frame.data.data(), size, frame.sampleRate, frame.channels,
              static_cast<uint64_t>(pts));
}

void MorvoLivePusherCore::handlerVideoFrameChangeNotification() {
  std::string text;
  platform::ReadWholeFile(screen_group_.video_file(), kMaxScreenFileBytes, &text);
  HandleVideoPackage(text, false);
}

void MorvoLivePusherCore::HandleVideoPackage(const std::string& json, bool from_observer) {
  MorvoScreenVideoPackage package;
  ReadScreenVideoPackage(json, &package);
  if (from_observer) {
    LOG_INFO("timestamp AAA:%lld, size %d", static_cast<long long>(package.pts),  // NOLINT
             package.length);
  }
  if (!is_check_size_for_screen_) checkScreenSize(package.screenWidth, package.screenHeght);
  if (!isPushing()) return;
  const int32_t length = UsableScreenPackageLength(package);
  if (length == 0) {
    LOG_ERROR("VideoPackage frame Illegality");
    return;
  }
  screen_media_.Received();
  sendEncodedVideoDate(package.data.data(), package.width, package.height, length, package.pts,
                       package.dts, package.frameType);
}

void MorvoLivePusherCore::checkScreenSize(int32_t screen_width, int32_t screen_height) {
  // The fit divides by the width; a frame without a screen size leaves the check to the next.
  if (screen_width <= 0 || screen_height <= 0 || screen_width > kMaxScreenFrameSide ||
      screen_height > kMaxScreenFrameSide) {
    return;
  }
  is_check_size_for_screen_ = true;
  const MorvoSize preset = MorvoLivePushConfig(config_->resolution()).getPushResolution();
  int64_t width = static_cast<int64_t>(preset.width);
  const int64_t height = static_cast<int64_t>(preset.height);
  if (config_->resolution() == MorvoLivePushResolution1080P) {
    const std::string model = QivLiveEventReportInfoUtils::getDeviceModel();
    if (model.size() >= kMinModelLength &&
        strtol(model.c_str() + kModelNumberAt, nullptr, 10) < kFirstFullWidthModel) {
      width = kNarrowScreenWidth;
    }
  }
  const int64_t fitted =
      screen_height * width / screen_width / kScreenHeightStep * kScreenHeightStep +
      kScreenHeightStep;
  if (fitted == height) return;
  // A very narrow screen would ask for a picture taller than any encoder takes.
  if (fitted > kMaxScreenFrameSide) {
    LOG_ERROR("checkScreenSize size Illegality");
    return;
  }
  config_->enableExternSampleBufferSize = true;
  config_->sampleBufferSize = MorvoSize{static_cast<double>(width), static_cast<double>(fitted)};
  if (!native_pusher_) return;
  const bool portrait = config_->orientation == MorvoLivePushOrientationPortrait;
  MorvoStreamEngineCall call("ChangeResolution");
  call.width = static_cast<int32_t>(portrait ? width : fitted);
  call.height = static_cast<int32_t>(portrait ? fitted : width);
  CallStreamEngine(call, [&](uint8_t*) {
    native_pusher_->ChangeResolution(call.width, call.height);
    return 0;
  });
  call.op = "ChangeCustomVideoResolution";
  CallStreamEngine(call, [&](uint8_t*) {
    native_pusher_->ChangeCustomVideoResolution(call.width, call.height);
    return 0;
  });
}

// ---- application, network and route observers ----

void MorvoLivePusherCore::addNotifications() {
  application_observers_.push_back(platform::AddApplicationObserver(
      platform::ApplicationEvent::kWillResignActive,
      GatedCallback([](MorvoLivePusherCore* p) { p->applicationWillResignActive(); })));
  application_observers_.push_back(platform::AddApplicationObserver(
      platform::ApplicationEvent::kDidBecomeActive,
      GatedCallback([](MorvoLivePusherCore* p) { p->applicationDidBecomeActive(); })));
  route_observer_ = std::make_unique<MorvoRouteObserver>([this](uint32_t reason) {
    GatedCallback([reason](MorvoLivePusherCore* p) { p->audioRouteChange(reason); })();
  });
  platform::AudioSession::Shared()->AddListener(route_observer_.get());
}

void MorvoLivePusherCore::removeNotifications() {
  for (int64_t id : application_observers_) platform::RemoveApplicationObserver(id);
  application_observers_.clear();
  if (route_observer_) platform::AudioSession::Shared()->RemoveListener(route_observer_.get());
  route_observer_.reset();
  if (screen_group_.active()) stopScreenCapture();
}

void MorvoLivePusherCore::applicationWillResignActive() {
  if (!status_monitor_ || !status_monitor_->checkPusherNeedPauseInBackground()) return;
  if (getLiveStatus() == MorvoLivePushStatusPushStopping) is_background_with_stop_push_ = true;
  // The extension goes on recording during a screen push.
  if (screen_group_.active() || !native_pusher_) return;
  const int32_t result = native_pusher_->Pause();
  LOG_INFO("WillResignActive Pause ret:%d", result);
  reporter_.ReportWithTotals("pause", {});
  current_pause_time_ = MorvoLiveAssistTools::getCurrentTime();
}

void MorvoLivePusherCore::applicationDidBecomeActive() {
  if (screen_group_.active()) return;
  setFlash(flash_);
  if (!status_monitor_ || !status_monitor_->checkPusherNeedResumeInBackground()) return;
  // The next push start resumes the engine.
  if (is_background_with_stop_push_ || !native_pusher_) return;
  is_background_with_stop_push_ = false;
  const int32_t result = native_pusher_->Resume(false);
  LOG_INFO("DidBecameActive Resume ret:%d", result);
  const uint64_t now = MorvoLiveAssistTools::getCurrentTime();
  reporter_.ReportWithTotals("resume", {{"costTime", std::to_string(now - current_pause_time_)}});
}

void MorvoLivePusherCore::networkStatusChanged() {
  MorvoPusherStatusCheck::checkCurrentNetwork(network_reachability_.get(), kPusherLogTag);
}

void MorvoLivePusherCore::audioRouteChange(uint32_t reason) {
  if (reason == kRouteNewDevice || reason == kRouteOldDeviceGone) updateCurrentHeadSetType();
}
