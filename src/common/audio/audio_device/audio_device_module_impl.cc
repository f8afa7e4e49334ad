/*
 * Wraps one platform audio device in a reference-counted module that guards, times and reports the
 * calls made on it. Control goes from the caller through an owner-thread check, and for many
 * operations an initialized check, to the device. Audio state such as channel counts, sample
 * rates, callbacks and raw file dumps lives in a buffer that the module shares with the device.
 * Init must succeed before playout or recording can be prepared and started, and Terminate closes
 * that gate again. Events travel the other way: the device and its monitor call back into the
 * module, which passes them to one listener, while Process polls the device's warning and error
 * flags for a separate observer.
 */
#include "common/audio/audio_device/audio_device_module_impl.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "common/audio/signal_processing_library.h"
#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

namespace {

int64_t Now() { return rtc::MonotonicMillis(); }

// Formats a pointer so that log lines from several module instances can be told apart. snprintf
// cuts the text to the 32-byte buffer and ends it with a zero, so a long pointer format cannot
// overrun it.
std::string Address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Opens a log line with the module tag, the instance address and the function name, and leaves the
// stream open so callers can append with <<. It uses `this`, so it compiles only inside non-static
// member functions; Create therefore spells out its own prefix.
#define ADM_LOG(sev, func) \
  RTC_LOG(sev) << "<A><"   \
               << "DM"     \
               << "> [" << Address(this) << "] [Func:" << func << "] "
// Expands to a run of << operands rather than one value, so it has to stand in the middle of a
// stream expression, right after a <<, and must not be wrapped in parentheses.
#define COST_TAG         \
  "[Tag:"                \
      << "adm_time_cost" \
      << "] "

// Looked up once per process; while metrics are off the lookup repeats on the next call.
void AddSuccess(std::atomic<histograms::Histogram*>* slot, const char* name, int boundary,
                int sample) {
  // The slot is a cache that threads may fill at the same time without a lock. Null means that no
  // histogram has been found yet.
  histograms::Histogram* h = slot->load();
  if (!h) {
    h = histograms::GetEnumeration(name, boundary);
    histograms::Histogram* expected = nullptr;
    // If another thread filled the slot first, the exchange fails and writes the stored pointer
    // into `expected`. Taking that value makes both threads record through the same pointer that
    // later calls will load.
    if (h && !slot->compare_exchange_strong(expected, h)) h = expected;
  }
  // With no histogram the sample is dropped; it is not kept for a later call.
  if (h) histograms::Add(h, sample);
}

// One cache slot per metric, shared by all module instances in the process. A slot must be used
// with a single metric name, because once it is filled the name passed to AddSuccess is no longer
// looked at.
std::atomic<histograms::Histogram*> g_init_result{nullptr};
std::atomic<histograms::Histogram*> g_init_playout{nullptr};
std::atomic<histograms::Histogram*> g_init_recording{nullptr};
std::atomic<histograms::Histogram*> g_start_playout{nullptr};
std::atomic<histograms::Histogram*> g_stop_playout{nullptr};
std::atomic<histograms::Histogram*> g_start_recording{nullptr};
std::atomic<histograms::Histogram*> g_stop_recording{nullptr};

}  // namespace

// Most operations pass straight to the device by one of four rules. Each macro below defines a
// whole operation by its rule, so that a rule is written once:
//   DEFINE_FORWARD_IF_INITIALIZED(signature, call): -1 before Init, else the device's `call`
//     and its result.
//   DEFINE_NORMALIZED_FORWARD_IF_INITIALIZED(signature, call): -1 before Init, else 0 when the
//     device's `call` answers 0 and -1 for any other answer.
//   DEFINE_QUERY_IF_INITIALIZED(name, type, qualifier): name(type* out) qualifier; -1 before
//     Init; the device's `name` fills a zeroed local, which reaches `out` (result 0) unless the
//     device answered -1.
//   DEFINE_STATE_IF_INITIALIZED(name): bool name() const; false before Init, else the
//     device's answer.
// Each checks in debug builds that the call runs on the module's owner thread.
#define DEFINE_FORWARD_IF_INITIALIZED(signature, call) \
  int32_t AudioDeviceModuleImpl::signature {           \
    RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);            \
    if (!_moduleInitialized) return -1;                \
    return _ptrAudioDevice->call;                      \
  }
// Use this where callers should see just 0 or -1: a device answer of 3 becomes -1 here, while the
// plain forward would return 3.
#define DEFINE_NORMALIZED_FORWARD_IF_INITIALIZED(signature, call) \
  int32_t AudioDeviceModuleImpl::signature {                      \
    RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);                       \
    if (!_moduleInitialized) return -1;                           \
    return _ptrAudioDevice->call == 0 ? 0 : -1;                   \
  }
// The local keeps a failed query from disturbing the caller's variable. `out` is written without a
// null check, so callers must pass a valid pointer. The qualifier argument may be empty, which
// yields a non-const method.
#define DEFINE_QUERY_IF_INITIALIZED(name, type, qualifier)   \
  int32_t AudioDeviceModuleImpl::name(type* out) qualifier { \
    RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);                  \
    if (!_moduleInitialized) return -1;                      \
    type local{};                                            \
    if (_ptrAudioDevice->name(&local) == -1) return -1;      \
    *out = local;                                            \
    return 0;                                                \
  }
