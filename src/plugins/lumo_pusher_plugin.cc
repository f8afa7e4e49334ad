/*
 * Publishes encoded audio and video through a NetworkProxy and brings the push back after a loss.
 * Control calls run on the plugin's task queue through Invoke, while the kit's callbacks report
 * success, loss and statistics; both sides meet in LumoPusherPluginContext, with its atomics and
 * mutexes. Packets enter through DataProcess and go out only while status is 3 and
 * connection_state is 300, rebased to a time shared by audio and video. A loss starts an episode
 * with a limit on retries and on total time; the first attempt runs at once and later ones wait
 * for OnTick. Init must come before Start, and Uninit before another Init takes effect.
 */
#include "plugins/lumo_pusher_plugin.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <utility>

#include "common/pusher_records/packet.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/pusher_init_req.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "core/consume_notifier.h"
#include "core/core_task.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kTag[] = "LumoPusher";
constexpr char kFile[] = "lumo_pusher_plugin.cc";
// Period of OnTick, and so the precision of the retry wait and of the window check.
constexpr int32_t kTickMs = 20;
// Floor for the wait before a repeated attempt, whatever interval the host configured.
constexpr int32_t kMinRetryWaitMs = 1000;
// Time an episode may last from its first loss, over all its attempts together.
constexpr int64_t kReconnectWindowMs = 10000;
constexpr int32_t kKeyFrameRequestEvent = 1;
constexpr size_t kHistorySamples = 10;
constexpr int kPublishAbandonedByReset = -13;
// Written ahead of the user bytes in each SEI payload; BuildUnit counts these 16 bytes in the
// payload size.
constexpr uint8_t kSeiUuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                  0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07};

// A macro, not a function, so that __LINE__ is the line of the call.
#define LUMO_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

// Tests one bit, so a kind that combines it with other bits counts as config too.
bool IsConfig(int32_t kind) { return (kind & 8) != 0; }

// Lock-free maximum. A failed exchange reloads `seen`, so the loop ends once the candidate is
// stored or another thread has stored a value at least as large.
void RaiseMax(std::atomic<int32_t>* value, int32_t candidate) {
  int32_t seen = value->load();
  while (candidate > seen && !value->compare_exchange_weak(seen, candidate)) {
  }
}

// Sets `value` to `candidate` when it is still unset; the value in force afterwards.
int64_t SetIfUnset(std::atomic<int64_t>* value, int64_t candidate) {
  // A failed exchange writes the stored value into `expected`. Audio and video racing to set the
  // base therefore both get the winner's value.
  int64_t expected = kLumoUnset;
  if (value->compare_exchange_strong(expected, candidate)) return candidate;
  return expected;
}

// Samples in `us` microseconds, to the nearest.
int64_t Samples(int64_t us, int32_t sample_rate) {
  // Rounds instead of truncating: 10000 us at 44100 Hz is 441 samples.
  return static_cast<int64_t>(std::llround(static_cast<double>(us) * sample_rate / 1000000.0));
}

}  // namespace

// Rounds the stream's offset from the base and the time since its first packet separately, so the
// offset is the same constant for every packet. With base 1000000, first 1005000 and raw 1015000
// at 48000 Hz: 240 + 480 = 720. A negative sum becomes 0.
int64_t LumoAudioRtpTimestamp(int64_t raw_us, int64_t first_us, int64_t base_us,
                              int32_t sample_rate) {
  return std::max<int64_t>(
      0, Samples(first_us - base_us, sample_rate) + Samples(raw_us - first_us, sample_rate));
}

// ---- SEI ----

std::vector<uint8_t> LumoSeiSlot::BuildUnit(const uint8_t* data, int len) {
  // An empty result means refused; Set relies on that to keep its current unit.
  if (data == nullptr || len <= 0 || len > kMaxUserBytes) {
    LUMO_LOG(rtc::kLogDebug,
             "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[%d] > 4000, so "
             "we drop this sei now.",
             len);
    return {};
  }
  // Payload type, size, identifier, user bytes and trailing bits, escaped together: user
  // bytes with 00 00 0x would otherwise read as a start code or end the unit.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(static_cast<size_t>(len) + 40);
  rbsp.push_back(0x05);
  // The size is coded as one 0xFF for each full 255 and then the remainder, which is written even
  // when it is 0. For 300 user bytes the payload is 316, coded as FF 3D; for 239 it is 255, coded
  // as FF 00.
  const int payload_size = len + 16;
  for (int i = 0; i < payload_size / 255; ++i) rbsp.push_back(0xFF);
  rbsp.push_back(static_cast<uint8_t>(payload_size % 255));
  rbsp.insert(rbsp.end(), kSeiUuid, kSeiUuid + sizeof(kSeiUuid));
  rbsp.insert(rbsp.end(), data, data + len);
  // The stop bit followed by zero bits up to the byte boundary.
  rbsp.push_back(0x80);
  rtc::Buffer escaped;
  rtcore::H264::WriteRbsp(rbsp.data(), rbsp.size(), &escaped);
  // Taken after escaping, which can add bytes. The 1 is the NAL header byte; the four length bytes
  // are not counted.
  const uint32_t nal_length = static_cast<uint32_t>(escaped.size() + 1);
  std::vector<uint8_t> unit;
  unit.reserve(nal_length + 4);
  // The unit starts with its length in big-endian order, not with a start code.
  unit.push_back(static_cast<uint8_t>(nal_length >> 24));
  unit.push_back(static_cast<uint8_t>(nal_length >> 16));
  unit.push_back(static_cast<uint8_t>(nal_length >> 8));
  unit.push_back(static_cast<uint8_t>(nal_length));
  // H.264 NAL header for type 6, SEI.
  unit.push_back(0x06);
  unit.insert(unit.end(), escaped.data(), escaped.data() + escaped.size());
  return unit;
}

