// The interactive pusher's audio, music, camera and video controls: guarded calls of the engine
// the proxy holds, and the music notices with their progress timer.
#include <cmath>

#include "api/interactive/morvo_rtc_live_pusher.h"
#include "api/interactive/morvo_rtc_live_pusher_log.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/audio/audio_session.h"

namespace {

// Carries the host's music, microphone, camera, bitrate and picture settings to the engine held by
// the shared proxy, and keeps the values that later calls and reports need. Calls with a result
// mostly pass a refusal check first, then fetch the engine again and test it, since it may have
// gone in between; -2 stands for a bad argument and -4 for a wrong state. Music notices flow the
// other way: they set the music status, tell the host and run a timer that reports progress. The
// preview canvas, push size and timers are shared under mutexes.
constexpr int64_t kProgressIntervalMs = 1000;
// Checked before the count is raised, so the third watermark is accepted and a fourth gets -1.
constexpr int32_t kMaxWatermarks = 3;

}  // namespace

// ---- audio and music ----

int32_t MorvoRTCLivePusher::AudioRefusal(const char* name, bool video_only_first) {
  // The flag decides only which test runs first, and so which line is logged when both fail. With
  // no engine in video-only mode, true logs "Video Only" and false logs "pusher Illegality"; the
  // result is -4 either way.
  const bool video_only = config_->videoOnly;
  if (video_only_first && video_only) {
    RTC_PUSHER_ERROR("%s Video Only", name);
    return -4;
  }
  if (!MorvoRTCEngineProxy::sharedInstance()->rtcEngine()) {
    RTC_PUSHER_ERROR("%s pusher Illegality", name);
    return -4;
  }
  if (!video_only_first && video_only) {
    RTC_PUSHER_ERROR("%s Video Only", name);
    return -4;
  }
  return 0;
}

// Starts a music file, replacing one that is loaded. The music status decides the preparation,
// while the status itself changes in the onBGM notices and not here.
int32_t MorvoRTCLivePusher::startBGMWithMusicPathAsync(const std::string& path) {
  RTC_PUSHER_DEBUG("StartBGM -- Path:%s", path.c_str());
  if (path.empty()) {
    RTC_PUSHER_ERROR("startBGMWithMusicPathAsync path Illegality");
    return -2;
  }
  // The refusal code is non-zero, so it doubles as the condition; 0 lets the call continue.
  if (int32_t refused = AudioRefusal("startBGMWithMusicPathAsync", true)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  const int64_t music = status_monitor_->bgmStatus();
  // Only a start from idle or stopped is reported. Changing the file while music plays or is
  // paused sends no second "playBGM" report.
  if (music == MorvoLiveBGMStatusIdle || music == MorvoLiveBGMStatusStopped) {
    Report(kPusherReportAction, {{"value", "playBGM"},
                                 {"captureVolume", std::to_string(capture_volume_)},
                                 {"bgmVolumw", std::to_string(bgm_volume_)},
                                 {"isOpen", "true"},
                                 {"usePelmorPlayer", "false"}});
  } else if (music == MorvoLiveBGMStatusPaused) {
    engine->resumeAudioAccompany();
  }
  // Runs in every state, so the engine has dropped the old file before the new one starts; a
  // paused one has been resumed just above.
  engine->stopAudioAccompany();
  // audio_bgm_config_ carries the loop count chosen by setBGMLoop.
  return engine->startAudioAccompanyWithFile(path, audio_bgm_config_);
}

int32_t MorvoRTCLivePusher::stopBGMAsync() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher StopBGM");
  if (int32_t refused = AudioRefusal("stopBGMAsync", false)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  // As in startBGMWithMusicPathAsync, paused music is resumed before it is stopped.
  if (status_monitor_->bgmStatus() == MorvoLiveBGMStatusPaused) engine->resumeAudioAccompany();
  // Sent before the engine call, so the report does not depend on the stop's result.
  Report(kPusherReportAction, {{"value", "playBGM"},
                               {"captureVolume", std::to_string(capture_volume_)},
                               {"bgmVolumw", std::to_string(bgm_volume_)},
                               {"isOpen", "false"}});
  return engine->stopAudioAccompany();
}

int32_t MorvoRTCLivePusher::pauseBGM() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher PauseBGM");
  if (int32_t refused = AudioRefusal("pauseBGM", true)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  // The music status is left alone here; onBGMPaused sets it when the notice arrives.
  return engine ? engine->pauseAudioAccompany() : -4;
}

int32_t MorvoRTCLivePusher::resumeBGM() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher ResumeBGM");
  if (int32_t refused = AudioRefusal("resumeBGM", true)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->resumeAudioAccompany() : -4;
}

int32_t MorvoRTCLivePusher::setBGMLoop(bool loop) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetBGMLoop -- Loop:%s", loop ? "true" : "false");
  if (int32_t refused = AudioRefusal("setBGMLoop", true)) return refused;
  // -1 stands for endless and 1 for a single pass. The value is only stored, and reaches the
  // engine with the next startBGMWithMusicPathAsync; a file already playing is not touched by this
  // call.
  audio_bgm_config_.loopCycles = loop ? -1 : 1;
  Report(kPusherReportAction, {{"value", "setBGMLoop"}, {"isLoop", loop ? "1" : "0"}});
  return 0;
}