// The && keeps the device from being asked before Init, so a false answer can mean either "not
// initialized" or "the device says no".
#define DEFINE_STATE_IF_INITIALIZED(name)                 \
  bool AudioDeviceModuleImpl::name() const {              \
    RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);               \
    return _moduleInitialized && _ptrAudioDevice->name(); \
  }

// Builds the module and hands the caller one reference, which the caller must release. The first
// and fourth parameters are unnamed and have no effect. Ownership of the device moves into the
// module.
AudioDeviceModuleImpl* AudioDeviceModuleImpl::Create(int32_t, int32_t audio_layer,
                                                     rtc::Thread* thread, bool,
                                                     std::unique_ptr<AudioDeviceGeneric> device) {
  RTC_LOG(kLogInfo) << "<A><"
                    << "DM"
                    << "> ["
                    << "static"
                    << "] [Func:"
                    << "Create"
                    << "] ";
  // A missing device stops the process here, which is why the other methods can use the device
  // pointer without testing it.
  RTC_CHECK(device) << "the audio device module needs a device";
  auto* module =
      new rtc::RefCountedObject<AudioDeviceModuleImpl>(audio_layer, thread, std::move(device));
  // The reference is taken before the raw pointer leaves, so the caller starts out as an owner and
  // need not add a reference of its own.
  module->AddRef();
  return module;
}

// Wires the parts together but does not start the device; that waits for Init. Setting the last
// process time to now makes the first Process call due one second after construction.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* thread,
                                             std::unique_ptr<AudioDeviceGeneric> device)
    : _ptrAudioDevice(std::move(device)),
      _audioLayer(audio_layer),
      _lastProcessTimeMs(Now()),
      _ownerThread(thread) {
  _ptrAudioDeviceMonitor = std::make_unique<AudioDeviceMonitor>(thread);
  // The device works with the module's own buffer from here on, before Init, so the buffer has to
  // outlive the device.
  _ptrAudioDevice->AttachAudioBuffer(&_deviceBuffer);
  RtCoreSpl_Init();
}

// Tears down in a fixed order: first the monitor, which may have been started with this module as
// its callback target, then the device, which was given the buffer's address. Both resets run in
// the destructor body, so the buffer member still exists while they go. Terminate is not called
// from here.
AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  ADM_LOG(kLogInfo, "~AudioDeviceModuleImpl");
  _ptrAudioDeviceMonitor.reset();
  _ptrAudioDevice.reset();
}

// Gives the milliseconds left until Process is due, at one call per second. With a last run at
// 5000, a call at 5400 gives 600 and a call at 6200 gives -200, so zero or less means that it is
// due now.
int64_t AudioDeviceModuleImpl::TimeUntilNextProcess() { return _lastProcessTimeMs + 1000 - Now(); }

// Polls four device flags and turns each one that is set into a callback to the event observer. It
// has no owner-thread check, unlike the registration method, so the observer pointer is protected
// by _eventLock instead.
void AudioDeviceModuleImpl::Process() {
  _lastProcessTimeMs = Now();
  // One row per flag: how to ask the device, how to clear the flag, whether it is reported as an
  // error or a warning, and the code and log text to use. A new condition needs only a new row.
  struct Check {
    bool (AudioDeviceGeneric::*query)() const;
    void (AudioDeviceGeneric::*clear)();
    bool error;
    int32_t code;
    const char* line;
  };
  const Check checks[] = {
      {&AudioDeviceGeneric::PlayoutWarning, &AudioDeviceGeneric::ClearPlayoutWarning, false,
       AudioDeviceEventObserver::kPlayoutWarning, "=> OnWarningIsReported(kPlayoutWarning)"},
      {&AudioDeviceGeneric::PlayoutError, &AudioDeviceGeneric::ClearPlayoutError, true,
       AudioDeviceEventObserver::kPlayoutError, "=> OnErrorIsReported(kPlayoutError)"},
      {&AudioDeviceGeneric::RecordingWarning, &AudioDeviceGeneric::ClearRecordingWarning, false,
       AudioDeviceEventObserver::kRecordingWarning, "=> OnWarningIsReported(kRecordingWarning)"},
      {&AudioDeviceGeneric::RecordingError, &AudioDeviceGeneric::ClearRecordingError, true,
       AudioDeviceEventObserver::kRecordingError, "=> OnErrorIsReported(kRecordingError)"},
  };
  for (const Check& c : checks) {
    // The flag is read before the lock is taken, so a pass that finds nothing set does not touch
    // the lock.
    if (!((*_ptrAudioDevice).*c.query)()) continue;
    // The lock is held through the callback and the clearing of the flag. RegisterEventObserver
    // takes the same lock, so once it returns, the previous observer is no longer being called
    // from here. Observers should return quickly, since they hold up registration.
    rtc::ScopedCriticalSection lock(&_eventLock);
    // Without an observer nothing is logged or reported, yet the flag is still cleared below, so
    // an observer registered later does not hear of the old condition.
    if (_ptrEventObserver) {
      if (c.error) {
        RTC_LOG(kLogError) << c.line;
        _ptrEventObserver->OnErrorIsReported(c.code);
      } else {
        RTC_LOG(kLogWarning) << c.line;
        _ptrEventObserver->OnWarningIsReported(c.code);
      }
    }
    ((*_ptrAudioDevice).*c.clear)();
  }
}

