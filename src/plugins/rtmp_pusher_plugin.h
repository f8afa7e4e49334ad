// Publishes the encoded audio and video of a push over RTMP. Packets from the encoder plugins
// arrive on the data path, wait in two FIFO queues and go to the RTMP pusher one at a time,
// interleaved by timestamp, from the plugin's own queue "RtmpPusher12_tid": after each intake
// and from a 10 ms periodic drain. The plugin owns the push state machine, automatic and
// requested reconnection, the slow-network policies (send time-outs, an over-long video
// queue, waiting for a key frame after a drop) and the push statistics; every outcome leaves
// as an event to the engine.
//
// Requests (Init, Start, Reset, Uninit, Reconnect) run synchronously on the plugin queue.
// StopWorking, AddSeiInfo and the statistics getters run on the caller's thread: StopWorking
// ends a running reconnect sequence at once instead of waiting behind it.
#ifndef PLUGINS_RTMP_PUSHER_PLUGIN_H_
#define PLUGINS_RTMP_PUSHER_PLUGIN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/plugin_interface.h"
#include "plugins/rtmp_push_statistics.h"

namespace avcore {

class IRtmp;
class Packet;
struct DispatcherLooperId;
struct PusherAddSeiInfoReq;
struct PusherInitReq;

constexpr int32_t kRtmpPusherPluginId = 12;

// Result of a request refused in the current status.
constexpr int32_t kRtmpPusherErrStatus = 0x30020901;

// Events to the engine (EventNotifyReq codes, and the drop notice as ExEventMsg).
constexpr uint32_t kRtmpEventPushStarted = 0xf0030901;
constexpr uint32_t kRtmpEventStartBadUrl = 0x30010901;
constexpr uint32_t kRtmpEventStartUrlSetupFailed = 0x30020902;
constexpr uint32_t kRtmpEventStartConnectFailed = 0x30020903;
constexpr uint32_t kRtmpEventStartStreamFailed = 0x30020904;
constexpr uint32_t kRtmpEventPushStopped = 0xf0030902;
constexpr uint32_t kRtmpEventReconnectStart = 0xf0030905;
constexpr uint32_t kRtmpEventReconnectSuccess = 0xf0030906;
constexpr uint32_t kRtmpEventReconnectFailed = 0x30020906;
constexpr uint32_t kRtmpEventSendTimeout = 0x30020907;
constexpr uint32_t kRtmpEventPacketsDropped = 0xf0030907;
constexpr uint32_t kRtmpEventFirstFrames = 0xf0030908;
constexpr uint32_t kRtmpEventSeiSent = 0xf0030909;
constexpr uint32_t kRtmpEventConnectionLost = 0xf003090a;

class RtmpPusherPlugin : public PluginInterface {
 public:
  // Push status.
  static constexpr int32_t kStatusUninitialised = 0;
  static constexpr int32_t kStatusInitialised = 1;
  static constexpr int32_t kStatusPushing = 3;
  static constexpr int32_t kStatusStopped = 7;

  using PusherFactory = std::function<std::unique_ptr<IRtmp>()>;

  RtmpPusherPlugin(MicroCoreHandler* core, int32_t id, const std::string& flash_version);
  ~RtmpPusherPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  using PluginInterface::Init;
  // Requests, each run on the plugin queue; 0 or kRtmpPusherErrStatus or an event code.
  int32_t Init(const PusherInitReq& req);
  int32_t Start(const std::string& url);
  int32_t Reset();
  int32_t Uninit();
  int32_t Reconnect(const std::string& url);
  // Aborts the pusher's waits and any reconnect sequence; 0. Any thread.
  int32_t StopWorking();
  // StopWorking for good (a teardown): no later start or reconnect clears it, so their
  // connects and waits end at once too; 0. Any thread.
  int32_t Abort();
  // Hands SEI user data to the pusher while pushing: 0, else kRtmpPusherErrStatus.
  int32_t AddSeiInfo(PusherAddSeiInfoReq req);
  // The encoder that key-frame requests go to; -1 for none.
  void SetVideoEncoderPluginId(int32_t id) { video_encoder_id_ = id; }
  // Replaces how pushers are made (tests).
  void SetPusherFactory(PusherFactory factory);

  int32_t status() const { return status_; }
  // True while the pusher is connected and publishing: set by a successful connection or
  // reconnection, cleared when sending fails, at a reconnect start, at stop and at Uninit.
  bool connected() const { return connected_notified_.load(); }

  // Statistics, any thread.
  RtmpPushStatistics& statistics() { return stats_; }
  int32_t GetLatestVideoBitRate(int64_t window_us);
  int32_t GetLatestAudioBitRate(int64_t window_us);
  int32_t GetVideoUploadBitrate();
  int32_t GetAudioUploadBitrate();
  RtmpPushStatistics::VideoDelays GetLastVideoDelays();
  std::string GetVideoPacketsInBufferHistory();
  std::string GetAudioPacketsInBufferHistory();
  std::string GetVideoUploadFpsHistory();
  int32_t GetLastUploadedSendSize();
  int32_t GetLastUploadedSendTime();
  int32_t GetSendBufferSize();
  // Bytes the link has carried so far; -1 without a pusher or when unknown.
  int64_t GetDeliveredBytes();
  int64_t GetAudioDurationFromCaptureToUpload();
  int64_t GetVideoDurationFromCaptureToUpload();
  void ResetStatisticsInfo();

