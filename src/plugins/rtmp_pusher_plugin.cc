/*
 * Sends encoded audio and video to an RTMP server through an IRtmp pusher. Control calls go
 * through Invoke to the plugin's task queue, which owns the status, the packet queues and the
 * push's clock. DataProcess stamps packets on that clock and queues them; OnIdle sends one at a
 * time, called by Enqueue at once or by the periodic Drain that Init starts. Video waits for a key
 * frame, which sets the time origin, and audio is held until then. Stopping, aborting, SEI and the
 * getters bypass the queue and reach the pusher under pusher_lock_, so a blocked send does not
 * hold them up.
 */
#include "plugins/rtmp_pusher_plugin.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "common/pusher_records/packet.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "core/consume_notifier.h"
#include "core/core_location.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_base_dispatcher.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_pusher.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RtmpPusherPlugin";
constexpr char kFile[] = "rtmp_pusher_plugin.cc";
constexpr int32_t kDrainPeriodMs = 10;
// With more data tasks than this waiting, Enqueue just queues the packet, so that intake goes
// before sending.
constexpr int32_t kMaxWaitingDataTasks = 5;
// Floor for the pause before each connection attempt, whatever shorter interval was configured.
constexpr int32_t kMinReconnectSleepMs = 1000;
constexpr int32_t kKeyFrameRequestEvent = 1;
// Audio held while waiting for a key frame spans at most this much capture time; older audio
// could never be sent once the key frame comes.
constexpr int64_t kMaxHeldAudioUs = 5000000;

#define PLUGIN_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

// Plain RTMP, the scheme in any case; its variants are refused.
bool IsPlainRtmpUrl(const std::string& url) {
  return rtc::StreamUrlScheme(url) == rtc::StreamScheme::kRtmp;
}
bool IsConfig(const Packet& p) { return (p.kind & 8) != 0; }
bool IsAudio(const Packet& p) { return (p.kind & 2) != 0; }
// The audio bit wins: a kind with both bits 1 and 2 set, such as 3, counts as audio.
bool IsVideo(const Packet& p) { return !IsAudio(p) && (p.kind & 1) != 0; }

}  // namespace

RtmpPusherPlugin::RtmpPusherPlugin(MicroCoreHandler* core, int32_t id,
                                   const std::string& flash_version)
    : PluginInterface(core, id, "RtmpPusher", "rtmp", nullptr, kPluginThreadModeFixed),
      flash_version_(flash_version),
      factory_([]() -> std::unique_ptr<IRtmp> {
        // A failed allocation gives a null pusher instead of an exception, hence the null tests on
        // pusher_ further down.
        return std::unique_ptr<IRtmp>(new (std::nothrow) RtmpPusher());
      }) {}

RtmpPusherPlugin::~RtmpPusherPlugin() {
  if (looper_) GetTaskQueue()->StopLooperTask(looper_);
}

template <typename Fn>
int32_t RtmpPusherPlugin::Invoke(const char* name, Fn fn) {
  int32_t result = kRtmpPusherErrStatus;  // when the queue no longer runs tasks
  // The task uses this call's locals by reference, so it relies on InvokeInternal not returning
  // while the task can still run.
  GetTaskQueue()->InvokeInternal(rtc::Location(name, kFile), [&] {
    result = fn();
    // Any control task may have changed the queues, the limits or the time-out count, so whether
    // the drain may rest is decided again after each.
    HoldDrainWhileIdle();
  });
  return result;
}

int32_t RtmpPusherPlugin::Init(const PusherInitReq& req) {
  return Invoke("Init", [&] { return InitOnQueue(req); });
}
int32_t RtmpPusherPlugin::Start(const std::string& url) {
  return Invoke("Start", [&] { return StartOnQueue(url); });
}
int32_t RtmpPusherPlugin::Reset() {
  return Invoke("Reset", [&] { return ResetOnQueue(); });
}
int32_t RtmpPusherPlugin::Uninit() {
  return Invoke("Uninit", [&] { return UninitOnQueue(); });
}
int32_t RtmpPusherPlugin::Reconnect(const std::string& url) {
  return Invoke("Reconnect", [&] { return ReconnectOnQueue(url); });
}

void RtmpPusherPlugin::SetPusherFactory(PusherFactory factory) {
  // Runs on the queue, so the factory cannot change in the middle of CreatePusher. A pusher that
  // already exists stays in use; the new factory serves the next one.
  Invoke("SetPusherFactory", [&] {
    factory_ = std::move(factory);
    return 0;
  });
}

// ---- Control path ----

void RtmpPusherPlugin::CreatePusher() {
  // Built before the lock is taken, so a slow constructor does not hold up the getters or Abort.
  std::unique_ptr<IRtmp> pusher = factory_();
  std::lock_guard<std::mutex> lock(pusher_lock_);
  pusher_ = std::move(pusher);
  // Abort sets its flag before it takes the lock: a pusher it did not see sees the flag.
  if (aborted_) pusher_->Abort();
}

void RtmpPusherPlugin::DestroyPusher() {
  // Declared outside the locked block: the pusher is destroyed after the lock is released, and
  // threads waiting for the lock find a null pointer at once.
  std::unique_ptr<IRtmp> gone;
  {
    std::lock_guard<std::mutex> lock(pusher_lock_);
    gone = std::move(pusher_);
  }
}