// Builds the new unit before touching any member, so refused data leaves the pending one with its
// remaining repeats. Accepted data replaces it at once, even if repeats were left, and the delay
// counts from `now_ms`.
bool LumoSeiSlot::Set(const uint8_t* data, int len, int repeat, int delay_ms, bool key_frame_only,
                      int64_t now_ms) {
  std::vector<uint8_t> unit = BuildUnit(data, len);
  if (unit.empty()) return false;
  unit_ = std::move(unit);
  set_ms_ = now_ms;
  repeats_left_ = repeat;
  delay_ms_ = delay_ms;
  key_frame_only_ = key_frame_only;
  sent_count_ = 0;
  return true;
}

// Returns the unit for one frame and uses up one repeat, or returns nothing and uses none. With
// repeat 3, three calls get the unit and only the first of them sets `*first`.
std::vector<uint8_t> LumoSeiSlot::Take(bool key, int64_t now_ms, bool* first) {
  *first = false;
  if (unit_.empty() || repeats_left_ <= 0) return {};
  // Both sides are compared as unsigned, so a negative delay becomes a huge one and the unit is
  // held back.
  if (static_cast<uint64_t>(now_ms - set_ms_) < static_cast<uint64_t>(delay_ms_)) return {};
  // The unit waits for the next key frame without losing a repeat.
  if (key_frame_only_ && !key) return {};
  --repeats_left_;
  *first = sent_count_ == 0;
  ++sent_count_;
  return unit_;
}

// ---- Plugin ----

LumoPusherPlugin::LumoPusherPlugin(MicroCoreHandler* core, int32_t id, const std::string& identity)
    : PluginInterface(core, id, "LumoPusher", "lumo", nullptr, kPluginThreadModeFixed),
      identity_(identity),
      context_(std::make_shared<LumoPusherPluginContext>()) {
  // The proxy gets a raw pointer to this plugin, so it has to be shut down before the plugin goes;
  // the destructor sees to that.
  proxy_ = std::make_shared<NetworkProxy>(this);
}

LumoPusherPlugin::~LumoPusherPlugin() {
  // The looper goes first, so that no further tick is scheduled while the proxy is being torn
  // down.
  if (looper_) GetTaskQueue()->StopLooperTask(looper_);
  // The kit's threads end here, before the callbacks' target goes.
  if (context_->status != 0 && proxy_) proxy_->Uninit();
  proxy_.reset();
}

// Runs `fn` on the task queue and hands its result back to the caller. The lambdas capture by
// reference, here and in the callers, which holds only because the call waits for the task to
// finish.
template <typename Fn>
int32_t LumoPusherPlugin::Invoke(const char* name, Fn fn) {
  int32_t result = kLumoPusherErrStatus;  // when the queue no longer runs tasks
  GetTaskQueue()->InvokeInternal(rtc::Location(name, kFile), [&] { result = fn(); });
  return result;
}

int32_t LumoPusherPlugin::Init(const PusherInitReq& params) {
  return Invoke("Init", [&] { return InitOnQueue(params); });
}
int32_t LumoPusherPlugin::Start(const std::string& url) {
  return Invoke("Start", [&] { return StartOnQueue(url); });
}
int32_t LumoPusherPlugin::Reconnect(const std::string& url) {
  return Invoke("Reconnect", [&] { return ReconnectOnQueue(url); });
}
// Clears the flag on the caller's thread without a trip through the queue. The data path does not
// look at this flag, so packets keep flowing until Stop runs.
int32_t LumoPusherPlugin::PrepareStop() {
  context_->connected = false;
  return 0;
}
int32_t LumoPusherPlugin::Stop() {
  return Invoke("Stop", [&] { return StopOnQueue(); });
}
int32_t LumoPusherPlugin::Uninit() {
  return Invoke("Uninit", [&] { return UninitOnQueue(); });
}

void LumoPusherPlugin::SetClockForTest(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  clock_ = std::move(clock);
}

int64_t LumoPusherPlugin::NowMs() {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return clock_ ? clock_() : GetTimeMs();
}

// The test clock counts milliseconds and is scaled here, so both readings stay on one time line.
int64_t LumoPusherPlugin::NowUs() {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return clock_ ? clock_() * 1000 : GetTimeUs();
}

void LumoPusherPlugin::SetUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(context_->url_mutex);
  context_->url = url;
}

// Returns a copy, so the caller can use it after the lock is gone while SetUrl replaces the
// original.
std::string LumoPusherPlugin::Url() {
  std::lock_guard<std::mutex> lock(context_->url_mutex);
  return context_->url;
}