// Works before Init as well, since it has no initialized check. The caller's variable keeps its
// old value if the device answers -1.
int32_t AudioDeviceModuleImpl::ActiveAudioLayer(int32_t* audio_layer) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  int32_t layer = 0;
  if (_ptrAudioDevice->ActiveAudioLayer(&layer) == -1) return -1;
  *audio_layer = layer;
  return 0;
}

// Replaces the single observer; passing null turns the reports off. The pointer is stored raw, so
// the observer must stay alive until it has been replaced.
int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceEventObserver* observer) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  rtc::ScopedCriticalSection lock(&_eventLock);
  _ptrEventObserver = observer;
  return 0;
}

// The transport belongs to the shared buffer, not to the device, so it can be registered before
// Init and stays independent of starting and stopping.
int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* transport) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.RegisterAudioCallback(transport);
  return 0;
}

int32_t AudioDeviceModuleImpl::UnRegisterAudioCallback(AudioTransport* transport) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.UnRegisterAudioCallback(transport);
  return 0;
}

// The listener is handed out twice: the module keeps it for events that arrive through its own
// callbacks, and the monitor gets it directly. Both must be updated together, or events would go
// to two different listeners. The module keeps a raw pointer and does not take ownership.
void AudioDeviceModuleImpl::SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "SetAudioDeviceEventListener") << "listener: " << listener;
  _ptrEventListener = listener;
  if (_ptrAudioDeviceMonitor) _ptrAudioDeviceMonitor->SetListener(listener);
}

// Has no initialized check, so a configuration can be given to the device ahead of Init.
int32_t AudioDeviceModuleImpl::SetConfig(const AudioDeviceConfig& config) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "SetConfig") << "start, AudioDeviceConfig: "
                                 << AudioDeviceConfigToString(config);
  return _ptrAudioDevice->SetConfig(config);
}

// Brings up the device, then the monitor, and only then marks the module initialized. A repeated
// call returns 0 without touching the device. After a failure the mark stays false, so guarded
// calls keep answering -1 and Init can be tried again.
int32_t AudioDeviceModuleImpl::Init() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "Init");
  const int64_t start = Now();
  if (_moduleInitialized) return 0;
  // The module registers itself before the device starts, so that events raised during device
  // initialization already have somewhere to go.
  _ptrAudioDevice->SetAudioDeviceEventListener(this);
  const int32_t status = _ptrAudioDevice->Init();
  // The raw status is recorded here, before the failure check, so failed attempts are counted too.
  // The other metrics in this file record 1 for success and 0 for failure.
  AddSuccess(&g_init_result, "RtCore.Audio.InitializationResult", 4, status);
  if (status != 0) {
    RTC_LOG(kLogError) << "Audio device initialization failed.";
    return -1;
  }
  if (_ptrAudioDeviceMonitor) _ptrAudioDeviceMonitor->startMonitor(this);
  _moduleInitialized = true;
  // Kept because the cost is not reported right away: CollectAudioDeviceEvents sends it along with
  // the first device event.
  _initCostMs = Now() - start;
  ADM_LOG(kLogInfo, "Init") << COST_TAG << "init cost: " << _initCostMs;
  return 0;
}

// Shuts down in the reverse order of Init: the monitor first, then the device. It returns 0 at
// once when the module is not initialized, so a second call does no harm.
int32_t AudioDeviceModuleImpl::Terminate() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "Terminate");
  if (!_moduleInitialized) return 0;
  if (_ptrAudioDeviceMonitor) _ptrAudioDeviceMonitor->closeMonitor();
  if (_ptrAudioDevice->Terminate() == -1) return -1;
  // Cleared once the device has not answered -1. From then on guarded calls return -1 or false
  // until Init succeeds again.
  _moduleInitialized = false;
  return 0;
}

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  const int16_t count = _ptrAudioDevice->PlayoutDevices();
  // Reports just an exact zero. A negative count is returned to the caller without an event,
  // whereas RecordingDevices reports zero and negative counts alike.
  if (count == 0) CollectAudioDeviceEvents(kAdmEventNoPlayoutDevice, -1, 0);
  return count;
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  const int16_t count = _ptrAudioDevice->RecordingDevices();
  if (count <= 0) CollectAudioDeviceEvents(kAdmEventNoRecordingDevice, -1, 0);
  return count;
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  if (!name) {
    // A null name is the caller's mistake, so it is noted in the module's last error code and the
    // device is not asked. A null guid is not checked here and goes on to the device.
    _lastErrorCode = 1;
    return -1;
  }
  return _ptrAudioDevice->PlayoutDeviceName(index, name, guid) == -1 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  if (!name) {
    _lastErrorCode = 1;
    return -1;
  }
  return _ptrAudioDevice->RecordingDeviceName(index, name, guid) == -1 ? -1 : 0;
}

