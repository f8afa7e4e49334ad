// Background music and the audio controls of a running push. The engine keeps little audio
// state: it forwards each request to the audio process plugin (mixing, volumes, effects), the
// live player plugin (music decoding) and the audio device plugin (playout, requested for music
// with one reason bit and for the in-ear monitor with another). The music operations run on
// the engine queue in call order; the rest on the caller's thread. Music URLs may carry tokens:
// logs show them masked.
#include <functional>
#include <string>
#include <utility>

#include "common/pusher_records/live_pusher_config.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_music_player.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/live_player_plugin.h"

namespace engine {
namespace {

using internal::EngineLog;

// Every log call here passes this same value, so messages are told apart by their text alone.
constexpr int kMusicLine = 4115;
constexpr char kStartLocation[] = "native_live_pusher.cpp:4115";
constexpr char kStopLocation[] = "native_live_pusher.cpp:4149";
constexpr char kPauseLocation[] = "native_live_pusher.cpp:4174";
constexpr char kResumeLocation[] = "native_live_pusher.cpp:4198";
constexpr char kLoopLocation[] = "native_live_pusher.cpp:4218";
constexpr int32_t kSourceMusic = 1;

}  // namespace

// The gate in front of the controls. A wrong state, or a missing process plugin when
// need_audio_process is set, logs the failure text; a video-only engine is refused without a log.
// The config is read only after initialized_ has passed. Callers that pass true may use
// audio_process_ without a null check; callers that pass false must test it themselves.
bool NativeLivePusher::AudioControlAllowed(const char* failure, bool need_audio_process) {
  if (!initialized_ || state_ != kStatePreviewing || (need_audio_process && !audio_process_)) {
    EngineLog(rtc::kLogWarning, kMusicLine, "%s", failure);
    return false;
  }
  return !config_->videoOnly;
}

// Returns before the body has run, so a caller learns nothing of the outcome except through the
// log. State checks belong inside the body, because the state may change between the posting and
// the run.
void NativeLivePusher::PostMusicTask(const char* name, const char* location,
                                     std::function<void()> body) {
  task_queue_->PostTask(avcore::CoreTask::create(rtc::Location(name, location), "NativeLivePusher",
                                                 avcore::kTaskCommand, std::move(body)));
}

void NativeLivePusher::SetHeadSet(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetHeadSet() on=%d", on ? 1 : 0);
  if (!AudioControlAllowed("SetHeadSet return invalid param", false)) return;
  if (audio_process_) audio_process_->SetHeadSetOn(on);
  // Recorded even when there is no process plugin to tell.
  config_->headsetOn = on;
  EngineLog(rtc::kLogVerbose, kMusicLine, "SetHeadSet return MORVO_COMMON_RETURN_SUCCESS");
}

void NativeLivePusher::SetCaptureAudioVolume(int32_t volume) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetCaptureAudioVolume v=%d", volume);
  // The device supplies the capture source id, so without it there is nothing to address. Unlike
  // the music volume, this level is not kept in the config.
  if (!AudioControlAllowed("SetCaptureAudioVolume return invalid param", false) || !audio_device_) {
    return;
  }
  if (audio_process_) audio_process_->SetVolume(audio_device_->capture_source_id.load(), volume);
}

void NativeLivePusher::SetBackgroundMusicVolume(int32_t volume) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetBackgroundMusicVolume() v=%d", volume);
  if (!AudioControlAllowed("SetBackgroundMusicVolume return invalid state", true)) return;
  // Stored before the player is looked at: a volume set ahead of the music is picked up by
  // StartBGMInternal. With 7 set first, the source created later starts at level 7.
  config_->bgmVolume = volume;
  if (live_player_) audio_process_->SetVolume(live_player_->ssrc.load(), volume);
}

void NativeLivePusher::startBGMAsync(const char* path) {
  // Must come first, since both the masking and the string copy below read the path. Other bad
  // paths are still posted and fail in the player's start.
  if (!path) {
    EngineLog(rtc::kLogError, kMusicLine, "startBGMAsync path null");
    return;
  }
  EngineLog(rtc::kLogInfo, kMusicLine, "startBGMAsync() path=%s",
            avcore::MaskMusicUrl(path).c_str());
  // The task owns a copy of the path, because the caller's buffer may be gone when it runs, as
  // with the c_str() of a temporary string.
  PostMusicTask("startBGMAsync", kStartLocation,
                [this, copy = std::string(path)] { StartBGMInternal(copy); });
}

