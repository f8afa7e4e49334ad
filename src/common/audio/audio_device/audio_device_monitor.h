// The module's watchdog and event reporter: turns device events into messages for the
// listener (the audio device plugin), and resets or restarts a direction through the module
// when an anomaly or the end of an interruption calls for it. Anomalies arrive on the buffer's
// timer queue; resets are posted to the module's thread.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MONITOR_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MONITOR_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/audio/audio_device/audio_device_anomaly_detector.h"
#include "common/audio/audio_device/audio_device_defines.h"
#include "common/rtcore/rtc_base/message_queue.h"

namespace rtc {
class Thread;
}

namespace rtcore {

class AudioDeviceModuleImpl;

struct AudioDeviceEventMessage {
  int32_t type = kAdmMsgInitialized;  // AudioDeviceMessageType
  int32_t direction = kAdmRecording;  // AudioDeviceDirection
  int32_t audio_layer = 0;
  int32_t result = 0;
  int64_t value = 0;
  int32_t error_code = 0;
  int32_t mic_port_type = 0;
  int32_t speaker_port_type = 0;
  std::string mic_port_name;
  std::string speaker_port_name;
  int32_t record_sample_rate = 0;
  int32_t playout_sample_rate = 0;
};

class AudioDeviceListenerInterface {
 public:
  virtual ~AudioDeviceListenerInterface() = default;
  virtual void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& message) = 0;
  virtual void OnAudioDeviceInterrupted(bool interrupted) = 0;
  virtual void OnAudioDeviceChangedEvent(int32_t route_type) = 0;
  virtual void OnAudioDeviceResetEvent() = 0;
  virtual void OnAudioSourceChangedEvent() = 0;
  virtual void OnReservedDeviceEvent1(int32_t value) = 0;
  virtual void OnReservedDeviceEvent2(int32_t value) = 0;
  virtual void OnIOSAudioRouteChangeEvent(int32_t route_type) = 0;
};

class AudioDeviceMonitor : public AudioDeviceAnomalySlot, public rtc::MessageHandler {
 public:
  enum MessageId : uint32_t { kResetRecording = 1, kResetPlayout = 2 };

  explicit AudioDeviceMonitor(rtc::Thread* thread);
  ~AudioDeviceMonitor() override;

  void startMonitor(AudioDeviceModuleImpl* module);
  void closeMonitor();
  void SetListener(AudioDeviceListenerInterface* listener) { listener_ = listener; }

  void onRecordErrorReported(int32_t code) override;
  void onPlayoutErrorReported(int32_t code) override;
  void onAudioDeviceEventReported(uint32_t event, int32_t result, uint64_t value) override;
  void OnMessage(rtc::Message* msg) override;

 private:
  void ProcessRecordError_iOS(int32_t code);
  void ProcessPlayoutError_iOS(int32_t code);
  // What differs between the record and the playout side of ProcessError_iOS.
  struct ErrorSide {
    uint32_t* reset_count;
    const char* error_code_prop;
    const char* no_reset_text;
    MessageId reset_message;
    int32_t* last_anomaly;
    AudioDeviceEvent failure_event;
  };
  void ProcessError_iOS(int32_t code, const ErrorSide& side);
  // `info` is null for an event past the table.
  void ReportMessage(const AudioDeviceEventInfo* info, AudioDeviceEventMessage message);
  void ReportErrorMessage(const AudioDeviceEventInfo* info, AudioDeviceEventMessage message);
  void OnInterruptionBegin();
  void OnInterruptionEnd();
  // Stops one direction, then initialises and starts it again, on the module's thread.
  using ModuleOperation = int32_t (AudioDeviceModuleImpl::*)();
  void Restart(const char* log_line, ModuleOperation stop, ModuleOperation init,
               ModuleOperation start, bool* init_ok);
  // The error code a failed event carries.
  int32_t ErrorCode(AdmErrorCodeSource source) const;
  void SetInitOk(bool* flag);
  // The connected module or null, read under lock_. The module owns the monitor, so the
  // pointer stays good after the lock is released.
  AudioDeviceModuleImpl* Module();
  void RunOnModuleThread(const std::function<void()>& task);

  AudioDeviceModuleImpl* module_ = nullptr;
  // Guards the module pointer, the reset counts, the last anomalies and the three flags below.
  std::recursive_mutex lock_;
  uint32_t record_reset_count_ = 0;
  uint32_t playout_reset_count_ = 0;
  int32_t last_record_anomaly_ = 0;
  int32_t last_playout_anomaly_ = 0;
  bool record_init_ok_ = true;
  bool playout_init_ok_ = true;
  bool interrupted_ = false;
  AudioDeviceListenerInterface* listener_ = nullptr;
  rtc::Thread* const thread_;
  const bool EnableResetAudioDevice_ = true;
  const uint32_t AudioDeviceErrorMaxResetCount_ = 1;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MONITOR_H_