int32_t RtmpPusherPlugin::InitOnQueue(const PusherInitReq& req) {
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherInitReq, current status = %d", status_.load());
  // A repeated Init reports success but applies none of the new settings. If the factory gave no
  // pusher the first time, a further Init tries again.
  if (status_ != kStatusUninitialised && pusher_) return 0;
  CreatePusher();
  max_connect_retry_ = req.connectRetryCount;
  // An interval of 0 or less keeps the current one.
  if (req.connectRetryInterval > 0) reconnect_interval_ms_ = req.connectRetryInterval;
  audio_only_ = req.audioOnly;
  pts_max_diff_ = req.ptsMaxDiff;
  max_send_timeouts_ = req.maxSendTimeouts;
  max_video_queue_ = req.maxVideoQueue;
  keep_video_queue_ = req.keepVideoQueue;
  hevc_ = req.hevc != 0;
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherInitReq timeout %d ptsMaxDiff %lld",
             req.connectRetryCount * req.sendDataTimeout, static_cast<long long>(pts_max_diff_));
  // A time-out of 0 would abort every wait at once: keep the pusher's default then.
  if (pusher_ && req.sendDataTimeout > 0) pusher_->SetSendTimeout(req.sendDataTimeout);
  status_ = kStatusInitialised;
  current_connect_retry_ = 0;
  send_timeouts_ = 0;
  stats_.first_dts_sent = kNoTimestamp;
  ResetTimeOrigin();
  if (!looper_) {
    // The drain task holds a weak pointer, so it does not keep the plugin alive and does nothing
    // once the plugin is gone.
    std::weak_ptr<PluginInterface> weak = weak_from_this();
    looper_ = GetTaskQueue()->StartLooperTask(kDrainPeriodMs, [weak] {
      if (auto self = weak.lock()) static_cast<RtmpPusherPlugin*>(self.get())->Drain();
    });
  }
  return 0;
}

int32_t RtmpPusherPlugin::StartOnQueue(const std::string& url) {
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherStartReq, current status = %d", status_.load());
  if (status_ == kStatusPushing) return kRtmpPusherErrStatus;
  // A start with no Init before it, or after Uninit, makes its own pusher and uses the settings as
  // they stand.
  if (status_ == kStatusUninitialised) {
    CreatePusher();
    status_ = kStatusInitialised;
  }
  stats_.ResetAllStatisticsInfo();
  // Takes back an earlier StopWorking. ReconnectOnQueue leaves the flag as it is, so after a stop
  // it takes a new start to connect again.
  stop_requested_ = false;
  unsendable_video_noticed_ = false;
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherStartReq url %s, %lld",
             rtc::LoggableUrl(url).c_str(), static_cast<long long>(GetTimeUs()));
  url_ = url;
  connected_notified_ = false;
  // Stands when there is no pusher to connect with. A refused scheme is reported as a failed
  // connection instead.
  int32_t result = kRtmpConnectBadUrl;
  if (!IsPlainRtmpUrl(url)) {
    PLUGIN_LOG(rtc::kLogError, "push url scheme not supported: %s", rtc::LoggableUrl(url).c_str());
    result = kRtmpConnectFailed;
  } else if (pusher_) {
    result = pusher_->Connect(url.c_str(), &OnSendTimeoutThunk, this, flash_version_.c_str());
  }
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherStartReq done %lld",
             static_cast<long long>(GetTimeUs()));
  uint32_t code;
  switch (result) {
    case kRtmpConnectOk:
      // The link can already be down again when Connect returns, so the push counts as started
      // only if it is still connected.
      code = pusher_->IsConnected() ? kRtmpEventPushStarted : kRtmpEventStartStreamFailed;
      break;
    case kRtmpConnectBadUrl:
      code = kRtmpEventStartBadUrl;
      break;
    case kRtmpConnectSetupUrlFailed:
      code = kRtmpEventStartUrlSetupFailed;
      break;
    case kRtmpConnectFailed:
      code = kRtmpEventStartConnectFailed;
      break;
    default:
      code = kRtmpEventStartStreamFailed;
  }
  if (code == kRtmpEventPushStarted) connected_notified_ = true;
  PLUGIN_LOG(rtc::kLogDebug, "===> OnService RTMPPusherStartReq url ret %d, type %d", result,
             static_cast<int>(code));
  Raise(code);
  current_connect_retry_ = 0;
  send_timeouts_ = 0;
  wait_key_frame_ = true;
  // On failure the status stays as it was, so Start can be called again, and the caller gets the
  // event code as the result.
  if (code != kRtmpEventPushStarted) return static_cast<int32_t>(code);
  status_ = kStatusPushing;
  // Packets left from before this push would carry times of another clock. The clear also unsets
  // the origin, so the key frame requested next defines time 0.
  ClearPacketQueues();
  RequestKeyFrame();
  return 0;
}

int32_t RtmpPusherPlugin::ResetOnQueue() {
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherStoptReq, current status = %d", status_.load());
  if (status_ != kStatusPushing) return kRtmpPusherErrStatus;
  if (pusher_) pusher_->Disconnect();
  connected_notified_ = false;
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherStopReq done %lld",
             static_cast<long long>(GetTimeUs()));
  status_ = kStatusStopped;
  Raise(kRtmpEventPushStopped);
  current_connect_retry_ = 0;
  send_timeouts_ = 0;
  // Lets the next push report its first frames again. A reconnection does not pass here, so it
  // does not repeat a report already made.
  first_audio_sent_ = false;
  first_video_sent_ = false;
  first_frame_pending_ = true;
  stats_.ResetAllStatisticsInfo();
  stats_.ClearFrameRateMeters();
  ClearPacketQueues();  // also the time origin and the last pts sent
  return 0;
}

