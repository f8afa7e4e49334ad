/*
 * Connects the platform's audio device to the engine: recorded blocks are copied, timed and handed
 * to an observer and a transport, and playout blocks are filled by the transport. Control calls
 * hop from the caller to the plugin's task queue and from there to a dedicated device thread,
 * which creates, starts, stops and releases the device. Capture and playout each have a state that
 * must leave kAudioStateNone through InitDevice before a start is accepted, and UnInitDevice
 * brings both back. Audio callbacks hold callback_lock_ shared while they use the transport or
 * observer, and registration takes it exclusively.
 */
#include "plugins/audio_device_plugin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/audio/audio_device/audio_device_config.h"
#include "common/audio/audio_device/audio_device_module_impl.h"
#include "common/audio/audio_device/ios/audio_device_ios_adapter.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/engine_utils.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/thread.h"
#include "core/audio_device_msgs.h"
#include "core/consume_notifier.h"
#include "core/core_location.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/vyx_audio_transport.h"
#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kTag[] = "audio_device";
constexpr char kFile[] = "audio_device_plugin";
// The one device event type that marks capture as interrupted; other types are just logged.
constexpr int32_t kDeviceEventRouteChange = 5;

// A macro and not a function, so that __LINE__ is the line of the logging call.
#define ADP_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

}  // namespace

AudioDevicePlugin::AudioDevicePlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "audio_device", "ac", nullptr, kPluginThreadModeFixed),
      device_thread_(std::make_unique<rtc::Thread>()) {
  ADP_LOG(rtc::kLogDebug, "AudioDevicePlugin()");
  device_thread_->SetName("AudioDeviceModule", nullptr);
  // The thread runs from construction on, because each device operation, including the cleanup in
  // the destructor, is invoked on it.
  device_thread_->Start();
}

AudioDevicePlugin::~AudioDevicePlugin() {
  ADP_LOG(rtc::kLogDebug, "AudioDevicePlugin)");
  // The module goes on its own thread (its audio threads stop first); the engine normally
  // tore it down with UnInitDevice already.
  device_thread_->Invoke<void>(CORE_LOCATION("~AudioDevicePlugin"), [this] {
    if (device_) {
      // Callbacks and events are detached before the release so that the device has no route back
      // into an object being destroyed.
      device_->UnRegisterAudioCallback(this);
      device_->SetAudioDeviceEventListener(nullptr);
      device_->Release();
      device_ = nullptr;
    }
  });
  device_thread_->Stop();
  device_thread_.reset();
  // Taking the lock exclusively waits for callbacks that still hold it shared before the pointers
  // they use are cleared.
  std::unique_lock<std::shared_mutex> lock(callback_lock_);
  transport_ = nullptr;
  observer_.reset();
  link_.reset();
}

// Runs body on the device thread by way of the task queue and returns its result. Both hops have
// to block until the work is done, because body and result are captured by reference from this
// stack frame. Going through the queue first keeps control calls in order with the plugin's other
// queued work.
template <typename F>
int32_t AudioDevicePlugin::RunOnDevice(const char* location, F&& body) {
  int32_t result = 0;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION(location), [&] {
    result = device_thread_->Invoke<int32_t>(CORE_LOCATION(location), body);
  });
  return result;
}

int32_t AudioDevicePlugin::InitDevice(const AudioDeviceConfig& config) {
  int32_t result = 0;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("InitDevice"), [&] {
    ADP_LOG(rtc::kLogDebug, "CaptureInit()");
    result = device_thread_->Invoke<int32_t>(CORE_LOCATION("InitDevice"), [&] {
      // While a device exists and capture has been initialised, a repeated call returns 0 and the
      // new configuration is not applied. UnInitDevice has to come first to change it.
      if (capture_state_.load() != kAudioStateNone && device_) {
        ADP_LOG(rtc::kLogError, "CaptureInit() return invalid state");
        return 0;
      }
      return InitDeviceOnThread(config);
    });
  });
  return result;
}

