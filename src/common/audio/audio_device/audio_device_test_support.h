// Test doubles shared by the audio device tests.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_

#include <mutex>
#include <string>
#include <vector>

#include "common/audio/audio_device/audio_device_anomaly_detector.h"
#include "common/audio/audio_device/audio_device_defines.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace rtcore {

// Records every block and answers playout requests with a counter ramp (or a fixed value).
class FakeTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytes_per_frame,
                                  size_t channels, uint32_t rate, uint32_t total_delay, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto* s = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), s, s + frames * channels);
    record_blocks.push_back(frames);
    last_bytes_per_frame = bytes_per_frame;
    last_rate = rate;
    last_delay = total_delay;
    return record_result;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t rate, void* samples,
                           size_t& frames_out, int64_t*, int64_t*) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto* s = static_cast<int16_t*>(samples);
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c)
        s[i * channels + c] = stereo_values ? (c == 0 ? left : right) : next_value++;
    }
    play_requests.push_back(frames);
    last_play_rate = rate;
    frames_out = frames;
    return 0;
  }

  std::mutex mutex;
  std::vector<int16_t> recorded;
  std::vector<size_t> record_blocks;
  std::vector<size_t> play_requests;
  size_t last_bytes_per_frame = 0;
  uint32_t last_rate = 0;
  uint32_t last_play_rate = 0;
  uint32_t last_delay = 0;
  int32_t record_result = 0;
  int16_t next_value = 1;
  bool stereo_values = false;
  int16_t left = 0, right = 0;
};

// How SlotLog writes a device event.
inline std::string EventLine(uint32_t event, int32_t result) {
  return "ev" + std::to_string(event) + ":" + std::to_string(result);
}

struct SlotLog : AudioDeviceAnomalySlot {
  void onRecordErrorReported(int32_t code) override {
    events.push_back("rec" + std::to_string(code));
  }
  void onPlayoutErrorReported(int32_t code) override {
    events.push_back("play" + std::to_string(code));
  }
  void onAudioDeviceEventReported(uint32_t event, int32_t result, uint64_t) override {
    events.push_back(EventLine(event, result));
  }
  std::vector<std::string> events;
};

// Collects log lines while it exists.
using LogCapture = rtc::LogCaptureForTest;

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_
