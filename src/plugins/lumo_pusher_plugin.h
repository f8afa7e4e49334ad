// Publishes the encoded audio and video of a push over the real-time transport: packets from
// the encoder plugins are rebased to the push's clock, a pending SEI unit rides on the video,
// and everything goes through the network proxy into the network kit. The kit's results and
// events come back as engine events; lost connections are retried ("lumo_innerReconnect") on
// the plugin's queue, each wait a deadline that the plugin's periodic tick checks, so a stop
// cancels it and the queue keeps serving meanwhile.
//
// Threads: the engine's requests (Init, Start, Reconnect, PrepareStop, Stop, Uninit) run on the
// plugin queue through a synchronous call, as do packets and reconnection attempts, so the
// proxy is only used there. The kit's callbacks come on its threads and only touch atomics,
// the locked areas and the engine's message handler. Read-outs may come from any thread.
#ifndef PLUGINS_LUMO_PUSHER_PLUGIN_H_
#define PLUGINS_LUMO_PUSHER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pusher_support/frame_rate_meter.h"
#include "core/plugin_data.h"
#include "core/plugin_interface.h"
#include "plugins/network_proxy.h"

namespace avcore {

class AudioPacket;
class VideoPacket;
struct DispatcherLooperId;
struct PusherAddSeiInfoReq;
struct PusherInitReq;

constexpr int32_t kLumoPusherPluginId = 11;
constexpr int32_t kPluginMsgLumoQosBitrateUpdate = 15;

// Result of a request refused in the current status.
constexpr int32_t kLumoPusherErrStatus = 0x30020901;
// Events to the engine (EventNotifyReq codes).
constexpr uint32_t kLumoEventPushStarted = 0xf0030901;
constexpr uint32_t kLumoEventPushStopped = 0xf0030902;
constexpr uint32_t kLumoEventReconnectStart = 0xf0030905;
constexpr uint32_t kLumoEventReconnectSuccess = 0xf0030906;
constexpr uint32_t kLumoEventSeiSent = 0xf0030909;
constexpr uint32_t kLumoEventConnectionLost = 0xf003090a;
constexpr uint32_t kLumoEventReconnectFailed = 0x30020906;
constexpr uint32_t kLumoEventPublishFailed = 0x30020909;
constexpr uint32_t kLumoEventFallBack = 0x3002090a;

constexpr int64_t kLumoUnset = -11111;

// The RTP time stamp, in samples, of an audio frame stamped `raw_us` in a push whose time
// stamps count from `base_us`, the audio's first frame being stamped `first_us`: whole samples
// since that first frame, on top of its own offset from the base. Frames the encoder stamps
// a frame length apart are exactly that many samples apart, which millisecond time stamps
// (21 or 22 ms for 1024 samples at 48 kHz) are not. Never below 0.
int64_t LumoAudioRtpTimestamp(int64_t raw_us, int64_t first_us, int64_t base_us,
                              int32_t sample_rate);

// Tells the engine that the QoS decided a new video bitrate (read it with GetQosBitrate).
class LumoQosBitrateUpdateMsg : public PluginMsg {
 public:
  LumoQosBitrateUpdateMsg() : PluginMsg(kPluginMsgLumoQosBitrateUpdate) {}
};

// One SEI unit (user data unregistered) waiting to ride on the video, with its schedule.
// Not locked itself; the plugin guards it.
class LumoSeiSlot {
 public:
  static constexpr int kMaxUserBytes = 4000;

  // The length-prefixed SEI NAL unit for `len` user bytes, escaped against start codes;
  // empty for a length outside 1..4000.
  static std::vector<uint8_t> BuildUnit(const uint8_t* data, int len);

  // Replaces the pending unit; false (nothing pending) for a refused length.
  bool Set(const uint8_t* data, int len, int repeat, int delay_ms, bool key_frame_only,
           int64_t now_ms);
  // The unit when it is due for a packet (`key` frame or not) at `now_ms`, else empty;
  // `first` tells whether this is the unit's first attachment.
  std::vector<uint8_t> Take(bool key, int64_t now_ms, bool* first);
  void Clear() { *this = LumoSeiSlot(); }
  int sent_count() const { return sent_count_; }

