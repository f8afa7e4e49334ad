/*
 * Turns what a background-music player reports into engine events and PCM for the live player
 * plugin, and makes the players. Each report takes the listener's mutex, then goes to the plugin,
 * or is dropped if there is none. Playback states go through SendStateEvent, which can hold back a
 * repeat; everything else is sent as it comes.
 */
#include "plugins/bgm_player.h"

#include "core/ex_event_msg.h"
#include "logging/log_printf.h"
#include "plugins/live_player_plugin.h"
#include "plugins/qiv_live_ios_internal_player_bgm_player.h"
#include "plugins/qiv_live_ios_pelmor_player_bgm_player.h"

namespace avcore {
namespace {
constexpr char kFile[] = "bgm_player";
#define BGM_LOG(sev, ...) LogPrintf(rtc::sev, "BGMPlayerListener", kFile, __LINE__, __VA_ARGS__)
// The id sent for a state that has no event.
constexpr uint32_t kUnhandledStateEvent = 0xffffffff;
}  // namespace

// The caller must hold mutex_. It is not recursive, so locking it here again would deadlock.
void BGMPlayerListener::SendLocked(uint32_t event_id, int32_t value1, int32_t value2) {
  if (player_service_ == nullptr) {
    BGM_LOG(kLogError, "onError player_service_ is null");
    return;
  }
  player_service_->SendEvent(
      std::make_shared<ExEventMsg>(event_id, value1, value2, 0, 0, 0, 0, "", ""));
}

void BGMPlayerListener::OnProgress(int32_t position_ms, int64_t duration_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Event values are 32-bit, so the 64-bit duration is narrowed; 200000 ms passes unchanged.
  SendLocked(kBgmEventProgress, position_ms, static_cast<int32_t>(duration_ms));
}

void BGMPlayerListener::OnStatusChanged(int32_t state) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t event_id;
  switch (state) {
    case 3:
      event_id = kBgmEventPlaying;
      break;
    case 4:
      event_id = kBgmEventPaused;
      break;
    case 5:
      event_id = kBgmEventStopped;
      break;
    case 6:
      event_id = kBgmEventCompleted;
      break;
    default:
      BGM_LOG(kLogDebug, "onError onStatusChanged unhandled state:%d", state);
      // Goes out through SendLocked, past the repeat check for states.
      SendLocked(kUnhandledStateEvent, 0, 0);
      return;
  }
  // Checked here again because SendStateEvent is called directly, not through SendLocked.
  if (player_service_ == nullptr) {
    BGM_LOG(kLogError, "onError player_service_ is null");
    return;
  }
  // A state the host has already heard of (a pause or resume the plugin announced) is not
  // sent again.
  player_service_->SendStateEvent(event_id);
}

// The code is ignored and the texts reach just the log; the event carries zeros.
void BGMPlayerListener::OnError(int32_t /*code*/, const std::string& message,
                                const std::string& extra) {
  std::lock_guard<std::mutex> hold(mutex_);
  BGM_LOG(kLogError, "onError msg=%s, extra=%s", message.c_str(), extra.c_str());
  SendLocked(kBgmEventOpenFailed, 0, 0);
}

bool BGMPlayerListener::OnAudioData(const uint8_t* data, int32_t format,
                                    int32_t samples_per_channel, int32_t channels,
                                    int32_t sample_rate, int32_t byte_count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (player_service_ == nullptr) return false;
  // Runs with the mutex held, so the plugin must not report to this listener from inside the call.
  return player_service_->BGMPlayerAudioData(data, format, samples_per_channel, channels,
                                             sample_rate, byte_count);
}

std::shared_ptr<IBGMPlayer> CreateBGMPlayer(LivePlayerPlugin* plugin, bool use_kit,
                                            int32_t sample_rate, int32_t channels) {
  auto listener = std::make_shared<BGMPlayerListener>(plugin);
  if (use_kit) {
    // make_shared remembers the concrete type, which destroys the player properly although
    // IBGMPlayer's destructor is protected and not virtual.
    return std::make_shared<QivLiveiOSPelmorPlayerBGMPlayer>(listener, sample_rate, channels);
  }
  return std::make_shared<QivLiveiOSInternalPlayerBGMPlayer>(listener, sample_rate, channels);
}

}  // namespace avcore
