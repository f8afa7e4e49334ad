// The host's observer of captured audio: one plain callback and the host's user pointer,
// registered with the audio device plugin, which calls it on its capture thread. The callback
// runs whenever it is set, also with a null user pointer; the bridge neither copies nor owns
// the samples.
#ifndef COMMON_PUSHER_RECORDS_AUDIO_DATA_OBSERVER_CALLBACK_H_
#define COMMON_PUSHER_RECORDS_AUDIO_DATA_OBSERVER_CALLBACK_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/vyx_audio_transport.h"

namespace avcore {

class AudioDataObserverCallback : public AudioDataObserver {
 public:
  using CallbackFn = void (*)(const void* data, size_t samples, size_t bytes_per_sample,
                              size_t channels, uint32_t sample_rate, void* user);

  void SetCallback(CallbackFn callback, void* user);
  void OnAudioData(const void* samples, size_t samples_per_channel, size_t bytes_per_sample,
                   size_t channels, uint32_t sample_rate) override;

 private:
  std::mutex lock_;  // the pair is swapped from the engine while the capture thread calls
  CallbackFn callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_AUDIO_DATA_OBSERVER_CALLBACK_H_
