/*
 * Drives a live push from the host's calls. A control call asks the status monitor whether it fits
 * the current state, sets an in-progress state, hands the work to the engine and puts the earlier
 * state back if the engine refuses. Engine hooks, the countdown and network notices travel the
 * other way, through a gate that destory closes. Teardown runs when the last counted call leaves,
 * and a lock guards the engine and interactive pusher pointers against input calls as they go. In
 * interactive mode another object does the work, and this one mostly manages its life.
 */
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_engine_config.h"
#include "api/morvo_live_pusher_log.h"
#include "api/services/morvo_live_assist_tools.h"
#include "api/services/morvo_live_host.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "api/services/morvo_live_url_tools.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/case_compare.h"
#include "common/rtcore/rtc_base/json_value.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/app_group/application_group.h"
#include "platform/audio/audio_session.h"
#include "platform/gl/headless_layer.h"
#include "platform/network/reachability.h"
#include "platform/system/paths.h"
#include "report/qiv_live_event_report_info_utils.h"
#include "report/qiv_live_event_report_util.h"

// The public log levels are the logger's severities.
static_assert(static_cast<int>(MorvoLivePushLogLevelVerbose) == static_cast<int>(rtc::kLogVerbose));
// setLogLevel hands the host's number to the engine unconverted, so a change to either enum has to
// fail the build here and not shift the log levels unnoticed.
static_assert(static_cast<int>(MorvoLivePushLogLevelInfo) == static_cast<int>(rtc::kLogInfo));
static_assert(static_cast<int>(MorvoLivePushLogLevelError) == static_cast<int>(rtc::kLogError));
static_assert(static_cast<int>(MorvoLivePushLogLevelNone) == static_cast<int>(rtc::kLogNone));

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kErrInvalidArgument = -2;
constexpr int32_t kErrWrongState = -4;
// Has two uses: a real-time address with an audio-only or video-only config, and a start refused
// because a push is already under way (CheckCanStartPush). The start and restart paths skip their
// startPush report when the engine returns it.
constexpr int32_t kErrRealTimeAudioOrVideoOnly = -5;
// The float form of the wrong-state code, for getters that have no other way to refuse. setZoom
// relies on it being negative: no absolute step is at or below -4, so a refused maximum refuses
// the step as well.
constexpr float kRefusedQuery = -4.0f;
constexpr int32_t kRestartDelayMs = 900;
constexpr int32_t kReconnectCountdownSeconds = 5;
constexpr int32_t kMediaInfoReportEvery = 5;
constexpr int64_t kAuthCheckStepSeconds = 5;
constexpr int64_t kAuthAskBelowSeconds = 65;
// Both bounds are themselves allowed, for the target and for the minimum.
constexpr int32_t kMinVideoBitrateKbps = 100;
constexpr int32_t kMaxVideoBitrateKbps = 5000;

std::string Num(int64_t value) { return std::to_string(value); }
std::string UNum(uint64_t value) { return std::to_string(value); }

}  // namespace

// Engine hooks and the countdown reach the pusher only through this gate. Close forgets the
// pusher and waits until deliveries on other threads have left; a delivery on the closing
// thread itself (destory called from a delegate) is not waited for.
class MorvoPusherEventGate {
 public:
  explicit MorvoPusherEventGate(MorvoLivePusherCore* pusher) : pusher_(pusher) {}

  // The pusher, or null once closed; a non-null result must be paired with Leave.
  MorvoLivePusherCore* Enter() {
    // Enter and Close take the same mutex, so a delivery is either counted before the pusher is
    // forgotten, and waited for, or finds null and does nothing. There is no moment in between.
    std::lock_guard<std::mutex> lock(mu_);
    if (!pusher_) return nullptr;
    ++active_;
    ++depth_;
    return pusher_;
  }
  // Has to run on the thread that called Enter, because depth_ is counted per thread.
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    --depth_;
    cv_.notify_all();
  }
  void Close() {
    std::unique_lock<std::mutex> lock(mu_);
    pusher_ = nullptr;
    // The closing thread's own deliveries cannot end while it waits here, so they are left out of
    // the count. Closed from a delegate, own is 1: with two more deliveries on other threads
    // active_ is 3, and the wait ends when it has dropped to 1.
    const int own = depth_;
    cv_.wait(lock, [&] { return active_ <= own; });
  }
  // True on a thread that is delivering a call of some pusher right now, an interactive
  // pusher's included.
  static bool InDelivery() { return depth_ > 0 || MorvoHostDeliveryScope::Active(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  MorvoLivePusherCore* pusher_;
  int active_ = 0;
  // One counter per thread for all gates together, which lets InDelivery answer without knowing a
  // pusher.
  static thread_local int depth_;
};

thread_local int MorvoPusherEventGate::depth_ = 0;

namespace {

// Scoped delivery through the gate.
class GateEntry {
 public:
  // Takes the untyped pointer the engine hands back with each hook and accepts null, which acts
  // like a closed gate.
  explicit GateEntry(void* user)
      : gate_(static_cast<MorvoPusherEventGate*>(user)),
        pusher_(gate_ ? gate_->Enter() : nullptr) {}
  ~GateEntry() {
    // Leaves only if it entered: a refused Enter raised no count, and lowering one here would let
    // Close return too early.
    if (pusher_) gate_->Leave();
  }
  MorvoLivePusherCore* pusher() const { return pusher_; }

 private:
  // Not an owner. A callback that may outlive the pusher holds a shared_ptr to the gate itself for
  // as long as the entry exists.
  MorvoPusherEventGate* gate_;
  MorvoLivePusherCore* pusher_;
};

// The single way in for engine events. The entry stays open for the whole delivery, which is what
// lets destory wait for it.
void EventCallback(int event, avcore::LivePusherCallbackData& data, void* user) {
  GateEntry entry(user);
  if (entry.pusher()) entry.pusher()->DeliverEngineEvent(event, data);
}

void FilterCreate(void* user, platform::EglContext* context) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customFilterDelegate()) return;
  pusher->customFilterDelegate()->onCreate(pusher->host(), context);
}

// Without a delegate, or after the gate has closed, the incoming texture is returned, so the
// picture goes on unfiltered.
uint32_t FilterProcess(uint32_t texture, uint32_t width, uint32_t height, int64_t extra,
                       void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customFilterDelegate()) return texture;
  return static_cast<uint32_t>(pusher->customFilterDelegate()->onProcess(
      pusher->host(), static_cast<int32_t>(texture), static_cast<int32_t>(width),
      static_cast<int32_t>(height), extra));
}

// The filter bridge looks at textures only for a host's filter delegate.
bool FilterActive(void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  return pusher && pusher->customFilterDelegate();
}

void FilterDestroy(void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customFilterDelegate()) return;
  pusher->customFilterDelegate()->onDestory(pusher->host());
}

void DetectorCreate(void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customDetectorDelegate()) return;
  pusher->customDetectorDelegate()->onCreateDetector(pusher->host());
}

// Pointers are passed to the delegate as integers. With no one to ask, the result is 0.
intptr_t DetectorProcess(void* data, uint32_t width, uint32_t height, int32_t rotation,
                         int32_t format, void* extra, void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customDetectorDelegate()) return 0;
  return static_cast<intptr_t>(pusher->customDetectorDelegate()->onDetectorProcess(
      pusher->host(), reinterpret_cast<intptr_t>(data), static_cast<int32_t>(width),
      static_cast<int32_t>(height), rotation, format, reinterpret_cast<intptr_t>(extra)));
}

// One push image as the engine takes it: tightly packed RGBA rows, the row length the width.
struct PushImagePixels {
  MorvoMallocedBytes pixels;
  int32_t width = 0;
  int32_t height = 0;
};

// An empty result, null pixels with size 0 by 0, stands for no image, an empty image, padded rows
// or a failed conversion alike. A row length of 0 counts as tightly packed. For a width of 100, a
// row length of 400 is taken and 448 is refused.
PushImagePixels PushImageFrom(const MorvoImage* image) {
  PushImagePixels out;
  if (!image || image->empty()) return out;
  // Padded rows would be read with the width as the row length and push a skewed picture.
  if (image->bytesPerRow != 0 && image->bytesPerRow != image->width * 4) {
    LOG_ERROR("setPushImage image rows are padded");
    return out;
  }
  out.pixels = MorvoLiveAssistTools::dataFromImage(*image);
  if (!out.pixels) return out;
  out.width = image->width;
  out.height = image->height;
  return out;
}

// Repackages the engine's buffer for the host without copying: dataPtr is the address of the
// engine's own samples, sent as an integer.
void AudioSample(const void* data, size_t samples, size_t bytes_per_sample, size_t channels,
                 uint32_t sample_rate, void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->audioSampleDelegate()) return;
  MorvoLivePusherAudioDataSample sample;
  sample.dataPtr = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
  sample.numOfSamples = static_cast<int32_t>(samples);
  sample.bytesPerSample = static_cast<int32_t>(bytes_per_sample);
  sample.numOfChannels = static_cast<int32_t>(channels);
  sample.samplesPerSec = static_cast<int32_t>(sample_rate);
  pusher->audioSampleDelegate()->onAudioSampleCallback(pusher->host(), sample);
}

// The detect plugin packs frames for the bridge only for a host's detector delegate.
bool DetectorActive(void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  return pusher && pusher->customDetectorDelegate();
}

void DetectorDestroy(void* user) {
  GateEntry entry(user);
  MorvoLivePusherCore* pusher = entry.pusher();
  if (!pusher || !pusher->customDetectorDelegate()) return;
  pusher->customDetectorDelegate()->onDestoryDetector(pusher->host());
}

}  // namespace

