// The state of the host's low-latency player (MorvoLivePlayer in morvo/morvo_live_player.h):
// shows one remote user of a real-time channel, named by a "lumo" play URL, in a host view and
// plays the user's audio. It owns no engine: every action goes through the engine proxy, which
// calls it back.
//
// Threads: the host's calls may come from any thread; the proxy's notices arrive on the
// engine's threads. Once the player is destroyed the proxy calls it no more and it calls its
// delegate no more.
#ifndef API_INTERACTIVE_MORVO_LIVE_PLAYER_CORE_H_
#define API_INTERACTIVE_MORVO_LIVE_PLAYER_CORE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/interactive/morvo_rtc_engine_proxy.h"
#include "morvo/morvo_live_play_config.h"
#include "morvo/morvo_live_player.h"

class MorvoLivePlayerCore : public MorvoRTCPlayerDelegate {
 public:
  // `host` is handed to the delegate's calls (not owned; may be null).
  explicit MorvoLivePlayerCore(MorvoLivePlayer* host = nullptr);
  ~MorvoLivePlayerCore() override;
  MorvoLivePlayerCore(const MorvoLivePlayerCore&) = delete;
  MorvoLivePlayerCore& operator=(const MorvoLivePlayerCore&) = delete;

  // 0, or -2 without a view. A null configuration keeps the one set before.
  int32_t setPlayView(void* view, std::shared_ptr<MorvoLivePlayConfig> config);
  void setLivePlayerDelegate(QivLivePlayerDelegate* delegate) { setDelegate(delegate); }
  // Not owned; waits for a delivery to the old delegate in progress.
  void setDelegate(QivLivePlayerDelegate* delegate) { delegate_.Reset(delegate); }
  QivLivePlayerDelegate* delegate() { return delegate_.get(); }

  void startPlayWithURL(const std::string& url);
  void stopPlay();
  void pauseAudioPlaying();
  void resumeAudioPlaying();
  void pauseVideoPlaying();
  void resumeVideoPlaying();
  int32_t setPlayoutVolume(int64_t volume);

  bool isPlaying();
  std::string userId();
  // Test seam: where the player's reports go (default: the process reporter).
  void SetReportSinkForTesting(MorvoPushReporter::Sink sink) {
    reporter_.SetSinkForTesting(std::move(sink));
  }

  // MorvoRTCPlayerDelegate.
  void onPlayStarted() override;
  void onPlayStoped() override;
  void onFirstFrameDrawn() override;
  void onRemoteUserLeave(int64_t reason) override;

 private:
  std::shared_ptr<MorvoRTCRemoteUserPlayInfo> PlayInfo();

  MorvoLivePlayer* const host_;

  // The proxy reaches the player through this gate; the destructor closes it.
  std::shared_ptr<MorvoRTCPlayerGate> gate_;
  MorvoRTCDeliveryGate<QivLivePlayerDelegate> delegate_;
  MorvoPushReporter reporter_;
  std::mutex mu_;
  void* render_view_ = nullptr;
  std::shared_ptr<MorvoLivePlayConfig> play_config_;
  std::shared_ptr<MorvoRTCRemoteUserPlayInfo> rtc_play_info_;
  std::string user_id_;
  bool is_playing_ = false;
};

#endif  // API_INTERACTIVE_MORVO_LIVE_PLAYER_CORE_H_