int32_t RtmpPusherPlugin::UninitOnQueue() {
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherUninitReq, current status = %d", status_.load());
  if (status_ == kStatusUninitialised) return kRtmpPusherErrStatus;
  // After a Reset the pusher is already disconnected, so this is needed just for the other
  // statuses.
  if (status_ != kStatusStopped && pusher_) pusher_->Disconnect();
  DestroyPusher();
  connected_notified_ = false;
  status_ = kStatusUninitialised;
  current_connect_retry_ = 0;
  send_timeouts_ = 0;
  first_audio_sent_ = false;
  first_video_sent_ = false;
  first_frame_pending_ = true;
  stats_.ResetAllStatisticsInfo();
  // Stopped here as well as in the destructor. HoldDrainWhileIdle, which Invoke runs right after
  // this, sees the null looper and returns.
  if (looper_) {
    GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
  }
  return 0;
}

int32_t RtmpPusherPlugin::ReconnectOnQueue(const std::string& url) {
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherReconnectReq, current status = %d",
             status_.load());
  if (status_ == kStatusUninitialised) {
    CreatePusher();
    status_ = kStatusInitialised;
  }
  // An unusable address does not replace the stored one: the reconnection then goes to the last
  // address used, and fails only if that is not plain RTMP either.
  if (IsPlainRtmpUrl(url)) url_ = url;
  if (!IsPlainRtmpUrl(url_)) {
    Raise(kRtmpEventReconnectFailed);
    return kRtmpConnectFailed;
  }
  // Holds the queue for the whole sequence, waits included. After a Reset the status is stopped,
  // so this gives -1 without raising an event.
  const int32_t result = ReconnectWithRetry(max_connect_retry_, reconnect_interval_ms_);
  if (result != 0) return result;
  PLUGIN_LOG(rtc::kLogDebug, "OnService RTMP PusherReconnectReq connect success");
  status_ = kStatusPushing;
  current_connect_retry_ = 0;
  send_timeouts_ = 0;
  return 0;
}

int32_t RtmpPusherPlugin::StopWorking() {
  {
    // Set under the lock that SleepUnlessStopped waits with. Otherwise the flag could change
    // between its test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(stop_lock_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  // The queue takes this lock to replace the pusher, not to connect or send. Stop therefore gets
  // through to a blocked call, and the pusher cannot be destroyed during it.
  std::lock_guard<std::mutex> lock(pusher_lock_);
  if (pusher_) pusher_->Stop();
  return 0;
}

int32_t RtmpPusherPlugin::Abort() {
  // Start clears stop_requested_ but not this flag, so a pusher created later is aborted as well.
  aborted_ = true;
  {
    std::lock_guard<std::mutex> lock(pusher_lock_);
    if (pusher_) pusher_->Abort();
  }
  return StopWorking();
}

int32_t RtmpPusherPlugin::AddSeiInfo(PusherAddSeiInfoReq req) {
  if (status_ != kStatusPushing) {
    PLUGIN_LOG(rtc::kLogError, "OnService::PusherAddSeiInfoReq, status = %d", status_.load());
    return kRtmpPusherErrStatus;
  }
  // Empty data is accepted and changes nothing; what was set before stays.
  if (req.data.empty()) return 0;
  // This runs on the caller's thread, so the lock keeps the queue from replacing the pusher during
  // the call.
  std::lock_guard<std::mutex> lock(pusher_lock_);
  if (pusher_) {
    // With g_delay no callback is passed, so no kRtmpEventSeiSent follows.
    pusher_->SetSei(req.data.data(), static_cast<int32_t>(req.data.size()), req.repeat,
                    req.delay_ms, req.key_frame_only, req.g_delay,
                    req.g_delay ? nullptr : &OnSeiSentThunk, this);
  }
  return 0;
}

void RtmpPusherPlugin::OnSeiSentThunk(void* user) {
  static_cast<RtmpPusherPlugin*>(user)->Raise(kRtmpEventSeiSent);
}

void RtmpPusherPlugin::OnSendTimeoutThunk(int32_t, void* user) {
  static_cast<RtmpPusherPlugin*>(user)->OnSendTimeout();
}

void RtmpPusherPlugin::OnSendTimeout() {
  PLUGIN_LOG(rtc::kLogError, "send pkt time out");
  // With a limit of 3, the first three time-outs are only counted and the fourth raises the event.
  // The count starts again at 0 after a successful send or a drop, and once it reaches the limit
  // the next OnIdle drops packets, so the event needs a further time-out before that.
  if (send_timeouts_ < max_send_timeouts_) {
    ++send_timeouts_;
    return;
  }
  Raise(kRtmpEventSendTimeout);
}

void RtmpPusherPlugin::RequestKeyFrame() {
  const int32_t encoder = video_encoder_id_;
  // Skipping the request costs only time: the wait for a key frame then ends with the encoder's
  // next regular one.
  if (audio_only_ || encoder < 0 || core() == nullptr) return;
  core()->SendMsg(encoder,
                  std::make_shared<ExEventMsg>(kKeyFrameRequestEvent, 0, 0, 0, 0, 0, 0, "", ""));
}

void RtmpPusherPlugin::Raise(uint32_t code, int32_t value1, int32_t value2) {
  if (core() != nullptr)
    core()->SendExternMsg(std::make_shared<EventNotifyReq>(code, value1, value2, id()));
}

// ---- Reconnection ----

bool RtmpPusherPlugin::SleepUnlessStopped(int32_t ms) {
  std::unique_lock<std::mutex> lock(stop_lock_);
  // True when the full time has passed, false as soon as a stop is seen. The predicate is tested
  // before the wait too, so a stop made earlier returns at once, and a spurious wake-up goes back
  // to waiting.
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Stopped(); });
}

