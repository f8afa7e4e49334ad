// Test doubles shared by the audio device tests.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/audio/audio_device/audio_device_anomaly_detector.h"
#include "common/audio/audio_device/audio_device_defines.h"
#include "common/audio/audio_device/audio_device_generic.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace rtcore {

// Records every block and answers playout requests with a counter ramp (or a fixed value).
class FakeTransport : public AudioTransport {
 public:
  // Reads the block as interleaved 16-bit samples and copies frames * channels of them: 480 frames
  // in stereo add 960 values to recorded but 480 to record_blocks. bytes_per_frame is only stored
  // and does not affect how much is read.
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
    // Set record_result beforehand to see how the caller handles a failing transport.
    return record_result;
  }
  // Adds the capture time, then forwards to the call above. The entries of capture_times and
  // record_blocks therefore match by index only if every block arrives through this method.
  int32_t RecordedDataIsAvailableAt(const void* samples, size_t frames, size_t bytes_per_frame,
                                    size_t channels, uint32_t rate, uint32_t total_delay,
                                    int32_t drift, uint32_t level, bool key, int64_t capture_us,
                                    uint32_t& new_level) override {
    {
      // The inner scope releases the mutex before the forwarded call locks it again; std::mutex is
      // not recursive, so holding it would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      capture_times.push_back(capture_us);
    }
    return RecordedDataIsAvailable(samples, frames, bytes_per_frame, channels, rate, total_delay,
                                   drift, level, key, new_level);
  }
  // Fills the whole request and never answers short. The buffer must hold frames * channels 16-bit
  // samples. The two trailing pointers are left unwritten.
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t rate, void* samples,
                           size_t& frames_out, int64_t*, int64_t*) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto* s = static_cast<int16_t*>(samples);
    for (size_t i = 0; i < frames; ++i) {
      // The ramp counts samples, not frames, and continues across requests: two stereo frames give
      // 1, 2, 3, 4 and the next request starts at 5, so lost or repeated audio shows as a break.
      // With stereo_values set, channel 0 gets left and any other channel gets right.
      for (size_t c = 0; c < channels; ++c)
        s[i * channels + c] = stereo_values ? (c == 0 ? left : right) : next_value++;
    }
    play_requests.push_back(frames);
    last_play_rate = rate;
    frames_out = frames;
    return 0;
  }

  // Public so that a test can hold it while reading the fields, if audio calls may still come from
  // another thread.
  std::mutex mutex;
  std::vector<int16_t> recorded;
  std::vector<size_t> record_blocks;
  std::vector<int64_t> capture_times;  // of each block's first sample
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

// A device that does what it is told: each control call is logged by name, and the Init
// results come from queues (0 once a queue is empty).
class FakeAudioDevice : public AudioDeviceGeneric {
 public:
  int32_t SetConfig(const AudioDeviceConfig&) override { return 0; }
  int32_t Init() override { return Log("Init", 0); }
  int32_t Terminate() override { return Log("Terminate", 0); }
  // State queries are constants and do not follow the control calls: this is true even before
  // Init, and the initialised, playing and recording queries stay false after a successful init or
  // start.
  bool Initialized() const override { return true; }
  int32_t InitPlayout() override { return Log("InitPlayout", Next(&init_playout_results)); }
  bool PlayoutIsInitialized() const override { return false; }
  int32_t InitRecording() override { return Log("InitRecording", Next(&init_recording_results)); }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override { return Log("StartPlayout", 0); }
  int32_t StopPlayout() override { return Log("StopPlayout", 0); }
  bool Playing() const override { return false; }
  int32_t StartRecording() override { return Log("StartRecording", 0); }
  int32_t StopRecording() override { return Log("StopRecording", 0); }
  bool Recording() const override { return false; }
  // Reports success without writing the output, so the caller keeps whatever value it had; the
  // other getters with an output pointer do the same.
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }
  int32_t RecordingDelay(uint16_t*) const override { return 0; }
  int32_t SetLoudspeakerStatus(bool) override { return 0; }
  int32_t GetLoudspeakerStatus(bool*) const override { return 0; }
  int32_t ResetRecording() override { return Log("ResetRecording", 0); }
  int32_t ResetPlayout() override { return Log("ResetPlayout", 0); }
  bool BuiltInAECIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  int32_t GetPlayoutAudioParameters(AudioParameters*) const override { return 0; }
  int32_t GetRecordAudioParameters(AudioParameters*) const override { return 0; }
  int32_t SetDefaultAudioRouteToSpeakerphone(bool) override { return 0; }
  int32_t EnableSpeakerphone(bool) override { return 0; }
  int32_t ResetSpeakerphone(bool) override { return 0; }
  bool SpeakerphoneTarget() const override { return false; }
  int32_t SetAudioSessionOperationRestriction(int32_t) override { return 0; }
  int32_t SetDeviceVolumeType(int32_t) override { return 0; }
  // The buffer is not kept, so this device never produces or requests audio by itself.
  void AttachAudioBuffer(AudioDeviceBuffer*) override {}

  // One entry is used up per init call: {-1} makes the first fail and later ones succeed.
  std::deque<int32_t> init_playout_results;
  std::deque<int32_t> init_recording_results;
  // Holds calls in the order made. No mutex guards it, so read or clear it only while no control
  // call can run on another thread.
  std::vector<std::string> calls;

 private:
  // Logs before returning, so a call that is set to fail appears in the list too.
  int32_t Log(const char* call, int32_t result) {
    calls.push_back(call);
    return result;
  }
  static int32_t Next(std::deque<int32_t>* results) {
    if (results->empty()) return 0;
    const int32_t result = results->front();
    results->pop_front();
    return result;
  }
};

// How SlotLog writes a device event.
inline std::string EventLine(uint32_t event, int32_t result) {
  // For example, event 21 with result -1 becomes "ev21:-1".
  return "ev" + std::to_string(event) + ":" + std::to_string(result);
}

// All three kinds of report go into one list, so a test can check their order relative to each
// other, for example "rec0" before "play0". There is no lock, so reports must not arrive from two
// threads at once.
struct SlotLog : AudioDeviceAnomalySlot {
  void onRecordErrorReported(int32_t code) override {
    events.push_back("rec" + std::to_string(code));
  }
  void onPlayoutErrorReported(int32_t code) override {
    events.push_back("play" + std::to_string(code));
  }
  // The value argument is dropped; a test that depends on it needs another listener.
  void onAudioDeviceEventReported(uint32_t event, int32_t result, uint64_t) override {
    events.push_back(EventLine(event, result));
  }
  std::vector<std::string> events;
};

// Collects log lines while it exists.
using LogCapture = rtc::LogCaptureForTest;

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_TEST_SUPPORT_H_