int32_t MorvoRTCLivePusher::setBGMEarsBack(bool on) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetEarsBack -- EarsBack:%s", on ? "true" : "false");
  if (int32_t refused = AudioRefusal("setBGMEarsBack", true)) return refused;
  if (std::shared_ptr<QivRtcEngine> engine = Engine()) engine->enableEarBack(on);
  // Must run before the report: hasHeadset also refreshes is_use_blue_tooth_, which the report
  // reads.
  const bool headset = hasHeadset();
  Report(kPusherReportAction, {{"value", "switchSpeakerPhone"},
                               {"isOpen", on ? "1" : "0"},
                               {"useEarPhone", headset ? "1" : "0"},
                               {"useBluetooth", is_use_blue_tooth_ ? "1" : "0"}});
  return 0;
}

int32_t MorvoRTCLivePusher::setAudioDenoise(bool on) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetAudioDenoise -- AudioDenoise:%s", on ? "true" : "false");
  if (int32_t refused = AudioRefusal("setAudioDenoise", true)) return refused;
  if (std::shared_ptr<QivRtcEngine> engine = Engine()) {
    if (on) {
      engine->startIntelligentDenoise();
    } else {
      engine->stopIntelligentDenoise();
    }
  }
  return 0;
}

int32_t MorvoRTCLivePusher::setAudioEffectVoiceChangeMode(int64_t mode) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher setAudioEffectVoiceChangeMode --:%d",
                   static_cast<int>(mode));
  if (int32_t refused = AudioRefusal("setAudioEffectVoiceChangeMode", true)) return refused;
  // Modes up to 7 go to the engine and 8 gets -2. The state check comes first, so in video-only
  // mode even a bad mode number answers -4.
  if (mode > 7) return -2;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->setAudioEffectVoiceChangerMode(static_cast<int32_t>(mode)) : -4;
}

int32_t MorvoRTCLivePusher::setAudioEffectReverbMode(int64_t mode) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher setAudioEffectReverbMode --:%d", static_cast<int>(mode));
  if (int32_t refused = AudioRefusal("setAudioEffectReverbMode", true)) return refused;
  // The same check as for the voice modes, but here 8 is still accepted and 9 gets -2.
  if (mode > 8) return -2;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->setAudioEffectReverbMode(static_cast<int32_t>(mode)) : -4;
}

int32_t MorvoRTCLivePusher::setBGMVolume(int32_t volume) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetBGMVolume:%d", volume);
  // The range is tested before the state, so 101 gives -2 even without an engine.
  if (volume < 0 || volume > 100) return -2;
  if (int32_t refused = AudioRefusal("setBGMVolume", false)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  // Remembered only once an engine is there to take it; the music reports read this value.
  bgm_volume_ = volume;
  return engine->setAudioAccompanyVolume(volume);
}

int32_t MorvoRTCLivePusher::setCaptureVolume(int32_t volume) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetCaptureVolume:%d", volume);
  // Limiting the input to 0 to 100 is what keeps the scaled value within the engine's 0 to 400.
  if (volume < 0 || volume > 100) return -2;
  if (int32_t refused = AudioRefusal("setCaptureVolume", true)) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  // The engine's recording volume runs 0 to 400.
  capture_volume_ = 4 * volume;
  // A volume of 50 reaches the engine as 200. capture_volume_ holds the scaled number too, so the
  // music reports show 200 and not 50.
  return engine->setRecordingVolume(4 * volume);
}

