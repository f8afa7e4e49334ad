// Background music, the microphone and music volumes, ears-back, noise suppression, the voice
// presets, SEI messages and headset detection of the pusher. Each call is checked against the
// push and music states and refused in a video-only configuration; the engine applies it only
// while it pushes. The music state itself moves only with the engine's music events.
#include <string>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_log.h"
#include "api/services/morvo_live_assist_tools.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/audio/audio_session.h"

namespace {

// kOk from a music command means only that the request was handed to the engine; success or
// failure of the music itself comes later through OnMusicEvent.
constexpr int32_t kOk = 0;
constexpr int32_t kErrInvalidArgument = -2;
constexpr int32_t kErrWrongState = -4;
constexpr uint32_t kMaxVolume = 100;
constexpr int32_t kMaxVoiceChangeMode = 7;
constexpr int32_t kMaxReverbMode = 8;
constexpr int kMaxSeiLength = 4000;

// The engine's level 0..10 of a volume 0..100; any audible volume is at least level 1.
int32_t VolumeLevel(int32_t volume) {
  if (volume >= 1 && volume <= 9) return 1;
  return volume / 10;
}

const char* TrueFalse(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// The configuration is tested before the engine, so a video-only pusher is logged as such even
// without an engine. A true answer also means native_pusher_ is set, which callers rely on when
// they use it without a test of their own.
bool MorvoLivePusherCore::AudioCallAllowed(const char* name, const char* video_only_debug_line) {
  if (config_->videoOnly) {
    LOG_ERROR("%s Video Only", name);
    if (video_only_debug_line) AddDebugLog(video_only_debug_line);
    return false;
  }
  if (!native_pusher_) {
    LOG_ERROR("%s pusher Illegality", name);
    return false;
  }
  return true;
}

// The guard is a pointer to one of the monitor's check methods, so each command names its own
// state test and shares the refusal. State comes first, then configuration and engine. A null text
// leaves out that debug line but still refuses the call.
bool MorvoLivePusherCore::BGMCallAllowed(bool (MorvoPusherStatusCheck::*guard)() const,
                                         const char* sequence_error, const char* name,
                                         const char* video_only_debug_line) {
  // An interactive pusher after destory has no state guard: refused like any other state.
  if (!status_monitor_ || !(status_monitor_.get()->*guard)()) {
    if (sequence_error) AddDebugLog(sequence_error);
    return false;
  }
  return AudioCallAllowed(name, video_only_debug_line);
}

int32_t MorvoLivePusherCore::startBGMWithMusicPathAsync(const std::string& path) {
  LOG_INFO("startBGMWithMusicPathAsync");
  AddDebugLog("StartBGM -- Path:" + path);
  if (path.empty()) {
    LOG_ERROR("startBGMWithMusicPathAsync path Illegality");
    return kErrInvalidArgument;
  }
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanStart, "StartBGM Sequence Error",
                      "startBGMWithMusicPathAsync", "StartBGM Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  // Tested before the stop below is requested. A start that replaces music the monitor does not
  // count as stopped writes no playBGM report.
  if (status_monitor_->getBGMIsStoped()) {
    reporter_.Report(kPusherReportAction,
                     {{"value", "playBGM"},
                      {"captureVolume", std::to_string(bgm_values_.captureVolume)},
                      {"bgmVolumw", std::to_string(bgm_values_.bgmVolume)},
                      {"isOpen", "true"},
                      {"usePelmorPlayer", TrueFalse(config_->usePelmorPlayerForBGM)}});
  }
  // Paused music is resumed before it is stopped, in the same order as in stopBGMAsync. The stop
  // is then sent in any case, so the new track never starts on top of one that was left running.
  if (status_monitor_->getBGMIsPausing()) native_pusher_->resumeBGM();
  native_pusher_->stopBGM();
  // Gives the engine the current headset state before the new track starts.
  updateCurrentHeadSetType();
  native_pusher_->startBGMAsync(path.c_str());
  return kOk;
}

// The state is not Stopped yet when this returns; it becomes so when kEvMusicStopped arrives, and
// until then the checks of other music calls still see the old state.
int32_t MorvoLivePusherCore::stopBGMAsync() {
  LOG_INFO("stopBGMAsync");
  AddDebugLog("StopBGM");
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanStop,
                      "MorvoLivePusher StopBGM Sequence Error", "stopBGMAsync",
                      "StopBGM Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  if (status_monitor_->getBGMIsPausing()) native_pusher_->resumeBGM();
  native_pusher_->stopBGM();
  reporter_.Report(kPusherReportAction,
                   {{"value", "playBGM"},
                    {"captureVolume", std::to_string(bgm_values_.captureVolume)},
                    {"bgmVolumw", std::to_string(bgm_values_.bgmVolume)},
                    {"isOpen", "false"}});
  return kOk;
}

// A wrong state, a video-only configuration and a missing engine all return kErrWrongState; the
// debug line and the log tell them apart.
int32_t MorvoLivePusherCore::pauseBGM() {
  LOG_INFO("pauseBGM");
  AddDebugLog("PauseBGM");
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanPause, "PauseBGM Sequence Error",
                      "pauseBGM", "PauseBGM Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  native_pusher_->pauseBGM();
  return kOk;
}

int32_t MorvoLivePusherCore::resumeBGM() {
  LOG_INFO("resumeBGM");
  AddDebugLog("ResumeBGM");
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanResume, "ResumeBGM Sequence Error",
                      "resumeBGM", "ResumeBGM Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  native_pusher_->resumeBGM();
  return kOk;
}

int32_t MorvoLivePusherCore::setBGMLoop(bool loop) {
  LOG_INFO("setBGMLoop");
  AddDebugLog(std::string("SetBGMLoop:") + TrueFalse(loop));
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanChangeParam, "SetBGMLoop Sequence Error",
                      "setBGMLoop", "SetBGMLoop Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  native_pusher_->setBGMLoop(loop);
  // Reached only once the engine has been given the setting, so a refused call leaves debug lines
  // but no report.
  reporter_.Report(kPusherReportAction, {{"value", "setBGMLoop"}, {"isLoop", TrueFalse(loop)}});
  return kOk;
}

int32_t MorvoLivePusherCore::setBGMEarsBack(bool on) {
  LOG_INFO("setBGMEarsBack");
  AddDebugLog(std::string("SetEarsBack:") + TrueFalse(on));
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanChangeParam, "SetEarsBack Sequence Error",
                      "setBGMEarsBack", "SetEarsBack Error - VideoOny Mode")) {
    return kErrWrongState;
  }
  native_pusher_->setEarsBack(on);
  // Called ahead of the report because it also refreshes is_use_bluetooth_, which the report
  // reads.
  const bool headset = hasHeadset();
  reporter_.Report(kPusherReportAction, {{"value", "switchSpeakerPhone"},
                                         {"isOpen", TrueFalse(on)},
                                         {"useEarPhone", TrueFalse(headset)},
                                         {"useBluetooth", TrueFalse(is_use_bluetooth_)}});
  return kOk;
}