int32_t AudioDevicePlugin::InitDeviceOnThread(const AudioDeviceConfig& config) {
  // A device left by an attempt whose InitRecording failed is reused, so a retry neither creates a
  // second one nor registers the callbacks twice.
  if (!device_) {
    ADP_LOG(rtc::kLogDebug, "CaptureInit() create audio capture");
    device_ = rtcore::AudioDeviceModuleImpl::Create(
        0, 0, device_thread_.get(), false,
        device_factory_ ? device_factory_() : rtcore::CreatePlatformAudioDevice());
    device_->RegisterAudioCallback(this);
    device_->SetAudioDeviceEventListener(this);
  }
  config_ = config;
  sample_rate_ = config.sample_rate;
  // Zero leaves the audio session's restriction as it is.
  if (config.session_restriction != 0) {
    device_->SetAudioSessionOperationRestriction(config.session_restriction);
  }
  CloudConfigManager* cloud = CloudConfigManager::GetInstance();
  rtcore::AudioDeviceConfig dc;
  dc.enable_voip_mode = config.audio_scene == 1;
  dc.is_interactive_mode = false;
  dc.is_specified_device = false;
  // The second argument of these lookups is the value used when the cloud configuration has no
  // entry.
  dc.audio_mode = cloud->GetDeviceConfigInt("audioMode", 3);
  dc.audio_source = cloud->GetDeviceConfigInt("audioSource", 7);
  dc.stream_type = cloud->GetDeviceConfigInt("streamType", 0);
  dc.manual_config_sample_rate = cloud->GetDeviceConfigBool("manualConfigSampleRate", false);
  dc.audio_sample_rate = cloud->GetDeviceConfigInt("audioSampleRate", 16000);
  // 16000 is also the fallback rate, so it does not count as a manual choice. The manual flag thus
  // takes effect just for another rate: with the flag set, 48000 keeps it and 16000 clears it.
  if (dc.audio_sample_rate == 16000) dc.manual_config_sample_rate = false;
  dc.manual_config_audio_api_type = cloud->GetDeviceConfigBool("manualConfigAudioClass", false);
  // The flag is turned into a number: true gives 0 and false, the fallback, gives 1.
  dc.audio_api_type = cloud->GetDeviceConfigBool("useJavaAudioClass", false) ? 0 : 1;
  dc.manual_config_aec = cloud->GetDeviceConfigBool("manualConfigAEC", false);
  dc.use_hardware_aec = cloud->GetDeviceConfigBool("useHardwareAEC", false);
  dc.enable_stereo_capture = config.channels == 2;
  dc.enable_stereo_render = config.channels == 2;
  dc.use_external_audio_recorder = false;
  dc.use_external_audio_player = false;
  dc.external_audio_record_samplerate = 16000;
  dc.external_audio_play_samplerate = 16000;
  dc.external_audio_record_channels = 1;
  dc.external_audio_play_channels = 1;
  dc.enable_media_player_mode = false;
  dc.enable_hardware_earback = false;
  dc.enable_high_quality_with_wired_headset = false;
  dc.enable_volume_calibration = false;
  dc.enable_abnormal_reset = false;
  dc.min_volume_threshold = 0;
  device_->SetConfig(dc);

  device_->Init();
  int32_t ret = device_->InitRecording();
  // On this failure capture_state_ stays at kAudioStateNone, so StartCapture is refused, while
  // device_ is kept and UnInitDevice can still release it.
  if (ret != 0) {
    ADP_LOG(rtc::kLogError, "CaptureStart() audio capture start error, ret=%d", ret);
    SendCaptureEvent(kAudioCaptureMicOpenFailed);
    return kAudioCaptureMicOpenFailed;
  }
  // Stored before playout is tried, so a playout failure below still leaves capture recorded as
  // initialised.
  capture_state_ = kAudioStateInitialised;
  ret = device_->InitPlayout();
  if (ret != 0) {
    ADP_LOG(rtc::kLogError, "StartPlayout() audio capture start error, ret=%d", ret);
    SendCaptureEvent(kAudioPlayoutOpenFailed);
    return kAudioPlayoutOpenFailed;
  }
  playout_state_ = kAudioStateInitialised;
  ADP_LOG(rtc::kLogDebug, "CaptureInit() return MORVO_COMMON_RETURN_SUCCESS mode %d",
          config.audio_scene);
  return 0;
}

// The transport is held as a plain pointer and is not owned here. Once this returns, no audio
// callback can still be using the previous one, so its owner may then destroy it. Null detaches
// it, after which playout gets silence.
int32_t AudioDevicePlugin::RegisterAudioTransport(VYXAudioTransport* transport) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("RegisterAudioTransport"), [&] {
    ADP_LOG(rtc::kLogDebug, "RegisterAudioTransport()");
    std::unique_lock<std::shared_mutex> lock(callback_lock_);  // waits for calls in flight
    transport_ = transport;
  });
  return 0;
}