int32_t RtmpPusherPlugin::ReconnectWithRetry(int32_t attempts, int32_t interval_ms) {
  // A sequence makes at least one attempt: a retry count of 0 turns only the automatic
  // reconnection off, and a requested one still connects (or fails) and says so.
  attempts = std::max(attempts, 1);
  const auto start = std::chrono::steady_clock::now();
  // Limits the whole sequence, connection time included, and is tested after each failed attempt.
  // With 3 attempts at 2000 ms the budget is 6000 ms: a 2 s pause and a 5 s connect make 7 s, and
  // the sequence ends after one attempt. At 500 ms the budget is 1500 ms, but each pause lasts
  // 1000 ms, so at most two attempts fit. The cast keeps the product from overflowing 32 bits.
  const int64_t budget_ms = static_cast<int64_t>(attempts) * interval_ms;
  auto elapsed_ms = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
  };
  PLUGIN_LOG(rtc::kLogDebug, "rtmp connect usetime %lld max %lld time %d", elapsed_ms(),
             static_cast<long long>(budget_ms), 0);
  // A result of -1 means the sequence was given up, and no failure event is raised for it; a real
  // failure raises the event and returns its code.
  if (Stopped()) return -1;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (status_ == kStatusStopped || !pusher_) return -1;
    if (attempt == 1) {
      PLUGIN_LOG(rtc::kLogError, "MORVO_PUSHER_EVENT_PUSH_RECONNECT_START");
      Raise(kRtmpEventReconnectStart);
    }
    // A requested reconnection may find the old link still up. Clearing the flag keeps OnIdle from
    // reporting this disconnect as a lost connection.
    if (pusher_->IsConnected()) {
      pusher_->Disconnect();
      connected_notified_ = false;
    }
    if (!SleepUnlessStopped(std::max(interval_ms, kMinReconnectSleepMs))) return -1;
    ++stats_.connect_attempts;
    PLUGIN_LOG(rtc::kLogError, "===== to connect %s", rtc::LoggableUrl(url_).c_str());
    const int32_t result =
        pusher_->Connect(url_.c_str(), &OnSendTimeoutThunk, this, flash_version_.c_str());
    if (result == kRtmpConnectOk && pusher_->IsConnected()) {
      PLUGIN_LOG(rtc::kLogError, "MORVO_PUSHER_EVENT_PUSH_RECONNECT_SUCCESS");
      connected_notified_ = true;
      // Whatever is queued was stamped on the old connection's clock. The new connection starts
      // from an unset origin and waits for a key frame again.
      ClearPacketQueues();
      RequestKeyFrame();
      Raise(kRtmpEventReconnectSuccess);
      return 0;
    }
    if (attempt == attempts || elapsed_ms() > budget_ms) {
      Raise(kRtmpEventReconnectFailed);
      PLUGIN_LOG(rtc::kLogError, "reconnect failed");
      return static_cast<int32_t>(kRtmpEventReconnectFailed);
    }
    PLUGIN_LOG(rtc::kLogError, "reconnect sleep");
    PLUGIN_LOG(rtc::kLogDebug, "rtmp connect usetime %lld max %lld time %d", elapsed_ms(),
               static_cast<long long>(budget_ms), attempt);
    if (Stopped()) return -1;
  }
  return static_cast<int32_t>(kRtmpEventReconnectFailed);
}

// ---- Data path ----

int32_t RtmpPusherPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                      const std::shared_ptr<PluginLinkInfo>&) {
  if (!data) return -2;
  auto packet = std::dynamic_pointer_cast<Packet>(data);
  if (packet && data->type == kPluginDataEncodedVideo) {
    AddVideoPacket(packet);
    HoldDrainWhileIdle();
    return 0;
  }
  if (packet && data->type == kPluginDataEncodedAudio) {
    AddAudioPacket(packet);
    HoldDrainWhileIdle();
    return 0;
  }
  // Data this plugin does not handle still has to be accounted for in the monitor, as not taken.
  GetTaskQueue()->monitor()->IncConsumeState(IsVideoDataType(data->type) ? 1 : 0, kConsumeNotTaken);
  return -2;
}

int64_t RtmpPusherPlugin::Rebase(int64_t timestamp_us) const {
  if (base_timestamp_ == kNoTimestamp) return 0;
  // From µs of capture time to ms since the push's origin. With an origin of 5000000, 5040000
  // gives 40, and 4990000 gives -10, raised to 0. Before an origin exists the result is 0.
  return std::max<int64_t>(0, (timestamp_us - base_timestamp_) / 1000);
}