 private:
  std::vector<uint8_t> unit_;
  int64_t set_ms_ = 0;
  int repeats_left_ = 0;
  int delay_ms_ = 0;
  bool key_frame_only_ = false;
  int sent_count_ = 0;
};

// The plugin's state and statistics; the engine reads it for its push figures. Times "_us"
// and "_ms" are wall-clock, kLumoUnset means not set.
struct LumoPusherPluginContext {
  virtual ~LumoPusherPluginContext() = default;

  std::atomic<int32_t> video_encoder_plugin_id{-1};
  std::atomic<int64_t> first_send_us{kLumoUnset};
  std::atomic<int64_t> first_video_pts{kLumoUnset};
  std::atomic<int64_t> first_audio_pts{kLumoUnset};
  std::atomic<int64_t> base_pts{kLumoUnset};
  std::atomic<int64_t> last_audio_input_pts{0};
  std::atomic<int64_t> last_video_input_pts{0};
  std::atomic<int64_t> audio_pts_ms{0};
  std::atomic<int64_t> video_pts_ms{0};
  std::atomic<int64_t> last_sent_audio_pts{0};
  std::atomic<int64_t> last_sent_video_pts{0};
  std::atomic<int64_t> recent_audio_pts{kLumoUnset};
  std::atomic<int64_t> recent_video_pts{kLumoUnset};
  std::atomic<int64_t> first_key_frame_pts{kLumoUnset};
  std::atomic<int64_t> input_bytes{0};
  std::atomic<int32_t> max_retries{10};
  std::atomic<int32_t> retries{0};
  std::atomic<int32_t> retry_interval_ms{3000};
  std::atomic<bool> audio_only{false};
  std::atomic<bool> waiting_for_key_frame{false};
  std::atomic<int64_t> bytes_sent{0};
  std::atomic<int64_t> push_duration_us{0};
  std::atomic<int64_t> video_sent{0};
  std::atomic<int64_t> audio_sent{0};
  std::atomic<int64_t> video_dropped_waiting{0};
  std::atomic<int64_t> audio_dropped_waiting{0};
  std::atomic<int64_t> video_send_failures{0};
  std::atomic<int64_t> audio_send_failures{0};
  std::atomic<int32_t> max_audio_packet{0};
  std::atomic<int32_t> max_video_packet{0};
  std::atomic<int32_t> qos_bitrate{-1};
  std::atomic<int32_t> rtt{0};
  std::atomic<int32_t> stats_value{0};
  std::atomic<int32_t> video_loss_rate{0};
  std::atomic<int32_t> audio_loss_rate{0};
  std::atomic<int32_t> video_send_bitrate{0};
  std::atomic<int32_t> audio_send_bitrate{0};
  std::atomic<int32_t> video_resend_bitrate{0};
  std::atomic<int32_t> audio_resend_bitrate{0};
  std::atomic<int64_t> audio_send_delay_us{0};
  std::atomic<int64_t> video_send_delay_us{0};
  std::atomic<int64_t> av_gap{0};
  std::atomic<int32_t> video_frame_rate{0};
  std::atomic<int32_t> status{0};  // 0 not initialised, 1 initialised, 3 pushing, 7 stopped
  std::atomic<bool> connected{false};
  std::atomic<int64_t> reconnect_start_ms{0};
  std::atomic<int32_t> connection_state{100};  // 100 idle, 200 reconnecting, 300 on, 400 failed

  std::mutex url_mutex;
  std::string url;  // under url_mutex

  std::mutex send_rate_mutex;
  FrameRateMeter send_rate{1000000};  // under send_rate_mutex

  std::mutex trace_mutex;
  std::string trace_id;  // under trace_mutex

  std::mutex stats_mutex;  // the four delays
  int32_t capture_delay = 0;
  int32_t encoder_delay = 0;
  int32_t sender_delay = 0;
  int32_t total_delay = 0;

  std::mutex sei_mutex;
  LumoSeiSlot sei;  // under sei_mutex