int32_t AudioDevicePlugin::RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("RegisterAudioDataObserver"), [&] {
    ADP_LOG(rtc::kLogDebug, "RegisterAudioDataObserver()");
    std::unique_lock<std::shared_mutex> lock(callback_lock_);
    // If this held the last reference to the previous observer, its destructor runs under the
    // exclusive lock and must not call back into the registration methods.
    observer_ = std::move(observer);
  });
  return 0;
}

int32_t AudioDevicePlugin::UnRegisterAudioDataObserver() {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("UnRegisterAudioDataObserver"), [&] {
    ADP_LOG(rtc::kLogDebug, "UnRegisterAudioDataObserver()");
    std::unique_lock<std::shared_mutex> lock(callback_lock_);
    observer_.reset();
  });
  return 0;
}

int32_t AudioDevicePlugin::StartCapture() {
  return RunOnDevice("StartCapture", [this] { return StartCaptureOnThread(); });
}

// Accepts a start from the initialised or the stopped state. A start while already running returns
// 0 without touching the device or sending an event.
int32_t AudioDevicePlugin::StartCaptureOnThread() {
  ADP_LOG(rtc::kLogDebug, "CaptureStart()");
  const int32_t state = capture_state_.load();
  if (state == kAudioStateNone) {
    ADP_LOG(rtc::kLogError, "CaptureStart() return invalid state");
    return kAudioCaptureInvalidState;
  }
  if (state == kAudioStateStarted) {
    ADP_LOG(rtc::kLogDebug, "CaptureStart() already started");
    return 0;
  }
  if (device_) {
    const int32_t ret = device_->StartRecording();
    if (ret != 0) {
      ADP_LOG(rtc::kLogError, "CaptureStart() audio capture start error, ret=%d", ret);
      SendCaptureEvent(kAudioCaptureMicOpenFailed);
      return kAudioCaptureMicOpenFailed;
    }
    ADP_LOG(rtc::kLogError, "CaptureStart() audio capture start success");
    SendCaptureEvent(kAudioOpenMicSuccess);
  }
  // Drops any window left from before, since the pause between two captures would otherwise count
  // as recording time and lower the measured rate.
  ResetRateWindow();
  // Blocks arriving before this store reach the observer but not the transport, which is served in
  // the started state.
  capture_state_ = kAudioStateStarted;
  ADP_LOG(rtc::kLogDebug, "CaptureStart() return %d", 0);
  return 0;
}

int32_t AudioDevicePlugin::StopCapture() {
  return RunOnDevice("StopCapture", [this] { return StopCaptureOnThread(); });
}

int32_t AudioDevicePlugin::StopCaptureOnThread() {
  ADP_LOG(rtc::kLogInfo, "StopCapture()");
  // A second stop in a row gets the invalid-state code, unlike a second start, which succeeds.
  if (capture_state_.load() != kAudioStateStarted) {
    ADP_LOG(rtc::kLogDebug, "CaptureStop() return invalid state");
    return kAudioCaptureInvalidState;
  }
  int32_t ret = 0;
  if (device_) {
    ADP_LOG(rtc::kLogDebug, "CaptureStop() stop audio capture");
    ret = device_->StopRecording();
  }
  ResetRateWindow();
  // The state moves to stopped even if the device reported an error; the caller gets that error as
  // the result. From here on recorded blocks no longer reach the transport.
  capture_state_ = kAudioStateStopped;
  ADP_LOG(rtc::kLogInfo, "StopCapture() return %d", ret);
  return ret;
}

int32_t AudioDevicePlugin::StartPlayout() {
  return RunOnDevice("StartPlayout", [this] { return StartPlayoutOnThread(); });
}

