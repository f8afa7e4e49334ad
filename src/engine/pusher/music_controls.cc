// Background music and the audio controls: requests forwarded to the audio process, live
// player and audio device plugins.
#include "engine/pusher/music_controls.h"

#include <functional>
#include <string>
#include <utility>

#include "common/pusher_records/live_pusher_config.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/audio_device_msgs.h"
#include "core/core_task.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_music_player.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/live_player_plugin.h"

namespace engine {
namespace {

using internal::EngineLog;

constexpr int kMusicLine = 4115;
constexpr char kStartLocation[] = "native_live_pusher.cpp:4115";
constexpr char kStopLocation[] = "native_live_pusher.cpp:4149";
constexpr char kPauseLocation[] = "native_live_pusher.cpp:4174";
constexpr char kResumeLocation[] = "native_live_pusher.cpp:4198";
constexpr char kLoopLocation[] = "native_live_pusher.cpp:4218";
constexpr int32_t kSourceMusic = 1;

}  // namespace

// The gate in front of the controls. A missing preview, or a missing audio process when
// `need_audio_process` is set, is logged with `failure`; a video-only engine is refused without a
// log line. A caller passing true may use AudioProcess() afterwards without a null check of its
// own, as SetDenoise does; one passing false, such as SetHeadSet, has to check it.
bool MusicControls::Allowed(const char* failure, bool need_audio_process) {
  if (!engine_.IsPreviewing() || (need_audio_process && !engine_.AudioProcess())) {
    EngineLog(rtc::kLogWarning, kMusicLine, "%s", failure);
    return false;
  }
  return !engine_.EngineConfig().videoOnly;
}

// The posting result is dropped, so a caller learns nothing here if the queue refuses the task.
// `body` holds `this`: the queue has to be drained before this object goes, which the owner's
// destructor does with Flush and Stop before its members are destroyed.
void MusicControls::Post(const char* name, const char* location, std::function<void()> body) {
  engine_.Queue()->PostTask(avcore::CoreTask::create(
      rtc::Location(name, location), "NativeLivePusher", avcore::kTaskCommand, std::move(body)));
}

void MusicControls::SetHeadSet(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetHeadSet() on=%d", on ? 1 : 0);
  if (!Allowed("SetHeadSet return invalid param", false)) return;
  if (const auto process = engine_.AudioProcess()) process->SetHeadSetOn(on);
  // Kept even when there is no audio process: StartAudioCapture reads this flag and passes it on
  // when it next sets up playout.
  engine_.EngineConfig().headsetOn = on;
  EngineLog(rtc::kLogVerbose, kMusicLine, "SetHeadSet return MORVO_COMMON_RETURN_SUCCESS");
}

void MusicControls::SetCaptureAudioVolume(int32_t volume) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetCaptureAudioVolume v=%d", volume);
  const std::shared_ptr<avcore::AudioDevicePlugin> device = engine_.AudioDevice();
  if (!Allowed("SetCaptureAudioVolume return invalid param", false) || !device) return;
  if (const auto process = engine_.AudioProcess()) {
    process->SetVolume(device->capture_source_id.load(), volume);
  }
}

void MusicControls::SetBackgroundMusicVolume(int32_t volume) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetBackgroundMusicVolume() v=%d", volume);
  if (!Allowed("SetBackgroundMusicVolume return invalid state", true)) return;
  // Written before the player is looked up, so a volume set with no player still counts:
  // StartInternal gives bgmVolume to the source it adds. Set 7 with no player, and the next music
  // source starts at 7.
  engine_.EngineConfig().bgmVolume = volume;
  if (const auto player = engine_.LivePlayer()) {
    engine_.AudioProcess()->SetVolume(player->ssrc.load(), volume);
  }
}

void MusicControls::StartAsync(const char* path) {
  if (!path) {
    EngineLog(rtc::kLogError, kMusicLine, "startBGMAsync path null");
    return;
  }
  EngineLog(rtc::kLogInfo, kMusicLine, "startBGMAsync() path=%s",
            avcore::MaskMusicUrl(path).c_str());
  Post("startBGMAsync", kStartLocation, [this, copy = std::string(path)] { StartInternal(copy); });
}

