/*
 * Turns periodic buffer statistics into anomaly codes, separately for recording and playout. Each
 * OnStates call adds one period to the counters of the conditions it sees, compares them with the
 * thresholds and, when one is reached, clears that side and emits a code. A side must first be
 * armed by a period that is not judged; a start, a stop, a format change or a raised anomaly
 * unarms it again. Counters are guarded by their side's lock and receivers by signal_lock_, which
 * is taken only after the side's lock is released.
 */
#include "common/audio/audio_device/audio_device_anomaly_detector.h"

#include <cmath>

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {

namespace {
// Negative because 0 is a real code, meaning no callbacks.
constexpr int32_t kNoCode = -1;
}

void AudioDeviceAnomalyDetector::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  if (!slot) return;
  rtc::ScopedCriticalSection lock(&signal_lock_);
  SignalRecordAnomaly.connect(slot, &AudioDeviceAnomalySlot::onRecordErrorReported);
  SignalPlayoutAnomaly.connect(slot, &AudioDeviceAnomalySlot::onPlayoutErrorReported);
  SignalDeviceEvent.connect(slot, &AudioDeviceAnomalySlot::onAudioDeviceEventReported);
  // A slot may be connected more than once and is then called once per connection; a disconnect
  // needs this count to restore the rest.
  ++connections_[slot];
}

void AudioDeviceAnomalyDetector::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  rtc::ScopedCriticalSection lock(&signal_lock_);
  auto it = connections_.find(slot);
  if (it == connections_.end()) return;
  const int remaining = it->second - 1;
  SignalRecordAnomaly.disconnect(slot);
  SignalPlayoutAnomaly.disconnect(slot);
  SignalDeviceEvent.disconnect(slot);
  // Erased before the loop because each reconnect counts itself again: a count of 3 gives
  // remaining 2, and the two calls rebuild the entry to 2. They take signal_lock_ a second time,
  // which relies on it being re-entrant.
  connections_.erase(it);
  // The signals drop every connection of a receiver; put back the ones that stay.
  for (int i = 0; i < remaining; ++i) ConnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceAnomalyDetector::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  // Each side reads threshold_ under its own lock only, so a write needs both. Other code that
  // takes both must keep this order, or two threads could block each other.
  rtc::ScopedCriticalSection rec(&rec_lock_);
  rtc::ScopedCriticalSection play(&play_lock_);
  threshold_ = threshold;
}

void AudioDeviceAnomalyDetector::SetRecordingActive(bool active) {
  rtc::ScopedCriticalSection lock(&rec_lock_);
  // Only a real change clears the counters; setting the same value again keeps them.
  if (rec_active_ != active) {
    rec_armed_ = false;
    rec_ = RecordSide();
  }
  rec_active_ = active;
}

void AudioDeviceAnomalyDetector::SetPlayoutActive(bool active) {
  rtc::ScopedCriticalSection lock(&play_lock_);
  if (play_active_ != active) {
    play_armed_ = false;
    play_ = PlayoutSide();
  }
  play_active_ = active;
}

bool AudioDeviceAnomalyDetector::RecordActive() {
  rtc::ScopedCriticalSection lock(&rec_lock_);
  return rec_active_;
}

bool AudioDeviceAnomalyDetector::PlayoutActive() {
  rtc::ScopedCriticalSection lock(&play_lock_);
  return play_active_;
}

void AudioDeviceAnomalyDetector::ReportAudioDeviceEvent(uint32_t event, int32_t result,
                                                        uint64_t value) {
  rtc::ScopedCriticalSection lock(&signal_lock_);
  SignalDeviceEvent(event, result, value);
}