DEFINE_QUERY_IF_INITIALIZED(PlayoutIsAvailable, bool, )
DEFINE_QUERY_IF_INITIALIZED(RecordingIsAvailable, bool, )
DEFINE_QUERY_IF_INITIALIZED(StereoPlayout, bool, const)
DEFINE_QUERY_IF_INITIALIZED(StereoRecording, bool, const)
int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t* delay_ms) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Written out instead of using the query macro because a failed delay query is logged here.
  uint16_t local = 0;
  if (_ptrAudioDevice->PlayoutDelay(&local) == -1) {
    RTC_LOG(kLogError) << "failed to retrieve the playout delay";
    return -1;
  }
  *delay_ms = local;
  return 0;
}
int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t* delay_ms) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  uint16_t local = 0;
  if (_ptrAudioDevice->RecordingDelay(&local) == -1) {
    RTC_LOG(kLogError) << "failed to retrieve the recording delay";
    return -1;
  }
  *delay_ms = local;
  return 0;
}

DEFINE_STATE_IF_INITIALIZED(PlayoutIsInitialized)
DEFINE_STATE_IF_INITIALIZED(RecordingIsInitialized)
DEFINE_STATE_IF_INITIALIZED(Playing)
DEFINE_STATE_IF_INITIALIZED(Recording)
DEFINE_STATE_IF_INITIALIZED(BuiltInAECIsAvailable)

int32_t AudioDeviceModuleImpl::InitPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "InitPlayout");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  // Already prepared counts as success. The early return skips the metric and the event, so those
  // describe real attempts only.
  if (PlayoutIsInitialized()) return 0;
  const int32_t r = _ptrAudioDevice->InitPlayout();
  ADM_LOG(kLogInfo, "InitPlayout") << "result: " << r;
  AddSuccess(&g_init_playout, "RtCore.Audio.InitPlayoutSuccess", 2, r == 0);
  // The cost is taken before the event is sent, so time spent on reporting is not part of it. The
  // clock started before the state checks.
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventInitPlayout, r, cost);
  ADM_LOG(kLogInfo, "InitPlayout") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

// Follows the same course as InitPlayout, with recording's own state check, metric and event code.
// Failures are reported as well and the device's result is returned unchanged.
int32_t AudioDeviceModuleImpl::InitRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "InitRecording");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  if (RecordingIsInitialized()) return 0;
  const int32_t r = _ptrAudioDevice->InitRecording();
  ADM_LOG(kLogInfo, "InitRecording") << "result: " << r;
  AddSuccess(&g_init_recording, "RtCore.Audio.InitRecordingSuccess", 2, r == 0);
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventInitRecording, r, cost);
  ADM_LOG(kLogInfo, "InitRecording") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "StartPlayout");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  if (Playing()) return 0;
  // The buffer starts ahead of the device, so it is already in its playing state when the device
  // begins to ask for audio.
  _deviceBuffer.StartPlayout();
  const int32_t r = _ptrAudioDevice->StartPlayout();
  ADM_LOG(kLogInfo, "StartPlayout") << "result: " << r;
  AddSuccess(&g_start_playout, "RtCore.Audio.StartPlayoutSuccess", 2, r == 0);
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventStartPlayout, r, cost);
  ADM_LOG(kLogInfo, "StartPlayout") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "StartRecording");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  if (Recording()) return 0;
  // The buffer has to be ready before the device delivers its first captured audio, hence this
  // order.
  _deviceBuffer.StartRecording();
  const int32_t r = _ptrAudioDevice->StartRecording();
  // The shared microphone property changes only when the device really started. StopRecording sets
  // it back under the same condition, so a failed start or stop leaves the earlier value standing.
  if (r == 0) rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropMicOpen, true);
  ADM_LOG(kLogInfo, "StartRecording") << "result: " << r;
  AddSuccess(&g_start_recording, "RtCore.Audio.StartRecordingSuccess", 2, r == 0);
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventStartRecording, r, cost);
  ADM_LOG(kLogInfo, "StartRecording") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "StopPlayout");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  // Read before the stop, because stopping may clear the device's initialized state and the answer
  // would then be lost.
  const bool was_initialized = PlayoutIsInitialized();
  const int32_t r = _ptrAudioDevice->StopPlayout();
  // The device stops first, so the buffer is not shut down under a device that is still asking for
  // audio. This mirrors the order in StartPlayout.
  _deviceBuffer.StopPlayout();
  ADM_LOG(kLogInfo, "StopPlayout") << "result: " << r;
  AddSuccess(&g_stop_playout, "RtCore.Audio.StopPlayoutSuccess", 2, r == 0);
  // Stopping something that was not prepared still reaches the device and is counted in the
  // metric, but it sends no event and no cost line.
  if (was_initialized) {
    const int64_t cost = Now() - start;
    CollectAudioDeviceEvents(kAdmEventStopPlayout, r, cost);
    ADM_LOG(kLogInfo, "StopPlayout") << COST_TAG << "rslt: " << r << " cost: " << cost;
  }
  return r;
}