void MusicControls::StartInternal(const std::string& path) {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  // Tested here and not in StartAsync: tasks ahead in the queue, such as a StopPreview, can change
  // the state between the request and this point.
  if (!Allowed("startBGMAsync return invalid state", true)) return;
  if (!engine_.LivePlayer()) {
    EngineLog(rtc::kLogVerbose, kMusicLine, "live player plugin init");
    make_player_();
  }
  const std::shared_ptr<avcore::LivePlayerPlugin> player = engine_.LivePlayer();
  const std::shared_ptr<avcore::AudioProcessPlugin2> process = engine_.AudioProcess();
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  // A start without a stop would leave the earlier music source in the mix, silent but pulled
  // for ever: it goes before the new one is added.
  const int32_t previous = player->ssrc.load();
  if (previous != avcore::LivePlayerPlugin::kInitialSsrc) process->RemoveAudioSource(previous);
  engine_.Core().LinkSourceDest(player, process, nullptr);
  process->Create(config.audioSample, config.audioChannel);
  const int32_t source = process->AddAudioSource(kSourceMusic, config.audioScene);
  player->ssrc.store(source);
  process->SetVolume(source, config.bgmVolume);
  process->SetMute(source, config.mute);
  // Zero means that the mixer has not named a format yet. With 48000 Hz and 2 channels configured,
  // the first start uses those; once OnPlayRequest has brought 16000 Hz mono, later starts use
  // that, because StopInternal leaves both fields alone.
  if (channels_ == 0 || sample_rate_ == 0) {
    channels_ = config.audioChannel;
    sample_rate_ = config.audioSample;
  }
  int32_t result = player->InitPlay(config.useQivPlayerForBGM, sample_rate_, channels_);
  if (result != 0) {
    EngineLog(rtc::kLogError, kMusicLine, "startBGMAsync init player result %d", result);
    return;
  }
  result = player->Start(path, config.useQivPlayerForBGM, sample_rate_, channels_);
  // Start fails on a negative result, InitPlay above on a nonzero one. A positive value here still
  // counts as playing, while -1 undoes the link, the player and the source through StopInternal.
  if (result < 0) {
    StopInternal();
  } else {
    playing_ = true;
  }
  if (const auto device = engine_.AudioDevice()) {
    device->StartPlayoutFor(avcore::kPlayoutReasonMusic);
  }
  EngineLog(rtc::kLogVerbose, kMusicLine, "startBGMAsync return %d, url %s", result,
            avcore::MaskMusicUrl(path).c_str());
}

void MusicControls::Stop() {
  EngineLog(rtc::kLogInfo, kMusicLine, "stopBGM");
  Post("stopBGM", kStopLocation, [this] { StopInternal(); });
}

// Asks for an initialised engine with audio but not for a preview, since the engine's teardown
// calls it from whatever state it is in. The link is cut before the player stops, and the source
// leaves the mix last. Without a player the music's playout request is still withdrawn and the
// result is 0.
int32_t MusicControls::StopInternal() {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  EngineLog(rtc::kLogInfo, kMusicLine, "stopBGMInternal");
  if (!engine_.IsInitialized() || engine_.EngineConfig().videoOnly) {
    EngineLog(rtc::kLogWarning, kMusicLine, "stopBGMInternal return invalid state");
    return kErrInvalidState;
  }
  playing_ = false;
  int32_t result = 0;
  const std::shared_ptr<avcore::AudioProcessPlugin2> process = engine_.AudioProcess();
  if (const auto player = engine_.LivePlayer()) {
    engine_.Core().UnLinkSourceDest(player, process, nullptr);
    player->Stop();
    result = player->UnInitPlay();
    // exchange reads the id and puts the initial one back in one step, so that the next
    // StartInternal finds no earlier source to remove.
    const int32_t source = player->ssrc.exchange(avcore::LivePlayerPlugin::kInitialSsrc);
    if (process) process->RemoveAudioSource(source);
  }
  if (const auto device = engine_.AudioDevice()) {
    device->StopPlayoutFor(avcore::kPlayoutReasonMusic);
  }
  EngineLog(rtc::kLogVerbose, kMusicLine, "stopBGMInternal return %d", result);
  return result;
}