// Builds the music chain in order: player, link to the process plugin, a new mix source with its
// settings, then decoding. The player is created on the first start and reused by later ones.
void NativeLivePusher::StartBGMInternal(const std::string& path) {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!AudioControlAllowed("startBGMAsync return invalid state", true)) return;
  if (!live_player_) {
    EngineLog(rtc::kLogVerbose, kMusicLine, "live player plugin init");
    MakePlugin(&live_player_, avcore::kLivePlayerPluginId);
  }
  // A start without a stop would leave the earlier music source in the mix, silent but pulled
  // for ever: it goes before the new one is added.
  const int32_t previous = live_player_->ssrc.load();
  // The initial value means that no source is held, as on a first start or after a stop.
  if (previous != avcore::LivePlayerPlugin::kInitialSsrc) {
    audio_process_->RemoveAudioSource(previous);
  }
  micro_core_.LinkSourceDest(live_player_, audio_process_, nullptr);
  audio_process_->Create(config_->audioSample, config_->audioChannel);
  const int32_t source = audio_process_->AddAudioSource(kSourceMusic, config_->audioScene);
  // Published here so that the volume, pause and stop operations can address the new source.
  live_player_->ssrc.store(source);
  // A new source knows nothing of earlier calls, so the remembered volume and mute are applied
  // before decoding starts.
  audio_process_->SetVolume(source, config_->bgmVolume);
  audio_process_->SetMute(source, config_->mute);
  // If either value is zero, both are taken from the config, so rate and channel count come from
  // the same place. Values already set are kept.
  if (bgm_channels_ == 0 || bgm_sample_rate_ == 0) {
    bgm_channels_ = config_->audioChannel;
    bgm_sample_rate_ = config_->audioSample;
  }
  int32_t result =
      live_player_->InitPlay(config_->useQivPlayerForBGM, bgm_sample_rate_, bgm_channels_);
  if (result != 0) {
    EngineLog(rtc::kLogError, kMusicLine, "startBGMAsync init player result %d", result);
    return;
  }
  result = live_player_->Start(path, config_->useQivPlayerForBGM, bgm_sample_rate_, bgm_channels_);
  // Only a negative result is a failure; the stop then unlinks the player and removes the source
  // made above. The path "ab" gives -1 and leaves the ssrc at its initial value.
  if (result < 0) {
    stopBGMInternal();
  } else {
    bgm_playing_ = true;
  }
  if (audio_device_) audio_device_->StartPlayoutFor(avcore::kPlayoutReasonMusic);
  EngineLog(rtc::kLogVerbose, kMusicLine, "startBGMAsync return %d, url %s", result,
            avcore::MaskMusicUrl(path).c_str());
}

void NativeLivePusher::stopBGM() {
  EngineLog(rtc::kLogInfo, kMusicLine, "stopBGM");
  PostMusicTask("stopBGM", kStopLocation, [this] { stopBGMInternal(); });
}

// Asks for initialisation but not for a running preview, so music can also be stopped outside the
// preview. The result is that of UnInitPlay, or 0 when no player exists.
int32_t NativeLivePusher::stopBGMInternal() {
  EngineLog(rtc::kLogInfo, kMusicLine, "stopBGMInternal");
  if (!initialized_ || config_->videoOnly) {
    EngineLog(rtc::kLogWarning, kMusicLine, "stopBGMInternal return invalid state");
    return kErrInvalidState;
  }
  bgm_playing_ = false;
  int32_t result = 0;
  if (live_player_) {
    micro_core_.UnLinkSourceDest(live_player_, audio_process_, nullptr);
    live_player_->Stop();
    result = live_player_->UnInitPlay();
    // Takes the id and resets it in one step, so a later start finds no earlier source to remove.
    const int32_t source = live_player_->ssrc.exchange(avcore::LivePlayerPlugin::kInitialSsrc);
    if (audio_process_) audio_process_->RemoveAudioSource(source);
  }
  // Withdraws the music's reason only: playout goes on while the in-ear monitor still holds its
  // own.
  if (audio_device_) audio_device_->StopPlayoutFor(avcore::kPlayoutReasonMusic);
  EngineLog(rtc::kLogVerbose, kMusicLine, "stopBGMInternal return %d", result);
  return result;
}