void RtmpPusherPlugin::AddAudioPacket(const std::shared_ptr<Packet>& packet) {
  // Left active, the notifier reports the packet when this call returns. Cancel passes that duty
  // to SendHead or ReportDropped, so a path that keeps the packet must cancel and one that refuses
  // it must not.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), packet->type));
  if (IsConfig(*packet)) {
    // Queued in any status and reported when sent; its timestamp is rebased only then.
    audio_queue_.push_back(packet);
    notifier.Cancel();
    return;
  }
  if (status_ != kStatusPushing) {
    PLUGIN_LOG(rtc::kLogError, "OnService::AddAudioPacketReq, type = %d, status = %d", packet->kind,
               status_.load());
    return;
  }
  const int64_t capture = packet->timestamp;
  stats_.last_audio_capture_us = capture;
  stats_.audio_enqueue_delay_us = GetTimeUs() - capture;
  notifier.Cancel();  // reported when sent or dropped
  if (!audio_only_ && wait_key_frame_) {
    // The key frame still to come may have been captured before this audio: hold it until the
    // key frame says which audio is older than the picture.
    held_audio_.push_back(packet);
    // With audio held from 0 s and 2 s, a packet captured at 6 s pushes out the first (6 s apart)
    // and keeps the second (4 s). The newest packet stays in any case.
    while (held_audio_.size() > 1 && capture - held_audio_.front()->timestamp > kMaxHeldAudioUs) {
      ReportDropped(held_audio_.front());
      held_audio_.pop_front();
    }
    return;
  }
  // Reached without an origin when pushing audio only; with video, the key frame that ends the
  // wait has set it.
  if (base_timestamp_ == kNoTimestamp) base_timestamp_ = capture;
  if (capture < base_timestamp_) {
    ReportDropped(packet);  // older than the first packet sent
    return;
  }
  QueueAudio(packet);
}

void RtmpPusherPlugin::QueueAudio(const std::shared_ptr<Packet>& packet) {
  if (first_audio_timestamp_ == kNoTimestamp) first_audio_timestamp_ = packet->timestamp;
  // Overwrites the capture time in µs with push time in ms, so this must run once per packet,
  // after every comparison with capture times. first_audio_timestamp_ keeps the capture time for
  // the first-frames event.
  packet->timestamp = Rebase(packet->timestamp);
  stats_.last_audio_pts_queued = packet->timestamp;
  stats_.last_audio_pts_enqueued = packet->timestamp;
  Enqueue(&audio_queue_, packet, false);
}

void RtmpPusherPlugin::ReleaseHeldAudio(int64_t key_dts_us) {
  PacketQueue held;
  // Emptied before the loop because QueueAudio can send, find the link down and reconnect, and the
  // reconnection clears held_audio_.
  held.swap(held_audio_);
  for (const auto& packet : held) {
    // For a key frame at 5000000, audio at 4980000 is dropped and audio at 5001000 is queued. The
    // second test matters when the key frame itself is older than the origin: audio between the
    // two has no place on the push's clock.
    if (packet->timestamp < key_dts_us || packet->timestamp < base_timestamp_) {
      ReportDropped(packet);
    } else {
      QueueAudio(packet);
    }
  }
}

void RtmpPusherPlugin::DropHeldAudio() {
  for (const auto& packet : held_audio_) ReportDropped(packet);
  held_audio_.clear();
}

void RtmpPusherPlugin::AddVideoPacket(const std::shared_ptr<Packet>& packet) {
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), packet->type));
  if (status_ != kStatusPushing) {
    PLUGIN_LOG(rtc::kLogError, "OnService::AddVideoPacketReq, type = %d, status = %d", packet->kind,
               status_.load());
    return;
  }
  const int64_t dts_us = packet->timestamp;
  stats_.last_video_dts_us = dts_us;
  if (audio_only_) {
    // An audio-only push accepts video and discards it, so it does not count as dropped.
    notifier.SetState(kConsumeTaken);
    return;
  }
  // Configuration packets pass even during the wait for a key frame, since the decoder needs them
  // for it. They keep their capture time until SendHead rebases it.
  if (!IsConfig(*packet)) {
    stats_.video_enqueue_delay_us = GetTimeUs() - dts_us;
    const bool key = packet->kind == kPacketKindVideoKeyFrame;
    if (wait_key_frame_ && !key) {
      // Counted here and not through ReportDropped: the notifier is still active and reports the
      // packet itself, so ReportDropped would report it twice.
      ++stats_.video_packets_dropped;
      return;
    }
    // The first key frame starts the push's clock: nothing sent is older than it.
    if (base_timestamp_ == kNoTimestamp) base_timestamp_ = dts_us;
    if (first_video_timestamp_ == kNoTimestamp) first_video_timestamp_ = dts_us;
    packet->timestamp = Rebase(dts_us);
    // Decode times strictly rise: frames stamped alike, or older than the origin, follow on.
    if (last_video_dts_queued_ != kNoTimestamp && packet->timestamp <= last_video_dts_queued_) {
      // With 80 queued last, a frame that rebases to 80 or 60 is queued as 81.
      packet->timestamp = last_video_dts_queued_ + 1;
    }
    last_video_dts_queued_ = packet->timestamp;
    stats_.last_video_dts_queued = packet->timestamp;
    if (key && wait_key_frame_) {
      // Cleared before the release, which puts the held audio in the queue ahead of the key frame
      // itself.
      wait_key_frame_ = false;
      ReleaseHeldAudio(dts_us);
    }
    stats_.last_video_dts_enqueued = packet->timestamp;
  }
  notifier.Cancel();
  stats_.SampleUploadFps(GetTimeMs());
  Enqueue(&video_queue_, packet, true);
}

void RtmpPusherPlugin::Enqueue(PacketQueue* queue, const std::shared_ptr<Packet>& packet,
                               bool video) {
  stats_.bytes_queued += packet->size;
  queue->push_back(packet);
  (video ? stats_.video_queue_length : stats_.audio_queue_length) =
      static_cast<int64_t>(queue->size());
  stats_.SamplePacketsInBuffer(GetTimeMs(), static_cast<int64_t>(video_queue_.size()),
                               static_cast<int64_t>(audio_queue_.size()));
  // Sends at most one packet right away, to save waiting for the next drain. With many data tasks
  // waiting, the packet stays queued for a later call or the drain.
  if (GetTaskQueue()->GetDataTaskSize() <= kMaxWaitingDataTasks) OnIdle();
}

