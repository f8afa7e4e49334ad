#include "plugins/audio_music_player.h"

#include <algorithm>
#include <cstring>

#include "logging/log_printf.h"
#include "platform/music/music_reader.h"
#include "platform/system/main_run_loop.h"

namespace avcore {
namespace {

constexpr char kFile[] = "audio_music_player";
#define AMP_LOG(sev, ...) LogPrintf(rtc::sev, "AudioMusicPlayer", kFile, __LINE__, __VA_ARGS__)

constexpr uint32_t kInterruptionBegan = 1;
constexpr uint32_t kInterruptionEnded = 0;

}  // namespace

std::string MaskMusicUrl(const std::string& url) {
  const size_t query = url.find_first_of("?#");
  return query == std::string::npos ? url : url.substr(0, query + 1) + "***";
}

std::shared_ptr<AudioMusicPlayer> AudioMusicPlayer::Create() {
  std::shared_ptr<AudioMusicPlayer> player(new AudioMusicPlayer());
  platform::AudioSession::Shared()->AddListener(player.get());
  return player;
}

AudioMusicPlayer::~AudioMusicPlayer() {
  // After this no notification reaches the player; main-loop tasks hold it weakly.
  platform::AudioSession::Shared()->RemoveListener(this);
}

std::shared_ptr<AudioMusicPlayerDelegate> AudioMusicPlayer::Delegate() {
  std::lock_guard<std::mutex> hold(lock_);
  return delegate;
}

void AudioMusicPlayer::ReportState(int32_t state) {
  if (auto d = Delegate()) d->onPlayStateChange(state);
}

void AudioMusicPlayer::ReportProgress(int64_t position_ms, int64_t duration_ms) {
  if (auto d = Delegate()) d->onPlayProgress(position_ms, duration_ms);
}

void AudioMusicPlayer::ReportError(int32_t code, const std::string& message) {
  if (auto d = Delegate()) d->onPlayError(code, message);
}

void AudioMusicPlayer::PostToMain(void (AudioMusicPlayer::*method)(), int64_t delay_ms) {
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  platform::MainRunLoop::Shared()->PostDelayedTask(
      [weak, method] {
        if (auto self = weak.lock()) ((*self).*method)();
      },
      delay_ms);
}

std::string AudioMusicPlayer::UrlCopy() {
  std::lock_guard<std::mutex> hold(lock_);
  return fileUrl;
}

void AudioMusicPlayer::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> hold(lock_);
  fileUrl = url;
}

void AudioMusicPlayer::setDelegate(std::shared_ptr<AudioMusicPlayerDelegate> player_delegate) {
  std::lock_guard<std::mutex> hold(lock_);
  delegate = std::move(player_delegate);
}

void AudioMusicPlayer::setLoop(bool loop) { isLoop = loop; }

void AudioMusicPlayer::uninitPlay() { isDestoryed = true; }

void AudioMusicPlayer::startPlay(int32_t rate, int32_t channels) {
  StartPlaying(rate, channels, true);
}

void AudioMusicPlayer::StartPlaying(int32_t rate, int32_t channels, bool announce) {
  const std::string url = UrlCopy();
  if (url.empty()) return;
  // Seconds in single precision, as the duration is reported.
  const double duration = static_cast<float>(platform::MusicReader::DurationSeconds(url));
  {
    std::lock_guard<std::mutex> hold(lock_);
    totolDuration = duration;
    playedBytes = 0;
    // A restart in another format goes on from what the owner last heard, so the start is not
    // reported twice.
    if (announce) reportedPositionMs = -1;
    sampleRate = rate;
    channel = channels;
  }
  isPlayStopped = false;
  couldLoop = false;
  // A source that does not open was reported as an error: nothing plays, so neither the
  // playing state nor a progress clock is reported.
  if (!initPlayer()) return;
  if (announce) ReportState(kMusicStatePlaying);
  onPlayProcess();
  startTimer();
}

bool AudioMusicPlayer::initPlayer() {
  if (!initReadAsset()) {
    std::lock_guard<std::mutex> hold(lock_);
    AMP_LOG(kLogError, "Error initPlayer at URL: %s", MaskMusicUrl(fileUrl).c_str());
    return false;
  }
  std::string url;
  int32_t started;
  {
    std::lock_guard<std::mutex> hold(lock_);
    url = fileUrl;
    started = reader ? reader->Start(0) : platform::kMusicReaderStartFailed;
  }
  if (started == platform::kMusicReaderOk) {
    isInited = true;
    return true;
  }
  AMP_LOG(kLogError, "Error reading from file at URL: %s", MaskMusicUrl(url).c_str());
  ReportError(kMusicErrReaderStart, "music reader start failed");
  return false;
}

