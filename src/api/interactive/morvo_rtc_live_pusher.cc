/*
 * Implements the interactive pusher: each request is checked, handed to the process-wide
 * MorvoRTCEngineProxy or its engine, and then recorded as a status and a report. Host delegates
 * are called through Deliver, which stops once the gate is closed. Refusals are plain numbers: -2
 * for a bad argument, -4 when there is no engine or no earlier push to work with, and -5 for a
 * setup with only audio or only video. Init has to succeed before anything else is used, and
 * destory undoes it in an order that keeps the engine and the gate usable for as long as its steps
 * need them.
 */
#include "api/interactive/morvo_rtc_live_pusher.h"

#include <utility>

#include "api/interactive/morvo_interactive_pusher_factory.h"
#include "api/interactive/morvo_rtc_live_pusher_log.h"
#include "api/morvo_live_pusher_core.h"
#include "api/services/morvo_live_assist_tools.h"
#include "api/services/morvo_live_host.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "api/services/morvo_live_pusher_hardware_info.h"
#include "api/services/morvo_live_url_tools.h"
#include "crash/crash_manager.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/app_group/application_group.h"
#include "platform/network/reachability.h"
#include "platform/system/application_state.h"
#include "report/qiv_live_event_report_util.h"

namespace {

// Compared with "greater than", so a message of length 4000 is sent and one of 4001 is refused.
constexpr int kMaxMessageLength = 4000;

}  // namespace

// ---- construction and teardown ----

void MorvoInstallInteractivePusherFactory() {
  // An already installed factory wins, so calling this again, or after another factory was set,
  // changes nothing.
  if (MorvoGetInteractivePusherFactory()) return;
  MorvoSetInteractivePusherFactory([](const std::shared_ptr<MorvoLivePushConfig>& config) {
    return std::unique_ptr<MorvoInteractivePusher>(MorvoRTCLivePusher::initWithConfig(config));
  });
}

MorvoRTCLivePusher::MorvoRTCLivePusher(std::shared_ptr<MorvoLivePushConfig> config)
    : config_(std::move(config)), reporter_([](MorvoLivePushStatsInfo*) { return false; }) {
  timer_factory_ = [](int64_t interval_ms, std::function<void()> fire) {
    return MorvoStartThreadTimer(interval_ms, true, std::move(fire));
  };
}

// Tears down only if destory has not run yet. A pusher whose Init failed is already marked as
// destroyed and skips it too.
MorvoRTCLivePusher::~MorvoRTCLivePusher() {
  if (!is_destoryed_) destory();
  // destory leaves a running music progress timer; it ends with the pusher.
  stopBGMProcessTimer();
}

std::unique_ptr<MorvoRTCLivePusher> MorvoRTCLivePusher::initWithConfig(
    const std::shared_ptr<MorvoLivePushConfig>& config) {
  // Writes into the caller's own configuration object: after this call the caller also sees H264
  // where it had set H265.
  if (config && config->videoHardEncoderCodec == MorvoLivePushVideoEncoderCodecH265) {
    config->videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH264;
  }
  std::unique_ptr<MorvoRTCLivePusher> pusher(new MorvoRTCLivePusher(config));
  if (!pusher->Init()) {
    // Keeps the destructor from running destory on a half-built pusher. destory frees the shared
    // proxy, which may be serving another pusher at that moment.
    pusher->is_destoryed_ = true;
    return nullptr;
  }
  return pusher;
}