  std::mutex history_mutex;
  std::deque<int32_t> history;  // under history_mutex
  int64_t history_last_ms = 0;  // plugin queue only
};

class LumoPusherPlugin : public PluginInterface, public NetworkProxy::Callback {
 public:
  using Clock = std::function<int64_t()>;  // wall-clock ms

  LumoPusherPlugin(MicroCoreHandler* core, int32_t id, const std::string& identity);
  ~LumoPusherPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>&) override { return 0; }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  using PluginInterface::Init;

  // The engine's requests, each run on the plugin queue.
  void SetVideoEncoderPluginId(int32_t id) { context_->video_encoder_plugin_id = id; }
  int32_t Init(const PusherInitReq& params);
  int32_t Start(const std::string& url);
  int32_t Reconnect(const std::string& url);
  int32_t PrepareStop();
  int32_t Stop();
  int32_t Uninit();
  // Takes SEI user data while pushing: 0 (also when the length is refused), else
  // kLumoPusherErrStatus.
  int32_t AddSeiInfo(const PusherAddSeiInfoReq& request);

  // Read-outs, any thread.
  int32_t GetAudioSendDelay();
  int32_t GetVideoSendDelay();
  void GetNetworkStats(int32_t* capture, int32_t* encoder, int32_t* sender, int32_t* total);
  std::string GetSendHistoryString();
  int32_t GetQosBitrate() { return context_->qos_bitrate.load(); }
  std::string GetTraceId();
  const std::shared_ptr<LumoPusherPluginContext>& context() const { return context_; }

  // Tests: the wall clock of time stamps, reconnection windows and SEI delays.
  void SetClockForTest(Clock clock);

  // NetworkProxy::Callback, on the kit's threads.
  void OnConnectSuccess(const std::string& trace_id) override;
  void OnConnectFailed(int code) override;
  void OnDnsFailed() override;
  void LostConnection(int event_type) override;
  void OnRecoveredConnection() override;
  void RequestKeyFrame() override;
  void OnQosBitrateUpdate(int bitrate_bps) override;
  void OnGetNetworkStats(const qivnet::NetStats& stats, int capture_delay_ms) override;

 private:
  template <typename Fn>
  int32_t Invoke(const char* name, Fn fn);
  int32_t InitOnQueue(const PusherInitReq& params);
  int32_t StartOnQueue(const std::string& url);
  int32_t StopOnQueue();
  int32_t UninitOnQueue();
  int32_t ReconnectOnQueue(const std::string& url);

  void AddAudioPacket(const std::shared_ptr<AudioPacket>& packet);
  void AddVideoPacket(const std::shared_ptr<VideoPacket>& packet);
  int32_t PublishUrl();
  void MarkPublished();
  void ResetTimestamps();
  // One reconnection attempt: its first step, and the publication after the wait.
  int32_t DoReconnect();
  int32_t FinishReconnect();
  // The periodic tick: ends a reconnection episode whose window is over, whatever its
  // attempts raised, and runs an attempt whose wait is over.
  void OnTick();
  void ExpireReconnectWindow();
  void CancelReconnect();
  void Raise(uint32_t code, int32_t value1 = 0, int32_t value2 = 0);
  void SetUrl(const std::string& url);
  std::string Url();
  int64_t NowMs();
  int64_t NowUs();

  const std::string identity_;
  std::shared_ptr<LumoPusherPluginContext> context_;
  std::shared_ptr<NetworkProxy> proxy_;
  std::shared_ptr<DispatcherLooperId> looper_;

  std::mutex clock_mutex_;
  Clock clock_;  // under clock_mutex_; empty: the system's wall clock

  // Reconnection, plugin queue only: a posted attempt waiting for its deadline (ms, 0 none)
  // and whether its first step already ran.
  int64_t reconnect_due_ms_ = 0;
  bool reconnect_waiting_ = false;
  // Set while a publication of this push may be answered: from Start to Stop or Uninit.
  std::atomic<bool> publishing_{false};
  // Raised by every stop: a posted attempt of an older generation does nothing.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace avcore

#endif  // PLUGINS_LUMO_PUSHER_PLUGIN_H_
