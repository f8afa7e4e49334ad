// Background music and the audio controls of a running push. Keeps the music's playing flag and
// the format the mixer last asked the player for; forwards each request to the audio process
// plugin (mixing, volumes, effects), the live player plugin (music decoding) and the audio
// device plugin (playout, requested for music with one reason bit and for the in-ear monitor
// with another). Music URLs may carry tokens: logs show them masked.
//
// Threads: the music operations are posted to the engine queue in call order and report only
// in the log and through the player's events; the music state is the engine queue's. The
// direct controls run on the caller's thread, not together with the engine's initialisation or
// teardown. Everything acts only while previewing and never for a video-only engine.
#ifndef ENGINE_PUSHER_MUSIC_CONTROLS_H_
#define ENGINE_PUSHER_MUSIC_CONTROLS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/pusher/engine_parts.h"

namespace avcore {
class AudioPlayBGMReq;
}  // namespace avcore

namespace engine {

class MusicControls {
 public:
  // `make_player` makes (or remakes) the engine's live player plugin, on the engine queue.
  MusicControls(EngineParts* engine, std::function<void()> make_player)
      : engine_(*engine), make_player_(std::move(make_player)) {}

  MusicControls(const MusicControls&) = delete;
  MusicControls& operator=(const MusicControls&) = delete;

  void SetHeadSet(bool on);
  // Levels 0..10 (4 is unit gain), clamped by the audio process plugin.
  void SetCaptureAudioVolume(int32_t volume);
  // Also kept for music started later.
  void SetBackgroundMusicVolume(int32_t volume);
  // A file path or URL; null only logs.
  void StartAsync(const char* path);
  void Stop();
  void Pause();
  void Resume();
  void SetLoop(bool loop);
  void SetEarsBack(bool on);
  void SetDenoise(bool on);
  // The capture source's preset result; -1 when refused or without a processing chain.
  int32_t SetVoiceChangerPreMode(int32_t mode);
  int32_t SetVoiceReverbPreMode(int32_t mode);

  // Stops the music on the engine queue; also in the engine's teardown, in any state.
  int32_t StopInternal();
  // The mixer asks for more music in `request`'s format, on the engine queue.
  void OnPlayRequest(const avcore::AudioPlayBGMReq& request);

 private:
  void StartInternal(const std::string& path);
  void PauseOrResume(bool pause);
  void SetLoopInternal(bool loop);
  // Initialised, previewing, with an audio process plugin; logs `failure` otherwise.
  bool Allowed(const char* failure, bool need_audio_process);
  void Post(const char* name, const char* location, std::function<void()> body);

  EngineParts& engine_;
  const std::function<void()> make_player_;
  // The engine queue's.
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  bool playing_ = false;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_MUSIC_CONTROLS_H_
