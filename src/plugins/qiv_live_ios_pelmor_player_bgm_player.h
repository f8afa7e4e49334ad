// The background-music player over an optional media player kit that the host may link. The
// kit's classes are looked up by name (platform class registry) and driven only by message
// names, so the kit runs without being linked. The kit renders 16-bit stereo at 44100 Hz,
// muted; its rendering-frame callback hands the PCM to the listener. Without the kit's player
// class the player falls back to the file player for control and reports, and no PCM reaches
// the plugin. Kit callbacks arrive on the kit's threads; the player detaches its callback
// before it goes, so none reaches a destroyed player.
#ifndef PLUGINS_QIV_LIVE_IOS_PELMOR_PLAYER_BGM_PLAYER_H_
#define PLUGINS_QIV_LIVE_IOS_PELMOR_PLAYER_BGM_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/system/class_registry.h"
#include "plugins/audio_music_player.h"
#include "plugins/bgm_player.h"

namespace avcore {

class QivLiveiOSPelmorPlayerBGMPlayer;

// The kit's delegate, rendering delegate and audio-session delegate, and the fallback file
// player's delegate.
class PelmorPlayerCallback : public AudioMusicPlayerDelegate, public platform::RuntimeObject {
 public:
  PelmorPlayerCallback();
  ~PelmorPlayerCallback() override;

  // Once this returns, no report is running or will reach the previous source.
  void setSource(QivLiveiOSPelmorPlayerBGMPlayer* source);
  // Late kit callbacks then deliver no PCM and no status.
  void stop();

  // Kit messages, by name.
  platform::MethodKind Method(const std::string& selector) const override;
  platform::RuntimeValue Send(const std::string& selector,
                              const platform::RuntimeArgs& args) override;

  bool onRenderingFrame(const std::shared_ptr<platform::RuntimeObject>& frame);
  void onPlayerStatusChanged(int32_t new_status);
  void onCurrentPositionUpdate(const std::shared_ptr<platform::RuntimeObject>& player,
                               int64_t position);
  void onError(const std::shared_ptr<platform::RuntimeObject>& error_model);

  // File player reports. The four-value PCM report is not answered.
  using AudioMusicPlayerDelegate::onPcmFrame;
  void onPlayError(int32_t code, const std::string& errMsg) override;
  void onPcmFrame(const uint8_t* data, int32_t dataSize) override;
  void onPlayStateChange(int32_t state) override;
  void onPlayProgress(int64_t position_ms, int64_t duration_ms) override;

  // The low 32 bits of the result of `selector` on `object`; 0 without such a method or
  // result.
  static int32_t getValue(const std::shared_ptr<platform::RuntimeObject>& object,
                          const std::string& selector);
  // The text result of `selector`; empty without such a method or result.
  static std::string getStringValue(const std::shared_ptr<platform::RuntimeObject>& object,
                                    const std::string& selector);

 private:
  // The listener of the source, or null; call with mutex_ held.
  BGMPlayerListener* ListenerLocked() const;

  std::mutex mutex_;                                   // held for a whole report, and by setSource
  QivLiveiOSPelmorPlayerBGMPlayer* mSource = nullptr;  // not owned
  std::atomic<bool> enabled{true};
};

class QivLiveiOSPelmorPlayerBGMPlayer final : public IBGMPlayer {
 public:
  // Kit output format forced at construction.
  static constexpr int32_t kKitChannels = 2;
  static constexpr int32_t kKitSampleRate = 44100;

  QivLiveiOSPelmorPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener, int32_t sample_rate,
                                  int32_t channels);
  ~QivLiveiOSPelmorPlayerBGMPlayer();

  void SetAutoPlay(bool auto_play) override;
  void SetUrlSource(const std::string& url) override;
  void Prepare() override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;
  void SetLoop(bool loop) override;
  void UnInit() override {}
  void NeedMorePlayData(int32_t, int32_t, int32_t) override {}

  const std::shared_ptr<BGMPlayerListener>& listener() const { return listener_; }
  bool HasKitPlayer() const { return kitPlayer != nullptr; }

 private:
  // Sends `selector` to the kit player when it answers it.
  void SendToKit(const std::string& selector, const platform::RuntimeArgs& args = {});

  std::shared_ptr<BGMPlayerListener> listener_;
  int32_t sampleRate;
  int32_t channels;
  std::shared_ptr<platform::RuntimeObject> kitPlayer;
  std::shared_ptr<AudioMusicPlayer> fallbackPlayer;
  std::shared_ptr<PelmorPlayerCallback> callback;
};

}  // namespace avcore

#endif  // PLUGINS_QIV_LIVE_IOS_PELMOR_PLAYER_BGM_PLAYER_H_