// With the default 10-second thresholds, a side that starts and gets no callbacks is armed by the
// first call, counts 5 on the second and 10 on the third, which raises the anomaly.
void AudioDeviceAnomalyDetector::OnStates(const AudioDeviceBufferStats& stats,
                                          const AudioDeviceBufferStats& last,
                                          uint32_t rec_sample_rate, uint32_t play_sample_rate,
                                          size_t rec_channels, float measured_rec_rate,
                                          float measured_play_rate, size_t play_channels) {
  const bool rec_active = RecordActive();
  const bool play_active = PlayoutActive();
  if (!rec_active && !play_active) return;
  {
    rtc::ScopedCriticalSection lock(&rec_lock_);
    // The stored format starts at zero, so the first real format also lands here. Durations
    // gathered under one format are not carried into the next.
    if (rec_sample_rate != rec_sample_rate_ || rec_channels != rec_channels_) {
      rec_sample_rate_ = rec_sample_rate;
      rec_channels_ = rec_channels;
      RTC_LOG(kLogInfo) << "new rec_sample_rate: " << rec_sample_rate
                        << " , rec_channels: " << rec_channels;
      rec_armed_ = false;
      rec_ = RecordSide();
    }
  }
  {
    rtc::ScopedCriticalSection lock(&play_lock_);
    if (play_sample_rate != play_sample_rate_ || play_channels != play_channels_) {
      play_sample_rate_ = play_sample_rate;
      play_channels_ = play_channels;
      RTC_LOG(kLogInfo) << "new play_sample_rate: " << play_sample_rate
                        << " , play_channels: " << play_channels;
      play_armed_ = false;
      play_ = PlayoutSide();
    }
  }
  // Sampled after the format checks, so a change above makes this period unjudged, and before the
  // updates, which may unarm a side.
  const bool rec_was_armed = rec_armed_;
  const bool play_was_armed = play_armed_;
  if (rec_was_armed) UpdateTimeStatsOfRecord(stats, last, measured_rec_rate, rec_sample_rate);
  if (play_was_armed) UpdateTimeStatsOfPlayout(stats, last, measured_play_rate, play_sample_rate);
  // Only a side that entered unarmed is armed here: one that has just raised an anomaly waits a
  // period as after a start, so a lasting condition repeats every third period, not every second.
  if (rec_active && !rec_was_armed) rec_armed_ = true;
  if (play_active && !play_was_armed) play_armed_ = true;
}

void AudioDeviceAnomalyDetector::UpdateTimeStatsOfRecord(const AudioDeviceBufferStats& stats,
                                                         const AudioDeviceBufferStats& last,
                                                         float measured, float nominal) {
  if (!rec_checks_enabled_) return;
  // Guards the division by nominal below; the counters keep their values.
  if (nominal <= 0) {
    RTC_LOG(kLogError) << "UpdateTimeStatsOfRecord , rec sample rate:" << rec_sample_rate_
                       << ", rec channels:" << rec_channels_;
    return;
  }
  {
    rtc::ScopedCriticalSection lock(&rec_lock_);
    // The callback counts are running totals, so an unchanged total means none arrived in this
    // period. Level and rate then have nothing to describe and start over.
    if (stats.rec_callbacks == 0 || stats.rec_callbacks == last.rec_callbacks) {
      rec_.no_callbacks += kPeriodSeconds;
      rec_.zero_level = rec_.low_level = rec_.rate_mismatch = 0;
    } else {
      // A silent period clears the low-level time and a quiet one clears the silent time.
      if (stats.max_rec_level == 0) {
        rec_.no_callbacks = 0;
        rec_.zero_level += kPeriodSeconds;
        rec_.low_level = 0;
      } else if (stats.max_rec_level < threshold_.low_level_value) {
        rec_.no_callbacks = 0;
        rec_.zero_level = 0;
        rec_.low_level += kPeriodSeconds;
      }
      rec_.no_callbacks = 0;
      // At a nominal 48000 and the default tolerance 0.1, a measured 43000 is off by about 0.104
      // and counts, while 44000 is off by about 0.083 and clears the time.
      if (std::fabs(1.0f - measured / nominal) > threshold_.rate_tolerance)
        rec_.rate_mismatch += kPeriodSeconds;
      else
        rec_.rate_mismatch = 0;
    }
  }
  CheckRecordAnomaly();
}

