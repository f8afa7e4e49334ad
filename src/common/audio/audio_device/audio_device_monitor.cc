#include "common/audio/audio_device/audio_device_monitor.h"

#include "common/audio/audio_device/audio_device_defines.h"
#include "common/audio/audio_device/audio_device_module_impl.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/thread.h"

namespace rtcore {

namespace {

rtc::PropertyDatabase& Props() { return rtc::PropertyDatabase::Instance(); }

struct EventRow {
  int32_t type;
  int32_t direction;
};

// Message type and direction of events 0 and 2 to 16; type 0 means no message.
EventRow RowFor(uint32_t event) {
  switch (event) {
    case 0:
      return {7, 1};
    case 2:
      return {1, 1};
    case 3:
      return {2, 1};
    case 4:
      return {3, 1};
    case 5:
      return {4, 1};
    case 6:
      return {8, 1};
    case 7:
      return {9, 1};
    case 9:
      return {1, 2};
    case 10:
      return {2, 2};
    case 11:
      return {3, 2};
    case 12:
      return {4, 2};
    case 13:
      return {8, 2};
    case 14:
      return {9, 2};
    case 15:
      return {5, 1};
    case 16:
      return {5, 2};
    default:
      return {0, 0};
  }
}

}  // namespace

AudioDeviceMonitor::AudioDeviceMonitor(rtc::Thread* thread) : thread_(thread) {}

AudioDeviceMonitor::~AudioDeviceMonitor() { closeMonitor(); }

// Connect and disconnect run outside lock_: the detector calls this object under its own lock,
// and the handlers take lock_, so holding lock_ here would invert that order.
void AudioDeviceMonitor::startMonitor(AudioDeviceModuleImpl* module) {
  RTC_LOG(kLogInfo) << "startMonitor, adm: " << module;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (module_) return;
    module_ = module;
  }
  RTC_LOG(kLogInfo) << "ConnectAudioDeviceAnomalySlot, adm: " << module;
  module->ConnectAudioDeviceAnomalySlot(this);
}

void AudioDeviceMonitor::closeMonitor() {
  AudioDeviceModuleImpl* module;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    module = module_;
    module_ = nullptr;
  }
  RTC_LOG(kLogInfo) << "closeMonitor, adm: " << module;
  if (!module) return;
  RTC_LOG(kLogInfo) << "DisconnectAudioDeviceAnomalySlot, begin: " << module;
  module->DisconnectAudioDeviceAnomalySlot(this);
  RTC_LOG(kLogInfo) << "DisconnectAudioDeviceAnomalySlot, end: " << module;
}

void AudioDeviceMonitor::onRecordErrorReported(int32_t code) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);  // the count is reset on reporters' threads
    RTC_LOG(kLogInfo) << "onRecordErrorReported... error: " << code
                      << ", EnableResetAudioDevice_: " << EnableResetAudioDevice_
                      << ", AudioDeviceErrorMaxResetCount_: " << AudioDeviceErrorMaxResetCount_
                      << ", reset count: " << record_reset_count_;
  }
  ProcessRecordError_iOS(code);
}

void AudioDeviceMonitor::onPlayoutErrorReported(int32_t code) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    RTC_LOG(kLogInfo) << "onPlayoutErrorReported... error: " << code
                      << ", EnableResetAudioDevice_: " << EnableResetAudioDevice_
                      << ", AudioDeviceErrorMaxResetCount_: " << AudioDeviceErrorMaxResetCount_
                      << ", reset count: " << playout_reset_count_;
  }
  ProcessPlayoutError_iOS(code);
}

void AudioDeviceMonitor::ProcessRecordError_iOS(int32_t code) {
  ProcessError_iOS(
      code, {&record_reset_count_, rtc::kPropMicErrorCode, "No Need Reset Record, BackgroundStart",
             kResetRecording, &last_record_anomaly_, 17});
}

void AudioDeviceMonitor::ProcessPlayoutError_iOS(int32_t code) {
  ProcessError_iOS(
      code, {&playout_reset_count_, rtc::kPropSpeakerErrorCode,
             "No Need Reset Playout, BackgroundStart", kResetPlayout, &last_playout_anomaly_, 18});
}

void AudioDeviceMonitor::ProcessError_iOS(int32_t code, const ErrorSide& side) {
  std::unique_lock<std::recursive_mutex> lock(lock_);
  if (!module_) return;
  const bool interrupted = Props().GetBool(true, rtc::kPropMicInterrupt, false);
  const bool background = Props().GetBool(true, rtc::kPropAppBackground, false);
  if (code == 0 && EnableResetAudioDevice_) {
    if (interrupted && background) return;
    bool reset = interrupted;
    if (!interrupted && *side.reset_count < AudioDeviceErrorMaxResetCount_) {
      ++*side.reset_count;
      reset = true;
    }
    interrupted_ = interrupted;
    if (reset) {
      if (Props().GetInt(true, side.error_code_prop, 0) == kAdmErrBackgroundStart) {
        RTC_LOG(kLogInfo) << side.no_reset_text;
        return;
      }
      lock.unlock();
      if (thread_) thread_->Post(RTC_FROM_HERE, this, side.reset_message);
      return;
    }
  }
  *side.last_anomaly = code;
  if (!interrupted_) onAudioDeviceEventReported(side.failure_event, -1, 0);
}

