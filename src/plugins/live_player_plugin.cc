/*
 * Runs a background-music player through a small state machine and turns its PCM into audio frames
 * for the link. The control operations go through RunOnQueue, so `player`, `state` and `loop` are
 * used on the plugin's queue. PCM comes in through BGMPlayerAudioData on the delivering thread,
 * which shares only atomics and the locked `link` with the queue. State events from either side
 * pass through SendStateEvent, which drops repeats.
 */
#include "plugins/live_player_plugin.h"

#include <cstdlib>
#include <cstring>

#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "core/consume_notifier.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"
#include "plugins/audio_music_player.h"
#include "plugins/bgm_player.h"

namespace avcore {
namespace {
constexpr char kFile[] = "live_player_plugin";
#define LP_LOG(sev, ...) LogPrintf(rtc::sev, "LivePlayerPlugin", kFile, __LINE__, __VA_ARGS__)
}  // namespace

LivePlayerPlugin::LivePlayerPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "LivePlayerPlugin", "lp", nullptr, kPluginThreadModeFixed),
      factory_(&CreateBGMPlayer) {}

// The player was created with a plain pointer to this plugin, so it is let go before the links its
// PCM goes out on.
LivePlayerPlugin::~LivePlayerPlugin() {
  player.reset();
  activeLink.reset();
  std::lock_guard<std::mutex> hold(linkLock);
  link.reset();
}

// The preset result is what the caller gets if the queue does not run the body, as after it has
// stopped. The body may capture the caller's locals because the caller waits for it.
int LivePlayerPlugin::RunOnQueue(const char* name, const std::function<int()>& body) {
  int result = kErrCoreStopped;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION(name), [&] { result = body(); });
  return result;
}

int32_t LivePlayerPlugin::MsgProcess(const std::shared_ptr<PluginMsg>& msg) {
  LP_LOG(kLogDebug, "plugin a msg process");
  if (msg && msg->type == kPluginMsgBgmOutputMute) {
    if (auto mute = std::dynamic_pointer_cast<BgmOutputMuteMsg>(msg)) outputEnabled = !mute->flag;
  }
  return 0;
}

int32_t LivePlayerPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& new_link) {
  LP_LOG(kLogDebug, "plugin a link process");
  if (new_link) {
    {
      std::lock_guard<std::mutex> hold(linkLock);
      link = new_link;
    }
    // Set after the link is stored, so a delivering thread that sees the flag also finds the new
    // link.
    linkChanged.exchange(true);
  }
  return 0;
}

int32_t LivePlayerPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& old_link) {
  LP_LOG(kLogDebug, "plugin a unlink process");
  if (old_link) {
    {
      std::lock_guard<std::mutex> hold(linkLock);
      // The delivering thread keeps its own copy, and so the old link, until the next block it
      // accepts.
      link.reset();
    }
    linkChanged.exchange(true);
  }
  return 0;
}

void LivePlayerPlugin::CreatePlayer(bool use_kit, int sample_rate, int channels) {
  player = factory_(this, use_kit, sample_rate, channels);
  state = kStateCreated;
}

int LivePlayerPlugin::InitPlay(bool use_kit, int sample_rate, int channels) {
  return RunOnQueue("InitPlay", [&] {
    LP_LOG(kLogDebug, "InitPlay");
    // An existing player is kept, and the format passed in is then ignored.
    if (state != kStateNone && player) return 0;
    CreatePlayer(use_kit, sample_rate, channels);
    return 0;
  });
}

// From paused this only resumes, and the URL is not looked at. From stopped the old player is
// reused with the new URL. The player is created before the URL check, so a first Start with "abc"
// returns -1 but leaves the state at created.
int LivePlayerPlugin::Start(const std::string& url, bool use_kit, int sample_rate, int channels) {
  return RunOnQueue("Start", [&] {
    LP_LOG(kLogDebug, "PlayerStart");
    if (state == kStatePlaying) return kLivePlayerErrState;
    if (state == kStatePaused && player) return ResumeOnQueue();
    if (state == kStateNone || !player) CreatePlayer(use_kit, sample_rate, channels);
    if (url.size() < kMinUrlLength) {
      LP_LOG(kLogError, "PlayerStart url illegal %s", MaskMusicUrl(url).c_str());
      return kLivePlayerErrIllegalUrl;
    }
    ForgetReportedState();
    player->SetLoop(loop);
    // No start call follows Prepare, so playback depends on this setting.
    player->SetAutoPlay(true);
    player->SetUrlSource(url);
    player->Prepare();
    // A mute from an earlier track does not carry over to this one.
    outputEnabled = true;
    state = kStatePlaying;
    return 0;
  });
}

int LivePlayerPlugin::Stop() {
  return RunOnQueue("Stop", [&] {
    LP_LOG(kLogDebug, "PlayerStop");
    // Of the states in the range only playing and paused are ever entered, so a second Stop
    // returns the state error.
    if (!StateInStartedRange() || !player) return kLivePlayerErrState;
    player->Stop();
    state = kStateStopped;
    ForgetReportedState();
    return 0;
  });
}

int LivePlayerPlugin::UnInitPlay() {
  return RunOnQueue("UnInitPlay", [&] {
    LP_LOG(kLogDebug, "PlayerUninit");
    if (state == kStateNone) return kLivePlayerErrState;
    if (player) {
      player->UnInit();
      // A player that Stop has already stopped is not stopped again.
      if (state != kStateStopped) player->Stop();
      player.reset();
    }
    state = kStateNone;
    ForgetReportedState();
    return 0;
  });
}