void MorvoRTCLivePusher::setMute(bool mute) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetMute:%d", mute ? 1 : 0);
  if (config_->audioOnly) {
    RTC_PUSHER_ERROR("setMute audio only");
    return;
  }
  std::shared_ptr<QivRtcEngine> engine = Engine();
  // Without an engine the call is dropped and no mute report is sent.
  if (!engine) return;
  engine->muteLocalMic(mute, 1);
  Report(kPusherReportAction, {{"value", mute ? "mute" : "unmute"}});
}

// Answers whether the current audio route has a headset and, as a side effect, updates
// is_use_blue_tooth_. The old value goes in as the starting point, so a route that says nothing
// about Bluetooth leaves it as it was.
bool MorvoRTCLivePusher::hasHeadset() {
  bool bluetooth = is_use_blue_tooth_;  // kept when the route has no output
  const bool headset =
      platform::RouteHasHeadset(platform::AudioSession::Shared()->currentRoute(), &bluetooth);
  is_use_blue_tooth_ = bluetooth;
  return headset;
}

// Music notices: the status, the host, then the progress timer.
void MorvoRTCLivePusher::onBGMStarted() {
  // The status is set before the host is told, so a host that starts or stops music from its
  // delegate is judged by the new status.
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusPlaying);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onStarted(weak_live_pusher_.load());
  });
  startBGMProcessTimer();
}

void MorvoRTCLivePusher::onBGMStoped() {
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusStopped);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onStoped(weak_live_pusher_.load());
  });
  startBGMProcessTimer();
}

void MorvoRTCLivePusher::onBGMPaused() {
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusPaused);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onPaused(weak_live_pusher_.load());
  });
  startBGMProcessTimer();
}

void MorvoRTCLivePusher::onBGMResumed() {
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusPlaying);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onResumed(weak_live_pusher_.load());
  });
  startBGMProcessTimer();
}

void MorvoRTCLivePusher::onBGMCompleted() {
  // Idle makes the next start count as a fresh one, which startBGMWithMusicPathAsync reports
  // again.
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusIdle);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onCompleted(weak_live_pusher_.load());
  });
  // The file is at its end, so there is no more progress to tell.
  stopBGMProcessTimer();
}