void AudioDeviceMonitor::OnMessage(rtc::Message* msg) {
  if (!msg || !module_ || !thread_) return;
  switch (msg->message_id) {
    case kResetRecording:
      RTC_LOG(kLogInfo) << "OnMessage, ResetRecording begin...";
      RunOnModuleThread([this] { module_->ResetRecording(); });
      if (listener_) listener_->OnAudioDeviceResetEvent();
      RTC_LOG(kLogInfo) << "OnMessage, ResetRecording end...";
      break;
    case kResetPlayout:
      RTC_LOG(kLogInfo) << "OnMessage, ResetPlayout begin...";
      RunOnModuleThread([this] { module_->ResetPlayout(); });
      if (listener_) listener_->OnAudioDeviceResetEvent();
      RTC_LOG(kLogInfo) << "OnMessage, ResetPlayout end...";
      break;
    default:
      RTC_LOG(kLogInfo) << "OnMessage, code:" << msg->message_id;
      break;
  }
}

void AudioDeviceMonitor::RunOnModuleThread(const std::function<void()>& task) {
  if (!thread_ || thread_->IsCurrent()) {
    task();
    return;
  }
  thread_->Invoke<void>(RTC_FROM_HERE, task);
}

void AudioDeviceMonitor::onAudioDeviceEventReported(uint32_t event, int32_t result,
                                                    uint64_t value) {
  if (!listener_) return;
  int32_t error_code = 0;
  if (result < 0 && (event == 9 || event == 10)) {
    error_code = Props().GetInt(true, rtc::kPropSpeakerErrorCode, 0);
    if (error_code == kAdmErrDeviceOccupied || error_code == kAdmErrBackgroundStart)
      listener_->OnAudioDeviceInterrupted(true);
  } else if (result < 0 && (event == 2 || event == 3)) {
    error_code = Props().GetInt(true, rtc::kPropMicErrorCode, 0);
    if (error_code == kAdmErrDeviceOccupied || error_code == kAdmErrBackgroundStart)
      listener_->OnAudioDeviceInterrupted(true);
  }
  AudioDeviceEventMessage message;
  message.audio_layer = Props().GetInt(true, rtc::kPropAdmLayer, 0);
  message.mic_port_type = Props().GetInt(true, rtc::kPropMicPortType, 0);
  message.speaker_port_type = Props().GetInt(true, rtc::kPropSpeakerPortType, 0);
  message.mic_port_name = Props().GetString(true, rtc::kPropMicPortName, "");
  message.speaker_port_name = Props().GetString(true, rtc::kPropSpeakerPortName, "");
  AudioDeviceEventMessage error = message;
  message.result = result;
  message.value = static_cast<int64_t>(value);
  message.error_code = error_code;
  ReportMessage(event, message);
  if (result < 0) {
    error.type = 6;
    error.direction = 1;
    ReportErrorMessage(event, error);
  }
}

void AudioDeviceMonitor::ReportMessage(uint32_t event, AudioDeviceEventMessage message) {
  if (event > 20) return;
  // The flags and counts below are shared with the anomaly handlers on the timer queue; the
  // listener and the module are called without the lock.
  if (event == 19) {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      record_reset_count_ = playout_reset_count_ = 0;
      interrupted_ = true;
    }
    listener_->OnAudioDeviceInterrupted(true);
    return;
  }
  if (event == 20) {
    bool restart_record, restart_playout;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      interrupted_ = false;
      restart_record = !record_init_ok_;
      restart_playout = !playout_init_ok_;
    }
    if (restart_record) {
      RTC_LOG(kLogInfo) << "should restart rec after interruption end";
      RunOnModuleThread([this] {
        if (!module_) return;
        module_->StopRecording();
        if (module_->InitRecording() == 0) {
          SetInitOk(&record_init_ok_);
          module_->StartRecording();
        }
      });
      listener_->OnAudioDeviceInterrupted(false);
    }
    if (restart_playout) {
      RTC_LOG(kLogInfo) << "should restart play after interruption end";
      RunOnModuleThread([this] {
        if (!module_) return;
        module_->StopPlayout();
        if (module_->InitPlayout() == 0) {
          SetInitOk(&playout_init_ok_);
          module_->StartPlayout();
        }
      });
      listener_->OnAudioDeviceInterrupted(false);
    }
    return;
  }
  const EventRow row = RowFor(event);
  if (row.type == 0) return;
  message.type = row.type;
  if (event != 0) message.direction = row.direction;
  AudioDeviceModuleImpl* module;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (event == 2) record_init_ok_ = message.result == 0;
    if (event == 9) playout_init_ok_ = message.result == 0;
    module = module_;
  }
  if (event == 3 && module) {
    uint32_t rate = 0;
    module->RecordingSampleRate(&rate);
    message.record_sample_rate = static_cast<int32_t>(rate);
  }
  if (event == 10 && module) {
    uint32_t rate = 0;
    module->PlayoutSampleRate(&rate);
    message.playout_sample_rate = static_cast<int32_t>(rate);
  }
  listener_->OnCollectAudioDeviceEvent(message);
}

void AudioDeviceMonitor::SetInitOk(bool* flag) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  *flag = true;
}

void AudioDeviceMonitor::ReportErrorMessage(uint32_t event, AudioDeviceEventMessage message) {
  switch (event) {
    case 4:
    case 5:
    case 11:
    case 12:
      return;
    case 1:
      message.result = 1;
      break;
    case 2:
    case 3:
      message.result = 2;
      message.error_code = Props().GetInt(true, rtc::kPropMicErrorCode, 0);
      break;
    case 17:
      message.result = 3;
      message.error_code = last_record_anomaly_;
      break;
    case 8:
      message.result = 4;
      break;
    case 9:
    case 10:
      message.result = 5;
      message.error_code = Props().GetInt(true, rtc::kPropSpeakerErrorCode, 0);
      break;
    case 18:
      message.result = 6;
      message.error_code = last_playout_anomaly_;
      break;
    default:
      message.result = 0;
      message.error_code = 0;
      break;
  }
  listener_->OnCollectAudioDeviceEvent(message);
}

}  // namespace rtcore