int LivePlayerPlugin::Pause() {
  return RunOnQueue("Pause", [&] {
    LP_LOG(kLogDebug, "PlayerPause");
    if (state == kStateNone) return kLivePlayerErrState;
    if (state == kStatePlaying && player) {
      // Announced before the player is asked, so that its own report is the repeat.
      SendStateEvent(kBgmEventPaused);
      player->Pause();
    }
    state = kStatePaused;
    return 0;
  });
}

// Expects to be on the queue already, which lets Start and Resume share it within their own queued
// bodies.
int LivePlayerPlugin::ResumeOnQueue() {
  LP_LOG(kLogDebug, "PlayerResume");
  if (state == kStateNone) return kLivePlayerErrState;
  if (state == kStatePaused && player) {
    // Announced first: the player reports the resume as playing, which would reach the host
    // as a second start.
    SendStateEvent(kBgmEventResumed);
    player->Resume();
  }
  state = kStatePlaying;
  return 0;
}

int LivePlayerPlugin::Resume() {
  return RunOnQueue("Resume", [&] { return ResumeOnQueue(); });
}

int LivePlayerPlugin::LoopReq(bool new_loop) {
  return RunOnQueue("LoopReq", [&] {
    LP_LOG(kLogDebug, "PlayerLoop");
    // Remembered even without an active track, since Start passes it to the player.
    loop = new_loop;
    if (StateInStartedRange() && player) player->SetLoop(new_loop);
    return 0;
  });
}

void LivePlayerPlugin::NeedMorePlayData(int channels, int sample_rate, int byte_count) {
  RunOnQueue("NeedMorePlayData", [&] {
    if (player) player->NeedMorePlayData(channels, sample_rate, byte_count);
    return 0;
  });
}

void LivePlayerPlugin::SendEvent(const std::shared_ptr<PluginMsg>& msg) {
  if (core() != nullptr) core()->SendExternMsg(msg);
}

void LivePlayerPlugin::SendStateEvent(uint32_t event_id) {
  // Resumed is stored as playing. After a resume the player's own playing report then equals the
  // stored state and is dropped, while the host has received the resumed event.
  const uint32_t state_id = event_id == kBgmEventResumed ? kBgmEventPlaying : event_id;
  // Held while sending, so that the host hears the changes in the order they were decided.
  std::lock_guard<std::mutex> hold(stateEventLock);
  if (state_id == reportedState) return;
  reportedState = state_id;
  SendEvent(std::make_shared<ExEventMsg>(event_id, 0, 0, 0, 0, 0, 0, "", ""));
}

// A stop or a new track starts the host's story afresh: whatever the player or the plugin reports
// next is sent, even when it names the state the host heard last.
void LivePlayerPlugin::ForgetReportedState() {
  std::lock_guard<std::mutex> hold(stateEventLock);
  reportedState = 0;
}

// Runs on the player's delivering thread. Muted output and empty blocks return false before the
// state is set to taken. `format` is only logged; the frame is always built as S16.
bool LivePlayerPlugin::BGMPlayerAudioData(const uint8_t* data, int32_t format,
                                          int32_t samples_per_channel, int32_t channels,
                                          int32_t sample_rate, int32_t byte_count) {
  LP_LOG(kLogDebug,
         "BGMPlayerAudioData: data 0x%x, format %d, sampleCount %d, channels %d, sampleRate %d "
         "dataSize %d",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), format, samples_per_channel,
         channels, sample_rate, byte_count);
  const auto& queue = GetTaskQueue();
  queue->monitor()->IncQueued(kTaskRowAudio);
  ConsumeNotifier notifier(MonitorConsumeCallback(queue, kPluginDataRawAudio));
  if (!outputEnabled) return false;
  // A block the player cannot have produced is refused rather than copied.
  if (data == nullptr || byte_count <= 0) return false;
  notifier.SetState(kConsumeTaken);
  // The flag is cleared before the link is copied, so a link set in between raises it again and is
  // picked up with the next block. Blocks without a change skip the lock.
  if (linkChanged.exchange(false)) {
    std::lock_guard<std::mutex> hold(linkLock);
    activeLink = link;
  }
  // The player's buffer is copied, so the frame does not depend on it after this call returns.
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(byte_count)));
  if (block == nullptr) return false;
  std::memcpy(block, data, static_cast<size_t>(byte_count));
  auto frame =
      std::make_shared<avbase::AudioFrame>(block, byte_count, avbase::kAudioFormatS16, channels,
                                           sample_rate, samples_per_channel, ssrc.load(), 0, 0, 0);
  auto item = std::make_shared<vyx::VYXAudioFrame>(frame);
  item->source_id = id();
  // Without a link the frame is simply dropped, and the result is still true.
  if (activeLink) activeLink->SendData(item);
  return true;
}

int32_t LivePlayerPlugin::state_for_testing() {
  return RunOnQueue("state_for_testing", [&] { return state; });
}

void LivePlayerPlugin::SetPlayerFactoryForTesting(PlayerFactory factory) {
  RunOnQueue("SetPlayerFactoryForTesting", [&] {
    // Affects the next player created; one that exists already stays in use.
    factory_ = std::move(factory);
    return 0;
  });
}

}  // namespace avcore
