// The QoS engine's one call object. It owns the module process thread, the pacer thread, the
// call statistics, the receive-side transport-feedback generator, a worker queue and the FEC
// thread; it creates and destroys the audio and video send and receive streams, routes received
// RTP to them by SSRC through two demuxers, fans received RTCP out to every stream, feeds the
// receive-side bandwidth estimation and hands the congestion controller's estimates to the
// engine's network observer on its worker queue.
//
// Order: Create, Start, any stream, delivery and statistics calls, Stop, delete. Deliveries and
// stream calls may come from any engine thread; every stream is destroyed through the call
// before the call goes.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_forwarding.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"

namespace rtc {
class Thread;
}
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class AudioReceiveStream;
class AudioSendStream;
class CallStats;
class CallThreads;
class MediaExtensionObserver;
class ProcessThread;
class RtpPacketReceived;
class RtpTransportControllerSend;
class VideoReceiveStream;
class VideoSendStream;
struct AudioReceiveStreamConfig;
struct AudioSendStreamConfig;
struct EngineConfig;
struct SentPacketInfo;
struct VideoReceiveStreamConfig;
struct VideoSendConfig;

// Where received RTP and RTCP enter the call.
class PacketReceiver {
 public:
  enum DeliveryStatus { kDeliveryOk = 0, kDeliveryUnknownSsrc = 1, kDeliveryPacketError = 2 };
  enum MediaType { kAny = 0, kAudio = 1, kVideo = 2 };

  virtual DeliveryStatus DeliverRtcp(int media_type, const uint8_t* packet, size_t length) = 0;
  virtual DeliveryStatus DeliverRtp(int media_type, const uint8_t* packet, size_t length,
                                    int64_t packet_time_us, bool just_bwe, bool just_media) = 0;

 protected:
  virtual ~PacketReceiver() = default;
};

