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

// Device events: reported by the module, the buffer, the platform device and the monitor
// through the buffer's device-event signal (event, result, value) and turned by the monitor
// into messages for the listener, as kAudioDeviceEvents below says.
enum AudioDeviceEvent : uint32_t {
  kAdmEventModuleInitialized = 0,  // once, with the module's first event; value: Init cost
  kAdmEventNoRecordingDevice = 1,
  kAdmEventInitRecording = 2,  // result and cost of the operation, as for 3 to 5 and 9 to 12
  kAdmEventStartRecording = 3,
  kAdmEventStopRecording = 4,
  kAdmEventResetRecording = 5,
  kAdmEventFirstRecordCallback = 6,  // value: ms since the start
  kAdmEventRecordReserved = 7,       // reported by nothing
  kAdmEventNoPlayoutDevice = 8,
  kAdmEventInitPlayout = 9,
  kAdmEventStartPlayout = 10,
  kAdmEventStopPlayout = 11,
  kAdmEventResetPlayout = 12,
  kAdmEventFirstPlayoutCallback = 13,
  kAdmEventPlayoutReserved = 14,
  kAdmEventRecordDeviceChanged = 15,  // the platform device: a device change
  kAdmEventPlayoutRouteChanged = 16,  // the platform device: a route or device change
  kAdmEventRecordAnomaly = 17,        // the monitor: an anomaly to report
  kAdmEventPlayoutAnomaly = 18,
  kAdmEventInterruptionBegin = 19,
  kAdmEventInterruptionEnd = 20,
};

// The type field of AudioDeviceEventMessage.
enum AudioDeviceMessageType : int32_t {
  kAdmMsgNone = 0,  // the event makes no message of its own
  kAdmMsgInitialized = 1,
  kAdmMsgStarted = 2,
  kAdmMsgStopped = 3,
  kAdmMsgReset = 4,
  kAdmMsgRouteChanged = 5,
  kAdmMsgError = 6,
  kAdmMsgModuleInitialized = 7,
  kAdmMsgFirstCallback = 8,
  kAdmMsgReserved = 9,
};

// The direction field of AudioDeviceEventMessage.
enum AudioDeviceDirection : int32_t { kAdmRecording = 1, kAdmPlayout = 2 };

// The result field of an error message (type kAdmMsgError): what failed.
enum AudioDeviceErrorCategory : int32_t {
  kAdmNoErrorMessage = -1,  // a failure of this event makes no error message
  kAdmErrorOther = 0,
  kAdmErrorNoRecordingDevice = 1,
  kAdmErrorRecordingFailed = 2,  // failed to initialise or start
  kAdmErrorRecordingAnomaly = 3,
  kAdmErrorNoPlayoutDevice = 4,
  kAdmErrorPlayoutFailed = 5,
  kAdmErrorPlayoutAnomaly = 6,
};

// Where the error code of an event's messages comes from when the event fails.
enum class AdmErrorCodeSource {
  kNone,
  kMicErrorCode,
  kSpeakerErrorCode,
  kLastRecordAnomaly,
  kLastPlayoutAnomaly
};

struct AudioDeviceEventInfo {
  AudioDeviceEvent event;
  AudioDeviceMessageType message_type;
  AudioDeviceDirection direction;
  AudioDeviceErrorCategory error_result;  // of the error message a negative result adds
  AdmErrorCodeSource error_code_source;
};