void RtmpPusherPlugin::Drain() {
  // Gives way as soon as any task waits, so a stop or a new packet is delayed by one send at most
  // and not by a whole backlog. It also ends when OnIdle makes no progress, which keeps a failing
  // send from spinning.
  while (OnIdle() && (!audio_queue_.empty() || !video_queue_.empty()) &&
         GetTaskQueue()->GetCommandTaskSize() == 0 && GetTaskQueue()->GetDataTaskSize() == 0) {
  }
  HoldDrainWhileIdle();
}

void RtmpPusherPlugin::HoldDrainWhileIdle() {
  // A drain finds nothing to do with both queues empty and no drop due: its periods then pass
  // without waking this thread. Every task that can change that ends here.
  if (!looper_) return;
  // Mirrors the conditions under which OnIdle has something to do. A new reason for OnIdle to act
  // must be added here too, or the drain would sleep through it.
  looper_->Hold(audio_queue_.empty() && video_queue_.empty() &&
                send_timeouts_ < max_send_timeouts_ &&
                static_cast<int64_t>(video_queue_.size()) <= max_video_queue_);
}

bool RtmpPusherPlugin::OnIdle() {
  // Comes before the status and connection tests, so a backlog is cut even while nothing can be
  // sent. The result of this method is true when a packet has left its queue and false when the
  // caller should stop for now.
  if (send_timeouts_ >= max_send_timeouts_ ||
      static_cast<int64_t>(video_queue_.size()) > max_video_queue_) {
    DropPackets();
  }
  if (status_ != kStatusPushing || (audio_queue_.empty() && video_queue_.empty()) || !pusher_) {
    return false;
  }
  const bool connected = pusher_->IsConnected();
  // Automatic reconnection is off with a retry count of 0, and also after a failed sequence, which
  // sets the two counts equal below. Init, Start, Reset, Uninit or a successful requested
  // Reconnect sets the current count back to 0.
  if (max_connect_retry_ <= current_connect_retry_ && !connected) return false;
  if (!connected) {
    // A loss is reported once per established connection; the flag is cleared just below.
    if (connected_notified_) Raise(kRtmpEventConnectionLost, 0, -1);
    PLUGIN_LOG(rtc::kLogDebug,
               "reconnect mCurrentConnectRetry %d , mMaxConnectRetryCount %d,mReconnectInterval %d",
               current_connect_retry_, max_connect_retry_, reconnect_interval_ms_);
    ++stats_.reconnect_sequences;
    connected_notified_ = false;
    if (ReconnectWithRetry(max_connect_retry_, reconnect_interval_ms_) != 0) {
      current_connect_retry_ = max_connect_retry_;
    }
    return false;
  }
  PacketQueue* queue;
  if (video_queue_.empty()) {
    queue = &audio_queue_;
  } else if (audio_queue_.empty()) {
    queue = &video_queue_;
  } else {
    // Audio leads until it is pts_max_diff_ ms ahead of video. With a limit of 100, audio at 400
    // against video at 320 sends audio again; at 440 the gap is 120 and video goes next. After
    // audio at 0 with no video sent yet, the gap is 0 - (-11111), so video goes next under any
    // limit up to 11111.
    queue =
        last_audio_pts_sent_ - last_video_dts_sent_ < pts_max_diff_ ? &audio_queue_ : &video_queue_;
  }
  stats_.dts_gap = last_video_dts_sent_ - last_audio_pts_sent_;
  return SendHead(queue);
}