 private:
  using PacketQueue = std::deque<std::shared_ptr<Packet>>;

  template <typename Fn>
  int32_t Invoke(const char* name, Fn fn);
  int32_t InitOnQueue(const PusherInitReq& req);
  int32_t StartOnQueue(const std::string& url);
  int32_t ResetOnQueue();
  int32_t UninitOnQueue();
  int32_t ReconnectOnQueue(const std::string& url);

  void AddAudioPacket(const std::shared_ptr<Packet>& packet);
  void AddVideoPacket(const std::shared_ptr<Packet>& packet);
  // Rebases an audio packet (capture time in µs) and queues it for sending.
  void QueueAudio(const std::shared_ptr<Packet>& packet);
  // Audio held while waiting for a key frame: older than the key frame's dts `key_dts_us` is
  // dropped, the rest is queued. Called once the key frame has set the time origin.
  void ReleaseHeldAudio(int64_t key_dts_us);
  void DropHeldAudio();
  // Enqueue bookkeeping shared by both kinds; runs a send step unless data tasks back up.
  void Enqueue(PacketQueue* queue, const std::shared_ptr<Packet>& packet, bool video);
  // One send step; true when a packet left its queue (sent, or dropped as unsendable).
  bool OnIdle();
  void Drain();
  // Holds the drain looper while a run of it would find nothing to do.
  void HoldDrainWhileIdle();
  bool SendHead(PacketQueue* queue);
  void DropPackets();
  void ClearPacketQueues();
  int32_t ReconnectWithRetry(int32_t attempts, int32_t interval_ms);
  bool Stopped() const { return stop_requested_ || aborted_; }
  // Waits `ms`, or less once StopWorking or Abort was called; false when stopped.
  bool SleepUnlessStopped(int32_t ms);
  void OnSendTimeout();
  void RequestKeyFrame();
  void Raise(uint32_t code, int32_t value1 = 0, int32_t value2 = 0);
  void ReportDropped(const std::shared_ptr<Packet>& packet);
  void CreatePusher();
  void DestroyPusher();
  // ms since the push's time origin, 0 before it or without one.
  int64_t Rebase(int64_t timestamp_us) const;
  void ResetTimeOrigin();

  static void OnSendTimeoutThunk(int32_t timeout_ms, void* user);
  static void OnSeiSentThunk(void* user);

  const std::string flash_version_;
  std::atomic<int32_t> video_encoder_id_{-1};
  std::shared_ptr<DispatcherLooperId> looper_;
  PusherFactory factory_;

  // The pusher is replaced on the plugin queue under pusher_lock_; other threads use it only
  // under that lock, the plugin queue without it.
  std::mutex pusher_lock_;
  std::unique_ptr<IRtmp> pusher_;

  std::atomic<int32_t> status_{kStatusUninitialised};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> aborted_{false};  // set by Abort, never cleared
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;

  // Push state, plugin queue only.
  PacketQueue audio_queue_;
  PacketQueue video_queue_;
  // Audio that arrived while waiting for a key frame, still stamped with its capture time.
  PacketQueue held_audio_;
  // Decode time of the last video frame queued (ms on the push's clock).
  int64_t last_video_dts_queued_ = kNoTimestamp;
  int64_t last_audio_pts_sent_ = kNoTimestamp;
  int64_t last_video_dts_sent_ = kNoTimestamp;
  int64_t pts_max_diff_ = 100000;
  int32_t max_connect_retry_ = 10;
  int32_t current_connect_retry_ = 0;
  int32_t send_timeouts_ = 0;
  int32_t max_send_timeouts_ = 10;
  int32_t max_video_queue_ = 200;
  int32_t keep_video_queue_ = 40;
  int32_t reconnect_interval_ms_ = 3000;
  bool audio_only_ = false;
  bool wait_key_frame_ = true;
  std::string url_;
  bool hevc_ = false;
  std::atomic<bool> connected_notified_{false};  // read by the engine's tick
  bool first_frame_pending_ = true;
  // The host heard that video could not be sent; cleared when a video frame goes out.
  bool unsendable_video_noticed_ = false;
  bool first_audio_sent_ = false;
  bool first_video_sent_ = false;
  int64_t first_audio_send_us_ = kNoTimestamp;
  int64_t first_video_send_us_ = kNoTimestamp;
  int64_t base_timestamp_ = kNoTimestamp;
  int64_t first_audio_timestamp_ = kNoTimestamp;
  int64_t first_video_timestamp_ = kNoTimestamp;

  RtmpPushStatistics stats_;
};

}  // namespace avcore

#endif  // PLUGINS_RTMP_PUSHER_PLUGIN_H_