// A picture arriving during or after destory is released without reaching the pusher.
void MorvoLivePusherCore::SnapshotReceived(std::unique_ptr<vyx::VideoFrame> picture, void* user) {
  GateEntry entry(user);
  if (entry.pusher()) entry.pusher()->OnSnapshotPicture(std::move(picture));
}

// ---- construction and teardown ----

MorvoLivePusherCore::MorvoLivePusherCore(std::shared_ptr<MorvoLivePushConfig> config,
                                         MorvoLivePusher* host)
    : host_(host),
      config_(std::move(config)),
      interactive_mode_(config_->livePushMode == MorvoLivePushInteractiveMode),
      stream_mode_(config_->externMainStream),
      gate_(std::make_shared<MorvoPusherEventGate>(this)),
      reporter_([this](MorvoLivePushStatsInfo* stats) { return RefreshStats(stats); }),
      snapshots_([this](const MorvoImage& image) {
        // Through the gate, so that destory waits for a delivery in progress and the delegate's
        // thread counts as one (see Call).
        GateEntry entry(gate_.get());
        // After destory the picture is dropped here, before host_ or the delegate is touched.
        if (!entry.pusher()) return;
        // Loaded once into a local, so that a delegate cleared on another thread between the test
        // and the call cannot leave a null pointer to call through.
        if (MorvoLivePusherSnapshotDelegate* delegate = snapshot_delegate_.load()) {
          delegate->onSnapshot(host_, image);
        }
      }),
      repeater_([this](const platform::SampleBuffer& sample, int64_t pts_ms, bool track_size) {
        return SendSampleToEngine(sample, pts_ms, track_size);
      }) {
  // The countdown timer fires at once and then every interval.
  timer_factory_ = [](int64_t interval_ms, std::function<void()> fire) {
    return MorvoStartThreadTimer(interval_ms, true, std::move(fire));
  };
  // Takes a first copy of the settings the reports need, so that the report thread never reads
  // config_ itself.
  NoteConfigForReports();
}

MorvoLivePusherCore::~MorvoLivePusherCore() {
  // A host that called destory has had its teardown; otherwise it runs now. A pusher whose
  // construction failed comes this way too, so the teardown has to cope with missing parts.
  if (!is_destoryed_) destory();
  // A teardown begun on a delegate's thread may still be running on its own thread. It has to end
  // before the members go, as the engine's hooks hold a plain pointer to the gate, and a
  // std::thread destroyed while joinable ends the process.
  if (engine_teardown_.joinable()) engine_teardown_.join();
}

// Null means refused. The config is shared with the host and not copied, so changes made here and
// later, such as the codec below or the camera after a switch, show up in the host's object.
std::unique_ptr<MorvoLivePusherCore> MorvoLivePusherCore::initWithConfig(
    const std::shared_ptr<MorvoLivePushConfig>& config, MorvoLivePusher* host) {
  std::shared_ptr<MorvoLivePushConfig> used = config;
  if (used) {
    if (used->videoEncoderMode == MorvoLivePushVideoEncoderModeHard &&
        used->videoHardEncoderCodec == MorvoLivePushVideoEncoderCodecH265 &&
        !checkIsDeviceSupportH265()) {
      // Falls back instead of failing: a device that cannot encode H.265 in hardware still pushes,
      // with H.264.
      used->videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH264;
    }
    if (used->externMainStream && used->livePushMode == MorvoLivePushInteractiveMode) {
      LOG_ERROR("initWithConfig externMainStream not supported in interactive mode");
      return nullptr;
    }
  } else {
    used = std::make_shared<MorvoLivePushConfig>();
  }
  std::unique_ptr<MorvoLivePusherCore> pusher(new MorvoLivePusherCore(used, host));
  // On failure the destructor runs destory on the half-built pusher, which is why the teardown
  // steps test for a missing engine, view or monitor.
  if (!pusher->Construct()) return nullptr;
  return pusher;
}

bool MorvoLivePusherCore::Construct() {
  // Common report parameters first: the engine's crash and cache directory and device facts.
  engine::NativeLivePusher::SetCacheLogPath(defaultCrashDir());
  engine::NativeLivePusher::SetCommonParams(QivLiveEventReportInfoUtils::getCommomProperties());
  QivLiveEventReportUtil::sharedInstance().setLivePusherMode(
      static_cast<int32_t>(config_->livePushMode));
  if (!Build()) return false;
  // Handed to the reports only once built: their queue reads the pusher's state for every
  // report, which must not meet the members being set.
  QivLiveEventReportUtil::sharedInstance().setLivePusher(this);
  return true;
}

// Builds one of three kinds: an interactive pusher from a registered factory, a stream pusher fed
// by the host, or the capturing engine. Only the last is completed in this method. In interactive
// mode status_monitor_ and native_pusher_ stay null, so a call that does land on this object later
// is refused by its null checks.
bool MorvoLivePusherCore::Build() {
  if (checkLiveInteractiveMode()) {
    if (config_->audioOnly || config_->videoOnly) {
      LOG_ERROR("initWithConfig interactive mode not supported for audioOnly or videoOnly");
      return false;
    }
    MorvoInteractivePusherFactory factory = MorvoGetInteractivePusherFactory();
    if (!factory) {
      LOG_ERROR("initWithConfig interactive mode not supported");
      return false;
    }
    std::unique_ptr<MorvoInteractivePusher> pusher = factory(config_);
    if (!pusher) return false;
    pusher->setLivePusherWeakReference(host_);
    interactive_ = std::move(pusher);
    // From here on mode_ sends calls to the interactive pusher. It is set after every check has
    // passed, so a failed build never leaves it pointing at an object about to go.
    mode_ = interactive_.get();
    return true;
  }
  status_monitor_ = std::make_unique<MorvoPusherStatusCheck>();
  // The monitor judges the init before the engine exists, so a refusal has nothing to undo.
  if (!status_monitor_->checkPusherCanInit()) return false;
  if (!status_monitor_->checkConfigValueLegitimate(config_.get())) {
    AddDebugLog("Pusher Init Param Error");
    LOG_ERROR("Pusher Init Param Error");
    return false;
  }
  if (isStreamMode()) return initWithStreamingConfig(&EventCallback);
  native_pusher_ = std::make_unique<engine::NativeLivePusher>();
  const int32_t engine_result = native_pusher_->InitWithConfig(
      transMorvoLivePushConfigToNativeLivePusherConfig(*config_), &EventCallback, gate_.get());
  if (engine_result != 0) {
    // A pusher whose engine has no capture could only refuse every later call.
    LOG_ERROR("initWithConfig engine init failed:%d", engine_result);
    AddDebugLog("Pusher Init Engine Error");
    return false;
  }
  // Each hook gets the gate and not the pusher, so a late callback after destory meets a closed
  // gate instead of a dead object.
  native_pusher_->SetCustomFilterCallbacks(gate_.get(), &FilterCreate, &FilterProcess,
                                           &FilterDestroy);
  native_pusher_->SetCustomFilterActiveCallback(&FilterActive);
  native_pusher_->SetCustomDetectorCallbacks(gate_.get(), &DetectorCreate, &DetectorProcess,
                                             &DetectorDestroy);
  native_pusher_->SetCustomDetectorActiveCallback(&DetectorActive);
  FinishConstruction();
  return true;
}

// Copies the settings that change during a push out of the config, so that later calls compare
// against what is in force. The state becomes Initialized only near the end, once the view and
// these values exist; startPushWorker takes that state as the sign that no preview has been
// started.
void MorvoLivePusherCore::FinishConstruction() {
  performance_info_ = std::make_unique<MorvoLivePushStatsInfo>();
  network_reachability_ = platform::Reachability::ReachabilityForInternetConnection();
  startReachableNetwork();
  MorvoPusherStatusCheck::checkCurrentNetwork(network_reachability_.get(), kPusherLogTag);
  display_view_ = std::make_unique<MorvoLiveGLDisplayView>(
      static_cast<int>(config_->getPushResolution().width));
  // Initial control state.
  current_zoom_ = 1.0f;
  is_push_mirror_ = config_->pushMirror;
  is_preview_mirror_ = config_->previewMirror;
  camera_type_ = config_->cameraType;
  // The two bitrates bound each other in the setters further down, so both have to start from the
  // config.
  current_target_bitrate_ = static_cast<int32_t>(config_->targetVideoBitrate());
  current_min_bitrate_ = static_cast<int32_t>(config_->minVideoBitrate());
  flash_ = config_->flash;
  need_send_reconnect_start_ = true;
  push_url_auth_duration_ = 0;
  addNotifications();
  pusherTypeChangedWithStatus(MorvoLivePushStatusInitialized);
  LOG_DEBUG("MorvoLivePusher init");
  startUpdateDebugInfo();
  AddDebugLog("Pusher Init, Version:" + getSDKVersion());
}

namespace {
// Public calls of any pusher in progress on this thread.
thread_local int call_depth = 0;
}  // namespace

// Counts a public call in and, outside deliveries and nested calls, holds it back while a teardown
// is due. Both exceptions avoid a deadlock: the teardown would be waiting for the very thread that
// waits here.
MorvoLivePusherCore::Call::Call(MorvoLivePusherCore& core) : core_(core) {
  std::unique_lock<std::mutex> lock(core_.calls_mu_);
  // A new call waits while a teardown is asked for or runs, so the call that asked is the last
  // one out (a host's destory returns with the engine gone). A delegate's thread does not wait,
  // as the teardown may be joining it, nor a call made inside another, whose end the teardown
  // waits for.
  if (!MorvoPusherEventGate::InDelivery() && call_depth == 0) {
    core_.calls_cv_.wait(lock,
                         [&] { return !core_.teardown_pending_ && !core_.tearing_down_; });
  }
  ++core_.calls_;
  ++call_depth;
}

