// Packet-loss concealment. The first Process after real audio analyses the end of the sync
// buffer (pitch by a 4 kHz correlation and a distortion search, voicing, an AR model of the
// spectrum and the excitation energy); every call then produces one pitch period per channel:
// the last period repeated over three alternating lags, AR-filtered noise mixed in as voicing
// falls, a mute factor that drops as losses go on, and background noise underneath.
// Owned by the jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_EXPAND_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_EXPAND_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_vector.h"

namespace rtcore_qos {

class AudioMultiVector;
class BackgroundNoise;
class RandomVector;
class StatisticsCalculator;
class SyncBuffer;

class Expand {
 public:
  static constexpr int kMaxConsecutiveExpands = 200;

  // Every object passed in is borrowed and must outlive this one.
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
         StatisticsCalculator* statistics, int fs, size_t num_channels);
  virtual ~Expand();
  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  // The next Process analyses the history again.
  virtual void Reset();
  // Writes one concealment period per channel from position 0 of `output`; returns 0.
  virtual int Process(AudioMultiVector* output);
  // Real audio resumes without a merge: stop muting and report the outage.
  virtual void SetParametersForNormalAfterExpand();
  virtual void SetParametersForMergeAfterExpand();
  virtual size_t overlap_length() const { return overlap_length_; }

  // True when concealment has faded every channel to silence.
  bool Muted() const;
  int16_t MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }
  size_t max_lag() const { return max_lag_; }
  int current_lag_index() const { return current_lag_index_; }
  int consecutive_expands() const { return consecutive_expands_; }

 private:
  static constexpr size_t kUnvoicedLpcOrder = 6;
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kDistortionLength = 20;
  static constexpr size_t kLpcAnalysisLength = 160;
  static constexpr size_t kNumLags = 3;

  struct ChannelParameters {
    int16_t mute_factor = 16384;
    int16_t ar_filter[kUnvoicedLpcOrder + 1] = {0};
    int16_t ar_filter_state[kUnvoicedLpcOrder] = {0};
    int16_t ar_gain = 0;
    int16_t ar_gain_scale = 0;
    int16_t voice_mix_factor = 0;
    int16_t current_voice_mix_factor = 0;
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset = false;
    int mute_slope = 0;
  };

  void InitializeForAnExpandPeriod();
  void AnalyzeSignal(int16_t* random_vector);
  // 54 correlation values of the 4 kHz history, lags 10 to 63.
  void Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
  void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);
  // `buffer` holds 8 filter-state values followed by room for `num_noise_samples`.
  void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                               bool too_many_expands, size_t num_noise_samples, int16_t* buffer);
  void UpdateLagIndex();

  RandomVector* const random_vector_;
  SyncBuffer* const sync_buffer_;
  bool first_expand_ = true;
  const int fs_hz_;
  const size_t num_channels_;
  int consecutive_expands_ = 0;
  BackgroundNoise* const background_noise_;
  StatisticsCalculator* const statistics_;
  const size_t overlap_length_;
  size_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {0, 0, 0};
  int lag_index_direction_ = 0;
  int current_lag_index_ = 0;
  bool stop_muting_ = false;
  size_t expand_duration_samples_ = 0;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
};

class ExpandFactory {
 public:
  virtual ~ExpandFactory() = default;
  virtual std::unique_ptr<Expand> Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                                         RandomVector* random_vector,
                                         StatisticsCalculator* statistics, int fs,
                                         size_t num_channels) const;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_EXPAND_H_
