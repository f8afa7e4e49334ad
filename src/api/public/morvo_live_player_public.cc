// The host's low-latency player: each call goes to the player's state object, which hands this
// object to the delegate.
#include <memory>
#include <utility>

#include "api/interactive/morvo_live_player_core.h"
#include "morvo/morvo_live_player.h"

MorvoLivePlayer::MorvoLivePlayer() : core_(std::make_unique<MorvoLivePlayerCore>(this)) {}

// Defaulted here, where the core's header is included, so its complete type is known when core_ is
// destroyed.
MorvoLivePlayer::~MorvoLivePlayer() = default;

int32_t MorvoLivePlayer::setPlayView(MorvoView* view, std::shared_ptr<MorvoLivePlayConfig> config) {
  // config arrived by value, so moving it hands over this call's reference without another count
  // change.
  return core_->setPlayView(view, std::move(config));
}

void MorvoLivePlayer::setLivePlayerDelegate(QivLivePlayerDelegate* delegate) {
  core_->setLivePlayerDelegate(delegate);
}

void MorvoLivePlayer::setDelegate(QivLivePlayerDelegate* delegate) { core_->setDelegate(delegate); }

QivLivePlayerDelegate* MorvoLivePlayer::delegate() { return core_->delegate(); }

// Returns no result: a refused URL shows in isPlaying() staying false, as the public test checks.
void MorvoLivePlayer::startPlayWithURL(const std::string& url) { core_->startPlayWithURL(url); }

// Per the public test, onPlayStoped comes once per playback: stopping before a start, or a second
// time, reports nothing.
void MorvoLivePlayer::stopPlay() { core_->stopPlay(); }

void MorvoLivePlayer::pauseAudioPlaying() { core_->pauseAudioPlaying(); }

void MorvoLivePlayer::resumeAudioPlaying() { core_->resumeAudioPlaying(); }

void MorvoLivePlayer::pauseVideoPlaying() { core_->pauseVideoPlaying(); }

void MorvoLivePlayer::resumeVideoPlaying() { core_->resumeVideoPlaying(); }

int32_t MorvoLivePlayer::setPlayoutVolume(int64_t volume) {
  return core_->setPlayoutVolume(volume);
}

bool MorvoLivePlayer::isPlaying() { return core_->isPlaying(); }
