// Plays background music into the push. Owns one background-music player (the internal file
// player or the player-kit player), drives it on its own queue "LivePlayerPlugin2_tid", wraps
// the player's PCM into raw audio frames stamped with the mixing source's ssrc and sends them
// along its link to the audio process plugin. With the internal player the music is pulled by
// NeedMorePlayData in step with the device's playout requests; the kit player delivers from
// the kit's own thread. The link is handed from the queue to the delivering thread through an
// atomic flag; the engine writes `ssrc` with an atomic exchange.
#ifndef PLUGINS_LIVE_PLAYER_PLUGIN_H_
#define PLUGINS_LIVE_PLAYER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/plugin_interface.h"

namespace avcore {

class IBGMPlayer;

constexpr int32_t kLivePlayerPluginId = 2;
// Result of an operation the current state does not allow.
constexpr int32_t kLivePlayerErrState = 0x30020901;
constexpr int32_t kLivePlayerErrIllegalUrl = -1;

// Message to the plugin: with `flag` set, the player's PCM is no longer forwarded.
constexpr int32_t kPluginMsgBgmOutputMute = 17;
class BgmOutputMuteMsg : public PluginMsg {
 public:
  explicit BgmOutputMuteMsg(bool mute) : PluginMsg(kPluginMsgBgmOutputMute), flag(mute) {}
  bool flag;
};

class LivePlayerPlugin : public PluginInterface {
 public:
  // Values of `state` (2, 4 and 6 are never entered).
  static constexpr int32_t kStateNone = 0;
  static constexpr int32_t kStateCreated = 1;
  static constexpr int32_t kStatePlaying = 3;
  static constexpr int32_t kStatePaused = 5;
  static constexpr int32_t kStateStopped = 7;
  static constexpr int32_t kInitialSsrc = -112;
  static constexpr size_t kMinUrlLength = 4;

  using PlayerFactory = std::function<std::shared_ptr<IBGMPlayer>(
      LivePlayerPlugin* plugin, bool use_kit, int32_t sample_rate, int32_t channels)>;

  LivePlayerPlugin(MicroCoreHandler* core, int32_t id);
  ~LivePlayerPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>&,
                      const std::shared_ptr<PluginLinkInfo>&) override {
    return 0;
  }
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Engine operations, each run on the plugin's queue while the caller waits. 0, or
  // kLivePlayerErrState when the state does not allow the operation; Start also -1 for a URL
  // shorter than four characters.
  int InitPlay(bool use_kit, int sample_rate, int channels);
  int Start(const std::string& url, bool use_kit, int sample_rate, int channels);
  int Stop();
  int UnInitPlay();
  int Pause();
  int Resume();
  int LoopReq(bool loop);  // always 0
  // Asks the player for `byte_count` bytes of music at this format.
  void NeedMorePlayData(int channels, int sample_rate, int byte_count);

  // From the listener: hands an event to the engine on the caller's thread.
  void SendEvent(const std::shared_ptr<PluginMsg>& msg);
  // From the listener and the plugin's own pause and resume, on the caller's thread: sends a
  // music state event (playing, paused, resumed, stopped or completed) unless the host has
  // already heard of that state; resumed counts as playing. The player reports every state it
  // enters, a pause or resume the plugin asked for too, so the host hears each change once.
  void SendStateEvent(uint32_t event_id);
  void ForgetReportedState();
  // From the listener, on the thread that delivers PCM: true when output was enabled and a
  // frame was built.
  bool BGMPlayerAudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                          int32_t channels, int32_t sample_rate, int32_t byte_count);

  // The mixing source of the music in the audio process plugin; the engine writes it.
  std::atomic<int32_t> ssrc{kInitialSsrc};

  int32_t state_for_testing();
  void SetPlayerFactoryForTesting(PlayerFactory factory);

 private:
  int RunOnQueue(const char* name, const std::function<int()>& body);
  void CreatePlayer(bool use_kit, int sample_rate, int channels);
  int ResumeOnQueue();
  bool StateInStartedRange() const { return state >= 2 && state <= 6; }

  std::mutex linkLock;  // guards `link`: set on the queue, copied by the delivering thread
  std::shared_ptr<PluginLinkInfo> link;
  std::shared_ptr<PluginLinkInfo> activeLink;  // the delivering thread's own
  std::atomic<bool> linkChanged{false};
  std::shared_ptr<IBGMPlayer> player;
  int32_t state = kStateNone;
  std::atomic<bool> outputEnabled{true};  // written on the queue, read by the delivering thread
  bool loop = true;
  PlayerFactory factory_;
  std::mutex stateEventLock;   // state events come from the queue and the players' threads
  uint32_t reportedState = 0;  // the last state event sent, resumed as playing; 0 for none
};

}  // namespace avcore

#endif  // PLUGINS_LIVE_PLAYER_PLUGIN_H_
