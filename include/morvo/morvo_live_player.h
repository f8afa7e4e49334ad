// The interactive mode's low-latency player: shows one remote user of a real-time channel,
// named by a play address, in a host view and plays that user's audio. The play address is
// "lumo://<live host>/play/<room>?userId=<remote user>..." (live host: MORVO_LIVE_HOST, default
// "live.lumo.local"). The player owns no engine: it subscribes the user through the interactive
// pusher's engine, once that pusher has joined the room; a play asked for earlier waits.
//
// With the placeholder real-time engine of this build no channel is ever joined, so a play
// never starts: setPlayView answers 0 (-2 without a view); startPlayWithURL with a well-formed
// address makes isPlaying true and calls no delegate; an address that is not a play address or
// lacks the room or the user is refused (logged, and a play in progress goes on); stopPlay after
// an accepted start calls onPlayStoped once, on the caller's thread before it returns, and
// nothing when not playing; setPlayoutVolume answers 0; the pause and resume calls do nothing.
// onPlayStarted, onFirstVideoFrameDrawn and onError never come. A start accepted while playing
// first stops the play in progress as stopPlay does (onPlayStoped once), then plays the new
// address.
//
// Threads: the host's calls may come from any thread. Delegate calls come on the engine's
// threads, except onPlayStoped of stopPlay (the caller's thread). Once the player is destroyed
// its delegate is not called any more.
#ifndef MORVO_MORVO_LIVE_PLAYER_H_
#define MORVO_MORVO_LIVE_PLAYER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "morvo/morvo_export.h"
#include "morvo/morvo_live_play_config.h"
#include "morvo/morvo_view.h"

class MorvoLivePlayer;
class MorvoLivePlayerCore;

// The host's delegate of a player; every method optional (empty by default). The player holds
// it without owning it.
class MORVO_EXPORT QivLivePlayerDelegate {
 public:
  virtual ~QivLivePlayerDelegate() = default;
  virtual void onPlayStarted(MorvoLivePlayer*) {}
  virtual void onPlayStoped(MorvoLivePlayer*) {}
  virtual void onFirstVideoFrameDrawn(MorvoLivePlayer*) {}
  // code 2: the remote user went offline (the message names the user).
  virtual void onError(MorvoLivePlayer*, int64_t /*code*/, const std::string& /*message*/) {}
};

class MORVO_EXPORT MorvoLivePlayer {
 public:
  MorvoLivePlayer();
  ~MorvoLivePlayer();
  MorvoLivePlayer(const MorvoLivePlayer&) = delete;
  MorvoLivePlayer& operator=(const MorvoLivePlayer&) = delete;

  // Where the remote video goes (not owned; it must outlive the play) and how: 0, or -2 without
  // a view. A null configuration keeps the one set before (a default one at the first start).
  int32_t setPlayView(MorvoView* view, std::shared_ptr<MorvoLivePlayConfig> config);
  // Not owned; null detaches. Both name the same delegate.
  void setLivePlayerDelegate(QivLivePlayerDelegate* delegate);
  void setDelegate(QivLivePlayerDelegate* delegate);
  QivLivePlayerDelegate* delegate();

  void startPlayWithURL(const std::string& url);
  void stopPlay();
  void pauseAudioPlaying();
  void resumeAudioPlaying();
  void pauseVideoPlaying();
  void resumeVideoPlaying();
  // The engine's answer; 0 without an engine.
  int32_t setPlayoutVolume(int64_t volume);
  // A start was accepted and not stopped (or ended by the remote user's leaving).
  bool isPlaying();

 private:
  std::unique_ptr<MorvoLivePlayerCore> core_;
};

#endif  // MORVO_MORVO_LIVE_PLAYER_H_