void MorvoRTCLivePusher::onBGMOpenFailed() {
  // Back to idle, so a new attempt with another file takes the fresh-start path.
  bgmTypeChangedWithStatus(MorvoLiveBGMStatusIdle);
  Deliver([this] {
    if (auto* d = bgm_delegate_.load()) d->onOpenFailed(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::startBGMProcessTimer() {
  // Ends the previous timer first. Started, paused and resumed all come through here, and without
  // this step the old timer would stay in place until the new one was stored.
  stopBGMProcessTimer();
  std::unique_ptr<MorvoRepeatingTimer> timer =
      timer_factory_(kProgressIntervalMs, [this] { onPlayProcess(); });
  std::lock_guard<std::mutex> lock(timer_mu_);
  bgm_process_timer_ = std::move(timer);
}

void MorvoRTCLivePusher::stopBGMProcessTimer() {
  std::unique_ptr<MorvoRepeatingTimer> timer;
  {
    // Only the move needs the lock. The timer is destroyed after it, so a destructor that waits
    // for a running tick does not hold up other users of timer_mu_.
    std::lock_guard<std::mutex> lock(timer_mu_);
    timer = std::move(bgm_process_timer_);
  }
  timer.reset();
}

// Runs on each tick of the progress timer and gives the host the position and duration the engine
// reports at that moment. A tick without a delegate or an engine is skipped, and the timer keeps
// running.
void MorvoRTCLivePusher::onPlayProcess() {
  Deliver([this] {
    MorvoLivePusherBGMDelegate* d = bgm_delegate_.load();
    if (!d) return;
    std::shared_ptr<QivRtcEngine> engine = MorvoRTCEngineProxy::sharedInstance()->rtcEngine();
    if (!engine) return;
    d->onProgress(weak_live_pusher_.load(), engine->getAudioAccompanyCurrentPosition(),
                  engine->getAudioAccompanyDuration());
  });
}

// ---- camera and video ----

int32_t MorvoRTCLivePusher::CameraRefusal(const char* name) const {
  if (!MorvoRTCEngineProxy::sharedInstance()->rtcEngine()) {
    RTC_PUSHER_ERROR("%s pusher Illegality", name);
    return -4;
  }
  if (config_->audioOnly) {
    RTC_PUSHER_ERROR("%s audio only", name);
    return -4;
  }
  return 0;
}

// Shared body of the exposure and zoom getters; the member pointer picks the engine getter to
// call. A refusal comes back as -4.0 in the same channel as real values, so callers must tell it
// apart themselves, as setZoom does with the maximum.
float MorvoRTCLivePusher::CameraQuery(const char* entry_line, const char* name,
                                      float (QivRtcEngine::*getter)()) const {
  RTC_PUSHER_DEBUG("%s", entry_line);
  if (CameraRefusal(name)) return -4.0f;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? ((*engine).*getter)() : -4.0f;
}

int32_t MorvoRTCLivePusher::switchCamera() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SwitchCamera");
  if (int32_t refused = CameraRefusal("switchCamera")) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  const int32_t result = engine->switchCamera();
  // Flips between 0 and 1. The new value is copied to config_ and then reported, so isFrontCamera
  // describes the camera after the switch.
  camera_type_ = camera_type_ == 0 ? 1 : 0;
  config_->cameraType = camera_type_;
  Report(kPusherReportAction,
         {{"value", "switchCamera"}, {"isFrontCamera", std::to_string(camera_type_)}});
  return result;
}

int32_t MorvoRTCLivePusher::setAutoFocus(bool auto_focus) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Set AutoFocus:%d", auto_focus ? 1 : 0);
  if (int32_t refused = CameraRefusal("setAutoFocus")) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  // The conditional covers the whole && expression: 1 means the engine accepted the mode, 0 that
  // it did not or was gone. Unlike most setters here, 0 is therefore not the success value.
  return engine && engine->setCameraAutoFocusFaceModeEnabled(auto_focus) ? 1 : 0;
}

// Sets the focus mode and then the point. The checks are written out instead of using
// CameraRefusal because the point is tested between the engine and the audio-only check: a bad
// point in audio-only mode gives -2.
int32_t MorvoRTCLivePusher::focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) {
  RTC_PUSHER_DEBUG("SetAdjustFocus:%s PointX:%f PointY:%f", auto_focus ? "auto" : "notAuto", x, y);
  if (!MorvoRTCEngineProxy::sharedInstance()->rtcEngine()) {
    RTC_PUSHER_ERROR("focusCameraAtAdjustedPoint pusher Illegality");
    return -4;
  }
  // Also refuses a coordinate that is not a finite number: NaN would pass the sign check.
  if (!(x >= 0 && y >= 0) || !std::isfinite(x) || !std::isfinite(y)) {
    RTC_PUSHER_ERROR("focusCameraAtAdjustedPoint point value Illegality");
    return -2;
  }
  if (config_->audioOnly) {
    RTC_PUSHER_ERROR("focusCameraAtAdjustedPoint audio only");
    return -4;
  }
  // The mode goes to the engine before the point. Its result is not used, so a refused mode does
  // not stop the point from being set.
  setAutoFocus(auto_focus);
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->setCameraFocusPoint(x, y) : -4;
}

int32_t MorvoRTCLivePusher::setExposure(float exposure) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetExposure:%f", exposure);
  if (int32_t refused = CameraRefusal("setExposure")) return refused;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  return engine ? engine->SetExposure(exposure) : -4;
}

float MorvoRTCLivePusher::getCurrentExposure() {
  return CameraQuery("MorvoRTCLivePusher getCurrentExposureValue", "getCurrentExposure",
                     &QivRtcEngine::GetCurrentExposure);
}

float MorvoRTCLivePusher::getSupportedMinExposure() {
  return CameraQuery("MorvoRTCLivePusher getSupportedMinExposureValue", "getSupportedMinExposure",
                     &QivRtcEngine::GetMinExposure);
}