// One row per event, in event order.
inline constexpr AudioDeviceEventInfo kAudioDeviceEvents[] = {
    {kAdmEventModuleInitialized, kAdmMsgModuleInitialized, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventNoRecordingDevice, kAdmMsgNone, kAdmRecording, kAdmErrorNoRecordingDevice,
     AdmErrorCodeSource::kNone},
    {kAdmEventInitRecording, kAdmMsgInitialized, kAdmRecording, kAdmErrorRecordingFailed,
     AdmErrorCodeSource::kMicErrorCode},
    {kAdmEventStartRecording, kAdmMsgStarted, kAdmRecording, kAdmErrorRecordingFailed,
     AdmErrorCodeSource::kMicErrorCode},
    {kAdmEventStopRecording, kAdmMsgStopped, kAdmRecording, kAdmNoErrorMessage,
     AdmErrorCodeSource::kNone},
    {kAdmEventResetRecording, kAdmMsgReset, kAdmRecording, kAdmNoErrorMessage,
     AdmErrorCodeSource::kNone},
    {kAdmEventFirstRecordCallback, kAdmMsgFirstCallback, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventRecordReserved, kAdmMsgReserved, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventNoPlayoutDevice, kAdmMsgNone, kAdmPlayout, kAdmErrorNoPlayoutDevice,
     AdmErrorCodeSource::kNone},
    {kAdmEventInitPlayout, kAdmMsgInitialized, kAdmPlayout, kAdmErrorPlayoutFailed,
     AdmErrorCodeSource::kSpeakerErrorCode},
    {kAdmEventStartPlayout, kAdmMsgStarted, kAdmPlayout, kAdmErrorPlayoutFailed,
     AdmErrorCodeSource::kSpeakerErrorCode},
    {kAdmEventStopPlayout, kAdmMsgStopped, kAdmPlayout, kAdmNoErrorMessage,
     AdmErrorCodeSource::kNone},
    {kAdmEventResetPlayout, kAdmMsgReset, kAdmPlayout, kAdmNoErrorMessage,
     AdmErrorCodeSource::kNone},
    {kAdmEventFirstPlayoutCallback, kAdmMsgFirstCallback, kAdmPlayout, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventPlayoutReserved, kAdmMsgReserved, kAdmPlayout, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventRecordDeviceChanged, kAdmMsgRouteChanged, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventPlayoutRouteChanged, kAdmMsgRouteChanged, kAdmPlayout, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventRecordAnomaly, kAdmMsgNone, kAdmRecording, kAdmErrorRecordingAnomaly,
     AdmErrorCodeSource::kLastRecordAnomaly},
    {kAdmEventPlayoutAnomaly, kAdmMsgNone, kAdmPlayout, kAdmErrorPlayoutAnomaly,
     AdmErrorCodeSource::kLastPlayoutAnomaly},
    {kAdmEventInterruptionBegin, kAdmMsgNone, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
    {kAdmEventInterruptionEnd, kAdmMsgNone, kAdmRecording, kAdmErrorOther,
     AdmErrorCodeSource::kNone},
};

constexpr bool AudioDeviceEventsInOrder() {
  uint32_t next = 0;
  for (const AudioDeviceEventInfo& row : kAudioDeviceEvents) {
    if (row.event != next++) return false;
  }
  return true;
}
static_assert(AudioDeviceEventsInOrder(), "kAudioDeviceEvents is indexed by event");

// The row of an event; codes past the table make no message and, on failure, an error
// message of category kAdmErrorOther.
inline const AudioDeviceEventInfo* FindAudioDeviceEvent(uint32_t event) {
  constexpr size_t kCount = sizeof(kAudioDeviceEvents) / sizeof(kAudioDeviceEvents[0]);
  return event < kCount ? &kAudioDeviceEvents[event] : nullptr;
}

class AudioTransport {
 public:
  // -1 is a failure, anything else success.
  virtual int32_t RecordedDataIsAvailable(const void* audio_samples, size_t n_samples,
                                          size_t n_bytes_per_sample, size_t n_channels,
                                          uint32_t samples_per_sec, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t current_mic_level,
                                          bool key_pressed, uint32_t& new_mic_level) = 0;
  // The same, with the capture time of the block's first sample (µs, system clock); a
  // transport that does not keep it takes the block as above.
  virtual int32_t RecordedDataIsAvailableAt(const void* audio_samples, size_t n_samples,
                                            size_t n_bytes_per_sample, size_t n_channels,
                                            uint32_t samples_per_sec, uint32_t total_delay_ms,
                                            int32_t clock_drift, uint32_t current_mic_level,
                                            bool key_pressed, int64_t /*capture_time_us*/,
                                            uint32_t& new_mic_level) {
    return RecordedDataIsAvailable(audio_samples, n_samples, n_bytes_per_sample, n_channels,
                                   samples_per_sec, total_delay_ms, clock_drift,
                                   current_mic_level, key_pressed, new_mic_level);
  }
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