bool AudioMusicPlayer::initReadAsset() {
  std::string url;
  int32_t rate;
  int32_t channels;
  {
    std::lock_guard<std::mutex> hold(lock_);
    url = fileUrl;
    rate = sampleRate;
    channels = channel;
  }
  if (url.empty()) {
    AMP_LOG(kLogError, "file url is null");
    return false;
  }
  std::unique_ptr<platform::MusicReader> opened;
  switch (platform::MusicReader::Open(url, rate, channels, &opened)) {
    case platform::kMusicReaderOk:
      break;
    case platform::kMusicReaderNoAudioTrack:
      AMP_LOG(kLogError, "Music File audioTrack not found");
      ReportError(kMusicErrNoAudioTrack, "music file open failed");
      return false;
    case platform::kMusicReaderNoDecoder:
      AMP_LOG(kLogError, "compositionAudioSoundTrack composition insert failed: %s",
              "no decoder for the track");
      ReportError(kMusicErrTrackInsert, "compositionAudioSoundTrack composition insert failed");
      return false;
    case platform::kMusicReaderCreateFailed:
      AMP_LOG(kLogError, "AVAssetReaderreader create failed: %s", "decoder does not open");
      ReportError(kMusicErrReaderCreate, "AVAssetReaderreader create failed");
      return false;
    default:
      AMP_LOG(kLogError, "AVAssetReader can not add output");
      ReportError(kMusicErrReaderOutput, "AVAssetReader can not add output");
      return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  reader = std::move(opened);
  block_.clear();
  readedSize = 0;
  return true;
}

bool AudioMusicPlayer::onRequestAudioDataLocked(bool* decode_error) {
  readedSize = 0;
  if (!reader || !reader->Next(&block_, decode_error)) {
    block_.clear();
    couldLoop = true;
    return false;
  }
  couldLoop = false;
  return true;
}

void AudioMusicPlayer::NeedMorePlayData(int32_t channels, int32_t rate, int32_t nSampleOut) {
  if (!isInited || isPlayStopped || isPlayPaused || nSampleOut <= 0) return;
  int32_t own_channels;
  int32_t own_rate;
  {
    std::lock_guard<std::mutex> hold(lock_);
    own_channels = channel;
    own_rate = sampleRate;
  }
  if (channels != own_channels || rate != own_rate) {
    AMP_LOG(kLogDebug,
            "origin channel %d, samplerate %d, current channel %d current samplerate %d , "
            "restart play",
            own_channels, own_rate, channels, rate);
    onPlayEnd();
    // The same music goes on in the playout's format: no second start for the owner.
    StartPlaying(rate, channels, false);
    return;
  }

  const size_t n = static_cast<size_t>(nSampleOut);
  // Zero-filled: a block cut short by the end of the track carries silence into the mix.
  std::vector<uint8_t> out(n, 0);
  size_t copied = 0;
  bool ended = false;
  bool decode_error = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!reader) return;  // ended on the main loop meanwhile
    // As many decoded blocks as the request spans: a decoder's blocks can be shorter than a
    // request (a few hundred frames of a many-channel WAV), and a request filled from one or
    // two of them would carry silence into the middle of the music.
    while (copied < n) {
      const size_t remaining = block_.size() > readedSize ? block_.size() - readedSize : 0;
      if (remaining == 0) {
        bool block_error = false;
        const bool fetched = onRequestAudioDataLocked(&block_error);
        decode_error = decode_error || block_error;
        if (!fetched) {
          ended = true;
          break;
        }
        continue;
      }
      const size_t take = std::min(remaining, n - copied);
      std::memcpy(out.data() + copied, block_.data() + readedSize, take);
      readedSize += static_cast<uint32_t>(take);
      copied += take;
    }
    playedBytes += copied;
  }
  if (decode_error) {
    AMP_LOG(kLogError, "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error: %d", -1);
    ReportError(kMusicErrBufferMap,
                "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error");
  }
  if (copied > 0) {
    if (auto d = Delegate()) d->onPcmFrame(out.data(), nSampleOut, own_rate, own_channels);
  }
  if (!ended) return;
  AMP_LOG(kLogDebug, "Music Play Complete");
  ReportState(kMusicStateComplete);
  if (isLoop) {
    startLoop();
  } else {
    PostToMain(&AudioMusicPlayer::onPlayEnd, 0);
  }
}