// Sends an event to the host under this plugin's id; without a core it is dropped.
void LumoPusherPlugin::Raise(uint32_t code, int32_t value1, int32_t value2) {
  if (core() != nullptr)
    core()->SendExternMsg(std::make_shared<EventNotifyReq>(code, value1, value2, id()));
}

// Makes the next packet define a new zero time and holds the stream back until a key frame
// arrives. The send statistics and first_send_us are left as they are.
void LumoPusherPlugin::ResetTimestamps() {
  LumoPusherPluginContext& c = *context_;
  c.recent_audio_pts = kLumoUnset;
  c.recent_video_pts = kLumoUnset;
  c.first_video_pts = kLumoUnset;
  c.first_audio_pts = kLumoUnset;
  c.base_pts = kLumoUnset;
  c.waiting_for_key_frame = true;
}

int32_t LumoPusherPlugin::InitOnQueue(const PusherInitReq& params) {
  LumoPusherPluginContext& c = *context_;
  // A second Init changes no setting and still reports success; new parameters need an Uninit
  // first.
  if (c.status != 0) {
    LUMO_LOG(rtc::kLogWarning, "lumo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), c.status.load());
    return 0;
  }
  if (!proxy_) {
    LUMO_LOG(rtc::kLogError, "lumo pusher=%p do init failure, network_proxy is null",
             static_cast<void*>(this));
    return static_cast<int32_t>(kLumoEventPublishFailed);
  }
  NetworkProxyParams proxy_params;
  proxy_params.identity = identity_;
  proxy_params.audio_sample_rate = params.audioSampleRate;
  proxy_params.audio_channels = params.audioChannels;
  proxy_params.audio_codec = 1006;
  proxy_params.video_codec = params.hevc == 1 ? 4 : 3;
  proxy_params.video_bitrate_bps = params.maxVideoBitrate;
  proxy_params.video_fps = params.fps;
  proxy_params.video_width = params.width;
  proxy_params.video_height = params.height;
  proxy_->Init(proxy_params);
  c.audio_only = params.audioOnly;
  c.max_retries = params.connectRetryCount;
  // Zero or a negative interval keeps the value already in force.
  if (params.connectRetryInterval > 0) c.retry_interval_ms = params.connectRetryInterval;
  c.retries = 0;
  c.first_send_us = kLumoUnset;
  c.first_video_pts = kLumoUnset;
  c.first_audio_pts = kLumoUnset;
  c.base_pts = kLumoUnset;
  c.reconnect_start_ms = 0;
  SetUrl(params.url);
  {
    std::lock_guard<std::mutex> lock(c.sei_mutex);
    c.sei.Clear();
  }
  // Any state other than 300 makes the data path drop packets, so nothing is sent before the first
  // successful publication.
  c.connection_state = 100;
  c.status = 1;
  // The looper outlives an Uninit, and a later Init uses the same one instead of starting a
  // second.
  if (!looper_) {
    // The task holds only a weak reference: it does not keep the plugin alive, and a tick after
    // the plugin is gone does nothing. Locking it keeps the plugin in place while OnTick runs.
    std::weak_ptr<PluginInterface> weak = weak_from_this();
    looper_ = GetTaskQueue()->StartLooperTask(kTickMs, [weak] {
      if (auto self = weak.lock()) static_cast<LumoPusherPlugin*>(self.get())->OnTick();
    });
  }
  LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p init success", static_cast<void*>(this));
  return 0;
}

int32_t LumoPusherPlugin::PublishUrl() {
  if (!proxy_) {
    LUMO_LOG(rtc::kLogError, "lumo pusher=%p do init failure, get vyx funcs handler failure",
             static_cast<void*>(this));
    return -1;
  }
  std::string url = Url();
  // Added to a local copy. The stored URL stays as given, so repeated attempts do not pile up the
  // parameter.
  if (context_->audio_only) url += "&subvideo=no";
  return proxy_->Publish(url);
}

// Accepts the initialised (1) and stopped (7) states. A return of 0 means only that the request
// went out: status becomes 3 later, in MarkPublished, when the kit answers. An empty URL keeps the
// stored one.
int32_t LumoPusherPlugin::StartOnQueue(const std::string& url) {
  LumoPusherPluginContext& c = *context_;
  const int32_t status = c.status;
  if (status == 3 || status == 0) {
    LUMO_LOG(rtc::kLogWarning, "lumo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), status);
    return kLumoPusherErrStatus;
  }
  c.connection_state = 100;
  if (!url.empty()) {
    SetUrl(url);
    LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p change pusher url=%s", static_cast<void*>(this),
             rtc::LoggableUrl(url).c_str());
  }
  c.connected = false;
  // Set before publishing, because OnConnectSuccess ignores an answer that arrives while it is
  // false.
  publishing_ = true;
  LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p do start", static_cast<void*>(this));
  if (PublishUrl() < 0) {
    Raise(kLumoEventPublishFailed);
    return static_cast<int32_t>(kLumoEventPublishFailed);
  }
  return 0;
}

// Drops the waiting attempt and, by raising the generation, also a reconnect task that
// LostConnection has posted but that has not run yet.
void LumoPusherPlugin::CancelReconnect() {
  ++generation_;
  reconnect_due_ms_ = 0;
  reconnect_waiting_ = false;
}

int32_t LumoPusherPlugin::StopOnQueue() {
  LumoPusherPluginContext& c = *context_;
  LUMO_LOG(rtc::kLogInfo, "OnService LUMOPusherStoptReq");
  // A reconnection waiting for its turn belongs to the push that ends here.
  CancelReconnect();
  // From here on a late success answer is ignored and cannot revive the push.
  publishing_ = false;
  // Without a published push there is nothing to withdraw, and the host gets no stopped event. The
  // cancellation above has taken effect all the same.
  if (c.status != 3) {
    LUMO_LOG(rtc::kLogInfo, "LumoPusher has already stopped");
    return 0;
  }
  proxy_->UnPublish();
  c.connected = false;
  // Start accepts this value, so a stopped push can start again without another Init.
  c.status = 7;
  LUMO_LOG(rtc::kLogInfo, "OnService LUMOPusherStoptReq done %lld",
           static_cast<long long>(NowUs()));
  Raise(kLumoEventPushStopped);
  c.retries = 0;
  ResetTimestamps();
  c.connection_state = 100;
  return 0;
}

// Returns the plugin to the state before Init. The send statistics are cleared here and not in
// Stop, so they can still be read after a push has ended.
int32_t LumoPusherPlugin::UninitOnQueue() {
  LumoPusherPluginContext& c = *context_;
  LUMO_LOG(rtc::kLogInfo, "OnService LUMOPusherUninitReq");
  if (c.status == 0) return kLumoPusherErrStatus;
  CancelReconnect();
  publishing_ = false;
  proxy_->Uninit();
  c.connected = false;
  c.status = 0;
  c.retries = 0;
  c.connection_state = 100;
  LUMO_LOG(rtc::kLogInfo, "ResetAllStatisticsInfo");
  c.last_audio_input_pts = 0;
  c.last_video_input_pts = 0;
  c.audio_pts_ms = 0;
  c.video_pts_ms = 0;
  c.last_sent_audio_pts = 0;
  c.last_sent_video_pts = 0;
  c.video_sent = 0;
  c.audio_sent = 0;
  c.video_send_failures = 0;
  c.audio_send_failures = 0;
  c.max_audio_packet = 0;
  c.max_video_packet = 0;
  c.audio_send_delay_us = 0;
  c.video_send_delay_us = 0;
  c.av_gap = 0;
  {
    std::lock_guard<std::mutex> lock(c.send_rate_mutex);
    c.send_rate.Clear();
  }
  return 0;
}

// The engine's own reconnect. It publishes at once, whatever wait is pending, and does not count
// itself in `retries`.
int32_t LumoPusherPlugin::ReconnectOnQueue(const std::string& url) {
  LumoPusherPluginContext& c = *context_;
  if (c.status == 0) return kLumoPusherErrStatus;
  // Leaves 3, which makes the data path drop packets until MarkPublished sets it again.
  c.status = 1;
  publishing_ = true;
  // An unsuitable URL is skipped and the stored one is used; the call fails only if that one does
  // not qualify either.
  if (rtc::IsLumoUrl(url)) SetUrl(url);
  if (!rtc::IsLumoUrl(Url())) {
    Raise(kLumoEventReconnectFailed);
    return -3;
  }
  // Within a running episode the earlier start stays, so asking again does not extend the window.
  if (c.reconnect_start_ms <= 0) {
    c.reconnect_start_ms = NowMs();
    c.connection_state = 200;
  }
  CancelReconnect();
  // Run at once: the engine's request does not wait for the retry interval.
  const int32_t retries = c.retries;
  LUMO_LOG(rtc::kLogDebug, "rtc reconnect time %d", retries);
  // Abandons the current publication. The kit may answer that with -13, which OnConnectFailed
  // ignores.
  proxy_->Reset();
  c.connected = false;
  if (retries == 0) Raise(kLumoEventReconnectStart);
  return FinishReconnect();
}

// Handles one loss on the task queue. The first attempt of an episode publishes immediately; a
// repeated one only sets its due time and leaves the publishing to OnTick. Either way `retries`
// goes up after the attempt has been made, not when it is scheduled.
int32_t LumoPusherPlugin::DoReconnect() {
  LumoPusherPluginContext& c = *context_;
  LUMO_LOG(rtc::kLogDebug, "rtc reconnect time %d", c.retries.load());
  if (c.status == 0) {
    LUMO_LOG(rtc::kLogWarning, "lumo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), 0);
    return kLumoPusherErrStatus;
  }
  proxy_->Reset();
  c.connected = false;
  if (c.retries != 0) {
    // The wait: the tick publishes once it is over, unless a stop came first.
    reconnect_due_ms_ = NowMs() + std::max(kMinRetryWaitMs, c.retry_interval_ms.load());
    reconnect_waiting_ = true;
    return 0;
  }
  Raise(kLumoEventReconnectStart);
  const int32_t result = FinishReconnect();
  ++c.retries;
  return result;
}

// Success here means only that the request was accepted; the episode ends when OnConnectSuccess
// arrives.
int32_t LumoPusherPlugin::FinishReconnect() {
  if (PublishUrl() < 0) {
    Raise(kLumoEventPublishFailed);
    return static_cast<int32_t>(kLumoEventPublishFailed);
  }
  return 0;
}

void LumoPusherPlugin::OnTick() {
  // Runs first because it cancels the waiting attempt when the window is over; otherwise the same
  // tick could still publish it.
  ExpireReconnectWindow();
  if (!reconnect_waiting_) return;
  // Published again meanwhile (the engine's own reconnect): the attempt is not needed.
  if (context_->connection_state == 300) {
    reconnect_waiting_ = false;
    return;
  }
  if (NowMs() < reconnect_due_ms_) return;
  // Cleared before publishing, so that a new loss can schedule the next attempt.
  reconnect_waiting_ = false;
  reconnect_due_ms_ = 0;
  LUMO_LOG(rtc::kLogDebug, "===== to connect %s", rtc::LoggableUrl(Url()).c_str());
  FinishReconnect();
  ++context_->retries;
}

// Ends an episode that has run out of time although no new loss was reported, for instance while
// an attempt still waits for its answer. LostConnection checks the same limit when a loss does
// arrive.
void LumoPusherPlugin::ExpireReconnectWindow() {
  LumoPusherPluginContext& c = *context_;
  int64_t start = c.reconnect_start_ms;
  if (start <= 0 || c.connection_state != 200 || NowMs() <= start + kReconnectWindowMs) return;
  // A loss arriving now ends the episode itself.
  if (!c.reconnect_start_ms.compare_exchange_strong(start, 0)) return;
  LUMO_LOG(rtc::kLogInfo, "Lumo=%p lost connection, over max timeout=%d", static_cast<void*>(this),
           static_cast<int>(kReconnectWindowMs));
  // Also invalidates a reconnect task that is already posted, which would otherwise publish after
  // the host was told of the failure.
  CancelReconnect();
  c.retries = 0;
  c.connection_state = 400;
  // The attempt still waiting for its answer goes: answered later (the signaling's time-out),
  // it would start a new episode after the push has failed.
  proxy_->Reset();
  c.connected = false;
  Raise(kLumoEventReconnectFailed, 1);
}

// Decides what a loss leads to: giving up because the retries are spent, giving up because the
// window is over, or posting another attempt. With max_retries 3 and each attempt failing, the
// first three losses lead to attempts and the fourth ends the episode. With 0 the first loss ends
// it at once.
void LumoPusherPlugin::LostConnection(int event_type) {
  LumoPusherPluginContext& c = *context_;
  LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p LostConnection", static_cast<void*>(this));
  if (c.retries >= c.max_retries) {
    LUMO_LOG(rtc::kLogInfo, "Lumo=%p lost connection, over max try times=%d",
             static_cast<void*>(this), c.max_retries.load());
    c.reconnect_start_ms = 0;
    c.retries = 0;
    c.connection_state = 400;
    Raise(kLumoEventReconnectFailed);
    return;
  }
  // Later losses of the same episode stay silent, since `retries` is above 0 by then.
  if (c.retries == 0) Raise(kLumoEventConnectionLost);
  const int64_t now = NowMs();
  // Only the first loss starts the window. Status is left at 3, and it is connection_state that
  // stops the packets meanwhile.
  if (c.reconnect_start_ms == 0) {
    c.reconnect_start_ms = now;
    c.connection_state = 200;
  }
  // A loss exactly 10000 ms after the start still gets another attempt.
  if (now > c.reconnect_start_ms + kReconnectWindowMs) {
    LUMO_LOG(rtc::kLogInfo, "Lumo=%p lost connection, over max timeout=%d",
             static_cast<void*>(this), static_cast<int>(kReconnectWindowMs));
    c.reconnect_start_ms = 0;
    c.retries = 0;
    c.connection_state = 400;
    Raise(kLumoEventReconnectFailed, 1, event_type);
    return;
  }
  // Remembered so that the task can tell whether a stop or another cancellation came between
  // posting and running.
  const uint64_t generation = generation_;
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  // Posted instead of called, so that the reconnect state is worked on in the task queue and the
  // callback returns without waiting.
  GetTaskQueue()->PostTask(
      CoreTask::create(rtc::Location("LostConnection", kFile), "lumo_innerReconnect", kTaskCommand,
                       [weak, generation] {
                         auto self = weak.lock();
                         if (!self) return;
                         auto* plugin = static_cast<LumoPusherPlugin*>(self.get());
                         // Stopped since, or an attempt already waits: nothing more to do.
                         if (plugin->generation_ != generation || plugin->reconnect_waiting_)
                           return;
                         plugin->DoReconnect();
                       }));
}

// ---- Kit callbacks ----

void LumoPusherPlugin::MarkPublished() {
  // A start time above 0 means an episode is running, so the host hears of a successful reconnect
  // and not of a new push. Clearing the start and the retries gives the next loss a full allowance
  // again.
  LumoPusherPluginContext& c = *context_;
  c.connected = true;
  c.status = 3;
  LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p started, connect=%d, status=%d", static_cast<void*>(this),
           c.retries.load(), 3);
  c.connection_state = 300;
  if (c.reconnect_start_ms <= 0) {
    Raise(kLumoEventPushStarted);
  } else {
    LUMO_LOG(rtc::kLogWarning, "lumo pusher=%p PublishSuccess", static_cast<void*>(this));
    c.reconnect_start_ms = 0;
    c.retries = 0;
    Raise(kLumoEventReconnectSuccess);
  }
}

void LumoPusherPlugin::OnConnectSuccess(const std::string& trace_id) {
  LumoPusherPluginContext& c = *context_;
  // A publication answered after a stop or an uninitialisation starts nothing.
  if (!publishing_) return;
  // Timestamps restart before the push counts as started: a host that sends its first key frame
  // on the push-started event would otherwise see it taken and the rest of its group dropped.
  ResetTimestamps();
  MarkPublished();
  LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p do connect success", static_cast<void*>(this));
  if (!trace_id.empty()) {
    LUMO_LOG(rtc::kLogInfo, "rtc trace_id = %s", trace_id.c_str());
    std::lock_guard<std::mutex> lock(c.trace_mutex);
    if (c.trace_id != trace_id) c.trace_id = trace_id;
  }
  // The reset above holds packets back until a key frame comes, so one is requested now and not
  // left to the encoder's regular interval.
  RequestKeyFrame();
}

void LumoPusherPlugin::OnConnectFailed(int code) {
  // The kit answers a publication that a reconnection's reset abandoned with -13: that is the
  // plugin's own doing, not a loss, and a new episode would start over the running one.
  if (code == kPublishAbandonedByReset) {
    LUMO_LOG(rtc::kLogInfo, "lumo pusher=%p publication abandoned by a reset",
             static_cast<void*>(this));
    return;
  }
  // These two codes go to the host as a fallback event and start no reconnection.
  if (code == -8 || code == -4) {
    Raise(kLumoEventFallBack, code);
    return;
  }
  LostConnection(code);
}

// Gives up at once without using the remaining retries, and leaves the next step to the host.
void LumoPusherPlugin::OnDnsFailed() {
  LumoPusherPluginContext& c = *context_;
  c.reconnect_start_ms = 0;
  c.retries = 0;
  c.connection_state = 400;
  Raise(kLumoEventFallBack, -6);
}

// The connection came back without a new publication, yet the stream restarts as after one: a new
// base time and a wait for a key frame.
void LumoPusherPlugin::OnRecoveredConnection() {
  LUMO_LOG(rtc::kLogInfo, "OnRecoveredConnection");
  RequestKeyFrame();
  ResetTimestamps();
}

void LumoPusherPlugin::RequestKeyFrame() {
  if (context_->audio_only) return;
  const int32_t encoder = context_->video_encoder_plugin_id;
  // -1 means no encoder has been assigned; the push then depends on the encoder's own key frames.
  if (encoder == -1) {
    LUMO_LOG(rtc::kLogWarning, "lumo pusher=%p request idr without video encoder plugin id.",
             static_cast<void*>(this));
    return;
  }
  if (core() == nullptr) return;
  core()->SendMsg(encoder,
                  std::make_shared<ExEventMsg>(kKeyFrameRequestEvent, 0, 0, 0, 0, 0, 0, "", ""));
}

void LumoPusherPlugin::OnQosBitrateUpdate(int bitrate_bps) {
  // Stored before the message goes out, because the message is built without the value.
  context_->qos_bitrate = bitrate_bps;
  LUMO_LOG(rtc::kLogInfo, "Update bitrate to native live pusher. birate=%d", bitrate_bps);
  if (core() != nullptr) core()->SendExternMsg(std::make_shared<LumoQosBitrateUpdateMsg>());
}

void LumoPusherPlugin::OnGetNetworkStats(const qivnet::NetStats& stats, int capture_delay_ms) {
  LumoPusherPluginContext& c = *context_;
  c.rtt = stats.rtt_ms;
  c.stats_value = static_cast<int32_t>(stats.stat_value / 1000);
  int frame_rate_field = 0;
  if (!stats.vs.empty()) {
    const qivnet::NetStatsVideoEntry& v = stats.vs.front();
    // Whole percent, rounded down: 3 lost of 200 gives 1. An empty base gives 0 and avoids the
    // division.
    c.video_loss_rate =
        v.loss_base == 0 ? 0 : static_cast<int32_t>(v.loss_count * 100u / v.loss_base);
    c.video_send_bitrate = static_cast<int32_t>(v.send_bitrate);
    // The two lowest bits are not part of the rate: a field of 121 gives 30.
    c.video_frame_rate = v.frame_rate_field >> 2;
    c.video_resend_bitrate = static_cast<int32_t>(v.rbs);
    frame_rate_field = v.frame_rate_field;
    // The delays and their sum change under one lock, so GetNetworkStats cannot return a total
    // that does not match its parts. Without a video entry the previous values stay.
    std::lock_guard<std::mutex> lock(c.stats_mutex);
    c.capture_delay = capture_delay_ms;
    c.encoder_delay = v.encoder_delay_ms;
    c.sender_delay = stats.sender_delay_ms;
    c.total_delay = c.capture_delay + c.encoder_delay + c.sender_delay;
  }
  // Copied out so that the lock is not held while the line is logged.
  int32_t encoder_delay, sender_delay;
  {
    std::lock_guard<std::mutex> lock(c.stats_mutex);
    encoder_delay = c.encoder_delay;
    sender_delay = c.sender_delay;
  }
  LUMO_LOG(rtc::kLogDebug,
           "OnGetNetworkStats, captureDelay:%d, encoderDelay:%d, senderDelay:%d fps:%d",
           capture_delay_ms, encoder_delay, sender_delay, frame_rate_field);
  if (!stats.as.empty()) {
    const qivnet::NetStatsAudioEntry& a = stats.as.front();
    c.audio_loss_rate =
        a.loss_base == 0 ? 0 : static_cast<int32_t>(a.loss_count * 100u / a.loss_base);
    c.audio_send_bitrate = static_cast<int32_t>(a.send_bitrate);
    c.audio_resend_bitrate = static_cast<int32_t>(a.rbs);
  }
}

// ---- Data path ----

int32_t LumoPusherPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                      const std::shared_ptr<PluginLinkInfo>&) {
  // Only null data is an error. Other types, and objects whose class does not match their type
  // tag, are ignored and still return 0.
  if (!data) return static_cast<int32_t>(0x80000102);
  if (data->type == kPluginDataEncodedVideo) {
    if (auto video = std::dynamic_pointer_cast<VideoPacket>(data)) AddVideoPacket(video);
  } else if (data->type == kPluginDataEncodedAudio) {
    if (auto audio = std::dynamic_pointer_cast<AudioPacket>(data)) AddAudioPacket(audio);
  }
  return 0;
}