float MorvoRTCLivePusher::getSupportedMaxExposure() {
  return CameraQuery("MorvoRTCLivePusher getSupportedMaxExposureValue", "getSupportedMaxExposure",
                     &QivRtcEngine::GetMaxExposure);
}

// setZoom uses this as its upper bound.
float MorvoRTCLivePusher::getMaxZoom() {
  return CameraQuery("MorvoRTCLivePusher getMaxZoom", "getMaxZoom",
                     &QivRtcEngine::GetCameraMaxZoomFactor);
}

float MorvoRTCLivePusher::getCurrentZoom() const {
  return CameraQuery("MorvoRTCLivePusher getCurrentZoom", "getCurrentZoom",
                     &QivRtcEngine::GetCurrentZoom);
}

// Changes the zoom by a step, not to an absolute value. current_zoom_ is the pusher's own running
// sum of accepted steps, and the bounds are checked against it rather than against the engine's
// zoom.
int32_t MorvoRTCLivePusher::setZoom(float step) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetZoom:%f", step);
  // Without an engine (or in audio-only mode) the maximum reads -4.0: an unknown range, so no
  // step can be judged against it.
  if (int32_t refused = CameraRefusal("setZoom")) return refused;
  const float max = getMaxZoom();
  // Written as a negation so that NaN is refused along with the -4.0 that getMaxZoom returns if
  // the engine goes away after the check above.
  if (!(max >= 1.0f)) {
    RTC_PUSHER_ERROR("setZoom max zoom unknown");
    return -4;
  }
  // Also refuses a step that is not a number, which would pass every bound below and leave the
  // zoom count NaN for good.
  if (!(std::abs(step) <= max)) {
    RTC_PUSHER_ERROR("zoom value Illegality");
    return -2;
  }
  // The sum must stay between 1 and the maximum. With a maximum of 5 and a current zoom of 2, a
  // step of 1.5 gives 3.5 and passes, while -1.5 gives 0.5 and is refused.
  if (current_zoom_ + step > max || current_zoom_ + step < 1.0f) {
    RTC_PUSHER_ERROR("zoom value Illegality");
    return -2;
  }
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) return -4;
  engine->setCameraZoom(step);
  // Reached only after all checks and with an engine present, so a refused step leaves the sum as
  // it was.
  current_zoom_ += step;
  return 0;
}

void MorvoRTCLivePusher::setPushMirror(bool mirror) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetPushMirror:%d", mirror ? 1 : 0);
  if (config_->audioOnly) {
    RTC_PUSHER_ERROR("setPushMirror audio only");
    return;
  }
  // Kept for the start-push report, which reads the member and not the proxy.
  is_push_mirror_ = mirror;
  MorvoRTCEngineProxy::sharedInstance()->setPusherMirror(mirror);
}

void MorvoRTCLivePusher::setPreviewMirror(bool mirror) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetPreviewMirror:%d", mirror ? 1 : 0);
  if (config_->audioOnly) {
    RTC_PUSHER_ERROR("setPreviewMirror audio only");
    return;
  }
  std::shared_ptr<QivRtcEngine> engine = MorvoRTCEngineProxy::sharedInstance()->rtcEngine();
  if (!engine) return;
  // Stored after the engine test, so without an engine the old mirror setting stays.
  is_preview_mirror_ = mirror;
  QivVideoCanvas canvas;
  {
    // local_video_canvas_ also holds the render mode set by setpreviewDisplayMode, so just the
    // mirror field changes here. The copy lets the engine be called without holding canvas_mu_.
    std::lock_guard<std::mutex> lock(canvas_mu_);
    if (!local_video_canvas_) local_video_canvas_ = std::make_unique<QivVideoCanvas>();
    // The canvas takes 1 for mirrored and 2 for not mirrored.
    local_video_canvas_->mirrorMode = mirror ? 1 : 2;
    canvas = *local_video_canvas_;
  }
  engine->setLocalViewConfig(&canvas, kRtcMainVideoTrack);
}

int32_t MorvoRTCLivePusher::setFlash(bool flash) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetFlash:%d", flash ? 1 : 0);
  if (int32_t refused = CameraRefusal("setFlash")) return refused;
  if (std::shared_ptr<QivRtcEngine> engine = Engine()) engine->setCameraFlash(flash);
  // The start-push report reads this value.
  flash_ = flash;
  return 0;
}