int32_t MorvoLivePusherCore::setAudioDenoise(bool on) {
  LOG_INFO("setAudioDenoise");
  AddDebugLog(std::string("SetAudioDenoise:") + TrueFalse(on));
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanChangeParam,
                      "SetAudioDenoise Sequence Error", "setAudioDenoise",
                      "SetAudioDenoise Error - VideoOnly Mode")) {
    return kErrWrongState;
  }
  native_pusher_->setDenoise(on);
  return kOk;
}

// The music flag picks the name, the stored volume and the engine call together. An out-of-range
// volume is refused before the state is looked at, so it returns kErrInvalidArgument even when no
// change would be allowed.
int32_t MorvoLivePusherCore::SetVolume(int32_t volume, bool music) {
  const char* name = music ? "setBGMVolume" : "setCaptureVolume";
  LOG_INFO("%s", name);
  AddDebugLog(std::string(music ? "SetBGMVolume:" : "SetCaptureVolume:") + std::to_string(volume));
  // Negative volumes fail this too.
  if (static_cast<uint32_t>(volume) > kMaxVolume) return kErrInvalidArgument;
  if (!BGMCallAllowed(&MorvoPusherStatusCheck::checkBGMCanChangeParam, nullptr, name, nullptr)) {
    return kErrWrongState;
  }
  // A reference, so the assignment below writes the chosen field; the old level must be worked out
  // before that. Going from 42 to 47 stores 47 but stays at level 4, so the engine is not called;
  // going on to 50 sends level 5.
  int32_t& stored = music ? bgm_values_.bgmVolume : bgm_values_.captureVolume;
  const int32_t old_level = VolumeLevel(stored);
  const int32_t new_level = VolumeLevel(volume);
  stored = volume;
  if (old_level == new_level) return kOk;
  if (music) {
    native_pusher_->SetBackgroundMusicVolume(new_level);
  } else {
    native_pusher_->SetCaptureAudioVolume(new_level);
  }
  return kOk;
}