void LumoPusherPlugin::AddAudioPacket(const std::shared_ptr<AudioPacket>& packet) {
  LumoPusherPluginContext& c = *context_;
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), packet->type));
  // Both are needed: after a loss status is still 3 while connection_state has already moved to
  // 200.
  if (c.connection_state != 300 || c.status != 3) {
    LUMO_LOG(rtc::kLogDebug, "send audio status %d", c.connection_state.load());
    return;
  }
  // Kept because packet->timestamp is overwritten with milliseconds below, while the RTP time and
  // the delay need the original microseconds.
  const int64_t raw = packet->timestamp;
  c.last_audio_input_pts = raw;
  // The AAC frames carry ADTS headers; the specific config would reach the receiver as a
  // frame it cannot decode, with a time stamp that was never rebased.
  if (IsConfig(packet->kind)) {
    notifier.SetState(kConsumeTaken);
    return;
  }
  c.audio_send_delay_us = NowUs() - raw;
  // One base serves both streams, so their distance survives the rebasing: if video came first at
  // 5000000, audio at 5020000 gets 20 ms. The base is fixed even when this packet is then dropped.
  const int64_t base = SetIfUnset(&c.base_pts, raw);
  const int64_t first_audio = SetIfUnset(&c.first_audio_pts, raw);
  packet->timestamp = std::max<int64_t>(0, (raw - base) / 1000);
  c.audio_pts_ms = packet->timestamp;
  if (c.waiting_for_key_frame) {
    ++c.audio_dropped_waiting;
    return;
  }
  c.input_bytes += packet->size;
  // The proxy gets two times for the same packet: milliseconds in the packet itself and a sample
  // count for RTP.
  const int result = proxy_->WriteAudioFrame(
      packet, LumoAudioRtpTimestamp(raw, first_audio, base, packet->sample_rate));
  LUMO_LOG(rtc::kLogDebug, "send audio data pts %lld size %d ret %d",
           static_cast<long long>(packet->timestamp), packet->size, result);
  notifier.SetState(kConsumeTaken);
  // A failed write is counted and not repeated; the last-sent times and the byte count keep
  // describing packets that went out.
  if (result != 0) {
    ++c.audio_send_failures;
    return;
  }
  const int64_t pts = packet->timestamp;
  c.last_sent_audio_pts = pts;
  c.recent_audio_pts = pts;
  // Video minus audio here and in AddVideoPacket, so the sign means the same whichever stream was
  // sent last.
  c.av_gap = c.recent_video_pts - pts;
  c.bytes_sent += packet->size;
  RaiseMax(&c.max_audio_packet, packet->size);
  ++c.audio_sent;
  const int64_t now = NowUs();
  // The first successful send of either stream starts the duration. Init clears it and a reset of
  // the timestamps does not, so the duration runs on across reconnects.
  const int64_t first = SetIfUnset(&c.first_send_us, now);
  c.push_duration_us = now - first;
  {
    std::lock_guard<std::mutex> lock(c.send_rate_mutex);
    c.send_rate.AddTimestamp(now);
  }
  GetTaskQueue()->monitor()->IncDataOutput(kTaskRowAudio);
}