// Whoever brings the count to 0 runs a requested teardown, whichever thread that is. It follows
// that destory itself never tears down: it only leaves the request.
MorvoLivePusherCore::Call::~Call() {
  std::unique_lock<std::mutex> lock(core_.calls_mu_);
  --call_depth;
  --core_.calls_;
  // The last call out runs the teardown; one running already picks up a new request.
  while (core_.calls_ == 0 && core_.teardown_pending_ && !core_.tearing_down_) {
    core_.teardown_pending_ = false;
    core_.tearing_down_ = true;
    // Unlocked during the teardown because it may join threads whose delegates are making calls,
    // and those calls need calls_mu_ to count themselves in and out. tearing_down_ keeps a second
    // teardown from starting meanwhile.
    lock.unlock();
    core_.Teardown();
    lock.lock();
    core_.tearing_down_ = false;
  }
  // Wakes both kinds of waiters: new calls held back by a teardown, and a destory waiting for the
  // calls of other threads to end.
  core_.calls_cv_.notify_all();
}

// mode_ is read before the lock is held, so it may be out of date by the time the lock is granted.
// For an interactive pusher it is therefore read again from interactive_ under the lock, which
// stays held as long as this object lives.
MorvoLivePusherCore::InputCall::InputCall(MorvoLivePusherCore& core) : mode_(core.mode_.load()) {
  // This object's input calls hold the engine lock themselves.
  if (mode_ == &core) return;
  engine_lock_ = std::shared_lock<std::shared_mutex>(core.engine_mu_);
  // Null once the interactive pusher has been handed away.
  mode_ = core.interactive_.get();
}

// Stops deliveries first, then asks for the teardown, which runs as `call` goes out of scope or,
// inside another call, when that outer one ends. Calling it again is allowed.
void MorvoLivePusherCore::destory() {
  const Call call(*this);
  LOG_DEBUG("destory");
  is_destoryed_ = true;
  // No engine hook or countdown reaches the pusher once this returns, nor, in interactive
  // mode, a notice of the interactive pusher.
  gate_->Close();
  if (interactive_) interactive_->closeDelegates();
  // Declared after `call`, so on return it unlocks first. ~Call locks the same mutex again and
  // would otherwise block on its own thread.
  std::unique_lock<std::mutex> lock(calls_mu_);
  teardown_pending_ = true;
  // On the host's thread the calls of its other threads end first, so the engine is gone once
  // this returns.
  if (!MorvoPusherEventGate::InDelivery()) {
    // Leaves out this thread's own calls: in a plain destory call_depth is 1, so with two other
    // threads inside calls_ is 3 and the wait ends at 1.
    calls_cv_.wait(lock, [&] { return calls_ <= call_depth; });
  }
}

void MorvoLivePusherCore::Teardown() {
  // Decides who destroys the engine. A host thread may block until it is gone; a delegate's thread
  // may be one the engine has to join, so there the work moves to a new thread.
  const bool from_delegate = MorvoPusherEventGate::InDelivery();
  // On the host's thread the engine is gone once this returns, also one that an earlier
  // teardown on a delegate's thread handed to a thread of its own.
  if (!from_delegate && engine_teardown_.joinable()) engine_teardown_.join();
  // Before the engine goes: the debug window's data source and snapshot tasks use it.
  stopUpdateDebugInfo();
  StopSnapshots();
  // The report queue asks this object for its state, so it has to let go of the pointer before the
  // members below disappear.
  QivLiveEventReportUtil::sharedInstance().clearLivePusher(this);
  if (interactive_) {
    TeardownInteractive(from_delegate);
    return;
  }
  // The interactive pusher went in an earlier teardown, and this mode has none of the parts
  // released below.
  if (checkLiveInteractiveMode()) return;
  // No observer runs once these are removed, so none reaches a pusher being torn down.
  removeNotifications();
  if (native_pusher_) native_pusher_->ResetUserDataPtr();
  const bool stream = isStreamMode();
  if (stream) destoryStreaming();
  std::unique_ptr<engine::NativeLivePusher> engine;
  {
    // The exclusive lock waits for input calls that hold it shared, and later ones find a null
    // pointer. Only the move is done under it: destroying the engine can take long and needs no
    // lock once the pointer is out.
    std::unique_lock<std::shared_mutex> engine_lock(engine_mu_);
    engine = std::move(native_pusher_);
  }
  // On the engine's own task queue no thread is made and the reset below destroys the engine right
  // here.
  if (from_delegate && engine && !engine->task_queue()->IsCurrent()) {
    // A delegate's thread may be one the engine's teardown stops and joins (audio capture,
    // video processing): torn down here, the engine would wait for this very call. A thread of
    // its own tears it down, with the preview layer it may still draw into.
    engine_teardown_ = std::thread(
        [engine = std::move(engine), layer = std::move(preview_layer_)]() mutable {
          engine.reset();
          layer.reset();
        });
  }
  // Does nothing if the engine was handed to its own thread above, since the move left this
  // pointer empty.
  engine.reset();
  // Before the view is destroyed, as the host's view holds a plain pointer to it in its list of
  // subviews.
  DetachDisplayView();
  display_view_.reset();
  preview_layer_.reset();
  // Cleared only after the engine has been dealt with, and with the gate closed since destory, so
  // no delivery is reading them.
  error_delegate_ = nullptr;
  info_delegate_ = nullptr;
  network_delegate_ = nullptr;
  custom_filter_delegate_ = nullptr;
  custom_detector_delegate_ = nullptr;
  destoryCountDownTimer();
  performance_info_.reset();
  stopReachableNetwork();
  bgm_delegate_ = nullptr;
  if (!stream) MorvoLiveURLTools::destory();
  pusherTypeChangedWithStatus(MorvoLivePushStatusIdle);
  AddDebugLog("Pusher Destory");
}

void MorvoLivePusherCore::TeardownInteractive(bool from_delegate) {
  if (from_delegate) {
    // The delivery this destory came from is still inside the interactive pusher: a thread of
    // its own tears it down, which waits for that delivery to end.
    std::unique_lock<std::shared_mutex> engine_lock(engine_mu_);
    mode_ = this;
    engine_teardown_ =
        std::thread([interactive = std::move(interactive_)] { interactive->destory(); });
    return;
  }
  // Called without the engine lock: it may wait for a delivery, and if that delivery's delegate
  // made an input call, the call would block on the lock for good. Only the change of pointers
  // afterwards is locked.
  interactive_->destory();
  std::unique_lock<std::shared_mutex> engine_lock(engine_mu_);
  mode_ = this;
  interactive_.reset();
}

bool MorvoLivePusherCore::checkLiveInteractiveMode() const { return interactive_mode_; }

// Wraps a task so that it can safely outlive the pusher: the closure shares ownership of the gate,
// and the body runs only if the gate is still open, with the pusher it returns.
std::function<void()> MorvoLivePusherCore::GatedCallback(
    std::function<void(MorvoLivePusherCore*)> body) const {
  std::shared_ptr<MorvoPusherEventGate> gate = gate_;
  return [gate, body = std::move(body)] {
    GateEntry entry(gate.get());
    if (entry.pusher()) body(entry.pusher());
  };
}

// Does nothing without a monitor, as in interactive mode or after a construction that stopped
// early.
void MorvoLivePusherCore::pusherTypeChangedWithStatus(int64_t status) {
  if (status_monitor_) status_monitor_->setPushStatus(status);
}

void MorvoLivePusherCore::bgmTypeChangedWithStatus(int64_t status) {
  if (status_monitor_) status_monitor_->setBgmStatus(status);
}

void MorvoLivePusherCore::setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) {
  error_delegate_ = delegate;
  AddDebugLog("Set Error Delegate");
}
void MorvoLivePusherCore::setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) {
  info_delegate_ = delegate;
  AddDebugLog("Set Info Delegate");
}
void MorvoLivePusherCore::setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) {
  network_delegate_ = delegate;
  AddDebugLog("Set Network Delegate");
}
void MorvoLivePusherCore::setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) {
  bgm_delegate_ = delegate;
  AddDebugLog("Set BGM Delegate");
}
void MorvoLivePusherCore::setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) {
  snapshot_delegate_ = delegate;
  AddDebugLog("Set Snapshot Delegate");
}
void MorvoLivePusherCore::setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) {
  custom_filter_delegate_ = delegate;
  LOG_DEBUG("setCustomFilterDelegate");
}
void MorvoLivePusherCore::setCustomDetectorDelegate(
    MorvoLivePusherCustomDetectorDelegate* delegate) {
  custom_detector_delegate_ = delegate;
  LOG_DEBUG("setCustomDetectorDelegate");
}
void MorvoLivePusherCore::setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) {
  audio_sample_delegate_ = delegate;
  LOG_DEBUG("setAudioSampleDelegate");
  // The observer is installed on each call, also for a null delegate: AudioSample then finds none
  // and returns. Setting a delegate before the engine exists installs no observer.
  if (native_pusher_) native_pusher_->SetAudioDataObserver(&AudioSample, gate_.get());
}

// ---- preview and push control ----

bool MorvoLivePusherCore::isPushing() const {
  return native_pusher_ && native_pusher_->IsPushing();
}

int32_t MorvoLivePusherCore::startPreview(MorvoView* view) {
  return startPreviewWorker(view, true);
}
int32_t MorvoLivePusherCore::startPreviewAsync(MorvoView* view) {
  return startPreviewWorker(view, false);
}

