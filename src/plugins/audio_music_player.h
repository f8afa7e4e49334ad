// Decodes a music file or an http(s) URL into 16-bit interleaved PCM at the owner's sample
// rate and channel count and hands it out on demand: NeedMorePlayData asks for a number of
// bytes and the answer comes synchronously through the delegate. Reports state changes (3
// playing, 4 paused, 5 stopped, 6 complete), progress and errors to the delegate, loops at the
// end of the track when asked, and holds its progress clock while the audio session is
// interrupted. Progress is the position of the music handed out, never past the duration,
// checked once a second and reported when it moved (at the start, 0).
//
// Threads: the control operations and NeedMorePlayData run on the owner's thread; the progress
// timer, the asynchronous end of play and the interruption handlers run on the main run loop.
// The decoder state is guarded by a lock, the flags are atomic, and no lock is held while the
// delegate is called. Always made by Create (tasks on the main loop hold it weakly).
#ifndef PLUGINS_AUDIO_MUSIC_PLAYER_H_
#define PLUGINS_AUDIO_MUSIC_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_session.h"

namespace platform {
class MusicReader;
}

namespace avcore {

// States reported through onPlayStateChange.
constexpr int32_t kMusicStatePlaying = 3;
constexpr int32_t kMusicStatePaused = 4;
constexpr int32_t kMusicStateStopped = 5;
constexpr int32_t kMusicStateComplete = 6;

// Errors reported through onPlayError.
constexpr int32_t kMusicErrNoAudioTrack = 0x11000003;
constexpr int32_t kMusicErrTrackInsert = 0x11000004;
constexpr int32_t kMusicErrReaderCreate = 0x11000005;
constexpr int32_t kMusicErrReaderOutput = 0x11000006;
constexpr int32_t kMusicErrReaderStart = 0x11000007;
constexpr int32_t kMusicErrBufferMap = 0x11000008;

// What the player reports. Every method is optional: one a delegate does not override is one
// it does not answer.
class AudioMusicPlayerDelegate {
 public:
  virtual ~AudioMusicPlayerDelegate() = default;
  virtual void onPcmFrame(const uint8_t* /*data*/, int32_t /*dataSize*/) {}
  virtual void onPcmFrame(const uint8_t* /*data*/, int32_t /*dataSize*/, int32_t /*sampleRate*/,
                          int32_t /*channel*/) {}
  virtual void onPlayStateChange(int32_t /*state*/) {}
  virtual void onPlayProgress(int64_t /*position_ms*/, int64_t /*duration_ms*/) {}
  virtual void onPlayError(int32_t /*code*/, const std::string& /*errMsg*/) {}
};

class AudioMusicPlayer : public std::enable_shared_from_this<AudioMusicPlayer>,
                         public platform::AudioSessionListener {
 public:
  static constexpr int64_t kProgressPeriodMs = 1000;
  static constexpr int64_t kActivationResumeDelayMs = 1000;

  // Registers for the session's interruption and activation notifications.
  static std::shared_ptr<AudioMusicPlayer> Create();
  ~AudioMusicPlayer() override;

  void setUrl(const std::string& url);
  void setDelegate(std::shared_ptr<AudioMusicPlayerDelegate> delegate);
  // Opens the source at this format and starts the progress clock; nothing without a source.
  void startPlay(int32_t sampleRate, int32_t channel);
  void pausePlay();
  void resumePlay();
  void stopPlay();
  void setLoop(bool loop);
  // Marks the player destroyed.
  void uninitPlay();
  // Answers with `nSampleOut` bytes through onPcmFrame (with rate and channels) while playing.
  void NeedMorePlayData(int32_t channels, int32_t sampleRate, int32_t nSampleOut);

  // Session notifications (any thread); handled on the main run loop.
  void OnInterruption(uint32_t type, uint64_t options) override;
  void OnApplicationDidBecomeActive() override;

 private:
  AudioMusicPlayer() = default;

  // startPlay; `announce` false for a restart in another format, which the owner does not
  // hear of as a new start.
  void StartPlaying(int32_t rate, int32_t channels, bool announce);
  // False when the source does not open; the failure has been reported as an error.
  bool initPlayer();
  // Opens the source at the player's format; reports and logs what failed.
  bool initReadAsset();
  // Takes the next decoded block into block_; false at the end. Call with lock_ held.
  bool onRequestAudioDataLocked(bool* decode_error);
  void startLoop();
  void startTimer();
  void stopTimer();
  void onPlayProcess();
  void onPlayEnd();
  void ResumeAfterInterruption();
  void PostToMain(void (AudioMusicPlayer::*method)(), int64_t delay_ms);

  std::shared_ptr<AudioMusicPlayerDelegate> Delegate();
  std::string UrlCopy();
  void ReportState(int32_t state);
  void ReportProgress(int64_t position_ms, int64_t duration_ms);
  void ReportError(int32_t code, const std::string& message);

  std::mutex lock_;             // guards the fields below up to the flags
  std::vector<uint8_t> block_;  // the decoded block being handed out
  uint32_t readedSize = 0;
  std::string fileUrl;
  double totolDuration = 0;         // seconds
  uint64_t playedBytes = 0;         // of music handed out since the track's start
  int64_t reportedPositionMs = -1;  // the last progress reported, -1 before a start's first
  int32_t sampleRate = 0;
  int32_t channel = 0;
  uint64_t timerGeneration = 0;  // a timer tick of another generation does nothing
  std::unique_ptr<platform::MusicReader> reader;
  std::shared_ptr<AudioMusicPlayerDelegate> delegate;

  // Read and written from the owner's thread and the main loop.
  std::atomic<bool> isPlayStopped{false};
  std::atomic<bool> isPlayPaused{false};
  std::atomic<bool> isLoop{false};
  std::atomic<bool> isDestoryed{false};
  std::atomic<bool> isInited{false};
  std::atomic<bool> couldLoop{false};
  std::atomic<bool> bInterrupted{false};
};

// `url` with its query and fragment masked, for logs: music URLs may carry tokens.
std::string MaskMusicUrl(const std::string& url);

}  // namespace avcore

#endif  // PLUGINS_AUDIO_MUSIC_PLAYER_H_
