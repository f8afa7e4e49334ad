/*
 * Adapts a file-based music player to the background-music interface and passes its reports on to
 * a listener. Control calls go straight to the AudioMusicPlayer, while PCM, state, progress and
 * errors come back through a separate callback object that holds a raw pointer to the player. Each
 * report runs under the callback's mutex, which setSource also takes, so clearing the source waits
 * for a running report to end. A listener must therefore not destroy the player from inside a
 * report, as that would lock the mutex twice on one thread.
 */
#include "plugins/qiv_live_ios_internal_player_bgm_player.h"

#include "logging/log_printf.h"

namespace avcore {
namespace {
constexpr char kFile[] = "qiv_live_ios_internal_player_bgm_player";
#define IP_LOG(sev, ...) \
  LogPrintf(rtc::sev, "QivLiveiOSInternalPlayerBGMPlayer", kFile, __LINE__, __VA_ARGS__)
constexpr int32_t kPcmFormatS16 = 1;
}  // namespace

InternalPlayerCallback::InternalPlayerCallback() { IP_LOG(kLogDebug, "PlayerCallback init"); }

InternalPlayerCallback::~InternalPlayerCallback() {
  IP_LOG(kLogDebug, "PlayerCallback dealloc");
  setSource(nullptr);
}

void InternalPlayerCallback::setSource(QivLiveiOSInternalPlayerBGMPlayer* source) {
  std::lock_guard<std::mutex> hold(mutex_);
  mSource = source;
}

void InternalPlayerCallback::stop() {
  IP_LOG(kLogDebug, "PlayerCallback stop");
  enabled = false;
}

void InternalPlayerCallback::onPlayError(int32_t code, const std::string& errMsg) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (mSource && mSource->listener()) mSource->listener()->OnError(code, errMsg, "");
}

void InternalPlayerCallback::onPcmFrame(const uint8_t* data, int32_t dataSize, int32_t sampleRate,
                                        int32_t channel) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!mSource || !mSource->listener() || channel <= 0) return;
  // A sample takes 2 bytes, so 4096 bytes of stereo give 4096 / (2 * 2) = 1024 samples per
  // channel. The channel check above keeps the divisor from being zero.
  mSource->listener()->OnAudioData(data, kPcmFormatS16, dataSize / (channel * 2), channel,
                                   sampleRate, dataSize);
}

void InternalPlayerCallback::onPlayStateChange(int32_t state) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (mSource && mSource->listener()) mSource->listener()->OnStatusChanged(state);
}

void InternalPlayerCallback::onPlayProgress(int64_t position_ms, int64_t duration_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (mSource && mSource->listener()) {
    mSource->listener()->OnProgress(static_cast<int32_t>(position_ms), duration_ms);
  }
}

QivLiveiOSInternalPlayerBGMPlayer::QivLiveiOSInternalPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener, int32_t sample_rate, int32_t channel_count)
    : listener_(std::move(listener)),
      sampleRate(sample_rate),
      channels(channel_count),
      musicPlayer(AudioMusicPlayer::Create()),
      callback(std::make_shared<InternalPlayerCallback>()) {
  // The source is set before the delegate is registered, so even the first report finds a
  // listener.
  callback->setSource(this);
  musicPlayer->setDelegate(callback);
}

QivLiveiOSInternalPlayerBGMPlayer::~QivLiveiOSInternalPlayerBGMPlayer() {
  callback->stop();
  // Reports still arriving from the main run loop must not reach this player.
  callback->setSource(nullptr);
  // Runs after the detach, so reports raised during the shutdown find no source and are dropped.
  musicPlayer->uninitPlay();
}

void QivLiveiOSInternalPlayerBGMPlayer::SetUrlSource(const std::string& url) {
  IP_LOG(kLogDebug, "setUrlSource %s", MaskMusicUrl(url).c_str());
  musicPlayer->setUrl(url);
}

// Issues the same startPlay call as Start, with the format given at construction.
void QivLiveiOSInternalPlayerBGMPlayer::Prepare() { musicPlayer->startPlay(sampleRate, channels); }
void QivLiveiOSInternalPlayerBGMPlayer::Start() { musicPlayer->startPlay(sampleRate, channels); }
void QivLiveiOSInternalPlayerBGMPlayer::Pause() { musicPlayer->pausePlay(); }
void QivLiveiOSInternalPlayerBGMPlayer::Resume() { musicPlayer->resumePlay(); }
void QivLiveiOSInternalPlayerBGMPlayer::Stop() { musicPlayer->stopPlay(); }
void QivLiveiOSInternalPlayerBGMPlayer::SetLoop(bool loop) { musicPlayer->setLoop(loop); }

void QivLiveiOSInternalPlayerBGMPlayer::NeedMorePlayData(int32_t channel_count, int32_t sample_rate,
                                                         int32_t byte_count) {
  musicPlayer->NeedMorePlayData(channel_count, sample_rate, byte_count);
}

}  // namespace avcore