// Both checks run before anything process-wide is touched, so a refused pusher leaves no observer,
// notifier or proxy setup behind.
bool MorvoRTCLivePusher::Init() {
  status_monitor_ = std::make_unique<MorvoPusherStatusCheck>();
  if (!status_monitor_->checkPusherCanInit()) return false;
  // config_ may still be null here. The dereferences further down rely on this check having
  // refused a null configuration.
  if (!status_monitor_->checkConfigValueLegitimate(config_.get())) {
    RTC_PUSHER_ERROR("Pusher Init Param Error");
    return false;
  }
  engine::NativeLivePusher::InitCloudConfig("");
  if (!crash_manager_) crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();
  network_reachability_ = platform::Reachability::ReachabilityForInternetConnection();
  network_reachability_->StartNotifier([this](platform::NetworkStatus) {
    // The notifier and the observers below capture this. Going through Deliver keeps them from
    // acting on the pusher once destory has closed the gate.
    Deliver([this] {
      MorvoPusherStatusCheck::checkCurrentNetwork(network_reachability_.get(), kRtcPusherTag);
    });
  });
  // Looks at the network once right away instead of waiting for the first change.
  MorvoPusherStatusCheck::checkCurrentNetwork(network_reachability_.get(), kRtcPusherTag);
  current_zoom_ = 1.0f;
  push_size_ = config_->getPushResolution();
  is_push_mirror_ = config_->pushMirror;
  is_preview_mirror_ = config_->previewMirror;
  camera_type_ = config_->cameraType;
  current_target_bitrate_ = config_->targetVideoBitrate();
  current_min_bitrate_ = config_->minVideoBitrate();
  flash_ = config_->flash;
  watermark_count_ = 0;
  is_use_blue_tooth_ = false;
  // The returned ids are kept because destory needs them to remove the observers again.
  application_observers_.push_back(platform::AddApplicationObserver(
      platform::ApplicationEvent::kWillResignActive,
      [this] { Deliver([this] { applicationWillResignActive(); }); }));
  application_observers_.push_back(platform::AddApplicationObserver(
      platform::ApplicationEvent::kDidBecomeActive,
      [this] { Deliver([this] { applicationDidBecomeActive(); }); }));
  pusherTypeChangedWithStatus(MorvoLivePushStatusInitialized);
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  // The delegate is set before the engine is set up, so a callback raised during the setup already
  // has a receiver.
  proxy->setPusherDelegate(this);
  proxy->setupEngineWithConfig(config_);
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Init");
  return true;
}

// Stops push and preview first, while the engine and the host's delegates are still reachable,
// then closes the gate, and only then lets go of the proxy.
void MorvoRTCLivePusher::destory() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Destory");
  // Set first, so the destructor will not start a second teardown.
  is_destoryed_ = true;
  stopBGMAsync();
  stopPush();
  // stopPush leaves the status at push stopping; this puts it back to previewing, the state from
  // which the preview is stopped.
  pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
  // Runs before the gate closes, so the host still gets its onPreviewStoped.
  stopPreview();
  for (int64_t id : application_observers_) platform::RemoveApplicationObserver(id);
  application_observers_.clear();
  StopScreenCapture();
  crash_manager_.reset();
  // No host delegate runs once the gate is closed.
  host_gate_.Reset(nullptr);
  error_delegate_ = nullptr;
  info_delegate_ = nullptr;
  network_delegate_ = nullptr;
  custom_filter_delegate_ = nullptr;
  custom_detector_delegate_ = nullptr;
  destoryCountDownTimer();
  if (network_reachability_) network_reachability_->StopNotifier();
  network_reachability_.reset();
  bgm_delegate_ = nullptr;
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  // Another pusher may have registered itself with the shared proxy since; its registration is
  // left alone.
  if (proxy->pusherDelegate() == this) proxy->setPusherDelegate(nullptr);
  // This local reference would keep the proxy alive past freeInstance, so it is dropped first.
  proxy.reset();
  MorvoRTCEngineProxy::freeInstance();
  MorvoLiveURLTools::destory();
  pusherTypeChangedWithStatus(MorvoLivePushStatusIdle);
}

// Asks the proxy anew each time, because the engine may be absent. Callers test for null and hold
// the shared pointer while they use the engine.
std::shared_ptr<QivRtcEngine> MorvoRTCLivePusher::Engine() {
  return MorvoRTCEngineProxy::sharedInstance()->rtcEngine();
}

// Runs the body only while the gate still has a target. The entry and the scope both live until
// the body returns, so the whole delivery takes place inside them. After the gate is closed the
// call does nothing.
void MorvoRTCLivePusher::Deliver(const std::function<void()>& body) {
  MorvoRTCDeliveryGate<MorvoRTCLivePusher>::Entry entry(&host_gate_);
  if (!entry.target()) return;
  const MorvoHostDeliveryScope delivering;
  body();
}

void MorvoRTCLivePusher::Report(int64_t group, MorvoPushReporter::Params params) {
  reporter_.Report(group, params);
}

void MorvoRTCLivePusher::pusherTypeChangedWithStatus(int64_t status) {
  if (status_monitor_) status_monitor_->setPushStatus(status);
}

