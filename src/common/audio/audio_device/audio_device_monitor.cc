/*
 * Two kinds of report enter here and meet in shared state under lock_. An anomaly goes to
 * ProcessError_iOS, which drops it, posts a reset that OnMessage later runs, or turns it into a
 * failed device event. A device event goes to onAudioDeviceEventReported, which sends the listener
 * a message through ReportMessage and, for a negative result, a second one through
 * ReportErrorMessage. Interruption events instead change the flags and counts that steer the
 * anomaly path, and their end restarts what failed to initialise. Anomalies are ignored until
 * startMonitor has connected a module.
 */
#include "common/audio/audio_device/audio_device_monitor.h"

#include "common/audio/audio_device/audio_device_defines.h"
#include "common/audio/audio_device/audio_device_module_impl.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/thread.h"

namespace rtcore {

namespace {

rtc::PropertyDatabase& Props() { return rtc::PropertyDatabase::Instance(); }

}  // namespace

AudioDeviceMonitor::AudioDeviceMonitor(rtc::Thread* thread) : thread_(thread) {}

AudioDeviceMonitor::~AudioDeviceMonitor() { closeMonitor(); }

// Connect and disconnect run outside lock_: the detector calls this object under its own lock,
// and the handlers take lock_, so holding lock_ here would invert that order.
void AudioDeviceMonitor::startMonitor(AudioDeviceModuleImpl* module) {
  RTC_LOG(kLogInfo) << "startMonitor, adm: " << module;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A second start is ignored while a module is connected; closeMonitor has to run before
    // another can be attached. The module must not be null, because the connect below dereferences
    // it.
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
    // Cleared before the disconnect, so that an anomaly or a posted reset handled meanwhile finds
    // null and stops. It also makes a repeated close, such as the destructor's after an explicit
    // one, end at the null check.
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
  // The initialiser is positional and must follow the field order of ErrorSide. Each direction
  // passes its own count, so a reset of recording does not use up the one for playout.
  ProcessError_iOS(
      code, {&record_reset_count_, rtc::kPropMicErrorCode, "No Need Reset Record, BackgroundStart",
             kResetRecording, &last_record_anomaly_, kAdmEventRecordAnomaly});
}

void AudioDeviceMonitor::ProcessPlayoutError_iOS(int32_t code) {
  ProcessError_iOS(code, {&playout_reset_count_, rtc::kPropSpeakerErrorCode,
                          "No Need Reset Playout, BackgroundStart", kResetPlayout,
                          &last_playout_anomaly_, kAdmEventPlayoutAnomaly});
}

// Only code 0 can lead to a reset; other codes are stored and reported. Outside an interruption
// the limit is 1: the first code 0 finds count 0, raises it to 1 and asks for a reset, while the
// second finds 1 < 1 false and falls through to the failure event. The count returns to 0 when an
// interruption begins.
void AudioDeviceMonitor::ProcessError_iOS(int32_t code, const ErrorSide& side) {
  std::unique_lock<std::recursive_mutex> lock(lock_);
  if (!module_) return;
  const bool interrupted = Props().GetBool(true, rtc::kPropMicInterrupt, false);
  const bool background = Props().GetBool(true, rtc::kPropAppBackground, false);
  if (code == 0 && EnableResetAudioDevice_) {
    // In the background during an interruption a code 0 leaves no trace: no count, no reset and no
    // event.
    if (interrupted && background) return;
    // During an interruption in the foreground a reset is wanted whatever the count says, and the
    // count is not raised.
    bool reset = interrupted;
    if (!interrupted && *side.reset_count < AudioDeviceErrorMaxResetCount_) {
      ++*side.reset_count;
      reset = true;
    }
    interrupted_ = interrupted;
    if (reset) {
      // A direction whose stored error is a background start ends here with neither a reset nor a
      // failure event.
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
  // Failures are kept from the listener during an interruption. The flag comes from the
  // interruption events or, for code 0, from the property read above. The -1 makes the receiver
  // add an error message, which can carry the anomaly stored just before.
  if (!interrupted_) onAudioDeviceEventReported(side.failure_event, -1, 0);
}

void AudioDeviceMonitor::OnMessage(rtc::Message* msg) {
  // Read again at delivery, because closeMonitor may have run since the reset was posted.
  AudioDeviceModuleImpl* module = Module();
  if (!msg || !module || !thread_) return;
  switch (msg->message_id) {
    case kResetRecording:
      RTC_LOG(kLogInfo) << "OnMessage, ResetRecording begin...";
      RunOnModuleThread([module] { module->ResetRecording(); });
      if (listener_) listener_->OnAudioDeviceResetEvent();
      RTC_LOG(kLogInfo) << "OnMessage, ResetRecording end...";
      break;
    case kResetPlayout:
      RTC_LOG(kLogInfo) << "OnMessage, ResetPlayout begin...";
      RunOnModuleThread([module] { module->ResetPlayout(); });
      if (listener_) listener_->OnAudioDeviceResetEvent();
      RTC_LOG(kLogInfo) << "OnMessage, ResetPlayout end...";
      break;
    default:
      RTC_LOG(kLogInfo) << "OnMessage, code:" << msg->message_id;
      break;
  }
}

// Returns only after the task has finished, since Invoke blocks the caller. Do not call it with
// lock_ held: the task in Restart takes lock_ on the module's thread and would wait for a caller
// that is itself waiting. With no thread, or already on it, the task runs directly.
void AudioDeviceMonitor::RunOnModuleThread(const std::function<void()>& task) {
  if (!thread_ || thread_->IsCurrent()) {
    task();
    return;
  }
  thread_->Invoke<void>(RTC_FROM_HERE, task);
}

void AudioDeviceMonitor::onAudioDeviceEventReported(uint32_t event, int32_t result,
                                                    uint64_t value) {
  // The one null check for the listener on this path; ReportMessage, ReportErrorMessage and the
  // interruption handlers use it unchecked.
  if (!listener_) return;
  const AudioDeviceEventInfo* info = FindAudioDeviceEvent(event);
  int32_t error_code = 0;
  if (result < 0 && info &&
      (info->error_code_source == AdmErrorCodeSource::kMicErrorCode ||
       info->error_code_source == AdmErrorCodeSource::kSpeakerErrorCode)) {
    // Only the microphone and speaker codes go into the event's own message. A stored anomaly code
    // appears only in the error message, through ReportErrorMessage.
    error_code = ErrorCode(info->error_code_source);
    if (error_code == kAdmErrDeviceOccupied || error_code == kAdmErrBackgroundStart)
      listener_->OnAudioDeviceInterrupted(true);
  }
  AudioDeviceEventMessage message;
  message.audio_layer = Props().GetInt(true, rtc::kPropAdmLayer, 0);
  message.mic_port_type = Props().GetInt(true, rtc::kPropMicPortType, 0);
  message.speaker_port_type = Props().GetInt(true, rtc::kPropSpeakerPortType, 0);
  message.mic_port_name = Props().GetString(true, rtc::kPropMicPortName, "");
  message.speaker_port_name = Props().GetString(true, rtc::kPropSpeakerPortName, "");
  // Copied before result, value and error code are filled in, so the error message shares the
  // layer and ports but keeps value 0.
  AudioDeviceEventMessage error = message;
  message.result = result;
  message.value = static_cast<int64_t>(value);
  message.error_code = error_code;
  ReportMessage(info, message);
  if (result < 0) {
    error.type = kAdmMsgError;
    // Error messages carry the recording direction even for a playout failure; their result tells
    // the two apart.
    error.direction = kAdmRecording;
    ReportErrorMessage(info, error);
  }
}

int32_t AudioDeviceMonitor::ErrorCode(AdmErrorCodeSource source) const {
  switch (source) {
    case AdmErrorCodeSource::kNone:
      return 0;
    case AdmErrorCodeSource::kMicErrorCode:
      return Props().GetInt(true, rtc::kPropMicErrorCode, 0);
    case AdmErrorCodeSource::kSpeakerErrorCode:
      return Props().GetInt(true, rtc::kPropSpeakerErrorCode, 0);
    case AdmErrorCodeSource::kLastRecordAnomaly:
      return last_record_anomaly_;
    case AdmErrorCodeSource::kLastPlayoutAnomaly:
      return last_playout_anomaly_;
  }
  return 0;
}

void AudioDeviceMonitor::ReportMessage(const AudioDeviceEventInfo* info,
                                       AudioDeviceEventMessage message) {
  if (!info) return;
  if (info->event == kAdmEventInterruptionBegin) {
    OnInterruptionBegin();
    return;
  }
  if (info->event == kAdmEventInterruptionEnd) {
    OnInterruptionEnd();
    return;
  }
  // Such an event has no message of its own, but a negative result still produces the error
  // message in the caller.
  if (info->message_type == kAdmMsgNone) return;
  message.type = info->message_type;
  message.direction = info->direction;
  AudioDeviceModuleImpl* module;
  {
    // The flags are shared with the anomaly handlers on the timer queue; the listener and the
    // module are called without the lock.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Each init event overwrites the flag, so only the latest outcome decides whether the end of
    // an interruption restarts the direction.
    if (info->event == kAdmEventInitRecording) record_init_ok_ = message.result == 0;
    if (info->event == kAdmEventInitPlayout) playout_init_ok_ = message.result == 0;
    module = module_;
  }
  if (info->event == kAdmEventStartRecording && module) {
    uint32_t rate = 0;
    module->RecordingSampleRate(&rate);
    message.record_sample_rate = static_cast<int32_t>(rate);
  }
  if (info->event == kAdmEventStartPlayout && module) {
    uint32_t rate = 0;
    module->PlayoutSampleRate(&rate);
    message.playout_sample_rate = static_cast<int32_t>(rate);
  }
  listener_->OnCollectAudioDeviceEvent(message);
}

void AudioDeviceMonitor::OnInterruptionBegin() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Gives both directions their one reset again.
    record_reset_count_ = playout_reset_count_ = 0;
    interrupted_ = true;
  }
  listener_->OnAudioDeviceInterrupted(true);
}

// Restarts each direction whose last initialisation failed.
void AudioDeviceMonitor::OnInterruptionEnd() {
  bool restart_record, restart_playout;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    interrupted_ = false;
    // Copied out so that Restart runs with lock_ released, as RunOnModuleThread requires. Both
    // flags start true, so a direction that was never initialised is not restarted.
    restart_record = !record_init_ok_;
    restart_playout = !playout_init_ok_;
  }
  if (restart_record) {
    Restart("should restart rec after interruption end", &AudioDeviceModuleImpl::StopRecording,
            &AudioDeviceModuleImpl::InitRecording, &AudioDeviceModuleImpl::StartRecording,
            &record_init_ok_);
  }
  if (restart_playout) {
    Restart("should restart play after interruption end", &AudioDeviceModuleImpl::StopPlayout,
            &AudioDeviceModuleImpl::InitPlayout, &AudioDeviceModuleImpl::StartPlayout,
            &playout_init_ok_);
  }
}