// Checks argument, state and parts before anything changes, so a refused call leaves a running
// preview and its view as they were. Afterwards the view is replaced and the engine started, and
// the outcome settles the state.
int32_t MorvoLivePusherCore::startPreviewWorker(MorvoView* view, bool sync) {
  LOG_DEBUG("startPreview");
  AddDebugLog(std::string("StartPreview ") + (sync ? "Sync" : "Async"));
  if (!view) {
    LOG_ERROR("Preview View Illegality");
    AddDebugLog("StartPreview View Illegality");
    return kErrInvalidArgument;
  }
  if (!status_monitor_ || !status_monitor_->checkPusherCanStartPreview()) {
    AddDebugLog("StartPreview Sequence Error");
    LOG_ERROR("StartPreview Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("start preview Pusher Illegality");
    return kErrWrongState;
  }
  if (!display_view_) {
    LOG_ERROR("MorvoLivePusher DisplayView Illegality");
    return kErrWrongState;
  }
  // Fit the preview view into the host's view, in front.
  DetachDisplayView();
  display_view_ = std::make_unique<MorvoLiveGLDisplayView>(
      view->bounds, static_cast<int>(config_->getPushResolution().width));
  view->subviews.push_back(display_view_.get());
  display_superview_ = view;
  const int32_t width = static_cast<int32_t>(view->bounds.width);
  const int32_t height = static_cast<int32_t>(view->bounds.height);
  // The engine keeps the layer until the preview stops; a new one is made only when no preview
  // holds the old one.
  if (!preview_layer_) preview_layer_ = std::make_unique<platform::HeadlessLayer>(width, height);
  // A running preview keeps its state: the engine does not start it a second time.
  const int64_t previous = getLiveStatus();
  if (previous != MorvoLivePushStatusPreviewing) {
    pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewStarting);
  }
  // Stays at success when host frames keep their own size: no preview is started in that case, yet
  // the call is not an error.
  int32_t result = kOk;
  // Host frames of their own size have nothing to fit a preview to.
  const bool fitted = !isStreamMode() || config_->resolution() != MorvoLivePushResolutionInputSize;
  if (!isStreamMode()) {
    result = native_pusher_->StartPreview(preview_layer_.get(), width, height, sync);
  } else if (fitted) {
    result = native_pusher_->StartPreviewStream(preview_layer_.get(), width, height, true);
    // Remembered so that startPushWorker opens no viewless preview and stopPush leaves this one
    // running.
    is_extern_stream_has_preview_ = true;
  }
  RestoreAfterFailure(result, MorvoLivePushStatusPreviewStarting, previous);
  // An audio-only engine previews at once and raises no preview-started event: without this
  // the state stayed PreviewStarting, where stopPreview and startPreview are refused.
  if (result == kOk && config_->audioOnly && fitted) {
    status_monitor_->setPushStatusUnless(MorvoLivePushStatusPushStarting,
                                         MorvoLivePushStatusPreviewing);
  }
  setPushImages();
  reporter_.Report(kPusherReportAction, {{"value", "startPreview"}, {"sync", sync ? "1" : "0"}});
  return result;
}

// Takes the preview view out of the host's list by comparing pointers. Safe to repeat, since the
// parent is forgotten at the end, and harmless if the host has already removed the entry.
void MorvoLivePusherCore::DetachDisplayView() {
  if (!display_superview_ || !display_view_) return;
  auto& subviews = display_superview_->subviews;
  for (auto it = subviews.begin(); it != subviews.end(); ++it) {
    if (*it == display_view_.get()) {
      subviews.erase(it);
      break;
    }
  }
  display_superview_ = nullptr;
}

int32_t MorvoLivePusherCore::stopPreview() {
  LOG_DEBUG("StopPreview");
  AddDebugLog("StopPreview");
  if (!status_monitor_ || !status_monitor_->checkPusherCanStopPreview()) {
    AddDebugLog("StopPreview Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("stop preview Pusher Illegality");
    return kErrWrongState;
  }
  const int32_t result = native_pusher_->StopPreview();
  // startPushWorker does not reset this count; stopping the preview and restarting the push do.
  dynamic_watermark_count_ = 0;
  reporter_.Report(kPusherReportAction, {{"value", "stopPreview"}});
  return result;
}

// Interactive addresses are excluded by their prefix even if one of the two scheme tests accepts
// them, so a basic pusher refuses them as invalid.
bool MorvoLivePusherCore::checkValidatePushUrl(const std::string& url) const {
  return (rtc::IsLumoUrl(url) || rtc::IsRtmpUrl(url)) &&
         !rtc::StartsWithNoCase(url.c_str(), MorvoInteractivePushPrefix().c_str());
}

// Only the real-time transport needs both audio and video: an audio-only config is refused for
// such an address and accepted for RTMP.
bool MorvoLivePusherCore::checkCouldPushAudioOrVideoOnly(const std::string& url) const {
  return !(rtc::IsLumoUrl(url) && (config_->audioOnly || config_->videoOnly));
}

// Stores the address together with its RTMP twin under one lock, so a reader never sees a pair
// from two pushes. The twin replaces the first four characters, the scheme, with rtmp and keeps
// the rest. For an RTMP address it is empty, which tells vyxDownToRTMP that there is nothing to
// fall back to.
void MorvoLivePusherCore::SetCurrentUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(url_mu_);
  current_url_ = url;
  vyx_down_rtmp_url_ = rtc::IsLumoUrl(url) ? "rtmp" + url.substr(4) : std::string();
}

std::string MorvoLivePusherCore::getPushURL() const {
  std::lock_guard<std::mutex> lock(url_mu_);
  return current_url_;
}

int32_t MorvoLivePusherCore::startPushWithURL(const std::string& url) {
  LOG_DEBUG("startPushWithURL");
  NoteConfigForReports();
  return startPushWorker(url, true);
}
int32_t MorvoLivePusherCore::startPushWithURLAsync(const std::string& url) {
  LOG_DEBUG("startPushWithURLAsync");
  NoteConfigForReports();
  return startPushWorker(url, false);
}

// Refuses in order: a malformed address, a config the transport cannot carry, a missing engine, a
// push already under way. The current address, push id and state change only after these checks,
// so a refused start leaves a running push untouched.
int32_t MorvoLivePusherCore::startPushWorker(const std::string& url, bool sync) {
  AddDebugLog(std::string("StartPush :") + (sync ? "Sync" : "Async") +
              " url:" + rtc::LoggableUrl(url));
  // Once destory has taken an interactive pusher's own pusher away, calls reach this one: an
  // address that pusher takes is refused for the state (below), as a basic pusher's is.
  const bool well_formed =
      interactive_mode_ ? rtc::StartsWithNoCase(url.c_str(), MorvoInteractivePushPrefix().c_str())
                        : checkValidatePushUrl(url);
  if (url.empty() || !well_formed) {
    LOG_ERROR("startPushWithURL PushURL Illegality");
    AddDebugLog("StartPush URL Illegality");
    return kErrInvalidArgument;
  }
  // Neither transport takes a user part: RTMP would read it as the host, and the real-time
  // parser as the stream. Nor an address with no readable host (a password holding a '/').
  if (rtc::StreamUrlHasUserPart(url) || rtc::StreamUrlServer(url).empty()) {
    LOG_ERROR("startPushWithURL PushURL has a user part (user:password@) or no readable host");
    AddDebugLog("StartPush URL Illegality");
    return kErrInvalidArgument;
  }
  if (is_background_with_stop_push_ && native_pusher_) native_pusher_->Resume(false);
  if (!checkCouldPushAudioOrVideoOnly(url)) return kErrRealTimeAudioOrVideoOnly;
  if (!native_pusher_) {
    LOG_ERROR("startPushWithURL pusher Illegality");
    return kErrWrongState;
  }
  if (const int32_t refused = CheckCanStartPush(); refused != kOk) return refused;
  const int64_t previous = getLiveStatus();
  bool null_preview_started = false;
  // No preview has run yet, so nothing would deliver pictures: a preview without a view is started
  // first. The member flag tells stopPush to close it, the local one tells the failure path below
  // that this very call opened it.
  if (previous == MorvoLivePushStatusInitialized && !isStreamMode()) {
    native_pusher_->StartPreview(nullptr, 0, 0, true);
    is_set_null_preview_ = true;
    null_preview_started = true;
  }
  start_push_report_result_ = false;
  pusherTypeChangedWithStatus(MorvoLivePushStatusPushStarting);
  // Has to precede the check on the next line, which counts down from this value and would
  // otherwise judge the previous address.
  push_url_auth_duration_ = MorvoLiveURLTools::getPushURLValidTime(url);
  checkPushURLAuthentication();
  // Each start and each restart gets a new id before the engine begins, so reports made from then
  // on belong to this push.
  QivLiveEventReportUtil::sharedInstance().setPushId(createUUID());
  SetCurrentUrl(url);
  // Before the engine starts: from then on a refused publication may fall back to RTMP on the
  // engine's thread, which runs this whole start again there.
  updateCurrentHeadSetType();
  is_restart_ = false;
  int32_t result = kOk;
  if (isStreamMode()) {
    if (config_->resolution() != MorvoLivePushResolutionInputSize &&
        !is_extern_stream_has_preview_ && !screen_group_.active()) {
      null_preview_started = native_pusher_->StartPreviewStream(nullptr, 0, 0, false) == kOk;
    }
    result = startStreaming(url);
  } else {
    result = native_pusher_->StartPush(url.c_str(), sync);
    if (result != kErrRealTimeAudioOrVideoOnly) {
      reporter_.Report(kPusherReportAction, {{"value", "startPush"}});
    }
  }
  if (result != kOk) {
    // Nothing was started: the viewless preview this call began goes too.
    if (null_preview_started && isStreamMode()) {
      native_pusher_->StopPreviewStream();
    } else if (null_preview_started) {
      native_pusher_->StopPreview();
      // Cleared with the preview it stands for; left set, a later stopPush would stop a preview
      // the host had opened itself.
      is_set_null_preview_ = false;
    }
    RestoreAfterFailure(result, MorvoLivePushStatusPushStarting, previous);
  }
  return result;
}

