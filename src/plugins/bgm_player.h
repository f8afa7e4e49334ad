// The background-music player as the live player plugin drives it, and the listener through
// which every player reports. IBGMPlayer has two implementations: the internal player (over
// the file player AudioMusicPlayer) and the player-kit player. The listener turns state,
// progress and error reports into engine events and hands decoded PCM back to the plugin; its
// mutex serialises reports from every thread (the plugin's queue, the main run loop, a kit's
// threads), PCM included.
#ifndef PLUGINS_BGM_PLAYER_H_
#define PLUGINS_BGM_PLAYER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace avcore {

class LivePlayerPlugin;

// Events of background music, sent to the engine as ExEventMsg.
constexpr uint32_t kBgmEventPlaying = 0xf0030301;
constexpr uint32_t kBgmEventStopped = 0xf0030302;
constexpr uint32_t kBgmEventPaused = 0xf0030303;
constexpr uint32_t kBgmEventResumed = 0xf0030304;
constexpr uint32_t kBgmEventCompleted = 0xf0030305;
constexpr uint32_t kBgmEventProgress = 0xf0030306;
constexpr uint32_t kBgmEventOpenFailed = 0x30010501;

class IBGMPlayer {
 public:
  virtual void SetAutoPlay(bool auto_play) = 0;
  virtual void SetUrlSource(const std::string& url) = 0;
  virtual void Prepare() = 0;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  virtual void SetLoop(bool loop) = 0;
  virtual void UnInit() = 0;
  virtual void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t byte_count) = 0;

 protected:
  // Players are owned as shared objects of their own type and destroyed through it.
  ~IBGMPlayer() = default;
};

class BGMPlayerListener {
 public:
  explicit BGMPlayerListener(LivePlayerPlugin* player_service) : player_service_(player_service) {}

  void OnProgress(int32_t position_ms, int64_t duration_ms);
  void OnStatusChanged(int32_t state);
  void OnError(int32_t code, const std::string& message, const std::string& extra);
  // The plugin's answer for the PCM: true when it built a frame; false without a plugin.
  bool OnAudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                   int32_t channels, int32_t sample_rate, int32_t byte_count);

 private:
  void SendLocked(uint32_t event_id, int32_t value1, int32_t value2);

  std::mutex mutex_;
  LivePlayerPlugin* const player_service_;  // not owned; outlives every player it made
};

// A player with its own listener bound to `plugin`: the player-kit player with `use_kit`,
// otherwise the internal player, decoding at `sample_rate` and `channels`.
std::shared_ptr<IBGMPlayer> CreateBGMPlayer(LivePlayerPlugin* plugin, bool use_kit,
                                            int32_t sample_rate, int32_t channels);

}  // namespace avcore

#endif  // PLUGINS_BGM_PLAYER_H_