void LumoPusherPlugin::AddVideoPacket(const std::shared_ptr<VideoPacket>& packet) {
  LumoPusherPluginContext& c = *context_;
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), packet->type));
  if (c.connection_state != 300 || c.status != 3) return;
  const int64_t raw = packet->timestamp;
  c.last_video_input_pts = raw;
  if (c.audio_only) {
    notifier.SetState(kConsumeTaken);
    return;
  }
  const bool key = IsKeyFramePacketKind(packet->kind);
  // Config packets skip the rebasing and the wait, so they pass even before the first key frame.
  if (!IsConfig(packet->kind)) {
    c.video_send_delay_us = NowUs() - raw;
    const int64_t base = SetIfUnset(&c.base_pts, raw);
    SetIfUnset(&c.first_video_pts, raw);
    packet->timestamp = std::max<int64_t>(0, (raw - base) / 1000);
    c.video_pts_ms = packet->timestamp;
    if (c.waiting_for_key_frame) {
      // Frames ahead of the key frame are dropped because a decoder cannot start on them.
      if (packet->kind != kPacketKindVideoKeyFrame) {
        ++c.video_dropped_waiting;
        return;
      }
      c.first_key_frame_pts = packet->timestamp;
      // Lets audio through as well, since AddAudioPacket tests the same flag.
      c.waiting_for_key_frame = false;
    }
  }
  const int64_t now_ms = NowMs();
  // Samples the frame rate at most once a second, driven by arriving packets. The first packet
  // only starts the clock, and the oldest of ten entries makes room for a new one.
  if (c.history_last_ms == 0) {
    c.history_last_ms = now_ms;
  } else if (static_cast<int32_t>(now_ms - c.history_last_ms) >= 1000) {
    std::lock_guard<std::mutex> lock(c.history_mutex);
    if (c.history.size() >= kHistorySamples) c.history.pop_front();
    c.history.push_back(c.video_frame_rate);
    c.history_last_ms = now_ms;
  }
  std::vector<uint8_t> sei;
  bool first_sei = false;
  {
    // Shares the lock with AddSeiInfo, so a unit is not replaced while it is being taken. Taking
    // it uses up a repeat whatever the write below returns.
    std::lock_guard<std::mutex> lock(c.sei_mutex);
    sei = c.sei.Take(key, now_ms, &first_sei);
  }
  // Raised once per unit, after the lock has been released.
  if (first_sei) Raise(kLumoEventSeiSent);
  c.input_bytes += packet->size;
  const int result = proxy_->WriteVideoFrame(packet, sei.empty() ? nullptr : sei.data(),
                                             static_cast<int>(sei.size()), nullptr, 0);
  LUMO_LOG(rtc::kLogDebug, "send video data pts %lld size %d ret %d",
           static_cast<long long>(packet->timestamp), packet->size, result);
  notifier.SetState(kConsumeTaken);
  if (result != 0) {
    ++c.video_send_failures;
    return;
  }
  const int64_t pts = packet->timestamp;
  c.last_sent_video_pts = pts;
  c.recent_video_pts = pts;
  c.av_gap = pts - c.recent_audio_pts;
  c.bytes_sent += packet->size;
  RaiseMax(&c.max_video_packet, packet->size);
  ++c.video_sent;
  const int64_t now = NowUs();
  const int64_t first = SetIfUnset(&c.first_send_us, now);
  c.push_duration_us = now - first;
  GetTaskQueue()->monitor()->IncDataOutput(kTaskRowVideo);
}