void NativeLivePusher::pauseBGM() {
  EngineLog(rtc::kLogInfo, kMusicLine, "pauseBGM");
  PostMusicTask("pauseBGM", kPauseLocation, [this] { PauseOrResumeBGM(true); });
}

void NativeLivePusher::resumeBGM() {
  EngineLog(rtc::kLogInfo, kMusicLine, "resumeBGM()");
  PostMusicTask("resumeBGM", kResumeLocation, [this] { PauseOrResumeBGM(false); });
}

// Halts or continues both ends: the player's decoding and the source in the mix. Without a player
// nothing happens and 0 is logged.
void NativeLivePusher::PauseOrResumeBGM(bool pause) {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!AudioControlAllowed(
          pause ? "pauseBGM return invalid param" : "resumeBGM return invalid param", false)) {
    return;
  }
  int32_t result = 0;
  if (live_player_) {
    result = pause ? live_player_->Pause() : live_player_->Resume();
    if (audio_process_) audio_process_->SetPaused(live_player_->ssrc.load(), pause);
  }
  EngineLog(rtc::kLogVerbose, kMusicLine, pause ? "pauseBGM return %d" : "resumeBGM() return %d",
            result);
}

void NativeLivePusher::setBGMLoop(bool loop) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setBGMLoop loop=%d", loop ? 1 : 0);
  PostMusicTask("setBGMLoop", kLoopLocation, [this, loop] { SetBGMLoopInternal(loop); });
}

void NativeLivePusher::SetBGMLoopInternal(bool loop) {
  RTC_DCHECK_RUN_ON(task_queue_);
  if (!AudioControlAllowed("setBGMLoop return invalid param", false)) return;
  // Without a player the request is dropped, not kept for a later start, and the log still says 0.
  const int32_t result = live_player_ ? live_player_->LoopReq(loop) : 0;
  EngineLog(rtc::kLogVerbose, kMusicLine, "setBGMLoop return %d", result);
}

// Runs on the caller's thread. Its playout reason is separate from the music's, so switching the
// monitor off leaves playout running if music still needs it.
void NativeLivePusher::setEarsBack(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setEarsBack on=%d", on ? 1 : 0);
  if (!AudioControlAllowed("setEarsBack return invalid state", true)) return;
  audio_process_->SetEarBackOn(on);
  if (!audio_device_) return;
  if (on) {
    audio_device_->StartPlayoutFor(avcore::kPlayoutReasonEarBack);
  } else {
    audio_device_->StopPlayoutFor(avcore::kPlayoutReasonEarBack);
  }
}

void NativeLivePusher::setDenoise(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setDenoise on=%d", on ? 1 : 0);
  if (!AudioControlAllowed("setDenoise return invalid state", true)) return;
  audio_process_->SetDenoise(on);
  EngineLog(rtc::kLogVerbose, kMusicLine, "setDenoise return MORVO_COMMON_RETURN_SUCCESS");
}

// Returns -1 when the gate refuses, which includes a video-only engine; otherwise the plugin's own
// result.
int32_t NativeLivePusher::SetVoiceChangerPreMode(int32_t mode) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetVoiceChangerPreMode mode=%d", mode);
  if (!AudioControlAllowed("SetVoiceChangerPreMode return invalid state", true)) return -1;
  return audio_process_->SetVoiceChangerPreMode(mode);
}

// Follows the same return rule as SetVoiceChangerPreMode.
int32_t NativeLivePusher::SetVoiceReverbPreMode(int32_t mode) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetVoiceReverbPreMode mode=%d", mode);
  if (!AudioControlAllowed("SetVoiceReverbPreMode return invalid state", true)) return -1;
  return audio_process_->SetVoiceReverbPreMode(mode);
}

}  // namespace engine