// Tests both the monitor and the engine, as the two can disagree for a while: an engine that still
// pushes blocks a start in most states, but not in PushStopping, where the stop already queued
// will run first.
int32_t MorvoLivePusherCore::CheckCanStartPush() const {
  const int64_t status = getLiveStatus();
  // A push that runs or is being started or restarted is not started again. A stop already
  // handed to the engine runs before this start, so then the engine's flag is not asked.
  const bool busy = status == MorvoLivePushStatusPushStarting ||
                    status == MorvoLivePushStatusPushing ||
                    status == MorvoLivePushStatusRestarting ||
                    (status != MorvoLivePushStatusPushStopping && isPushing());
  if (!busy) return kOk;
  LOG_ERROR("StartPush Sequence Error,Current Status:%s",
            status_monitor_ ? status_monitor_->getCurrentStatusString() : "None");
  AddDebugLog("StartPush Sequence Error");
  return kErrRealTimeAudioOrVideoOnly;
}

// The monitor gets both states, the one this call had set and the one before it. Calls pair it
// with the state read before their own change, so read that first when adding a new operation.
void MorvoLivePusherCore::RestoreAfterFailure(int32_t result, int64_t in_progress,
                                              int64_t previous) {
  if (result == kOk || !status_monitor_) return;
  status_monitor_->restorePushStatus(in_progress, previous);
}