bool RtmpPusherPlugin::SendHead(PacketQueue* queue) {
  // A reference of its own: a dropped packet is popped first and reported afterwards.
  const std::shared_ptr<Packet> packet = queue->front();
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), packet->type));
  const bool config = IsConfig(*packet);
  const bool key = (packet->kind & 4) != 0;
  // The message timestamp: a frame's decode time (for audio its pts, which is the same).
  // Configuration packets keep their capture time until now: send them on the push's clock.
  const int64_t dts = config ? Rebase(packet->timestamp) : packet->timestamp;
  stats_.size_sending = packet->size;
  const int64_t before_us = GetTimeUs();
  int32_t sent;
  const bool audio = IsAudio(*packet);
  if (audio) {
    notifier.SetState(kConsumeTaken);
    sent = pusher_->SendAacData(packet->payload, packet->size, packet->kind, dts);
    PLUGIN_LOG(rtc::kLogDebug, "rtmp send audio type %d size %d pts %lld sendsuc %d", packet->kind,
               packet->size, static_cast<long long>(dts), sent);
  } else if (IsVideo(*packet)) {
    notifier.SetState(kConsumeTaken);
    auto send = hevc_ ? &IRtmp::SendH265Data : &IRtmp::SendH264Data;
    sent = (pusher_.get()->*send)(packet->payload, packet->size, packet->kind, dts, packet->cts,
                                  packet->param_sets_updated);
    PLUGIN_LOG(rtc::kLogDebug,
               "rtmp send video type %d size %d pts %lld cts %lld sendSuc %d  spschang %d",
               packet->kind, packet->size, static_cast<long long>(dts),
               static_cast<long long>(packet->cts), sent, packet->param_sets_updated ? 1 : 0);
  } else {
    // Neither audio nor video: removed unsent, since at the head it would block everything behind
    // it.
    queue->pop_front();
    return false;
  }
  if (sent == kRtmpSendDropped && !audio) {
    // It would fail the same way every time: drop it rather than hold the queue behind it.
    notifier.Cancel();
    queue->pop_front();
    ReportDropped(packet);
    // One log line and one event for a run of such packets; the next video frame that does get
    // sent arms the notice again.
    if (!unsendable_video_noticed_) {
      unsendable_video_noticed_ = true;
      PLUGIN_LOG(rtc::kLogError, "video packet of kind %d cannot be sent, dropped", packet->kind);
      if (core() != nullptr) {
        const int32_t audio_length = static_cast<int32_t>(audio_queue_.size());
        // The packet is already popped, hence the + 1: with 8 packets queued before, the event
        // says 8 before and 7 after.
        core()->SendExternMsg(std::make_shared<ExEventMsg>(
            kRtmpEventPacketsDropped, static_cast<int32_t>(video_queue_.size()) + 1,
            static_cast<int32_t>(video_queue_.size()), audio_length, audio_length, 0, 0, "", ""));
      }
    }
    return true;
  }
  // The packet stays at the head and is tried again by a later pass. Returning false ends the
  // current drain, so the retry waits for the next call.
  if (sent == 0) {
    ++(audio ? stats_.audio_send_failures : stats_.video_send_failures);
    if (!audio && key) stats_.last_key_frame_dts = dts;
    notifier.Cancel();  // reported when finally sent or dropped
    PLUGIN_LOG(rtc::kLogError, "send packet failed");
    return false;
  }
  const int64_t now_us = GetTimeUs();
  stats_.OnSent({!audio, config, dts, packet->size, now_us - before_us},
                dynamic_cast<const VideoPacket*>(packet.get()), now_us);
  if (!config) (audio ? stats_.audio_pts_sent : stats_.video_dts_sent) = dts;
  if (!audio) {
    if (!config) unsendable_video_noticed_ = false;
    // first_video_timestamp_ is set when a frame is queued, so a configuration packet sent before
    // any frame does not pass for the first video.
    if (!first_video_sent_ && first_video_timestamp_ != kNoTimestamp) {
      first_video_sent_ = true;
      first_video_send_us_ = GetTimeUs();
    }
    if (key) stats_.last_key_frame_dts = dts;
  } else if (!first_audio_sent_ && first_audio_timestamp_ != kNoTimestamp) {
    first_audio_sent_ = true;
    first_audio_send_us_ = GetTimeUs();
  }
  GetTaskQueue()->monitor()->IncDataOutput(audio ? 0 : 1);
  // Raised once, with the delay in ms from capture to send for each kind. In an audio-only push
  // both video times are unset and equal, so the video value is 0.
  if (first_frame_pending_ && first_audio_sent_ && (first_video_sent_ || audio_only_)) {
    Raise(kRtmpEventFirstFrames,
          static_cast<int32_t>((first_audio_send_us_ - first_audio_timestamp_) / 1000),
          static_cast<int32_t>((first_video_send_us_ - first_video_timestamp_) / 1000));
    first_frame_pending_ = false;
  }
  // The limit thus applies to time-outs since the last packet got through.
  send_timeouts_ = 0;
  // A configuration packet's time says nothing about how far the frames have got and would mislead
  // OnIdle's choice between the queues.
  if (!config) (audio ? last_audio_pts_sent_ : last_video_dts_sent_) = dts;
  queue->pop_front();
  return true;
}

void RtmpPusherPlugin::ReportDropped(const std::shared_ptr<Packet>& packet) {
  // For packets whose notifier was cancelled earlier, so that each is reported once.
  ++(IsAudio(*packet) ? stats_.audio_packets_dropped : stats_.video_packets_dropped);
  GetTaskQueue()->monitor()->IncConsumeState(IsVideoDataType(packet->type) ? 1 : 0,
                                             kConsumeNotTaken);
}

void RtmpPusherPlugin::DropPackets() {
  const int32_t video_before = static_cast<int32_t>(video_queue_.size());
  const int32_t audio_before = static_cast<int32_t>(audio_queue_.size());
  int64_t last_dropped = kNoTimestamp;
  // Drops from the oldest end up to the first key frame with at most keep_video_queue_ packets
  // left, itself included, so that what remains can be decoded. With 100 queued, key frames at 0,
  // 25, 50 and 75 and a limit of 30, it stops at 75 and keeps 25. Were the last key frame at 50,
  // with 50 left, the queue would be emptied.
  while (!video_queue_.empty()) {
    const std::shared_ptr<Packet>& head = video_queue_.front();
    if (head->kind == kPacketKindVideoKeyFrame &&
        static_cast<int64_t>(video_queue_.size()) <= keep_video_queue_) {
      break;
    }
    last_dropped = head->timestamp;
    ReportDropped(head);
    video_queue_.pop_front();
  }
  if (video_queue_.empty() && !wait_key_frame_) {
    // Nothing left to send from: ask for a key frame now rather than dropping every frame up
    // to the next regular one, which on a narrow link would stall the picture for a whole group.
    wait_key_frame_ = true;
    PLUGIN_LOG(rtc::kLogInfo, "video queue emptied by a drop, key frame requested");
    RequestKeyFrame();
  }
  if (last_dropped > 0) {
    // The audio configuration stays: without it nothing later could be decoded.
    PacketQueue kept;
    for (const auto& packet : audio_queue_) {
      // Audio follows the video. With the last dropped frame at 1960, audio at 1950 goes and audio
      // at 1970 stays. If a key frame must come first, all queued audio frames go, as they precede
      // it.
      if (!IsConfig(*packet) && (wait_key_frame_ || packet->timestamp < last_dropped)) {
        ReportDropped(packet);
      } else {
        kept.push_back(packet);
      }
    }
    audio_queue_.swap(kept);
  }
  auto msg = std::make_shared<ExEventMsg>(kRtmpEventPacketsDropped, video_before,
                                          static_cast<int32_t>(video_queue_.size()), audio_before,
                                          static_cast<int32_t>(audio_queue_.size()), 0, 0, "", "");
  // The event is sent only while connected, but the drop is counted below in either case.
  if (pusher_ && pusher_->IsConnected() && core() != nullptr) core()->SendExternMsg(msg);
  ++stats_.drop_operations;
  // Without this the next OnIdle would find the limit still reached and drop again.
  send_timeouts_ = 0;
}

