// Converts 10 ms blocks of mono or interleaved stereo 16-bit PCM between sample rates through
// the general resampler, one state per channel. Not thread-safe: belongs to the audio thread
// that uses it. Work arrays are allocated at configuration; Resample allocates nothing.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PUSH_RESAMPLER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PUSH_RESAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace pelmor_apm {
struct GeneralResampleState;
}

namespace rtcore {

template <typename T>
class PushResampler;

template <>
class PushResampler<short> {
 public:
  static constexpr int kBadArguments = -1;
  static constexpr int kRatesRefused = -2;

  PushResampler();
  virtual ~PushResampler();

  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // 0 when ready, -1 for bad arguments (the old configuration stays), -2 when the general
  // resampler refuses the rates (again for a repeat of that call; Resample then writes
  // nothing until a configuration succeeds).
  int Configure(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels);
  // `length` samples of all channels in; returns length x dst / src samples (per channel,
  // rounded down) written, or 0 when a block is longer than 10 ms or the output would not
  // fit `capacity`.
  size_t Resample(const short* src, size_t length, short* dst, size_t capacity);

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  using StatePtr = std::unique_ptr<pelmor_apm::GeneralResampleState, FreeDeleter>;

  static StatePtr NewState();

  StatePtr left_state_;
  StatePtr right_state_;
  int src_sample_rate_hz_ = 0;
  int dst_sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  bool refused_ = false;  // the stored rates were refused
  std::vector<short> in_left_;
  std::vector<short> in_right_;
  std::vector<short> out_left_;
  std::vector<short> out_right_;
};

}  // namespace rtcore

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PUSH_RESAMPLER_H_