int32_t MorvoLivePusherCore::stopPush() {
  LOG_DEBUG("StopPush");
  AddDebugLog("StopPush");
  if (!status_monitor_ || !status_monitor_->checkPusherCanStopPush()) {
    LOG_ERROR("StopPush Sequence Error");
    AddDebugLog("StopPush Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("stopPush pusher Illegality");
    return kErrWrongState;
  }
  // Paused or failed while only previewing: nothing to stop, and no event would ever settle
  // the stopping state.
  if (!isPushing()) {
    LOG_ERROR("StopPush Sequence Error");
    AddDebugLog("StopPush Sequence Error");
    return kErrWrongState;
  }
  // A reconnect notice still counting down would come after the stop.
  destoryCountDownTimer();
  // Reset here and at each start and restart, so that no push inherits the report result of the
  // one before.
  start_push_report_result_ = false;
  const int64_t previous_status = getLiveStatus();
  pusherTypeChangedWithStatus(MorvoLivePushStatusPushStopping);
  int32_t result = kOk;
  if (isStreamMode()) {
    stopStreaming();
    if (!is_extern_stream_has_preview_) native_pusher_->StopPreviewStream();
  } else {
    // Closes only the viewless preview startPushWorker opened. A preview the host started goes on
    // after the push has ended.
    if (is_set_null_preview_) native_pusher_->StopPreview();
    result = native_pusher_->StopPush();
  }
  RestoreAfterFailure(result, MorvoLivePushStatusPushStopping, previous_status);
  // Cleared on failure as well, because the preview has been stopped either way.
  is_set_null_preview_ = false;
  if (screen_group_.active()) stopScreenCapture();
  reporter_.ReportWithTotals("stopPush", {});
  return result;
}

// Reconnects to the address of the current push, passed by value, so storing it again below cannot
// disturb it.
int32_t MorvoLivePusherCore::reconnectPushAsync() { return reconnectPushAsync(getPushURL()); }

int32_t MorvoLivePusherCore::reconnectPushAsync(const std::string& url) {
  LOG_DEBUG("ReconnectPush");
  AddDebugLog("ReconnectPush");
  if (!status_monitor_ || !status_monitor_->checkPusherCanReconnect()) {
    LOG_ERROR("ReconnectPush Sequence Error");
    AddDebugLog("ReconnectPush Sequence Error");
    return kErrWrongState;
  }
  // An empty address skips the host test here, while startPushWorker refuses it outright.
  if (rtc::StreamUrlHasUserPart(url) || (!url.empty() && rtc::StreamUrlServer(url).empty())) {
    LOG_ERROR("ReconnectPush PushURL has a user part (user:password@) or no readable host");
    return kErrInvalidArgument;
  }
  if (!checkCouldPushAudioOrVideoOnly(url)) return kErrRealTimeAudioOrVideoOnly;
  if (!native_pusher_) {
    LOG_ERROR("reconnectPushAsync pusher Illegality");
    return kErrWrongState;
  }
  // Without a push the engine drops the reconnection, which would leave it restarting.
  if (!isPushing()) {
    LOG_ERROR("ReconnectPush Sequence Error");
    AddDebugLog("ReconnectPush Sequence Error");
    return kErrWrongState;
  }
  // The address and its remaining time are stored before the check, which may ask the host for a
  // newer one. If the host answers B while A is being set, a nested call stores B and reconnects,
  // and the comparison below sees B instead of A.
  SetCurrentUrl(url);
  push_url_auth_duration_ = MorvoLiveURLTools::getPushURLValidTime(url);
  checkPushURLAuthentication();
  // The check renewed the URL with the host and reconnected to the new one: reconnecting to
  // `url` now would put the push back on the URL that is about to expire.
  if (getPushURL() != url) return kOk;
  const int64_t previous = getLiveStatus();
  pusherTypeChangedWithStatus(MorvoLivePushStatusRestarting);
  const int32_t result = native_pusher_->ReconnectPush(url.c_str(), false);
  RestoreAfterFailure(result, MorvoLivePushStatusRestarting, previous);
  // A countdown from an earlier reconnect would otherwise run out during this one and tell the
  // host of a success not yet reached.
  destoryCountDownTimer();
  reporter_.Report(kPusherReportAction, {{"value", "reconnect"}});
  return result;
}

int32_t MorvoLivePusherCore::restartPush() {
  LOG_DEBUG("restartPush");
  return restartPushWithSync(true);
}
int32_t MorvoLivePusherCore::restartPushAsync() {
  LOG_DEBUG("restartPushAsync");
  return restartPushWithSync(false);
}

// Keeps the stored address and takes the config as it stands now, noted again for the reports. The
// state and the new push id are set before the engine begins, and a refusal restores only the
// state.
int32_t MorvoLivePusherCore::restartPushWithSync(bool sync) {
  NoteConfigForReports();
  AddDebugLog(std::string("RestartPush ") + (sync ? "Sync" : "Async"));
  if (!status_monitor_ || !status_monitor_->checkPusherCanRestart()) {
    AddDebugLog("RestartPush Sequence Error");
    return kErrWrongState;
  }
  if (!checkCouldPushAudioOrVideoOnly(getPushURL())) return kErrRealTimeAudioOrVideoOnly;
  if (!native_pusher_) {
    LOG_ERROR("restartPushWithSync pusher Illegality");
    return kErrWrongState;
  }
  const int64_t previous = getLiveStatus();
  pusherTypeChangedWithStatus(MorvoLivePushStatusRestarting);
  reporter_.Report(kPusherReportAction, {{"value", "restartPush"}, {"sync", sync ? "1" : "0"}});
  QivLiveEventReportUtil::sharedInstance().setPushId(createUUID());
  start_push_report_result_ = false;
  const int32_t result = native_pusher_->Restart(sync, kRestartDelayMs);
  RestoreAfterFailure(result, MorvoLivePushStatusRestarting, previous);
  // The images are handed over again on a restart, with buffers newly made from the config, since
  // the earlier ones were given away to the engine.
  setPushImages();
  if (result != kErrRealTimeAudioOrVideoOnly)
    reporter_.Report(kPusherReportAction, {{"value", "startPush"}});
  dynamic_watermark_count_ = 0;
  is_restart_ = true;
  return result;
}

int32_t MorvoLivePusherCore::pause() {
  LOG_DEBUG("Pause");
  AddDebugLog("Pause");
  if (!status_monitor_ || !status_monitor_->checkPusherCanPause()) {
    AddDebugLog("Pause Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("pause pusher Illegality");
    return kErrWrongState;
  }
  const int64_t previous = getLiveStatus();
  pusherTypeChangedWithStatus(MorvoLivePushStatusPausing);
  int32_t result = kOk;
  if (isStreamMode()) {
    // In stream mode the engine is not asked to pause, so the state is settled here and does not
    // wait for an event.
    pusherTypeChangedWithStatus(MorvoLivePushStatusPaused);
  } else {
    result = native_pusher_->Pause();
    RestoreAfterFailure(result, MorvoLivePushStatusPausing, previous);
  }
  // Start of the pause, read by resumeWithSync for its costTime.
  current_pause_time_ = MorvoLiveAssistTools::getCurrentTime();
  reporter_.ReportWithTotals("pause", {});
  return result;
}

int32_t MorvoLivePusherCore::resume() {
  LOG_DEBUG("resume");
  return resumeWithSync(true);
}
int32_t MorvoLivePusherCore::resumeAsync() {
  LOG_DEBUG("resumeAsync");
  return resumeWithSync(false);
}

int32_t MorvoLivePusherCore::resumeWithSync(bool sync) {
  AddDebugLog(std::string("Resume ") + (sync ? "Sync" : "Async"));
  if (!status_monitor_ || !status_monitor_->checkPusherCanResume()) {
    AddDebugLog("Resume Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("resumeWithSync pusher Illegality");
    return kErrWrongState;
  }
  const int64_t previous = getLiveStatus();
  pusherTypeChangedWithStatus(MorvoLivePushStatusResuming);
  int32_t result = kOk;
  if (isStreamMode()) {
    pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  } else {
    result = native_pusher_->Resume(sync);
    RestoreAfterFailure(result, MorvoLivePushStatusResuming, previous);
  }
  const uint64_t now = MorvoLiveAssistTools::getCurrentTime();
  // Time since the pause: paused at 10000 and resumed at 12500 gives 2500. The clock is read after
  // the engine call, so the time a synchronous resume takes is included.
  reporter_.ReportWithTotals("resume", {{"costTime", UNum(now - current_pause_time_)}});
  return result;
}

int32_t MorvoLivePusherCore::setPushImages() {
  if (config_->audioOnly) {
    LOG_DEBUG("setPushImage audio only");
    return kOk;
  }
  if (!config_->pauseImg && !config_->networkPoorImg) {
    LOG_DEBUG("setPushImage no image");
    return kOk;
  }
  // Tested before the pixels are made, as the conversion is of no use without an engine to take
  // them.
  if (!native_pusher_) return kOk;
  PushImagePixels pause = PushImageFrom(config_->pauseImg.get());
  PushImagePixels poor = PushImageFrom(config_->networkPoorImg.get());
  // The engine takes both buffers and frees them once its task has run.
  if (push_image_sink_) {
    // release gives up ownership, so from here the receiver has to free both buffers. An image
    // that could not be used arrives as a null pointer with sizes of 0.
    push_image_sink_(pause.pixels.release(), pause.width, pause.height, pause.width,
                     poor.pixels.release(), poor.width, poor.height, poor.width);
  } else {
    native_pusher_->AddPushImage(pause.pixels.release(), pause.width, pause.height, pause.width,
                                 poor.pixels.release(), poor.width, poor.height, poor.width);
  }
  return kOk;
}

// Falls back from the real-time transport to RTMP by stopping the push and starting it on the
// stored twin address. The address is copied first and the lock released, because startPushWorker
// stores an address under the same mutex and would deadlock.
void MorvoLivePusherCore::vyxDownToRTMP() {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(url_mu_);
    url = vyx_down_rtmp_url_;
  }
  if (!rtc::IsRtmpUrl(url)) return;
  pusherTypeChangedWithStatus(MorvoLivePushStatusError);
  // A push started without a preview runs on a viewless one: the fall-back keeps it, else the
  // RTMP start would have no picture source and fail without a word to the host.
  const bool null_preview = is_set_null_preview_.exchange(false);
  stopPush();
  const int32_t result = startPushWorker(url, false);
  if (null_preview) {
    if (result == kOk) {
      is_set_null_preview_ = true;
    } else if (native_pusher_) {
      native_pusher_->StopPreview();
    }
  }
  std::lock_guard<std::mutex> lock(url_mu_);
  vyx_down_rtmp_url_.clear();
}

// ---- reconnect notice ----

void MorvoLivePusherCore::sendReconnectInfoDelegate() {
  destoryCountDownTimer();
  auto counter = std::make_shared<std::atomic<int32_t>>(kReconnectCountdownSeconds);
  // Has to follow destoryCountDownTimer, which sets this flag back to true.
  need_send_reconnect_start_ = false;
  // The handler owns a share of the gate, so a late firing finds the gate still there, though
  // closed, after the pusher has gone.
  std::shared_ptr<MorvoPusherEventGate> gate = gate_;
  auto fire = [gate, counter] {
    int32_t left = counter->load();
    while (left > 0) {
      // A failed exchange loads the current value into left, so the loop tries again with it and
      // stops once a cancellation has made it -1.
      if (counter->compare_exchange_weak(left, left - 1)) return;
    }
    // At 0: claim the notice, unless a cancellation (-1) came first.
    if (left < 0 || !counter->compare_exchange_strong(left, -1)) return;
    GateEntry entry(gate.get());
    MorvoLivePusherCore* pusher = entry.pusher();
    if (!pusher) return;
    pusher->destoryCountDownTimer();
    if (auto* network = pusher->network_delegate_.load())
      network->onReconnectSuccess(pusher->host());
  };
  std::unique_ptr<MorvoRepeatingTimer> timer = timer_factory_(1000, fire);
  std::lock_guard<std::mutex> lock(timer_mu_);
  count_down_ = counter;
  count_down_timer_ = std::move(timer);
}

// Cancels before it stops the timer: with the counter at -1 a handler running at this moment can
// no longer claim the notice. The timer handler also calls this to put away its own finished
// countdown, so it has to work from there as well.
void MorvoLivePusherCore::destoryCountDownTimer() {
  need_send_reconnect_start_ = true;
  std::unique_ptr<MorvoRepeatingTimer> timer;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (count_down_) count_down_->store(-1);
    count_down_.reset();
    timer = std::move(count_down_timer_);
  }
  // Joined outside the lock: its handler may be waiting for the lock right now.
  timer.reset();
}

// ---- network reachability ----

void MorvoLivePusherCore::startReachableNetwork() {
  if (!network_reachability_) return;
  std::shared_ptr<MorvoPusherEventGate> gate = gate_;
  network_reachability_->StartNotifier([gate](platform::NetworkStatus) {
    GateEntry entry(gate.get());
    if (entry.pusher()) entry.pusher()->networkStatusChanged();
  });
}

void MorvoLivePusherCore::stopReachableNetwork() {
  if (!network_reachability_) return;
  network_reachability_->StopNotifier();
  network_reachability_.reset();
}

// ---- reports ----

std::string MorvoLivePusherCore::defaultCrashDir() {
  const std::string dir = platform::CachesDirectory() + "/MorvoLivePusher_Crash";
  platform::MakeDirectories(dir, platform::kPrivateDirMode);
  return dir;
}

void MorvoLivePusherCore::sendBitrateChangeReport(int32_t before, int32_t after) {
  // Any monitor level other than 0 suppresses this report.
  if (config_->monitorLevel != 0) return;
  reporter_.BitrateChangeReport(before, after);
}

// Reports the settings a push started with. In the two fixed quality modes the bitrates sent are
// the constants below and not those in the config, which apply to the remaining modes only.
// Mirror, camera and flash come from the live members, so changes made since construction are
// included.
void MorvoLivePusherCore::sendStartPushReport(int32_t audio_duration, int32_t video_duration) {
  int64_t initial = config_->initialVideoBitrate();
  int64_t maximum = config_->targetVideoBitrate();
  int64_t minimum = config_->minVideoBitrate();
  if (config_->qualityMode == MorvoLivePushQualityModeQualityFirst) {
    initial = 1000, maximum = 1200, minimum = 600;
  } else if (config_->qualityMode == MorvoLivePushQualityModeSmoothFirst) {
    initial = 800, maximum = 1000, minimum = 300;
  }
  // Interval times count, divided by 1000: an interval of 1000 with 5 retries gives 5.
  const float upload_timeout =
      config_->connectRetryInterval * static_cast<float>(config_->connectRetryCount) / 1000.0f;
  char retry_interval[32];
  char timeout[32];
  // %g drops trailing zeros: 1000 is written as 1000, where std::to_string would give 1000.000000.
  snprintf(retry_interval, sizeof(retry_interval), "%g", config_->connectRetryInterval);
  snprintf(timeout, sizeof(timeout), "%g", upload_timeout);
  reporter_.Report(kPusherReportEvent,
                   {{"value", "pushConfigInfo"},
                    {"audioUploadTime", Num(audio_duration)},
                    {"videoUploadTime", Num(video_duration)},
                    {"resolution", getResolutionSting(config_->resolution())},
                    {"audioChannel", config_->audioChannel == 1 ? "single" : "dual"},
                    {"audioOnly", config_->audioOnly ? "1" : "0"},
                    {"videoEncoderMode", config_->videoEncoderMode == 0 ? "1" : "0"},
                    {"pushMirror", is_push_mirror_ ? "1" : "0"},
                    {"fps", Num(config_->fps)},
                    {"initVideoBitrate", Num(initial)},
                    {"maxVideoBitrate", Num(maximum)},
                    {"minVideoBitrate", Num(minimum)},
                    {"audioSampleRate", Num(config_->audioSampleRate)},
                    {"orientation", Num(config_->orientation)},
                    {"cameraType", Num(camera_type_)},
                    {"flash", flash_ ? "true" : "false"},
                    {"connectRetryCount", Num(config_->connectRetryCount)},
                    {"connectRetryInterval", retry_interval},
                    {"previewMirror", is_preview_mirror_ ? "true" : "false"},
                    {"gop", Num(config_->videoEncodeGop)},
                    {"uploadTimeout", timeout},
                    {"watermark", Num(watermark_count_)}});
}

// Gives the delegate fresh figures on each call, and on each fifth also checks the age of the push
// address and sends the mediaInfo report. Counting up to 5 and resetting at the end keeps both at
// the same pace.
void MorvoLivePusherCore::reportMediaInfo() {
  ++media_info_count_;
  // A snapshot of the engine queue's own: the host may be refreshing its object meanwhile.
  MorvoLivePushStatsInfo stats;
  const bool refreshed = RefreshStats(&stats);
  // Points to a local object, so the delegate must copy what it wants to keep past its return.
  if (auto* info = info_delegate_.load()) info->onPushStatistics(host_, &stats);
  if (media_info_count_ != kMediaInfoReportEvery) return;
  checkPushURLAuthentication();
  if (refreshed && !stats.reportWykStr.empty()) {
    char loads[96];
    snprintf(loads, sizeof(loads), ",cpu:%f,mem:%f", stats.CPUHold, stats.memoryHold);
    reporter_.Report(kPusherReportEvent,
                     {{"value", "mediaInfo"}, {"mediaInfo", stats.reportWykStr + loads}});
  }
  media_info_count_ = 0;
}

// ---- statistics and getters ----

MorvoLivePushStatsInfo* MorvoLivePusherCore::getLivePushStatusInfo() {
  if (!performance_info_ || !RefreshStats(performance_info_.get())) return nullptr;
  return performance_info_.get();
}

// Fills the caller's object, so threads that each bring their own do not overwrite one another.
// Without an engine it returns false and leaves the object as it was.
bool MorvoLivePusherCore::RefreshStats(MorvoLivePushStatsInfo* stats) {
  if (!native_pusher_) return false;
  avcore::LivePusherStatsInfo info = NewLiveStatsInfo();
  native_pusher_->GetLiveInfo(info);
  UpdateStatsFromLiveInfo(info, getPushURL(), stats);
  return true;
}

std::string MorvoLivePusherCore::getSDKVersion() {
  const std::string version = engine::NativeLivePusher::GetSDKVersion();
  LOG_DEBUG("SDK Version:%s", version.c_str());
  return version;
}

// The path applies to the whole process, as the engine call is static, yet it is accepted only
// while this pusher has an engine.
int32_t MorvoLivePusherCore::setLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  if (!native_pusher_) {
    LOG_ERROR("MorvoLivePusher Not Init");
    return kErrWrongState;
  }
  engine::NativeLivePusher::SetLogPath(path, max_part_file_size_kb);
  return kOk;
}