int32_t MorvoRTCLivePusher::setQualityMode(int64_t mode) {
  RTC_PUSHER_DEBUG("SetQualityMode:%ld", static_cast<long>(mode));
  if (mode == MorvoLivePushQualityModeCustom) {
    RTC_PUSHER_ERROR("MorvoLivePushQualityModeCustom Not Support!");
    return -2;
  }
  if (!MorvoRTCEngineProxy::sharedInstance()->rtcEngine()) return -4;
  return status_monitor_->checkPusherCanChangeParam() ? 0 : -4;
}

int32_t MorvoRTCLivePusher::setTargetVideoBitrate(int32_t kbps) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetTargetBitrate:%d", kbps);
  // Both ends are allowed: 100 and 5000 pass, 99 and 5001 get -2.
  if (kbps < 100 || kbps > 5000) {
    RTC_PUSHER_ERROR("maxBitrate Illegality");
    return -2;
  }
  // Target and minimum must not cross, so the order of calls matters when both move. From a
  // minimum of 300 and a target of 800, going to 1000 and 1200 needs the target first;
  // setMinVideoBitrate(1000) would be refused against 800.
  if (kbps < current_min_bitrate_) {
    RTC_PUSHER_ERROR("setTargetVideoBitrate maxBitrate < minBitrate");
    return -2;
  }
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  if (!proxy->rtcEngine()) return -4;
  proxy->setTargetVideoBitrate(kbps);
  // Stored after the proxy has been given the value, because setMinVideoBitrate checks against it.
  current_target_bitrate_ = kbps;
  return 0;
}

int32_t MorvoRTCLivePusher::setMinVideoBitrate(int32_t kbps) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher SetMinBitrate:%d", kbps);
  if (kbps < 100 || kbps > 5000) {
    RTC_PUSHER_ERROR("setMinVideoBitrate minBitrate Illegality");
    return -2;
  }
  // The mirror of the check in setTargetVideoBitrate: to lower both values below the present
  // minimum, this setter must be called first. A minimum equal to the target is accepted.
  if (kbps > current_target_bitrate_) {
    RTC_PUSHER_ERROR("setMinVideoBitrate minBitrate > maxBitrate");
    return -2;
  }
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  if (!proxy->rtcEngine()) return -4;
  // A minimum can be set in custom mode only. The test comes after the range checks, so a bad
  // value gives -2 in any mode.
  if (config_->qualityMode != MorvoLivePushQualityModeCustom) {
    RTC_PUSHER_ERROR("setMinVideoBitrate Current Quality Mode Nonsupport Change Bitrate");
    return -4;
  }
  proxy->setMinVideoBitrate(kbps);
  current_min_bitrate_ = kbps;
  return 0;
}

void MorvoRTCLivePusher::setpreviewDisplayMode(int64_t mode) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher setpreviewDisplayMode:%d", static_cast<int>(mode));
  // An unchanged mode returns early and spares the engine a new view configuration.
  if (mode == config_->previewDisplayMode) return;
  // Stored before the engine test, so a mode chosen without an engine is still kept in config_.
  config_->previewDisplayMode = mode;
  std::shared_ptr<QivRtcEngine> engine = MorvoRTCEngineProxy::sharedInstance()->rtcEngine();
  if (!engine) return;
  QivVideoCanvas canvas;
  {
    std::lock_guard<std::mutex> lock(canvas_mu_);
    if (!local_video_canvas_) local_video_canvas_ = std::make_unique<QivVideoCanvas>();
    // Only the render mode changes; the mirror mode set by setPreviewMirror stays in the shared
    // canvas.
    local_video_canvas_->renderMode = PreviewRenderMode();
    canvas = *local_video_canvas_;
  }
  engine->setLocalViewConfig(&canvas, kRtcMainVideoTrack);
}

void MorvoRTCLivePusher::setResolution(int64_t resolution) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher setResolution:%d", static_cast<int>(resolution));
  const MorvoSize size = getPushResolution(resolution);
  config_->setResolution(resolution);
  {
    std::lock_guard<std::mutex> lock(push_size_mu_);
    // Read back after config_ has taken the new resolution; the other way round it would hold the
    // old size. onPushStatistics reports this size to the host.
    push_size_ = config_->getPushResolution();
  }
  MorvoRTCEngineProxy::sharedInstance()->changeVideotResolution(size.width, size.height);
}