// Works like StopPlayout: remember whether recording was prepared, stop the device, then the
// buffer. The event is sent only if there was a prepared recording to stop.
int32_t AudioDeviceModuleImpl::StopRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "StopRecording");
  const int64_t start = Now();
  if (!_moduleInitialized) return -1;
  const bool was_initialized = RecordingIsInitialized();
  const int32_t r = _ptrAudioDevice->StopRecording();
  if (r == 0) rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropMicOpen, false);
  _deviceBuffer.StopRecording();
  ADM_LOG(kLogInfo, "StopRecording") << "result: " << r;
  AddSuccess(&g_stop_recording, "RtCore.Audio.StopRecordingSuccess", 2, r == 0);
  if (was_initialized) {
    const int64_t cost = Now() - start;
    CollectAudioDeviceEvents(kAdmEventStopRecording, r, cost);
    ADM_LOG(kLogInfo, "StopRecording") << COST_TAG << "rslt: " << r << " cost: " << cost;
  }
  return r;
}

// Resets a running recording. When nothing is recording the result is -1, and an event with that
// result is still sent. ResetPlayout differs: it returns 0 and sends nothing when idle. Neither
// checks the initialized mark; they ask the device itself.
int32_t AudioDeviceModuleImpl::ResetRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "ResetRecording") << " start...";
  const int64_t start = Now();
  int32_t r = -1;
  if (_ptrAudioDevice && _ptrAudioDevice->Recording()) r = _ptrAudioDevice->ResetRecording();
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventResetRecording, r, cost);
  ADM_LOG(kLogInfo, "ResetRecording") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::ResetPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "ResetPlayout") << " start...";
  const int64_t start = Now();
  if (!_ptrAudioDevice->Playing()) return 0;
  const int32_t r = _ptrAudioDevice->ResetPlayout();
  const int64_t cost = Now() - start;
  CollectAudioDeviceEvents(kAdmEventResetPlayout, r, cost);
  ADM_LOG(kLogInfo, "ResetPlayout") << COST_TAG << "rslt: " << r << " cost: " << cost;
  return r;
}

// Logs an event and passes it to the buffer's reporting. The first call also sends the
// initialization cost: if Init took 35 ms and the first event is an InitPlayout of 20 ms, the
// buffer receives InitPlayout with 20 and then ModuleInitialized with 35. Later calls send their
// own event alone.
void AudioDeviceModuleImpl::CollectAudioDeviceEvents(int32_t code, int32_t result, int64_t value) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  RTC_LOG(kLogInfo) << "Audio Device Period: " << code << " audioLayer: " << _audioLayer
                    << " rslt: " << result << " timeCost: " << value;
  _deviceBuffer.ReportAudioDeviceEvent(static_cast<uint32_t>(code), result,
                                       static_cast<uint64_t>(value));
  if (!_initEventReported) {
    _deviceBuffer.ReportAudioDeviceEvent(kAdmEventModuleInitialized, 0,
                                         static_cast<uint64_t>(_initCostMs));
    // Set after the extra event so that it goes out once; a later Init updates the stored cost
    // without another report.
    _initEventReported = true;
  }
}

int32_t AudioDeviceModuleImpl::RegistDataOberver(int32_t type,
                                                 AudioCapturedDataObserver* observer) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.RegistDataOberver(type, observer);
  return 0;
}

int32_t AudioDeviceModuleImpl::UnRegistDataOberver(int32_t type) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.UnRegistDataOberver(type);
  return 0;
}

// A negative device code is returned as it is, and any other answer becomes 0. `level` may be
// null, which makes the call a plain test of whether the value can be read.
int32_t AudioDeviceModuleImpl::MicrophoneBoostLevel(float* level) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  float local = 0;
  const int32_t r = _ptrAudioDevice->MicrophoneBoostLevel(&local);
  if (r < 0) return r;
  if (level) *level = local;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // The channel count has to be settled before playout is prepared, so the change is refused from
  // InitPlayout until the device is no longer initialized for playout.
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    RTC_LOG(kLogError) << "unable to set stereo mode while playing side is initialized";
    return -1;
  }
  if (_ptrAudioDevice->SetStereoPlayout(enable) != 0) {
    RTC_LOG(kLogWarning) << "stereo playout is not supported";
    return -1;
  }
  // The buffer follows only after the device has accepted the mode. Changing it earlier would
  // leave the two with different channel counts after a refusal.
  _deviceBuffer.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  if (_ptrAudioDevice->RecordingIsInitialized()) {
    RTC_LOG(kLogWarning) << "unable to set stereo mode after recording is initialized";
    return -1;
  }
  // Only -1 counts as a refusal here, while the playout side treats any nonzero answer as one.
  if (_ptrAudioDevice->SetStereoRecording(enable) == -1) {
    RTC_LOG(kLogWarning) << "failed to change stereo recording";
    return -1;
  }
  _deviceBuffer.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

// Selects which captured channel is used, a setting held by the buffer. In the log 0 is left, 2 is
// both and any other value shows as right; the value itself is passed on without a range check.
int32_t AudioDeviceModuleImpl::SetRecordingChannel(int32_t channel) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "SetRecordingChannel") << (channel == 0   ? "(left)"
                                               : channel == 2 ? "(both)"
                                                              : "(right)");
  if (!_moduleInitialized) return -1;
  bool stereo = false;
  // This only tests whether the device can answer the stereo question. The returned flag is not
  // looked at, so a device that reports mono still passes.
  if (_ptrAudioDevice->StereoRecording(&stereo) == -1) {
    RTC_LOG(kLogWarning) << "recording in stereo is not supported";
    return -1;
  }
  return _deviceBuffer.SetRecordingChannel(channel);
}

