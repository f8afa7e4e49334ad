// Interfaces between the audio device layer and its users: the audio transport that receives
// recorded blocks and supplies playout audio, the captured-data observer, and the audio
// parameters of a device direction.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_

#include <cstddef>
#include <cstdint>

namespace rtcore {

// Device error codes published in "mic.iErrorCode" and "speaker.iErrorCode".
constexpr int32_t kAdmErrDeviceOccupied = 5;
constexpr int32_t kAdmErrBackgroundStart = 6;

class AudioTransport {
 public:
  // -1 is a failure, anything else success.
  virtual int32_t RecordedDataIsAvailable(const void* audio_samples, size_t n_samples,
                                          size_t n_bytes_per_sample, size_t n_channels,
                                          uint32_t samples_per_sec, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t current_mic_level,
                                          bool key_pressed, uint32_t& new_mic_level) = 0;
  virtual int32_t RecordedDataIsAvailableReserved1() { return 0; }
  virtual int32_t RecordedDataIsAvailableReserved2() { return 0; }
  virtual int32_t RecordedDataIsAvailableReserved3() { return 0; }
  virtual int32_t RecordedDataIsAvailableReserved4() { return 0; }
  // Writes `n_samples` frames into `audio_samples`; 0 on success.
  virtual int32_t NeedMorePlayData(size_t n_samples, size_t n_bytes_per_sample, size_t n_channels,
                                   uint32_t samples_per_sec, void* audio_samples,
                                   size_t& n_samples_out, int64_t* elapsed_time_ms,
                                   int64_t* ntp_time_ms) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

// Sees every delivered record block before the transport does.
class AudioCapturedDataObserver {
 public:
  virtual void OnCapturedData(const int16_t* samples, size_t frames, size_t bytes_per_frame,
                              size_t channels, uint32_t sample_rate) = 0;

 protected:
  virtual ~AudioCapturedDataObserver() = default;
};

struct AudioParameters {
  int32_t sample_rate = 0;
  size_t channels = 0;
  size_t frames_per_buffer = 0;
  size_t frames_per_10ms_buffer = 0;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_