int32_t MorvoLivePusherCore::setLogLevel(int32_t level) {
  if (!native_pusher_) {
    LOG_ERROR("MorvoLivePusher Not Init");
    return kErrWrongState;
  }
  engine::NativeLivePusher::SetLogLevel(level);
  return kOk;
}

int64_t MorvoLivePusherCore::getLiveStatus() const {
  return status_monitor_ ? status_monitor_->pushStatus() : MorvoLivePushStatusIdle;
}

std::string MorvoLivePusherCore::getTraceId() {
  return native_pusher_ ? native_pusher_->GetTraceId() : std::string();
}

// Makes a random version 4 UUID in upper case. The generator is per thread, so callers on
// different threads need no lock.
std::string MorvoLivePusherCore::createUUID() {
  static thread_local std::mt19937_64 generator(std::random_device{}());
  uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t word = generator();
    // Spreads one 64-bit word over eight bytes, lowest first; two words fill all sixteen.
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  // Keeps the low four bits and forces the high ones to 4: A7 becomes 47. The next line keeps six
  // bits and sets the top two to binary 10: FF becomes BF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  int at = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits. That makes 36
    // characters, and the buffer's 37th takes the terminator snprintf writes.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    at += snprintf(text + at, sizeof(text) - at, "%02X", bytes[i]);
  }
  return std::string(text, 36);
}

// Names the side that is the width in portrait, whichever way the picture lies: 544 x 960 and its
// landscape form 960 x 544 both give 544P.
std::string MorvoLivePusherCore::getResolutionSting(int64_t /*resolution*/) const {
  const MorvoSize size = config_->getPushResolution();
  const double side = config_->orientation == 0 ? size.width : size.height;
  return std::to_string(static_cast<int32_t>(side)) + "P";
}

// Counts down the life of the push address and asks the host for a new one near its end. Each call
// takes off 5: from 70 it stores 65 and returns, and the next call finds 65, not above the limit,
// and asks. A value of -1 turns the check off.
void MorvoLivePusherCore::checkPushURLAuthentication() {
  if (push_url_auth_duration_ == -1) return;
  const int64_t duration = push_url_auth_duration_;
  push_url_auth_duration_ = duration - kAuthCheckStepSeconds;
  if (duration > kAuthAskBelowSeconds) return;
  MorvoLivePusherNetworkDelegate* network = network_delegate_.load();
  if (!network) return;
  // The reconnect to a new URL checks that URL in turn: asking the host again from inside it
  // recursed, one reconnect per level, for as long as the host handed out URLs this close to
  // their expiry.
  if (renewing_push_url_.exchange(true)) return;
  const std::string url = network->onPushURLAuthenticationOverdue(host_);
  // A refused reconnect (a push start in progress) leaves the push on its URL: the count stays
  // that URL's, so the host is asked again at the next check.
  if (!url.empty() && url != getPushURL() && reconnectPushAsync(url) == kOk) {
    push_url_auth_duration_ = MorvoLiveURLTools::getPushURLValidTime(url);
  }
  renewing_push_url_ = false;
}

// Builds the copy first and holds the lock only to put it in place. It is taken at construction,
// start and restart, so a config change in between reaches the reports with the next of those.
void MorvoLivePusherCore::NoteConfigForReports() {
  ReportedPushState noted;
  noted.has_config = config_ != nullptr;
  if (config_) {
    noted.extern_main_stream = config_->externMainStream;
    noted.audio_only = config_->audioOnly;
    noted.video_only = config_->videoOnly;
    auto trace = config_->businessInfo.find("traceId");
    if (trace != config_->businessInfo.end()) noted.business_trace_id = trace->second;
  }
  std::lock_guard<std::mutex> lock(reported_config_mu_);
  reported_config_ = std::move(noted);
}

// The noted settings are copied out and the lock released before the pusher is asked for its
// address and state, as those calls take locks of their own.
ReportedPushState MorvoLivePusherCore::GetReportedPushState() {
  ReportedPushState state;
  {
    std::lock_guard<std::mutex> lock(reported_config_mu_);
    state = reported_config_;
  }
  // The reports' queue asks in either mode.
  MorvoPusherMode& mode = this->mode();
  state.push_url = mode.getPushURL();
  state.pushing = mode.isPushing();
  state.trace_id = mode.getTraceId();
  return state;
}

// ---- camera controls and live settings ----

bool MorvoLivePusherCore::CameraAllowed(const char* name, const char* sequence_error) {
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) {
    AddDebugLog(sequence_error);
    return false;
  }
  if (!native_pusher_) {
    LOG_ERROR("%s pusher Illegality", name);
    return false;
  }
  if (config_->audioOnly) {
    LOG_ERROR("%s audio only", name);
    return false;
  }
  return true;
}

int32_t MorvoLivePusherCore::switchCamera() {
  AddDebugLog("SwitchCamera");
  if (!CameraAllowed("switchCamera", "SwitchCamera Sequence Error")) return kErrWrongState;
  const int32_t result = native_pusher_->SwitchCamera();
  camera_type_ = camera_type_ == 0 ? 1 : 0;
  // Written back to the shared config, so that the host's object names the camera now in use.
  config_->cameraType = camera_type_;
  reporter_.Report(kPusherReportAction,
                   {{"value", "switchCamera"}, {"isFrontCamera", Num(camera_type_)}});
  return result;
}

int32_t MorvoLivePusherCore::setAutoFocus(bool auto_focus) {
  AddDebugLog(std::string("SetAutoFocus:") + (auto_focus ? "auto" : "notAuto"));
  if (!CameraAllowed("setAutoFocus", "SetAutoFocus Sequence Error")) return kErrWrongState;
  return native_pusher_->SetCameraAutoFocus(auto_focus);
}

int32_t MorvoLivePusherCore::focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) {
  char line[96];
  snprintf(line, sizeof(line), "SetAdjustFocus:%s PointX:%f PointY:%f",
           auto_focus ? "auto" : "notAuto", x, y);
  AddDebugLog(line);
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) {
    AddDebugLog("SetAdjustFocus Sequence Error");
    return kErrWrongState;
  }
  if (!native_pusher_) {
    LOG_ERROR("focusCameraAtAdjustedPoint pusher Illegality");
    return kErrWrongState;
  }
  // Also refuses a coordinate that is not a finite number: NaN would pass the sign check.
  if (!(x >= 0 && y >= 0) || !std::isfinite(x) || !std::isfinite(y)) {
    LOG_ERROR("focusCameraAtAdjustedPoint point value Illegality");
    return kErrInvalidArgument;
  }
  if (config_->audioOnly) {
    LOG_ERROR("focusCameraAtAdjustedPoint audio only");
    return kErrWrongState;
  }
  return native_pusher_->SetCameraFocusOnPoint(auto_focus, static_cast<float>(x),
                                               static_cast<float>(y));
}

int32_t MorvoLivePusherCore::setExposure(float exposure) {
  char line[48];
  snprintf(line, sizeof(line), "SetExposure:%f", exposure);
  AddDebugLog(line);
  if (!CameraAllowed("setExposure", "SetExposure Sequence Error")) return kErrWrongState;
  return native_pusher_->SetCameraExposure(exposure);
}

int32_t MorvoLivePusherCore::setFlash(bool flash) {
  AddDebugLog(std::string("SetFlash:") + (flash ? "open" : "off"));
  if (!CameraAllowed("setFlash", "SetFlash Sequence Error")) return kErrWrongState;
  const int32_t result = native_pusher_->SetFlash(flash);
  flash_ = flash;
  return result;
}