int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(int32_t type, uint16_t size_ms) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "SetPlayoutBuffer") << (type == 0   ? "(fixed buffer, "
                                            : type == 1 ? "(adaptive buffer, "
                                                        : "(?, ")
                                        << size_ms << "ms)";
  if (!_moduleInitialized) return -1;
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    RTC_LOG(kLogError) << "unable to modify the playout buffer while playing side is initialized";
    return -1;
  }
  // The limits apply to the fixed type alone and include both ends: 10 and 250 pass, 9 and 251 are
  // rejected. For other types the size goes to the device unchecked.
  if (type == 0 && (size_ms < 10 || size_ms > 250)) {
    RTC_LOG(kLogError) << "size parameter is out of range";
    return -1;
  }
  const int32_t r = _ptrAudioDevice->SetPlayoutBuffer(type, size_ms);
  if (r == -1) {
    RTC_LOG(kLogError) << "failed to set the playout buffer (error: " << LastError() << ")";
    return -1;
  }
  // Any answer other than -1 is returned unchanged, so callers should compare with -1 instead of
  // expecting 0.
  return r;
}

int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(const char* file_name) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  // Checked before the buffer is asked: a null file name or an uninitialized module both give the
  // same -1, with no log line to tell them apart.
  if (!file_name || !_moduleInitialized) return -1;
  return _deviceBuffer.StartInputFileRecording(file_name);
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t* rate) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  const uint32_t value = _deviceBuffer.RecordingSampleRate();
  // The buffer signals "no rate" with the largest 32-bit value. It is caught here, since otherwise
  // the caller would take 4294967295 for a sample rate.
  if (value == 0xFFFFFFFFu) {
    RTC_LOG(kLogError) << "failed to retrieve the sample rate";
    return -1;
  }
  *rate = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t* rate) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  const uint32_t value = _deviceBuffer.PlayoutSampleRate();
  if (value == 0xFFFFFFFFu) {
    RTC_LOG(kLogError) << "failed to retrieve the sample rate";
    return -1;
  }
  *rate = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  return _ptrAudioDevice->SetLoudspeakerStatus(enable) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool* enabled) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // The caller's pointer goes straight to the device without a local in between, so what it holds
  // after a failure is up to the device.
  return _ptrAudioDevice->GetLoudspeakerStatus(enabled) == 0 ? 0 : -1;
}

// This method and the routing and volume-type calls after it skip the initialized check and return
// the device's own answer, so they can be made before Init.
int32_t AudioDeviceModuleImpl::GetPlayoutAudioParameters(AudioParameters* params) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->GetPlayoutAudioParameters(params);
}
int32_t AudioDeviceModuleImpl::GetRecordAudioParameters(AudioParameters* params) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->GetRecordAudioParameters(params);
}
int32_t AudioDeviceModuleImpl::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->SetDefaultAudioRouteToSpeakerphone(enable);
}
int32_t AudioDeviceModuleImpl::EnableSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->EnableSpeakerphone(enable);
}
int32_t AudioDeviceModuleImpl::ResetSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->ResetSpeakerphone(enable);
}
bool AudioDeviceModuleImpl::SpeakerphoneTarget() const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->SpeakerphoneTarget();
}
int32_t AudioDeviceModuleImpl::SetAudioSessionOperationRestriction(int32_t restriction) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->SetAudioSessionOperationRestriction(restriction);
}
int32_t AudioDeviceModuleImpl::SetDeviceVolumeType(int32_t type) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->SetDeviceVolumeType(type);
}

// Records the state in the shared property database before telling the device, so code that the
// device runs in response already sees the new value there.
void AudioDeviceModuleImpl::SetBackgroundState(bool in_background) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "SetBackgroundState") << " isBackground: " << in_background;
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, in_background);
  _ptrAudioDevice->SetBackgroundState(in_background);
}

// Anomaly slots and thresholds live in the buffer, so these three calls neither need Init nor
// involve the device.
void AudioDeviceModuleImpl::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.ConnectAudioDeviceAnomalySlot(slot);
}
void AudioDeviceModuleImpl::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.DisconnectAudioDeviceAnomalySlot(slot);
}
void AudioDeviceModuleImpl::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  _deviceBuffer.ConfigAudioDeviceAnomalyThreshold(threshold);
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceReserved() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->PlayoutDeviceReserved();
}
int32_t AudioDeviceModuleImpl::RecordingDeviceReserved() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  return _ptrAudioDevice->RecordingDeviceReserved();
}
// The two overloads are chosen by argument type: uint16_t picks a device by index, int32_t picks
// by kind. A plain literal such as SetPlayoutDevice(0) is an int and selects the kind version, so
// an index must be typed as uint16_t.
DEFINE_FORWARD_IF_INITIALIZED(SetPlayoutDevice(uint16_t index), SetPlayoutDevice(index))
DEFINE_FORWARD_IF_INITIALIZED(SetPlayoutDevice(int32_t kind), SetPlayoutDevice(kind))
DEFINE_FORWARD_IF_INITIALIZED(SetRecordingDevice(uint16_t index), SetRecordingDevice(index))
DEFINE_FORWARD_IF_INITIALIZED(SetRecordingDevice(int32_t kind), SetRecordingDevice(kind))
DEFINE_FORWARD_IF_INITIALIZED(SetAGC(bool enable), SetAGC(enable))
DEFINE_STATE_IF_INITIALIZED(AGC)
DEFINE_FORWARD_IF_INITIALIZED(SetWaveOutVolume(uint16_t left, uint16_t right),
                              SetWaveOutVolume(left, right))