void AudioMusicPlayer::startLoop() {
  startTimer();
  bool has_track;
  bool tried = false;
  bool reset = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    playedBytes = 0;
    has_track = reader != nullptr;
    if (has_track && couldLoop) {
      tried = true;
      reset = reader->ResetToStart();
      block_.clear();
      readedSize = 0;
    }
  }
  if (!has_track) {
    AMP_LOG(kLogError, "Music File audioTrack not found");
    ReportError(kMusicErrNoAudioTrack, "music file open failed");
    return;
  }
  if (reset) {
    ReportState(kMusicStatePlaying);
  } else if (tried) {
    // A source that cannot be read again (a URL gone meanwhile) ends the play: otherwise every
    // playout request would try it again.
    AMP_LOG(kLogError, "Error reading from file at URL: %s", MaskMusicUrl(UrlCopy()).c_str());
    PostToMain(&AudioMusicPlayer::onPlayEnd, 0);
  }
}

void AudioMusicPlayer::startTimer() {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(lock_);
    generation = ++timerGeneration;
  }
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  // One tick, then the next one a period later, for as long as the generation is current.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak, generation, tick_weak = std::weak_ptr<std::function<void()>>(tick)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      if (self->timerGeneration != generation) return;
    }
    self->onPlayProcess();
    if (auto next = tick_weak.lock()) {
      platform::MainRunLoop::Shared()->PostDelayedTask([next] { (*next)(); }, kProgressPeriodMs);
    }
  };
  platform::MainRunLoop::Shared()->PostTask([tick] { (*tick)(); });
}

void AudioMusicPlayer::stopTimer() {
  std::lock_guard<std::mutex> hold(lock_);
  ++timerGeneration;
}

void AudioMusicPlayer::onPlayProcess() {
  int64_t position;
  int64_t duration;
  {
    std::lock_guard<std::mutex> hold(lock_);
    duration = static_cast<int64_t>(totolDuration * 1000);
    // The music handed out so far (16-bit samples): a count of ticks ran a second ahead, past
    // the end and on through pauses.
    const int64_t bytes_per_second = int64_t{sampleRate} * channel * 2;
    position =
        bytes_per_second > 0
            ? static_cast<int64_t>(playedBytes * 1000 / static_cast<uint64_t>(bytes_per_second))
            : 0;
    if (duration > 0) position = std::min(position, duration);
    // Each position once: a tick with nothing played since (paused, a resumed clock's first
    // tick, a restart at the start) says nothing new.
    if (position == reportedPositionMs || isPlayStopped) return;
    reportedPositionMs = position;
  }
  ReportProgress(position, duration);
}

void AudioMusicPlayer::pausePlay() {
  stopTimer();
  isPlayPaused = true;
  ReportState(kMusicStatePaused);
}

void AudioMusicPlayer::resumePlay() {
  isPlayPaused = false;
  ReportState(kMusicStatePlaying);
  startTimer();
}

void AudioMusicPlayer::stopPlay() {
  onPlayEnd();
  ReportState(kMusicStateStopped);
}

void AudioMusicPlayer::onPlayEnd() {
  stopTimer();
  if (isPlayStopped.exchange(true)) return;
  isPlayPaused = false;
  isInited = false;
  std::lock_guard<std::mutex> hold(lock_);
  reader.reset();
  block_.clear();
  readedSize = 0;
}

void AudioMusicPlayer::OnInterruption(uint32_t type, uint64_t /*options*/) {
  if (type == kInterruptionBegan) {
    std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
    platform::MainRunLoop::Shared()->PostTask([weak] {
      auto self = weak.lock();
      if (!self || self->isPlayStopped) return;
      self->stopTimer();
      self->bInterrupted = true;
    });
  } else if (type == kInterruptionEnded) {
    PostToMain(&AudioMusicPlayer::ResumeAfterInterruption, 0);
  }
}

void AudioMusicPlayer::OnApplicationDidBecomeActive() {
  PostToMain(&AudioMusicPlayer::ResumeAfterInterruption, kActivationResumeDelayMs);
}

void AudioMusicPlayer::ResumeAfterInterruption() {
  if (isPlayStopped || isPlayPaused || !bInterrupted) return;
  bInterrupted = false;
  startTimer();
}

}  // namespace avcore