void MorvoRTCLivePusher::bgmTypeChangedWithStatus(int64_t status) {
  if (status_monitor_) status_monitor_->setBgmStatus(status);
}

// Gives 0 until Init has created the monitor; status changes before that are dropped in the same
// way.
int64_t MorvoRTCLivePusher::getLiveStatus() const {
  return status_monitor_ ? status_monitor_->pushStatus() : 0;
}

int64_t MorvoRTCLivePusher::bgmStatusForTesting() const {
  return status_monitor_ ? status_monitor_->bgmStatus() : 0;
}

// ---- delegates ----

void MorvoRTCLivePusher::setErrorDelegate(MorvoLivePusherErrorDelegate* d) {
  error_delegate_ = d;
  RTC_PUSHER_DEBUG("Set Error Delegate");
}
// Keeps a bare pointer and takes no ownership. Deliveries load it when they run, so the host can
// replace it or clear it with null between notices.
void MorvoRTCLivePusher::setInfoDelegate(MorvoLivePusherInfoDelegate* d) {
  info_delegate_ = d;
  RTC_PUSHER_DEBUG("Set Info Delegate");
}
void MorvoRTCLivePusher::setNetworkDelegate(MorvoLivePusherNetworkDelegate* d) {
  network_delegate_ = d;
  RTC_PUSHER_DEBUG("Set Network Delegate");
}
void MorvoRTCLivePusher::setBGMDelegate(MorvoLivePusherBGMDelegate* d) {
  bgm_delegate_ = d;
  RTC_PUSHER_DEBUG("Set BGM Delegate");
}
void MorvoRTCLivePusher::setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* d) {
  audio_sample_delegate_ = d;
  RTC_PUSHER_DEBUG("Set AudioSampleDelegate Delegate");
}
void MorvoRTCLivePusher::setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* d) {
  snapshot_delegate_ = d;
  RTC_PUSHER_DEBUG("Set Snapshot Delegate");
}
void MorvoRTCLivePusher::setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* d) {
  custom_filter_delegate_ = d;
  RTC_PUSHER_DEBUG("Set custom filter Delegate");
}
void MorvoRTCLivePusher::setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* d) {
  custom_detector_delegate_ = d;
  RTC_PUSHER_DEBUG("Set custom detector Delegate");
}

// ---- preview ----

uint64_t MorvoRTCLivePusher::PreviewRenderMode() const {
  // Maps the display mode to the engine's numbering: 1 becomes 2, 2 becomes 3, and 0 or any other
  // value becomes 0. pause uses a different mapping for the still picture.
  switch (config_->previewDisplayMode) {
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

// A result of 0 means only that the engine was asked to start. The host's started notice depends
// on the proxy's onFirstLocalVideoFrameDrawn, so the status set here is still "starting".
int32_t MorvoRTCLivePusher::startPreview(MorvoView* view) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher startPreview %s", "Sync");
  if (!view) {
    RTC_PUSHER_ERROR("Preview View Illegality");
    return -2;
  }
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) {
    RTC_PUSHER_ERROR("StartPreview Sequence Error");
    return -4;
  }
  RTC_PUSHER_DEBUG("Preview view frame: {{%g, %g}, {%g, %g}}", view->bounds.x, view->bounds.y,
                   view->bounds.width, view->bounds.height);
  QivVideoCanvas canvas;
  canvas.view = view;
  canvas.renderMode = PreviewRenderMode();
  canvas.mirrorMode = config_->previewMirror ? 1 : 0;
  // The view is bound before startPreview, so the first frames have somewhere to go.
  engine->setLocalViewConfig(&canvas, kRtcMainVideoTrack);
  {
    std::lock_guard<std::mutex> lock(canvas_mu_);
    // A copy is kept for later use, under its own lock; the canvas given to the engine is a local
    // that ends with this method.
    local_video_canvas_ = std::make_unique<QivVideoCanvas>(canvas);
  }
  engine->startPreview();
  pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewStarting);
  Report(kPusherReportAction, {{"value", "startPreview"}});
  return 0;
}