// Follows the same state rules as capture, but on its own state, so either direction can run
// without the other.
int32_t AudioDevicePlugin::StartPlayoutOnThread() {
  ADP_LOG(rtc::kLogDebug, "StartPlayout()");
  const int32_t state = playout_state_.load();
  if (state == kAudioStateNone) {
    ADP_LOG(rtc::kLogError, "StartPlayout() return invalid state");
    return kAudioPlayoutInvalidState;
  }
  if (state == kAudioStateStarted) {
    ADP_LOG(rtc::kLogDebug, "Playout() already started");
    return 0;
  }
  if (device_) {
    // On a first start this repeats the call made during InitDevice; on a restart it follows
    // StopPlayout.
    int32_t ret = device_->InitPlayout();
    if (ret != 0) {
      ADP_LOG(rtc::kLogError, "StartPlayout() init playout error, ret=%d", ret);
      SendCaptureEvent(kAudioPlayoutOpenFailed);
      return kAudioPlayoutOpenFailed;
    }
    ret = device_->StartPlayout();
    if (ret != 0) {
      ADP_LOG(rtc::kLogError, "StartPlayout() audio capture start error, ret=%d", ret);
      SendCaptureEvent(kAudioPlayoutOpenFailed);
      return kAudioPlayoutOpenFailed;
    }
    ADP_LOG(rtc::kLogError, "StartPlayout() audio capture start success");
    SendCaptureEvent(kAudioOpenMicSuccess);
  }
  playout_state_ = kAudioStateStarted;
  ADP_LOG(rtc::kLogDebug, "StartPlayout() return %d", 0);
  return 0;
}

int32_t AudioDevicePlugin::StopPlayout() {
  return RunOnDevice("StopPlayout", [this] { return StopPlayoutOnThread(); });
}

// Stops playout whatever reasons are still recorded. Callers that share playout go through
// StopPlayoutFor instead.
int32_t AudioDevicePlugin::StopPlayoutOnThread() {
  ADP_LOG(rtc::kLogInfo, "StopPlayout()");
  if (playout_state_.load() != kAudioStateStarted) {
    ADP_LOG(rtc::kLogDebug, "StopPlayout() return invalid state");
    return kAudioPlayoutInvalidState;
  }
  int32_t ret = 0;
  if (device_) {
    ADP_LOG(rtc::kLogDebug, "StopPlayout() stop audio capture");
    ret = device_->StopPlayout();
  }
  playout_state_ = kAudioStateStopped;
  ADP_LOG(rtc::kLogDebug, "StopPlayout() return %d", ret);
  return ret;
}

// Adds the caller's bits to the set of reasons for playing. When playout already runs, the start
// returns 0 and just the bits change.
int32_t AudioDevicePlugin::StartPlayoutFor(int32_t reasons) {
  playout_reasons_.fetch_or(reasons);
  return StartPlayout();
}

int32_t AudioDevicePlugin::StopPlayoutFor(int32_t reasons) {
  // fetch_and returns the old bits, so masking them again gives the set that remains. With bits 3,
  // removing 1 leaves 2 and playout goes on; removing 2 then leaves 0 and it stops. Using the
  // returned value and not a second load means that of two callers removing different last bits,
  // just one sees the set become empty.
  if ((playout_reasons_.fetch_and(~reasons) & ~reasons) != 0) return 0;
  return StopPlayout();
}

int32_t AudioDevicePlugin::UnInitDevice() {
  return RunOnDevice("UnInitDevice", [this] { return UnInitDeviceOnThread(); });
}

int32_t AudioDevicePlugin::UnInitDeviceOnThread() {
  ADP_LOG(rtc::kLogDebug, "CaptureDestory()");
  // Whatever was set up is torn down: after a failed InitPlayout the microphone is open while
  // the playout state is still 0, and refusing here would leave it open.
  if (!device_ && capture_state_.load() == kAudioStateNone &&
      playout_state_.load() == kAudioStateNone) {
    ADP_LOG(rtc::kLogError, "CaptureDestory() return invalid state");
    return kAudioCaptureInvalidState;
  }
  if (device_) {
    ADP_LOG(rtc::kLogDebug, "CaptureDestory() destory audio capture");
    // Both directions are stopped whatever their state, and the callback is removed before the
    // device is terminated and released. Clearing the pointer lets a later InitDevice create a new
    // device.
    device_->StopPlayout();
    device_->StopRecording();
    device_->UnRegisterAudioCallback(this);
    device_->Terminate();
    device_->Release();
    device_ = nullptr;
  }
  capture_state_ = kAudioStateNone;
  playout_state_ = kAudioStateNone;
  ADP_LOG(rtc::kLogDebug, "CaptureDestory() return MORVO_COMMON_RETURN_SUCCESS");
  return 0;
}

// The request's contents are not read; the answer just says whether capture has been initialised.
// Asking on the task queue places the check after control calls queued earlier.
int32_t AudioDevicePlugin::ParamReq(const AudioParamReq&) {
  int32_t result = 0;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("ParamReq"), [&] {
    result = capture_state_.load() == kAudioStateNone ? kAudioCaptureInvalidState : 0;
  });
  return result;
}