// ---- SEI and read-outs ----

int32_t LumoPusherPlugin::AddSeiInfo(const PusherAddSeiInfoReq& request) {
  // Empty data counts as success and leaves a pending unit alone. Data that is too long is logged
  // and dropped by BuildUnit, and the call returns 0 for it too.
  LumoPusherPluginContext& c = *context_;
  // One reading of the status, under the lock that also guards the unit.
  std::lock_guard<std::mutex> lock(c.sei_mutex);
  if (c.status != 3) return kLumoPusherErrStatus;
  if (request.data.empty()) return 0;
  c.sei.Set(request.data.data(), static_cast<int>(request.data.size()), request.repeat,
            request.delay_ms, request.key_frame_only, NowMs());
  return 0;
}

// In microseconds, as measured at the latest packet; 0 when nothing is being pushed.
int32_t LumoPusherPlugin::GetAudioSendDelay() {
  const int64_t delay = context_->audio_send_delay_us;
  return context_->status == 3 && delay >= 0 ? static_cast<int32_t>(delay) : 0;
}

int32_t LumoPusherPlugin::GetVideoSendDelay() {
  return context_->status == 3 ? static_cast<int32_t>(context_->video_send_delay_us.load()) : 0;
}

void LumoPusherPlugin::GetNetworkStats(int32_t* capture, int32_t* encoder, int32_t* sender,
                                       int32_t* total) {
  std::lock_guard<std::mutex> lock(context_->stats_mutex);
  *capture = context_->capture_delay;
  *encoder = context_->encoder_delay;
  *sender = context_->sender_delay;
  *total = context_->total_delay;
}

// Oldest sample first, for example [30,29,30]; without samples the text is [].
std::string LumoPusherPlugin::GetSendHistoryString() {
  std::lock_guard<std::mutex> lock(context_->history_mutex);
  std::string text = "[";
  for (size_t i = 0; i < context_->history.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(context_->history[i]);
  }
  return text + "]";
}

std::string LumoPusherPlugin::GetTraceId() {
  std::lock_guard<std::mutex> lock(context_->trace_mutex);
  return context_->trace_id;
}

}  // namespace avcore