void RtmpPusherPlugin::ResetTimeOrigin() {
  // The next key frame sets the origin again, or the next audio frame in an audio-only push.
  base_timestamp_ = kNoTimestamp;
  first_audio_timestamp_ = kNoTimestamp;
  first_video_timestamp_ = kNoTimestamp;
  first_audio_send_us_ = kNoTimestamp;
  first_video_send_us_ = kNoTimestamp;
}

void RtmpPusherPlugin::ClearPacketQueues() {
  // The newest unsent audio configuration stays at the head: dropping it would leave the
  // new connection without an AAC sequence header.
  std::shared_ptr<Packet> config;
  // From configuration A, a frame and configuration B, only B survives; A and the frame are
  // reported as dropped.
  for (const auto& packet : audio_queue_) {
    if (IsConfig(*packet)) {
      if (config) ReportDropped(config);
      config = packet;
    } else {
      ReportDropped(packet);
    }
  }
  audio_queue_.clear();
  if (config) audio_queue_.push_back(config);
  for (const auto& packet : video_queue_) ReportDropped(packet);
  video_queue_.clear();
  // Held audio was waiting for a key frame of the old connection, so it goes as well.
  DropHeldAudio();
  last_video_dts_queued_ = kNoTimestamp;
  // Times sent on the old clock would skew OnIdle's choice between the queues once the new clock
  // starts near 0.
  last_audio_pts_sent_ = kNoTimestamp;
  last_video_dts_sent_ = kNoTimestamp;
  ResetTimeOrigin();
  wait_key_frame_ = true;
}

// ---- Statistics ----

int32_t RtmpPusherPlugin::GetLatestVideoBitRate(int64_t window_us) {
  // Passing the current time ends the window now and not at the last send, so the rate falls while
  // the link is stalled.
  return stats_.GetLatestVideoBitRate(window_us, GetTimeUs());
}
int32_t RtmpPusherPlugin::GetLatestAudioBitRate(int64_t window_us) {
  return stats_.GetLatestAudioBitRate(window_us, GetTimeUs());
}
int32_t RtmpPusherPlugin::GetVideoUploadBitrate() {
  return stats_.GetVideoUploadBitrate(GetTimeUs());
}
int32_t RtmpPusherPlugin::GetAudioUploadBitrate() {
  return stats_.GetAudioUploadBitrate(GetTimeUs());
}
RtmpPushStatistics::VideoDelays RtmpPusherPlugin::GetLastVideoDelays() {
  return stats_.GetLastVideoDelays();
}
std::string RtmpPusherPlugin::GetVideoPacketsInBufferHistory() {
  return stats_.GetVideoPacketsInBufferHistory();
}
std::string RtmpPusherPlugin::GetAudioPacketsInBufferHistory() {
  return stats_.GetAudioPacketsInBufferHistory();
}
std::string RtmpPusherPlugin::GetVideoUploadFpsHistory() {
  return stats_.GetVideoUploadFpsHistory();
}
int32_t RtmpPusherPlugin::GetLastUploadedSendSize() {
  // The lock keeps the pusher alive during the call. Sends do not hold it, so reading does not
  // wait for a stalled one.
  std::lock_guard<std::mutex> lock(pusher_lock_);
  return pusher_ ? pusher_->GetAvgQueuedBytes() : 0;
}
int32_t RtmpPusherPlugin::GetLastUploadedSendTime() {
  std::lock_guard<std::mutex> lock(pusher_lock_);
  return pusher_ ? pusher_->GetAvgSendTime() : 0;
}
int64_t RtmpPusherPlugin::GetDeliveredBytes() {
  std::lock_guard<std::mutex> lock(pusher_lock_);
  // -1 tells a missing pusher apart from one that has delivered nothing yet.
  return pusher_ ? pusher_->GetDeliveredBytes() : -1;
}
int32_t RtmpPusherPlugin::GetSendBufferSize() {
  std::lock_guard<std::mutex> lock(pusher_lock_);
  return pusher_ ? pusher_->GetSendBufferSize() : 0;
}
int64_t RtmpPusherPlugin::GetAudioDurationFromCaptureToUpload() {
  // In µs, from capture to arrival in AddAudioPacket; the time spent in the queue and in sending
  // is not part of it. 0 unless pushing.
  return status_ == kStatusPushing ? stats_.audio_enqueue_delay_us.load() : 0;
}
int64_t RtmpPusherPlugin::GetVideoDurationFromCaptureToUpload() {
  // Measured on arrival as for audio, from the frame's decode time. Configuration packets do not
  // update it.
  return status_ == kStatusPushing ? stats_.video_enqueue_delay_us.load() : 0;
}
void RtmpPusherPlugin::ResetStatisticsInfo() { stats_.ResetStatisticsInfo(); }

}  // namespace avcore