int32_t MorvoRTCLivePusher::stopPreview() {
  RTC_PUSHER_DEBUG("stopPreview");
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) {
    RTC_PUSHER_ERROR("StartPreview Sequence Error");
    return -4;
  }
  // The result is returned but does not steer anything: the status, the notice and the report
  // follow even when it is not 0.
  const int32_t result = engine->stopPreview();
  pusherTypeChangedWithStatus(MorvoLivePushStatusInitialized);
  Deliver([this] {
    if (MorvoLivePusherInfoDelegate* d = info_delegate_.load()) {
      d->onPreviewStoped(weak_live_pusher_.load());
    }
  });
  Report(kPusherReportAction, {{"value", "stopPreview"}});
  return result;
}

// ---- push ----

int32_t MorvoRTCLivePusher::startPushWithURL(const std::string& url) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher startPush Sync");
  return startPushWithURL(url, true);
}

// The checks run from the address to the state: prefix, credentials, kind of stream, then engine.
// A malformed address therefore gives -2 even without an engine. The sync flag changes only the
// log line.
int32_t MorvoRTCLivePusher::startPushWithURL(const std::string& url, bool sync) {
  // Push URLs carry the token: only the part before the query is logged.
  RTC_PUSHER_DEBUG("StartPush :%s url:%s", sync ? "Sync" : "Async",
                   MorvoURLWithoutQuery(url).c_str());
  const std::string prefix = MorvoInteractivePushPrefix();
  if (url.empty() || url.compare(0, prefix.size(), prefix) != 0) {
    RTC_PUSHER_ERROR("startPushWithURL PushURL Illegality");
    return -2;
  }
  std::shared_ptr<MorvoRTCEngineProxy> proxy = MorvoRTCEngineProxy::sharedInstance();
  auto credentials = MorvoRTCEngineProxy::dictionaryFromURL(url.substr(prefix.size()));
  // The room, the application and the user are what a join needs: an address without one is
  // malformed whether or not there is an engine to join with.
  auto has = [&](const char* key) {
    // Dereferences credentials without a test, so the condition below has to ask for !credentials
    // first and rely on its short circuit.
    auto it = credentials->find(key);
    return it != credentials->end() && !it->second.empty();
  };
  if (!credentials || !has("channelId") || !has("sdkAppId") || !has("userId")) {
    RTC_PUSHER_ERROR("PushURL Illegality");
    return -2;
  }
  // Checked only once the address has proved well formed, so a bad address gives -2 in these modes
  // too.
  if (config_->audioOnly || config_->videoOnly) return -5;
  // A well-formed address without an engine to publish with is a refusal of state, not of the
  // address.
  if (!proxy->rtcEngine()) {
    RTC_PUSHER_ERROR("startPushWithURL pusher Illegality");
    return -4;
  }
  // Reset before the join, as is the status below: the engine may answer on another thread before
  // publishToRTCRoom returns, and a later reset would wipe out that answer.
  is_call_back_push_success_ = false;
  pusherTypeChangedWithStatus(MorvoLivePushStatusPushStarting);
  const std::string push_id = createUUID();
  RTC_PUSHER_DEBUG("StartPush with pushId :%s ", push_id.c_str());
  // Each start gets a fresh id, set before the join so that it is in place for the reports the
  // join raises.
  QivLiveEventReportUtil::sharedInstance().setPushId(push_id);
  if (proxy->publishToRTCRoom(*credentials) < 0) return -2;
  {
    std::lock_guard<std::mutex> lock(url_mu_);
    // Stored only after the join was accepted, so a refused address never replaces the one that
    // restartPush and reconnectPushAsync go back to.
    current_url_ = url;
  }
  Report(kPusherReportAction, {{"value", "startPush"}});
  return 0;
}

// The stored address is kept, so restartPush still works after a stop. The answer is 0 even if
// nothing was being pushed.
int32_t MorvoRTCLivePusher::stopPush() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher stopPush");
  pusherTypeChangedWithStatus(MorvoLivePushStatusPushStopping);
  is_call_back_push_success_ = false;
  MorvoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
  Report(kPusherReportAction, {{"value", "stopPush"}});
  return 0;
}

int32_t MorvoRTCLivePusher::reconnectPushAsync() {
  const std::string url = getPushURL();
  if (url.empty()) {
    RTC_PUSHER_ERROR("reconnectPushAsync no push to reconnect");
    // The refusal is told twice, by the return value and to the network delegate, as the overload
    // below does.
    ReportRefusedRestart(true, -4);
    return -4;
  }
  return reconnectPushAsync(url);
}