// Takes a step, not a zoom level: the running total in current_zoom_ starts at 1 and has to stay
// between 1 and the maximum. With a maximum of 5, a step of 3 from 1 gives 4; a further 2 would
// give 6 and is refused, as is -3.5, which would give 0.5.
int32_t MorvoLivePusherCore::setZoom(float step) {
  char line[48];
  snprintf(line, sizeof(line), "ZoomCamera:%f", step);
  AddDebugLog(line);
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) {
    AddDebugLog("ZoomCamera Sequence Error");
    return kErrWrongState;
  }
  const float max_zoom = getMaxZoom();
  // Also refuses a step that is not a number, which would pass every bound below and leave the
  // zoom count NaN for good.
  if (!(std::abs(step) <= max_zoom)) {
    LOG_ERROR("zoom value Illegality");
    return kErrInvalidArgument;
  }
  if (!native_pusher_) {
    LOG_ERROR("setZoom pusher Illegality");
    return kErrWrongState;
  }
  if (config_->audioOnly) {
    LOG_ERROR("setZoom audio only");
    return kErrWrongState;
  }
  const float count = current_zoom_ + step;
  if (count > max_zoom || count < 1) {
    LOG_ERROR("zoom value Illegality");
    return kErrInvalidArgument;
  }
  // The engine is given the step too, so it and current_zoom_ have to see the same sequence of
  // steps to stay equal.
  const int32_t result = native_pusher_->SetCameraZoom(step);
  current_zoom_ = count;
  return result;
}

// Runs the shared guard and then the getter passed as a member function pointer, so each exposure
// query differs only in its texts and its getter. A refusal returns -4, which callers have to tell
// apart from a real value.
float MorvoLivePusherCore::CameraQuery(const char* debug_line, const char* sequence_error,
                                       const char* name,
                                       float (engine::NativeLivePusher::*getter)()) {
  AddDebugLog(debug_line);
  if (!CameraAllowed(name, sequence_error)) return kRefusedQuery;
  return (native_pusher_.get()->*getter)();
}

float MorvoLivePusherCore::getCurrentExposure() {
  return CameraQuery("getCurrentExposureValue", "getCurrentExposure Sequence Error",
                     "getCurrentExposure", &engine::NativeLivePusher::GetCameraExposure);
}
float MorvoLivePusherCore::getSupportedMinExposure() {
  return CameraQuery("getSupportedMinExposureValue", "getSupportedMinExposureValue Sequence Error",
                     "getSupportedMinExposure", &engine::NativeLivePusher::GetCameraMinExposure);
}
float MorvoLivePusherCore::getSupportedMaxExposure() {
  return CameraQuery("getSupportedMaxExposureValue", "getSupportedMaxExposureValue Sequence Error",
                     "getSupportedMaxExposure", &engine::NativeLivePusher::GetCameraMaxExposure);
}

// Has two answers that are not a zoom: -4 when the state or an audio-only config refuses, and 0
// when there is no engine. setZoom tests against either, so neither lets a real step through.
float MorvoLivePusherCore::getMaxZoom() {
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) return kRefusedQuery;
  if (config_->audioOnly) {
    LOG_ERROR("getMaxZoom audio only");
    return kRefusedQuery;
  }
  return native_pusher_ ? native_pusher_->GetCameraMaxZoom() : 0.0f;
}

void MorvoLivePusherCore::setPushMirror(bool mirror) {
  AddDebugLog(std::string("SetPushMirror:") + (mirror ? "true" : "false"));
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) {
    AddDebugLog("SetPushMirror Sequence Error");
    return;
  }
  if (config_->audioOnly) {
    LOG_ERROR("setPushMirror audio only");
    return;
  }
  if (!native_pusher_) return;
  native_pusher_->SetPushMirror(mirror);
  // Kept for the start report, which reads this member and not the config.
  is_push_mirror_ = mirror;
}

void MorvoLivePusherCore::setPreviewMirror(bool mirror) {
  AddDebugLog(std::string("SetPreviewMirror:") + (mirror ? "true" : "false"));
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeCamera()) {
    AddDebugLog("SetPreviewMirror Sequence Error");
    return;
  }
  if (config_->audioOnly) {
    LOG_ERROR("setPreviewMirror audio only");
    return;
  }
  if (!native_pusher_) return;
  native_pusher_->SetPreviewMirror(mirror);
  is_preview_mirror_ = mirror;
}

void MorvoLivePusherCore::setMute(bool mute) {
  AddDebugLog(std::string("SetMute:") + (mute ? "true" : "false"));
  if (!status_monitor_ || !status_monitor_->checkPusherCanChangeParam()) return;
  if (config_->audioOnly) {
    LOG_ERROR("setMute audio only");
    return;
  }
  if (!native_pusher_) return;
  native_pusher_->SetMute(mute);
  reporter_.Report(kPusherReportAction, {{"value", mute ? "mute" : "unmute"}});
}

// Custom mode is refused here and can only come from the config. The bitrate setters below test
// config_->qualityMode, which this call leaves unchanged.
int32_t MorvoLivePusherCore::setQualityMode(int64_t mode) {
  AddDebugLog("SetQualityMode:" + Num(mode));
  if (mode == MorvoLivePushQualityModeCustom) {
    LOG_ERROR("MorvoLivePushQualityModeCustom Not Support!");
    return kErrInvalidArgument;
  }
  if (!native_pusher_) {
    LOG_ERROR("setQualityMode pusher Illegality");
    return kErrWrongState;
  }
  // The monitor needs no null test here: Build creates it before the engine, and the engine was
  // tested just above.
  if (!status_monitor_->checkPusherCanChangeParam()) return kErrWrongState;
  native_pusher_->SetQualityMode(static_cast<int32_t>(mode));
  return kOk;
}

// Accepts 100 to 5000, not below the minimum in force, and only with the custom quality mode in
// the config. The order of two changes matters: going from 800 and 200 to 3000 and 1000, raise the
// target first, since a minimum of 1000 is refused while the target is still 800.
int32_t MorvoLivePusherCore::setTargetVideoBitrate(int32_t kbps) {
  AddDebugLog("SetTargetBitrate:" + Num(kbps));
  if (kbps < kMinVideoBitrateKbps || kbps > kMaxVideoBitrateKbps) {
    LOG_ERROR("maxBitrate Illegality");
    return kErrInvalidArgument;
  }
  if (kbps < current_min_bitrate_) {
    LOG_ERROR("setTargetVideoBitrate maxBitrate < minBitrate");
    return kErrInvalidArgument;
  }
  if (!native_pusher_) {
    LOG_ERROR("setTargetVideoBitrate pusher Illegality");
    return kErrWrongState;
  }
  if (config_->qualityMode != MorvoLivePushQualityModeCustom) {
    LOG_ERROR("setTargetVideoBitrate Current Quality Mode Nonsupport Change Bitrate");
    return kErrWrongState;
  }
  if (!status_monitor_->checkPusherCanChangeParam()) return kErrWrongState;
  native_pusher_->SetMaxVideoBitrate(kbps);
  // Recorded only after every check, so setMinVideoBitrate compares against a value that was
  // handed to the engine.
  current_target_bitrate_ = kbps;
  return kOk;
}

// The mirror image of setTargetVideoBitrate: the new minimum may equal the target in force but not
// exceed it. To lower both, lower the minimum first.
int32_t MorvoLivePusherCore::setMinVideoBitrate(int32_t kbps) {
  AddDebugLog("SetMinBitrate:" + Num(kbps));
  if (kbps < kMinVideoBitrateKbps || kbps > kMaxVideoBitrateKbps) {
    LOG_ERROR("setMinVideoBitrate minBitrate Illegality");
    return kErrInvalidArgument;
  }
  if (kbps > current_target_bitrate_) {
    LOG_ERROR("setMinVideoBitrate minBitrate > maxBitrate");
    return kErrInvalidArgument;
  }
  if (!native_pusher_) {
    LOG_ERROR("setMinVideoBitrate pusher Illegality");
    return kErrWrongState;
  }
  if (config_->qualityMode != MorvoLivePushQualityModeCustom) {
    LOG_ERROR("setMinVideoBitrate Current Quality Mode Nonsupport Change Bitrate");
    return kErrWrongState;
  }
  if (!status_monitor_->checkPusherCanChangeParam()) return kErrWrongState;
  native_pusher_->SetMinVideoBitrate(kbps);
  current_min_bitrate_ = kbps;
  return kOk;
}

void MorvoLivePusherCore::setpreviewDisplayMode(int64_t mode) {
  // An unchanged mode is not sent to the engine again. A new one is stored even without an engine.
  if (mode == config_->previewDisplayMode) return;
  config_->previewDisplayMode = mode;
  if (native_pusher_) native_pusher_->SetDisplayMode(static_cast<int32_t>(mode));
}

MorvoSize MorvoLivePusherCore::getPushResolution(int64_t resolution) const {
  static constexpr double kSizes[][2] = {{192, 320}, {240, 320},  {368, 640}, {480, 640},
                                         {544, 960}, {720, 1280}, {192, 320}, {720, 1280}};
  const bool known = resolution >= 1 && resolution <= 7;
  MorvoSize size;
  size.width = kSizes[known ? resolution : 0][0];
  size.height = kSizes[known ? resolution : 0][1];
  // The table holds portrait sizes, so any orientation other than 0 swaps the sides: 544 x 960
  // becomes 960 x 544.
  if (config_->orientation != 0) std::swap(size.width, size.height);
  return size;
}

void MorvoLivePusherCore::setResolution(int64_t resolution) {
  const MorvoSize size = getPushResolution(resolution);
  // Also rewrites the config's default bitrates for the new preset, apart from those the host set
  // itself. Only the size is passed to the running engine here.
  config_->setResolution(resolution);
  if (native_pusher_) {
    native_pusher_->ChangeResolution(static_cast<int32_t>(size.width),
                                     static_cast<int32_t>(size.height));
  }
}