// This plugin produces audio and passes it on through the transport and observer, so data sent to
// it is accepted and dropped.
int32_t AudioDevicePlugin::DataProcess(const std::shared_ptr<PluginData>&,
                                       const std::shared_ptr<PluginLinkInfo>&) {
  return 0;
}

int32_t AudioDevicePlugin::MsgProcess(const std::shared_ptr<PluginMsg>&) {
  ADP_LOG(rtc::kLogDebug, "plugin a msg process");
  return 0;
}

// One link is held at a time: a new one replaces the old, and a null link changes nothing.
int32_t AudioDevicePlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  ADP_LOG(rtc::kLogDebug, "plugin a link process");
  if (link) {
    link_ = link;
    link_changed_ = true;
  }
  return 0;
}

int32_t AudioDevicePlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  ADP_LOG(rtc::kLogDebug, "plugin a unlink process");
  if (link) {
    link_.reset();
    link_changed_ = true;
  }
  return 0;
}

void AudioDevicePlugin::SendCaptureEvent(int64_t code) {
  if (core()) core()->SendExternMsg(std::make_shared<CaptureEventNotifyReq>(code));
}

void AudioDevicePlugin::ResetRateWindow() {
  // Zero means that no window is open, so the next block's time becomes its start.
  rate_window_start_us_ = 0;
  rate_window_samples_ = 0;
  measured_rate_ = 0;
}

// Estimates the real capture rate from sample counts and block times, over windows of at least one
// second. In a window that follows another, 100 blocks of 480 samples over 1000000 us give 48000.
void AudioDevicePlugin::MeasureCaptureRate(int64_t pts, int64_t samples) {
  // fetch_add returns the count before the addition, so the samples are added again to include
  // this block.
  const int64_t count = rate_window_samples_.fetch_add(samples) + samples;
  const int64_t start = rate_window_start_us_.load();
  if (start == 0) {
    rate_window_start_us_ = pts;
  } else if (pts - start >= 1000000) {
    measured_rate_ = static_cast<int32_t>(count * 1000000 / (pts - start));
    rate_window_start_us_ = pts;
    rate_window_samples_ = 0;
    ADP_LOG(rtc::kLogDebug, "Capture audio sample rate %d", measured_rate_.load());
  }
}

int32_t AudioDevicePlugin::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                   size_t bytes_per_sample, size_t channels,
                                                   uint32_t sample_rate, uint32_t total_delay_ms,
                                                   int32_t clock_drift, uint32_t current_mic_level,
                                                   bool key_pressed, uint32_t& new_mic_level) {
  // The -1 stands for an unknown capture time, and the receiving method then reads the clock
  // itself.
  return RecordedDataIsAvailableAt(samples, samples_per_channel, bytes_per_sample, channels,
                                   sample_rate, total_delay_ms, clock_drift, current_mic_level,
                                   key_pressed, -1, new_mic_level);
}

int32_t AudioDevicePlugin::RecordedDataIsAvailableAt(const void* samples,
                                                     size_t samples_per_channel,
                                                     size_t bytes_per_sample, size_t channels,
                                                     uint32_t sample_rate, uint32_t, int32_t,
                                                     uint32_t, bool, int64_t capture_time_us,
                                                     uint32_t&) {
  // The notifier is marked as taken just after the transport has received the frame. Blocks that
  // are dropped, or that arrive while capture is not started, leave it in its initial state.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), kPluginDataRawAudio));
  // Zero channels must be turned away here because the rate measurement below divides by the
  // channel count.
  if (!samples || channels == 0) return 0;
  const int64_t pts = capture_time_us >= 0 ? capture_time_us : GetTimeUs();
  // bytes_per_sample covers one sample of every channel together. 480 stereo samples of 4 bytes
  // make 1920 bytes, and dividing by 2 bytes and 2 channels further down gives 480 again.
  const size_t size = samples_per_channel * bytes_per_sample;
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (!block) return 0;
  // The frame built below is shared and may outlive this callback, so it needs its own copy of the
  // device's samples.
  std::memcpy(block, samples, size);

  // Held until the method returns, so neither receiver can be replaced in the middle of a
  // delivery. A receiver must not register or unregister from inside its callback, because that
  // waits for this lock to be released.
  std::shared_lock<std::shared_mutex> lock(callback_lock_);
  // The observer gets blocks in any capture state, unlike the transport.
  if (observer_) {
    observer_->OnAudioData(block, samples_per_channel, bytes_per_sample, channels, sample_rate);
  }
  auto audio = std::make_shared<avbase::AudioFrame>(
      block, static_cast<int32_t>(size), avbase::kAudioFormatS16, static_cast<int32_t>(channels),
      static_cast<int32_t>(sample_rate), static_cast<int32_t>(samples_per_channel),
      capture_source_id.load(), pts, pts, pts);
  auto frame = std::make_shared<vyx::VYXAudioFrame>(audio);
  LogPrintf(rtc::kLogVerbose, kTag, kFile, __LINE__,
            "CaptureAudioData: audioframe size %d, samplerate %d channels %d, audioformat %d "
            "sample %d pts %lld",
            static_cast<int>(size), static_cast<int>(sample_rate), static_cast<int>(channels), 1,
            static_cast<int>(samples_per_channel), static_cast<long long>(pts));
  MeasureCaptureRate(pts, static_cast<int64_t>(size / 2 / channels));

  if (capture_state_.load() == kAudioStateStarted) {
    // exchange reads and clears the flag in one step, so a single block after a route change
    // reports that the interruption is over.
    if (capture_interrupted_.exchange(false) && transport_) {
      transport_->SetCaptureInterrupted(false);
    }
    if (transport_) {
      transport_->RecordedDataIsAvailable(frame);
      notifier.SetState(kConsumeTaken);
    }
  }
  return 0;
}