class Call : public PacketReceiver,
             public RecoveredPacketReceiver,
             public SendSideCongestionControllerObserver,
             public PacketArrivedObserver {
 public:
  struct Config {
    int32_t min_bitrate_bps = 50000;
    int32_t start_bitrate_bps = 1000000;
    int32_t max_bitrate_bps = 5000000;
    void* event_log = nullptr;  // not used
    MediaExtensionObserver* receive_observer = nullptr;
    int32_t protocol_version = 4;
    EngineConfig* engine_config = nullptr;  // shared, never owned
    int32_t pacer_mode = 0;                 // 2: the pacer stays off its own thread
    rtcore::Clock* clock = nullptr;         // the system clock when null
    // Where the worker queue and the threads come from (outlives the call); real threads
    // when null.
    CallThreads* threads = nullptr;
  };

  struct Stats {
    int32_t send_bandwidth_bps = 0;
    int32_t max_padding_bitrate_bps = 0;
    int32_t recv_bandwidth_bps = 0;
    int64_t pacer_delay_ms = 0;
    int64_t rtt_ms = -1;
    int64_t max_twcc_rtt_ms = 0;
    uint8_t twcc_loss_rate = 0;
    int64_t padding_bps = 0;
    int64_t twcc_lost_packets = 0;
    int64_t twcc_expected_packets = 0;
    int64_t feedback_lost_packets = 0;
    int64_t feedback_expected_packets = 0;
    int64_t feedback_other_delta = 0;
    int64_t feedback_loss_percent = 0;
    int64_t audio_queue_ms = 0;
    int64_t video_queue_ms = 0;
  };

  // The observer's OnNetworkChanged always runs on the worker queue.
  static Call* Create(const Config& config, std::shared_ptr<RtpTransportControllerSend> transport,
                      std::shared_ptr<SendSideCongestionControllerObserver> network_observer);
  ~Call() override;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool Start();
  bool Stop();
  void Reset();

  AudioReceiveStream* CreateAudioReceiveStream(const AudioReceiveStreamConfig& config);
  void DestroyAudioReceiveStream(AudioReceiveStream* stream);
  VideoReceiveStream* CreateVideoReceiveStream(VideoReceiveStreamConfig config);
  void DestroyVideoReceiveStream(VideoReceiveStream* stream);
  AudioSendStream* CreateAudioSendStream(const AudioSendStreamConfig& config);
  void DestroyAudioSendStream(AudioSendStream* stream);
  VideoSendStream* CreateVideoSendStream(VideoSendConfig config);
  void DestroyVideoSendStream(VideoSendStream* stream);

  DeliveryStatus DeliverRtcp(int media_type, const uint8_t* packet, size_t length) override;
  // `packet_time_us` -1: arrival now on the call's clock.
  DeliveryStatus DeliverRtp(int media_type, const uint8_t* packet, size_t length,
                            int64_t packet_time_us, bool just_bwe, bool just_media) override;

  void OnRecoveredPacket(const uint8_t* packet, size_t length) override;
  void OnRestoredPacket(const uint8_t* /*packet*/, size_t /*length*/) override {}
  void OnPacketArrive(const std::map<uint32_t, std::vector<ArrivedPacket>>& packets) override;
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t reserved, uint8_t fraction_loss,
                        bool probing, int64_t rtt_ms, int64_t bwe_period_ms) override;

  void OnSentPacket(const SentPacketInfo& sent_packet);
  void UpdateSendBitrateLimits(uint32_t min_total_bps, uint32_t profile_total_bps);
  void SignalChannelNetworkState(int media_type, int state);
  Stats GetStats();
  bool IsNetworkOk();

  // Where the engine delivers its callbacks; lives until the call is deleted.
  rtc::TaskQueue* worker_queue() { return worker_queue_.get(); }
  bool started() const { return started_.load(); }
  RemoteEstimatorProxy* remote_estimator_proxy() { return &remote_estimator_proxy_; }
  CallStats* call_stats() { return call_stats_.get(); }

 private:
  struct ReceiveRtpConfig {
    RtpHeaderExtensionMap extensions;
    bool use_send_side_bwe = false;  // stored, never consulted
  };

  Call(const Config& config, std::shared_ptr<RtpTransportControllerSend> transport,
       std::shared_ptr<SendSideCongestionControllerObserver> network_observer);

  void UpdateAggregateNetworkState();
  void ConfigureSync(const std::string& sync_group);  // receive_crit_ held exclusively
  bool ParseRtp(const uint8_t* packet, size_t length, bool header_only,
                RtpPacketReceived* parsed) const;
  void NotifyBweOfReceivedPacket(const RtpPacketReceived& packet, int media_type);
  // Lines about single received packets come as often as a peer sends: each `source` passes a
  // few times a second. True when a line may be logged now; `suffix` then tells how many were
  // held back since the last one (or is empty).
  bool AllowPacketLine(const char* source, std::string* suffix);
  void ReadTwccNetInfo();
  bool UsesRsTables() const;

  int64_t twcc_rtt_ms_ = -1;
  std::atomic<int64_t> max_twcc_rtt_ms_{0};
  uint8_t twcc_loss_rate_ = 255;
  int64_t twcc_lost_packets_ = 0;
  int64_t twcc_expected_packets_ = 0;
  std::mutex twcc_mutex_;                     // the twcc members: RTCP arrives on several threads
  std::atomic<int32_t> protocol_version_{4};  // the configured value from Start on
  std::atomic<bool> started_{false};
  rtc::SingleCallerChecker control_checker_;  // Start, Stop and Reset: one caller at a time
  EngineConfig* const engine_config_;
  rtcore::Clock* const clock_;
  const int num_cpu_cores_;
  std::unique_ptr<ProcessThread> module_process_thread_;
  std::unique_ptr<ProcessThread> pacer_thread_;
  std::unique_ptr<CallStats> call_stats_;
  const Config config_;
  int audio_network_state_ = 1;  // 0 up, 1 down
  int video_network_state_ = 1;
  bool tables_referenced_ = false;

  mutable std::shared_mutex receive_crit_;
  std::set<AudioReceiveStream*> audio_receive_streams_;
  std::set<VideoReceiveStream*> video_receive_streams_;
  std::map<std::string, AudioReceiveStream*> sync_stream_mapping_;
  RtpStreamReceiverController audio_receiver_controller_;
  RtpStreamReceiverController video_receiver_controller_;
  std::map<uint32_t, ReceiveRtpConfig> receive_rtp_config_;

  mutable std::shared_mutex send_crit_;
  std::map<uint32_t, AudioSendStream*> audio_send_ssrcs_;
  std::map<uint32_t, VideoSendStream*> video_send_ssrcs_;
  std::set<VideoSendStream*> video_send_streams_;
  std::mutex send_maps_mutex_;  // taken inside send_crit_; alone by OnPacketArrive

  std::shared_ptr<RtpTransportControllerSend> transport_send_;
  RemoteEstimatorProxy remote_estimator_proxy_;
  std::unique_ptr<rtc::TaskQueue> worker_queue_;
  std::shared_ptr<SendSideCongestionControllerObserver> network_observer_;
  std::unique_ptr<rtc::Thread> fec_thread_;
  int64_t last_padding_bytes_ = 0;
  int64_t last_padding_stats_ms_ = 0;
  rtc::LogRateLimiter packet_log_limiter_;
};

// Whether one track's network is good enough: the lowest bandwidth of the last 3 s and the
// highest RTT and loss of the last 10 s against the thresholds (a threshold below 1 is off).
class CalulateNetWorkIsOK {
 public:
  CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold_ms, int64_t loss_threshold,
                      int64_t bandwidth_threshold_kbps, rtcore::Clock* clock = nullptr);
  virtual ~CalulateNetWorkIsOK() = default;

  virtual bool SetBandwidthThreshold(int64_t kbps);
  virtual bool IsNetworkOK(int64_t rtt_ms, int64_t loss, int64_t bandwidth_kbps);

 private:
  const std::string track_id_;
  rtcore::Clock* const clock_;
  int64_t k_rtt_threshold_;
  int64_t k_loss_threshold_;
  int64_t k_bandwidth_threshold_;
  WindowedFilter<int32_t, std::less<int32_t>, int64_t> bandwidth_filter_;
  WindowedFilter<int32_t, std::greater<int32_t>, int64_t> rtt_filter_;
  WindowedFilter<int32_t, std::greater<int32_t>, int64_t> loss_filter_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_CALL_OBJECT_CALL_H_