int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t* left, uint16_t* right) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Two locals make the result all or nothing: if the device answers -1, neither of the caller's
  // values changes.
  uint16_t l = 0, r = 0;
  if (_ptrAudioDevice->WaveOutVolume(&l, &r) == -1) return -1;
  *left = l;
  *right = r;
  return 0;
}
DEFINE_FORWARD_IF_INITIALIZED(InitSpeaker(), InitSpeaker())
DEFINE_STATE_IF_INITIALIZED(SpeakerIsInitialized)
DEFINE_FORWARD_IF_INITIALIZED(InitMicrophone(), InitMicrophone())
DEFINE_STATE_IF_INITIALIZED(MicrophoneIsInitialized)
DEFINE_QUERY_IF_INITIALIZED(SpeakerVolumeIsAvailable, bool, )
DEFINE_FORWARD_IF_INITIALIZED(SetSpeakerVolume(uint32_t volume), SetSpeakerVolume(volume))
DEFINE_QUERY_IF_INITIALIZED(SpeakerVolume, uint32_t, const)
DEFINE_QUERY_IF_INITIALIZED(SpeakerVolumeUpperBound, uint32_t, const)
DEFINE_QUERY_IF_INITIALIZED(SpeakerVolumeLowerBound, uint32_t, const)
int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t* step) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Kept out of the query macro because this failure is logged, while the other volume queries
  // around it fail silently.
  uint16_t local = 0;
  if (_ptrAudioDevice->SpeakerVolumeStepSize(&local) == -1) {
    RTC_LOG(kLogError) << "failed to retrieve the speaker-volume step size";
    return -1;
  }
  *step = local;
  return 0;
}
DEFINE_QUERY_IF_INITIALIZED(MicrophoneVolumeIsAvailable, bool, )
DEFINE_FORWARD_IF_INITIALIZED(SetMicrophoneVolume(uint32_t volume), SetMicrophoneVolume(volume))
DEFINE_QUERY_IF_INITIALIZED(MicrophoneVolume, uint32_t, const)
DEFINE_QUERY_IF_INITIALIZED(MicrophoneVolumeUpperBound, uint32_t, const)
DEFINE_QUERY_IF_INITIALIZED(MicrophoneVolumeLowerBound, uint32_t, const)
DEFINE_QUERY_IF_INITIALIZED(MicrophoneVolumeStepSize, uint16_t, const)
DEFINE_QUERY_IF_INITIALIZED(SpeakerMuteIsAvailable, bool, )
DEFINE_FORWARD_IF_INITIALIZED(SetSpeakerMute(bool enable), SetSpeakerMute(enable))
DEFINE_QUERY_IF_INITIALIZED(SpeakerMute, bool, const)
DEFINE_QUERY_IF_INITIALIZED(MicrophoneMuteIsAvailable, bool, )
DEFINE_FORWARD_IF_INITIALIZED(SetMicrophoneMute(bool enable), SetMicrophoneMute(enable))
DEFINE_QUERY_IF_INITIALIZED(MicrophoneMute, bool, const)
DEFINE_QUERY_IF_INITIALIZED(MicrophoneBoostIsAvailable, bool, )
DEFINE_FORWARD_IF_INITIALIZED(SetMicrophoneBoost(bool enable), SetMicrophoneBoost(enable))
DEFINE_QUERY_IF_INITIALIZED(MicrophoneBoost, bool, const)
int32_t AudioDeviceModuleImpl::MicrophoneBoostLevelRange(float* min, float* max,
                                                         float* step) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Each output may be null, so a caller can ask for the step alone. On a negative device code
  // none of them is written and the code is returned as it is.
  float a = 0, b = 0, c = 0;
  const int32_t r = _ptrAudioDevice->MicrophoneBoostLevelRange(&a, &b, &c);
  if (r < 0) return r;
  if (min) *min = a;
  if (max) *max = b;
  if (step) *step = c;
  return 0;
}
DEFINE_FORWARD_IF_INITIALIZED(SetMicrophoneBoostLevel(float level), SetMicrophoneBoostLevel(level))
DEFINE_QUERY_IF_INITIALIZED(StereoPlayoutIsAvailable, bool, const)
DEFINE_QUERY_IF_INITIALIZED(StereoRecordingIsAvailable, bool, const)
int32_t AudioDeviceModuleImpl::RecordingChannel(int32_t* channel) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Asks the buffer and not the device, since that is where SetRecordingChannel stored the choice.
  int32_t local = 0;
  if (_deviceBuffer.RecordingChannel(&local) == -1) return -1;
  *channel = local;
  return 0;
}
int32_t AudioDeviceModuleImpl::PlayoutBuffer(int32_t* type, uint16_t* size_ms) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Type and size are read as a pair and written as a pair, so a failure cannot leave the caller
  // with a new type beside an old size.
  int32_t t = 0;
  uint16_t size = 0;
  if (_ptrAudioDevice->PlayoutBuffer(&t, &size) == -1) {
    RTC_LOG(kLogError) << "failed to retrieve the buffer type and size";
    return -1;
  }
  *type = t;
  *size_ms = size;
  return 0;
}
int32_t AudioDeviceModuleImpl::CPULoad(uint16_t* load) const {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  uint16_t local = 0;
  if (_ptrAudioDevice->CPULoad(&local) == -1) {
    RTC_LOG(kLogError) << "failed to retrieve the CPU load";
    return -1;
  }
  *load = local;
  return 0;
}
int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  // Raw file dumps are started and stopped on the buffer, so the device is not involved; the
  // buffer's result is returned unchanged.
  return _deviceBuffer.StopInputFileRecording();
}
int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(const char* file_name) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!file_name || !_moduleInitialized) return -1;
  return _deviceBuffer.StartOutputFileRecording(file_name);
}
int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (!_moduleInitialized) return -1;
  return _deviceBuffer.StopOutputFileRecording();
}
// The sample rate setters hide the device's own codes from callers: any answer other than 0 comes
// back as -1.
DEFINE_NORMALIZED_FORWARD_IF_INITIALIZED(SetRecordingSampleRate(uint32_t rate),
                                         SetRecordingSampleRate(rate))
