// Judges the audio device buffer's 5-second statistics and raises an anomaly when recording
// or playout has misbehaved for long enough: no callbacks, a silent or very quiet
// microphone, or a callback rate that does not match the nominal rate. Also relays device
// events. OnStates runs on the buffer's task queue; the active flags are written on the
// module's thread under each direction's lock.
//
// Receivers are called one at a time: connect, disconnect and every emission (anomalies from
// the task queue, device events from whichever thread reports them) hold one re-entrant lock,
// so a receiver never sees two calls at once and may disconnect itself from inside a call.
// A receiver must therefore not wait for another thread that reports device events.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_ANOMALY_DETECTOR_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_ANOMALY_DETECTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/sigslot.h"

namespace rtcore {

struct AudioDeviceBufferStats {
  uint64_t rec_callbacks = 0;
  uint64_t play_callbacks = 0;
  uint64_t rec_frames = 0;
  uint64_t play_frames = 0;
  int16_t max_rec_level = 0;
  int16_t max_play_level = 0;
  uint64_t rec_callback_time_total_ms = 0;
  uint64_t play_callback_time_total_ms = 0;
  int16_t max_rec_callback_ms = 0;
  int16_t max_play_callback_ms = 0;
};

// Durations in seconds of statistics periods.
struct AudioDeviceAnomalyThreshold {
  uint64_t no_rec_callbacks = 10;
  uint64_t rec_zero_level = 10;
  uint64_t rec_low_level = 10;
  int16_t low_level_value = 30;
  uint64_t rec_rate_mismatch = 10;
  uint64_t no_play_callbacks = 10;
  uint64_t play_rate_mismatch = 10;
  float rate_tolerance = 0.1f;
};

class AudioDeviceAnomalySlot : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  ~AudioDeviceAnomalySlot() override = default;
  virtual void onRecordErrorReported(int32_t code) = 0;
  virtual void onPlayoutErrorReported(int32_t code) = 0;
  virtual void onAudioDeviceEventReported(uint32_t event, int32_t result, uint64_t value) = 0;
};

class AudioDeviceAnomalyDetector {
 public:
  static constexpr uint64_t kPeriodSeconds = 5;

  AudioDeviceAnomalyDetector() = default;

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  // Removes one connection of the slot from each signal.
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold);
  void SetRecordingActive(bool active);
  void SetPlayoutActive(bool active);
  void SetRecordChecksEnabled(bool enabled) { rec_checks_enabled_.store(enabled); }
  void SetPlayoutChecksEnabled(bool enabled) { play_checks_enabled_.store(enabled); }
  void ReportAudioDeviceEvent(uint32_t event, int32_t result, uint64_t value);
  void OnStates(const AudioDeviceBufferStats& stats, const AudioDeviceBufferStats& last,
                uint32_t rec_sample_rate, uint32_t play_sample_rate, size_t rec_channels,
                float measured_rec_rate, float measured_play_rate, size_t play_channels);

 private:
  struct RecordSide {
    uint64_t no_callbacks = 0, zero_level = 0, low_level = 0, rate_mismatch = 0;
  };
  struct PlayoutSide {
    uint64_t no_callbacks = 0, rate_mismatch = 0;
  };

  bool RecordActive();
  bool PlayoutActive();
  void UpdateTimeStatsOfRecord(const AudioDeviceBufferStats& stats,
                               const AudioDeviceBufferStats& last, float measured, float nominal);
  void UpdateTimeStatsOfPlayout(const AudioDeviceBufferStats& stats,
                                const AudioDeviceBufferStats& last, float measured, float nominal);
  void CheckRecordAnomaly();
  void CheckPlayoutAnomaly();
  void TriggerRecordSignal(int32_t code);
  void TriggerPlayoutSignal(int32_t code);

  // Connected, disconnected and emitted only under signal_lock_.
  rtc::CriticalSection signal_lock_;
  sigslot::signal1<int32_t> SignalRecordAnomaly;
  sigslot::signal1<int32_t> SignalPlayoutAnomaly;
  sigslot::signal3<uint32_t, int32_t, uint64_t> SignalDeviceEvent;
  std::map<AudioDeviceAnomalySlot*, int> connections_;

  AudioDeviceAnomalyThreshold threshold_;
  rtc::CriticalSection rec_lock_;
  rtc::CriticalSection play_lock_;
  bool rec_active_ = false;
  bool play_active_ = false;
  std::atomic<bool> rec_checks_enabled_{true};
  std::atomic<bool> play_checks_enabled_{true};
  uint32_t rec_sample_rate_ = 0;
  size_t rec_channels_ = 0;
  uint32_t play_sample_rate_ = 0;
  size_t play_channels_ = 0;
  std::atomic<bool> rec_armed_{false};
  std::atomic<bool> play_armed_{false};
  RecordSide rec_;
  PlayoutSide play_;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_ANOMALY_DETECTOR_H_