int32_t MorvoLivePusherCore::setBGMVolume(int32_t volume) { return SetVolume(volume, true); }
int32_t MorvoLivePusherCore::setCaptureVolume(int32_t volume) { return SetVolume(volume, false); }

// The presets need audio and an engine but no particular music state, so they skip BGMCallAllowed.
// The return value is the engine's own.
int32_t MorvoLivePusherCore::setAudioEffectVoiceChangeMode(int64_t mode) {
  LOG_INFO("setAudioEffectVoiceChangeMode");
  if (!AudioCallAllowed("setAudioEffectVoiceChangeMode", nullptr)) return kErrWrongState;
  const int32_t value = static_cast<int32_t>(mode);
  if (value > kMaxVoiceChangeMode) return kErrInvalidArgument;
  return native_pusher_->SetVoiceChangerPreMode(value);
}

int32_t MorvoLivePusherCore::setAudioEffectReverbMode(int64_t mode) {
  LOG_INFO("setAudioEffectReverbMode");
  if (!AudioCallAllowed("setAudioEffectReverbMode", nullptr)) return kErrWrongState;
  const int32_t value = static_cast<int32_t>(mode);
  if (value > kMaxReverbMode) return kErrInvalidArgument;
  return native_pusher_->SetVoiceReverbPreMode(value);
}

int32_t MorvoLivePusherCore::sendMessage(const std::string& message, int32_t repeat_count,
                                         int32_t delay_time, bool key_frame_only) {
  // The last argument is false for the host's messages and true for the delay message from
  // OnStatisticsEvent; the engine receives it along with the text.
  return sendMessageInternal(message, repeat_count, delay_time, key_frame_only, false);
}

int32_t MorvoLivePusherCore::sendMessageInternal(const std::string& message, int32_t repeat_count,
                                                 int32_t delay_time, bool key_frame_only,
                                                 bool is_g_delay_info) {
  LOG_INFO("sendMessageInternal");
  AddDebugLog("MorvoLivePusher sendMessage:" + message + " ");
  if (message.empty()) {
    LOG_ERROR("sendMessageInternal msg error");
    return kErrInvalidArgument;
  }
  // A length of exactly 4000 still passes. Both argument checks come before the state check, so a
  // bad message returns kErrInvalidArgument even when no push is running.
  if (MorvoLiveAssistTools::getStringlength(message) > kMaxSeiLength) {
    LOG_ERROR("msg string length range : 0 - 4000 byte");
    return kErrInvalidArgument;
  }
  if (!status_monitor_ || !status_monitor_->checkPusherCanSendSEI()) return kErrWrongState;
  if (!native_pusher_) {
    LOG_ERROR("pusher Illegality");
    return kErrWrongState;
  }
  native_pusher_->AddSeiInfo(reinterpret_cast<const uint8_t*>(message.data()),
                             static_cast<int32_t>(message.size()), repeat_count, delay_time,
                             key_frame_only, is_g_delay_info);
  return kOk;
}

bool MorvoLivePusherCore::hasHeadset() {
  bool bluetooth = is_use_bluetooth_;  // kept when the route has no output
  const bool headset =
      platform::RouteHasHeadset(platform::AudioSession::Shared()->currentRoute(), &bluetooth);
  // The query works on a local that starts with the old answer, so the member is written once,
  // after the query is done.
  is_use_bluetooth_ = bluetooth;
  return headset;
}

// The lock covers both reading the route and telling the engine, so two callers here cannot
// deliver an older answer after a newer one. Without an engine the route is not read and
// is_use_bluetooth_ stays as it was.
void MorvoLivePusherCore::updateCurrentHeadSetType() {
  std::lock_guard<std::mutex> lock(headset_mu_);
  if (native_pusher_) native_pusher_->SetHeadSet(hasHeadset());
}