// Looks up the short and long side and orders them by orientation. Resolution 4 gives 544 by 960
// with orientation 0 and 960 by 544 otherwise; values without a case get 192 by 320.
MorvoSize MorvoRTCLivePusher::getPushResolution(int64_t resolution) const {
  double short_side = 192, long_side = 320;
  switch (resolution) {
    case 1:
      short_side = 240, long_side = 320;
      break;
    case 2:
      short_side = 368, long_side = 640;
      break;
    case 3:
      short_side = 480, long_side = 640;
      break;
    case 4:
      short_side = 544, long_side = 960;
      break;
    case 5:
    case 7:
      short_side = 720, long_side = 1280;
      break;
    default:
      break;
  }
  if (config_->orientation == 0) return {short_side, long_side};
  return {long_side, short_side};
}

// Names the resolution by the side that is shorter upright: width with orientation 0, height
// otherwise. A configured 544 by 960 with orientation 0 gives "544P". The argument is ignored and
// the size comes from config_, so it must already hold the resolution to be named.
std::string MorvoRTCLivePusher::getResolutionSting(int64_t) const {
  const MorvoSize size = config_->getPushResolution();
  const double side = config_->orientation == 0 ? size.width : size.height;
  return std::to_string(static_cast<int>(side)) + "P";
}

void MorvoRTCLivePusher::snapshot(int32_t, int32_t) {
  // Nothing is returned here; the picture reaches the host through onSnapshotComplete.
  MorvoRTCEngineProxy::sharedInstance()->snapshotVideo();
}

// Translates the engine's pixel format number into the host's for onCaptureVideoSample. The
// mapping cannot be reversed: 3, 5 and unknown formats all become 8.
int64_t MorvoRTCLivePusher::convertFormRtcVideoFormat(int64_t format) {
  switch (format) {
    case 0:
      return 3;
    case 1:
      return 5;
    case 2:
      return 7;
    case 3:
      return 8;
    case 4:
      return 4;
    case 5:
      return 8;
    case 6:
      return 2;
    default:
      return 8;
  }
}

int32_t MorvoRTCLivePusher::addWatermarkWithPath(const std::string& path, double x, double y,
                                                 double width) {
  if (watermark_count_ >= kMaxWatermarks) return -1;
  ++watermark_count_;
  addWaterMarkImageDataWithPath(path, x, y, width, 0);
  return 0;
}

void MorvoRTCLivePusher::addWaterMarkWithPath(const std::string&, double, double, double, double) {
  if (config_->audioOnly) RTC_PUSHER_DEBUG("addWaterMarkWithPath audio only");
}

void MorvoRTCLivePusher::addWaterMarkImageDataWithPath(const std::string&, double, double, double,
                                                       double) {
  if (config_->audioOnly) RTC_PUSHER_DEBUG("addWaterMarkImageDataWithPath audio only");
}

void MorvoRTCLivePusher::getAllWatermarks() {
  const std::vector<MorvoLiveWatermark> marks = config_->getAllWatermarks();
  // Replaces the count instead of adding to it, so later addWatermarkWithPath calls are measured
  // against the configured marks.
  watermark_count_ = static_cast<int32_t>(marks.size());
  for (const MorvoLiveWatermark& m : marks) {
    addWaterMarkImageDataWithPath(m.watermarkPath, m.watermarkCoordX, m.watermarkCoordY,
                                  m.watermarkWidth, 0);
  }
}

double MorvoRTCLivePusher::getWatermarkHeightWithPath(const std::string& path, double width) {
  const MorvoImage image = MorvoImage::ImageWithContentsOfFile(path);
  // An image that could not be loaded gives height 0, and the division by its width below is never
  // reached.
  if (image.empty()) return 0;
  // Keeps the image's proportions: 200 by 100 pixels at a width of 0.5 gives 100 * 0.5 / 200 =
  // 0.25. The cast makes the whole calculation floating point, so no fraction is cut off.
  return static_cast<double>(image.height) * width / image.width;
}