void AudioDeviceAnomalyDetector::CheckRecordAnomaly() {
  int32_t code = kNoCode;
  {
    rtc::ScopedCriticalSection lock(&rec_lock_);
    // Read again because recording may have stopped since OnStates looked.
    if (!rec_active_) return;
    const AudioDeviceAnomalyThreshold& t = threshold_;
    const bool zero = rec_.zero_level >= t.rec_zero_level;
    const bool low = rec_.low_level >= t.rec_low_level;
    const bool rate = rec_.rate_mismatch >= t.rec_rate_mismatch;
    // The order decides the code: missing callbacks win, and the combined codes 4 and 5 are tried
    // before the single ones, which would otherwise hide them. Reaching a threshold exactly is
    // enough, so a threshold of 0 is met in every judged period.
    if (rec_.no_callbacks >= t.no_rec_callbacks)
      code = 0;
    else if (zero && rate)
      code = 4;
    else if (zero)
      code = 1;
    else if (low && rate)
      code = 5;
    else if (low)
      code = 2;
    else if (rate)
      code = 3;
  }
  if (code != kNoCode) TriggerRecordSignal(code);
}

void AudioDeviceAnomalyDetector::TriggerRecordSignal(int32_t code) {
  {
    rtc::ScopedCriticalSection lock(&rec_lock_);
    rec_armed_ = false;
    rec_ = RecordSide();
  }
  RTC_LOG(kLogWarning) << "Audio Device Anomaly, REC :" << code;
  // rec_lock_ is already released here. Holding it while waiting for signal_lock_ could deadlock
  // with a receiver that calls SetRecordingActive from inside a device event on another thread.
  rtc::ScopedCriticalSection lock(&signal_lock_);
  SignalRecordAnomaly(code);
}

void AudioDeviceAnomalyDetector::UpdateTimeStatsOfPlayout(const AudioDeviceBufferStats& stats,
                                                          const AudioDeviceBufferStats& last,
                                                          float measured, float nominal) {
  if (!play_checks_enabled_) return;
  if (nominal <= 0) {
    RTC_LOG(kLogError) << "UpdateTimeStatsOfPlayout , play sample rate:" << play_sample_rate_
                       << ", play channels:" << play_channels_;
    return;
  }
  {
    rtc::ScopedCriticalSection lock(&play_lock_);
    // Every branch clears at least one of the two counters, so both are never non-zero together.
    if (stats.play_callbacks == 0 || stats.play_callbacks == last.play_callbacks) {
      play_.no_callbacks += kPeriodSeconds;
      play_.rate_mismatch = 0;
    } else if (std::fabs(1.0f - measured / nominal) > threshold_.rate_tolerance) {
      play_.no_callbacks = 0;
      play_.rate_mismatch += kPeriodSeconds;
    } else {
      play_.no_callbacks = 0;
      play_.rate_mismatch = 0;
    }
  }
  CheckPlayoutAnomaly();
}

void AudioDeviceAnomalyDetector::CheckPlayoutAnomaly() {
  int32_t code = kNoCode;
  {
    rtc::ScopedCriticalSection lock(&play_lock_);
    if (!play_active_) return;
    // Time grows in steps of 5, so a threshold of 12 is met at 15, on the third counted period.
    if (play_.no_callbacks >= threshold_.no_play_callbacks)
      code = 0;
    else if (play_.rate_mismatch >= threshold_.play_rate_mismatch)
      code = 1;
  }
  if (code != kNoCode) TriggerPlayoutSignal(code);
}

void AudioDeviceAnomalyDetector::TriggerPlayoutSignal(int32_t code) {
  {
    rtc::ScopedCriticalSection lock(&play_lock_);
    // Unarmed and cleared before the emission, so a lasting fault has to build up its full time
    // again.
    play_armed_ = false;
    play_ = PlayoutSide();
  }
  RTC_LOG(kLogWarning) << "Audio Device Anomaly, PLAY:" << code;
  rtc::ScopedCriticalSection lock(&signal_lock_);
  SignalPlayoutAnomaly(code);
}

}  // namespace rtcore