int32_t MorvoRTCLivePusher::reconnectPushAsync(const std::string& url) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Reconnect Async");
  // The old room is left before the new address has been checked. With a bad address the old push
  // is therefore over, the result is -2 and onReconnectError is raised.
  MorvoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
  pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
  const int32_t result = startPushWithURL(url);
  if (result != 0) ReportRefusedRestart(true, result);
  return result;
}

int32_t MorvoRTCLivePusher::restartPush() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher RestartPush Sync");
  return restartPushWithSync(true);
}

int32_t MorvoRTCLivePusher::restartPushAsync() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher RestartPush Async");
  return restartPushWithSync(false);
}

// Both variants do their work before returning. They differ only on refusal: the synchronous one
// answers by its return value alone, the asynchronous one also tells the network delegate.
int32_t MorvoRTCLivePusher::restartPushWithSync(bool sync) {
  RTC_PUSHER_DEBUG("RestartPush %s", sync ? "Sync" : "Async");
  // Taken as a copy, since startPushWithURL stores into the same field again under the lock.
  const std::string url = getPushURL();
  // Nothing was pushed yet: there is no push to restart, which is a matter of state.
  int32_t result = -4;
  if (url.empty()) {
    RTC_PUSHER_ERROR("RestartPush Sequence Error");
  } else {
    MorvoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
    pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
    result = startPushWithURL(url);
  }
  if (result != 0 && !sync) ReportRefusedRestart(false, result);
  return result;
}

// A refused reconnect goes to onReconnectError and a refused restart to onConnectFail. A restart
// with no earlier push carries the code -4 and the text "restart push refused, result -4".
void MorvoRTCLivePusher::ReportRefusedRestart(bool reconnect, int32_t result) {
  const MorvoLivePushError error{
      result, reconnect ? "reconnect push refused, result " + std::to_string(result)
                        : "restart push refused, result " + std::to_string(result)};
  Deliver([&] {
    MorvoLivePusherNetworkDelegate* d = network_delegate_.load();
    if (!d) return;
    if (reconnect) {
      d->onReconnectError(weak_live_pusher_.load(), error);
    } else {
      d->onConnectFail(weak_live_pusher_.load(), error);
    }
  });
}

int32_t MorvoRTCLivePusher::pause() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Pause");
  std::shared_ptr<MorvoImage> image = config_->pauseImg;
  // Without a pause picture nothing happens: the camera goes on, the pusher is not marked as
  // paused, and the answer is still 0.
  if (!image) return 0;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) {
    RTC_PUSHER_ERROR("pause Illegality");
    return -4;
  }
  // The camera is switched off before the external source takes its place, and the picture is sent
  // last, once the engine expects external data.
  engine->enableLocalVideo(false);
  const int64_t mode = config_->previewDisplayMode;
  // The display mode sets how the still picture is fitted: 0 gives 1, 2 gives 3, and 1 or any
  // other value gives 2.
  engine->setExternalVideoSource(true, false, 0, mode == 0 ? 1 : mode == 2 ? 3 : 2);
  is_video_paused_ = true;
  Report(kPusherReportAction, {{"value", "pause"}});
  Deliver([this] {
    if (MorvoLivePusherInfoDelegate* d = info_delegate_.load()) {
      d->onPushPaused(weak_live_pusher_.load());
    }
  });
  // dataPtr is a bare address into this copy, which lives until pause returns.
  std::vector<uint8_t> pixels = image->pixels;
  QivRtcVideoDataSample sample;
  sample.format = 7;
  sample.type = 0;
  sample.dataPtr = static_cast<int64_t>(reinterpret_cast<intptr_t>(pixels.data()));
  // With a row length of 16 bytes and 4 rows this is 64. Without a row length, 4 bytes per pixel
  // are assumed, so a 4 by 4 picture also gives 64. The cast comes first so that the product is
  // computed in 64 bits.
  sample.dataLength = image->bytesPerRow > 0
                          ? static_cast<int64_t>(image->bytesPerRow) * image->height
                          : static_cast<int64_t>(image->width) * image->height * 4;
  sample.width = image->width;
  sample.height = image->height;
  sample.strideY = image->bytesPerRow;
  return engine->setExternalImageData(sample, 0);
}

int32_t MorvoRTCLivePusher::resume() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Resume Sync");
  return resumeWithSync(true);
}

