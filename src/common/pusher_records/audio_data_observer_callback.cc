/*
 * Keeps the host's callback and user pointer as a pair and forwards each audio block to them,
 * holding the lock only while the pair is read or written.
 */
#include "common/pusher_records/audio_data_observer_callback.h"

namespace avcore {

void AudioDataObserverCallback::SetCallback(CallbackFn callback, void* user) {
  std::lock_guard<std::mutex> lock(lock_);
  callback_ = callback;
  user_ = user;
}

void AudioDataObserverCallback::OnAudioData(const void* samples, size_t samples_per_channel,
                                            size_t bytes_per_sample, size_t channels,
                                            uint32_t sample_rate) {
  std::unique_lock<std::mutex> lock(lock_);
  CallbackFn callback = callback_;
  void* user = user_;
  // The callback runs unlocked, so it may call SetCallback itself without deadlocking on the
  // non-recursive mutex; a call already past this point still uses the old pair after SetCallback
  // has returned.
  lock.unlock();
  if (callback)
    callback(samples, samples_per_channel, bytes_per_sample, channels, sample_rate, user);
}

}  // namespace avcore