void MusicControls::OnPlayRequest(const avcore::AudioPlayBGMReq& request) {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  const std::shared_ptr<avcore::LivePlayerPlugin> player = engine_.LivePlayer();
  // A request queued before a stop can run after it; playing_ keeps it from the stopped player.
  if (player && playing_) {
    player->NeedMorePlayData(request.channels, request.sample_rate, request.byte_count);
  }
  // Remembered also while nothing plays, so that the next StartInternal opens the player in the
  // format the mixer last wanted.
  sample_rate_ = request.sample_rate;
  channels_ = request.channels;
}

void MusicControls::Pause() {
  EngineLog(rtc::kLogInfo, kMusicLine, "pauseBGM");
  Post("pauseBGM", kPauseLocation, [this] { PauseOrResume(true); });
}

void MusicControls::Resume() {
  EngineLog(rtc::kLogInfo, kMusicLine, "resumeBGM()");
  Post("resumeBGM", kResumeLocation, [this] { PauseOrResume(false); });
}

void MusicControls::PauseOrResume(bool pause) {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  if (!Allowed(pause ? "pauseBGM return invalid param" : "resumeBGM return invalid param", false)) {
    return;
  }
  int32_t result = 0;
  if (const auto player = engine_.LivePlayer()) {
    result = pause ? player->Pause() : player->Resume();
    if (const auto process = engine_.AudioProcess()) {
      process->SetPaused(player->ssrc.load(), pause);
    }
  }
  EngineLog(rtc::kLogVerbose, kMusicLine, pause ? "pauseBGM return %d" : "resumeBGM() return %d",
            result);
}

void MusicControls::SetLoop(bool loop) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setBGMLoop loop=%d", loop ? 1 : 0);
  Post("setBGMLoop", kLoopLocation, [this, loop] { SetLoopInternal(loop); });
}

void MusicControls::SetLoopInternal(bool loop) {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  if (!Allowed("setBGMLoop return invalid param", false)) return;
  const std::shared_ptr<avcore::LivePlayerPlugin> player = engine_.LivePlayer();
  // Without a player the wish is dropped with result 0; it is not kept for a player made later.
  const int32_t result = player ? player->LoopReq(loop) : 0;
  EngineLog(rtc::kLogVerbose, kMusicLine, "setBGMLoop return %d", result);
}

void MusicControls::SetEarsBack(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setEarsBack on=%d", on ? 1 : 0);
  if (!Allowed("setEarsBack return invalid state", true)) return;
  engine_.AudioProcess()->SetEarBackOn(on);
  const std::shared_ptr<avcore::AudioDevicePlugin> device = engine_.AudioDevice();
  if (!device) return;
  // Playout is requested under the ear-back reason, the same one StartAudioCapture uses, while
  // music has its own. Turning the monitor off during music therefore leaves the music's request
  // standing.
  if (on) {
    device->StartPlayoutFor(avcore::kPlayoutReasonEarBack);
  } else {
    device->StopPlayoutFor(avcore::kPlayoutReasonEarBack);
  }
}

void MusicControls::SetDenoise(bool on) {
  EngineLog(rtc::kLogInfo, kMusicLine, "setDenoise on=%d", on ? 1 : 0);
  if (!Allowed("setDenoise return invalid state", true)) return;
  engine_.AudioProcess()->SetDenoise(on);
  EngineLog(rtc::kLogVerbose, kMusicLine, "setDenoise return MORVO_COMMON_RETURN_SUCCESS");
}

// -1 also covers a video-only engine, where Allowed logs nothing; otherwise the plugin's own
// result is passed on.
int32_t MusicControls::SetVoiceChangerPreMode(int32_t mode) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetVoiceChangerPreMode mode=%d", mode);
  if (!Allowed("SetVoiceChangerPreMode return invalid state", true)) return -1;
  return engine_.AudioProcess()->SetVoiceChangerPreMode(mode);
}

int32_t MusicControls::SetVoiceReverbPreMode(int32_t mode) {
  EngineLog(rtc::kLogInfo, kMusicLine, "SetVoiceReverbPreMode mode=%d", mode);
  if (!Allowed("SetVoiceReverbPreMode return invalid state", true)) return -1;
  return engine_.AudioProcess()->SetVoiceReverbPreMode(mode);
}

}  // namespace engine