int32_t MorvoRTCLivePusher::resumeAsync() {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher Resume Async");
  return resumeWithSync(false);
}

int32_t MorvoRTCLivePusher::resumeWithSync(bool) {
  // Calling it while nothing is paused is harmless and answers 0, without a notice or a report.
  if (!is_video_paused_) return 0;
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) {
    RTC_PUSHER_ERROR("resume Illegality");
    return -4;
  }
  engine->enableLocalVideo(true);
  is_video_paused_ = false;
  Deliver([this] {
    if (MorvoLivePusherInfoDelegate* d = info_delegate_.load()) {
      d->onPushResumed(weak_live_pusher_.load());
    }
  });
  Report(kPusherReportAction, {{"value", "resume"}});
  // Hands the picture back from the external source to the camera, which was switched on above;
  // its result is what the caller gets.
  return engine->setExternalVideoSource(false, false, 0, 2);
}

void MorvoRTCLivePusher::applicationWillResignActive() {
  // A pause the host asked for is left alone, so becoming active will not undo it. Without a
  // running push or a pause picture there is nothing to do either.
  if (is_video_paused_ || !isPushing() || !config_->pauseImg) return;
  pause();
  video_paused_by_resign_active_ = true;
}

void MorvoRTCLivePusher::applicationDidBecomeActive() {
  // Undoes only a pause made by applicationWillResignActive. If the host resumed in the meantime,
  // resume finds nothing paused and just returns 0.
  if (!video_paused_by_resign_active_) return;
  resume();
  video_paused_by_resign_active_ = false;
}

bool MorvoRTCLivePusher::isPushing() const {
  return MorvoRTCEngineProxy::sharedInstance()->isPushing();
}

std::string MorvoRTCLivePusher::getPushURL() const {
  // Returns a copy made under the lock, so a push started on another thread cannot change the
  // string while it is read.
  std::lock_guard<std::mutex> lock(url_mu_);
  return current_url_;
}

int32_t MorvoRTCLivePusher::setLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  // The log is the process's: interactive mode sets it as the class settings do.
  engine::NativeLivePusher::SetLogPath(path, max_part_file_size_kb);
  return 0;
}

int32_t MorvoRTCLivePusher::setLogLevel(int32_t level) {
  engine::NativeLivePusher::SetLogLevel(level);
  return 0;
}

std::string MorvoRTCLivePusher::getSDKVersion() {
  const std::string version = engine::NativeLivePusher::GetSDKVersion();
  RTC_PUSHER_DEBUG("SDK Version:%s", version.c_str());
  return version;
}

std::string MorvoRTCLivePusher::createUUID() { return MorvoLivePusherCore::createUUID(); }

int32_t MorvoRTCLivePusher::sendMessage(const std::string& message, int32_t repeat_count,
                                        int32_t delay_time, bool key_frame_only) {
  return sendMessageInternal(message, repeat_count, delay_time, key_frame_only, false);
}

int32_t MorvoRTCLivePusher::sendMessageInternal(const std::string& message, int32_t repeat_count,
                                                int32_t, bool, bool) {
  RTC_PUSHER_DEBUG("MorvoRTCLivePusher sendMessage:%s ", message.c_str());
  if (message.empty()) {
    RTC_PUSHER_ERROR("sendMessageInternal msg error");
    return -2;
  }
  // Over the limit is treated like an empty message, as a bad argument with -2, and both are
  // refused before the engine is looked up.
  if (MorvoLiveAssistTools::getStringlength(message) > kMaxMessageLength) {
    RTC_PUSHER_ERROR("msg string length range : 0 - 4000 byte");
    return -2;
  }
  std::shared_ptr<QivRtcEngine> engine = Engine();
  if (!engine) {
    RTC_PUSHER_ERROR("pusher Illegality");
    return -4;
  }
  // The characters go out as raw bytes without a closing zero, so "hi" is sent as two bytes.
  engine->sendMediaExtensionMsg(std::vector<uint8_t>(message.begin(), message.end()), repeat_count);
  return 0;
}

// The proxy decides here: it answers -4 until the room is joined, and after that it accepts a null
// configuration as an update too.
int32_t MorvoRTCLivePusher::setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig* config) {
  return MorvoRTCEngineProxy::sharedInstance()->setLiveMixTranscodingConfig(config);
}
