// The path of captured audio out of the audio device plugin: the transport (the audio process
// plugin) takes every captured frame and fills the device's playout, and the host's observer
// sees every raw block. Both are called on the device's audio threads.
#ifndef CORE_VYX_AUDIO_TRANSPORT_H_
#define CORE_VYX_AUDIO_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vyx {
class VYXAudioFrame;
}  // namespace vyx

namespace avcore {

class VYXAudioTransport {
 public:
  // Fills `byte_count` bytes of interleaved 16-bit playout audio.
  virtual int32_t NeedMorePlayData(int32_t channels, int32_t sample_rate, void* data,
                                   int32_t byte_count) = 0;
  virtual int32_t RecordedDataIsAvailable(const std::shared_ptr<vyx::VYXAudioFrame>& frame) = 0;
  virtual void SetCaptureInterrupted(bool interrupted) = 0;
  virtual void SetCaptureInterruptedAlt(bool interrupted) = 0;
  virtual ~VYXAudioTransport() = default;
};

class AudioDataObserver {
 public:
  virtual void OnAudioData(const void* samples, size_t samples_per_channel, size_t bytes_per_sample,
                           size_t channels, uint32_t sample_rate) = 0;
  virtual ~AudioDataObserver() = default;
};

}  // namespace avcore

#endif  // CORE_VYX_AUDIO_TRANSPORT_H_