int32_t AudioDevicePlugin::NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample,
                                            size_t channels, uint32_t sample_rate, void* samples,
                                            size_t& samples_out, int64_t*, int64_t*) {
  // As in recording, bytes_per_sample spans all channels, so this is the size of the whole
  // interleaved buffer.
  const int32_t byte_count = static_cast<int32_t>(samples_per_channel * bytes_per_sample);
  std::shared_lock<std::shared_mutex> lock(callback_lock_);
  if (transport_) {
    transport_->NeedMorePlayData(static_cast<int32_t>(channels), static_cast<int32_t>(sample_rate),
                                 samples, byte_count);
    // While music is among the playout reasons, each block the transport fills is announced with
    // its format and size.
    if ((playout_reasons_.load() & kPlayoutReasonMusic) && core()) {
      core()->SendExternMsg(std::make_shared<AudioPlayBGMReq>(
          static_cast<int32_t>(channels), static_cast<int32_t>(sample_rate), byte_count));
    }
  } else {
    // Without a transport the buffer is zeroed, since the device would otherwise play whatever it
    // happened to contain.
    std::memset(samples, 0, static_cast<size_t>(byte_count));
  }
  samples_out = samples_per_channel;
  return 0;
}

void AudioDevicePlugin::OnCollectAudioDeviceEvent(const rtcore::AudioDeviceEventMessage& message) {
  ADP_LOG(rtc::kLogDebug, "OnCollectAudioDeviceEvent event %d", message.type);
  if (message.type != kDeviceEventRouteChange) return;
  // Stays set until the next block recorded in the started state, which takes it as the sign that
  // capture works again.
  capture_interrupted_ = true;
  {
    // The inner scope releases the lock before the monitoring message is built, so that work does
    // not hold up a registration.
    std::shared_lock<std::shared_mutex> lock(callback_lock_);
    if (transport_) transport_->SetCaptureInterrupted(true);
  }
  BuildEventMonitorMsg(core(), 1, "audioDeviceChange", {});
}

// Leaves capture_interrupted_ alone, so an interruption reported here is not ended by the next
// recorded block by itself; it ends when the device calls again with false.
void AudioDevicePlugin::OnAudioDeviceInterrupted(bool interrupted) {
  std::shared_lock<std::shared_mutex> lock(callback_lock_);
  if (transport_) transport_->SetCaptureInterrupted(interrupted);
}

// This event and the two below are just logged; the response to a route change is in
// OnCollectAudioDeviceEvent.
void AudioDevicePlugin::OnAudioDeviceChangedEvent(int32_t device_type) {
  ADP_LOG(rtc::kLogDebug, "OnAudioDeviceChangedEvent deviceType %d", device_type);
}

void AudioDevicePlugin::OnAudioDeviceResetEvent() {
  ADP_LOG(rtc::kLogDebug, "OnAudioDeviceResetEvent");
}

void AudioDevicePlugin::OnAudioSourceChangedEvent() {
  ADP_LOG(rtc::kLogDebug, "OnAudioSourceChangedEvent");
}

}  // namespace avcore