DEFINE_NORMALIZED_FORWARD_IF_INITIALIZED(SetPlayoutSampleRate(uint32_t rate),
                                         SetPlayoutSampleRate(rate))
DEFINE_STATE_IF_INITIALIZED(BuiltInAGCIsAvailable)
DEFINE_STATE_IF_INITIALIZED(BuiltInNSIsAvailable)
DEFINE_FORWARD_IF_INITIALIZED(EnableBuiltInAEC(bool enable), EnableBuiltInAEC(enable))
DEFINE_FORWARD_IF_INITIALIZED(EnableBuiltInAGC(bool enable), EnableBuiltInAGC(enable))
DEFINE_FORWARD_IF_INITIALIZED(EnableBuiltInNS(bool enable), EnableBuiltInNS(enable))
DEFINE_STATE_IF_INITIALIZED(IsHardwareEarbackSupported)
DEFINE_FORWARD_IF_INITIALIZED(EnableHardwareEarback(bool enable), EnableHardwareEarback(enable))
DEFINE_FORWARD_IF_INITIALIZED(SetHardwareEarbackVolume(int32_t volume),
                              SetHardwareEarbackVolume(volume))

void AudioDeviceModuleImpl::OnAudioDeviceChanged(int32_t route_type) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "OnAudioDeviceChanged") << "deviceType: " << route_type;
  // Reached from the device, which Init gave this module as its listener, and from whatever the
  // monitor reports to it. Without a listener the event ends at the log line and is not stored for
  // later.
  if (_ptrEventListener) _ptrEventListener->OnAudioDeviceChangedEvent(route_type);
}
// Passes the flag on unchanged and does not stop or restart audio itself; reacting to an
// interruption is left to the listener.
void AudioDeviceModuleImpl::OnAudioDeviceInterrupted(bool interrupted) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "OnAudioDeviceInterrupted") << "interrupted: " << interrupted;
  if (_ptrEventListener) _ptrEventListener->OnAudioDeviceInterrupted(interrupted);
}
void AudioDeviceModuleImpl::OnAudioSourceChanged() {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "OnAudioSourceChanged");
  if (_ptrEventListener) _ptrEventListener->OnAudioSourceChangedEvent();
}
// The two reserved events are forwarded without a log line, unlike the named events around them.
void AudioDeviceModuleImpl::OnReservedDeviceEvent1(int32_t value) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (_ptrEventListener) _ptrEventListener->OnReservedDeviceEvent1(value);
}
void AudioDeviceModuleImpl::OnReservedDeviceEvent2(int32_t value) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  if (_ptrEventListener) _ptrEventListener->OnReservedDeviceEvent2(value);
}
// Reaches the listener through a method of its own, separate from OnAudioDeviceChanged, so a
// listener that cares about both kinds of route event must implement both.
void AudioDeviceModuleImpl::IOSAudioRouteChangeCallback(int32_t route_type) {
  RTC_DCHECK_RUN_ON_IF_SET(_ownerThread);
  ADM_LOG(kLogInfo, "IOSAudioRouteChangeCallback") << "deviceType: " << route_type;
  if (_ptrEventListener) _ptrEventListener->OnIOSAudioRouteChangeEvent(route_type);
}

#undef DEFINE_FORWARD_IF_INITIALIZED
#undef DEFINE_NORMALIZED_FORWARD_IF_INITIALIZED
#undef DEFINE_QUERY_IF_INITIALIZED
#undef DEFINE_STATE_IF_INITIALIZED

}  // namespace rtcore