// The result of the stop is ignored. If the init fails, the start is skipped and the flag stays as
// it was, so the next interruption end tries again. The listener gets its false either way, once
// for each restarted direction.
void AudioDeviceMonitor::Restart(const char* log_line, ModuleOperation stop, ModuleOperation init,
                                 ModuleOperation start, bool* init_ok) {
  RTC_LOG(kLogInfo) << log_line;
  RunOnModuleThread([=] {
    AudioDeviceModuleImpl* module = Module();
    if (!module) return;
    (module->*stop)();
    if ((module->*init)() == 0) {
      SetInitOk(init_ok);
      (module->*start)();
    }
  });
  listener_->OnAudioDeviceInterrupted(false);
}

AudioDeviceModuleImpl* AudioDeviceMonitor::Module() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return module_;
}

void AudioDeviceMonitor::SetInitOk(bool* flag) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  *flag = true;
}

void AudioDeviceMonitor::ReportErrorMessage(const AudioDeviceEventInfo* info,
                                            AudioDeviceEventMessage message) {
  // An event can opt out of the error message. One past the table cannot: it gets kAdmErrorOther
  // with code 0.
  if (info && info->error_result == kAdmNoErrorMessage) return;
  message.result = info ? info->error_result : kAdmErrorOther;
  message.error_code = info ? ErrorCode(info->error_code_source) : 0;
  listener_->OnCollectAudioDeviceEvent(message);
}

}  // namespace rtcore
