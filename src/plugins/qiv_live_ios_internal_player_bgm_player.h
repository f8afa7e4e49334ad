// The internal background-music player: an IBGMPlayer over the file player AudioMusicPlayer,
// pulled in the audio device's playout cadence. Its delegate object, InternalPlayerCallback,
// forwards the file player's reports to the listener; the player detaches it before it goes,
// so a report from the main run loop never reaches a destroyed player.
#ifndef PLUGINS_QIV_LIVE_IOS_INTERNAL_PLAYER_BGM_PLAYER_H_
#define PLUGINS_QIV_LIVE_IOS_INTERNAL_PLAYER_BGM_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/audio_music_player.h"
#include "plugins/bgm_player.h"

namespace avcore {

class QivLiveiOSInternalPlayerBGMPlayer;

class InternalPlayerCallback : public AudioMusicPlayerDelegate {
 public:
  InternalPlayerCallback();
  ~InternalPlayerCallback() override;

  // Once this returns, no report is running or will reach the previous source.
  void setSource(QivLiveiOSInternalPlayerBGMPlayer* source);
  void stop();

  void onPlayError(int32_t code, const std::string& errMsg) override;
  void onPcmFrame(const uint8_t* data, int32_t dataSize, int32_t sampleRate,
                  int32_t channel) override;
  void onPlayStateChange(int32_t state) override;
  void onPlayProgress(int64_t position_ms, int64_t duration_ms) override;

 private:
  std::mutex mutex_;  // held for a whole report, and by setSource
  QivLiveiOSInternalPlayerBGMPlayer* mSource = nullptr;  // not owned
  std::atomic<bool> enabled{true};
};

class QivLiveiOSInternalPlayerBGMPlayer final : public IBGMPlayer {
 public:
  QivLiveiOSInternalPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                    int32_t sample_rate, int32_t channels);
  ~QivLiveiOSInternalPlayerBGMPlayer();

  void SetAutoPlay(bool) override {}
  void SetUrlSource(const std::string& url) override;
  void Prepare() override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;
  void SetLoop(bool loop) override;
  void UnInit() override {}
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t byte_count) override;

  const std::shared_ptr<BGMPlayerListener>& listener() const { return listener_; }

 private:
  std::shared_ptr<BGMPlayerListener> listener_;
  int32_t sampleRate;
  int32_t channels;
  std::shared_ptr<AudioMusicPlayer> musicPlayer;
  std::shared_ptr<InternalPlayerCallback> callback;
};

}  // namespace avcore

#endif  // PLUGINS_QIV_LIVE_IOS_INTERNAL_PLAYER_BGM_PLAYER_H_
