// The pacer of the real-time sending side. The RTP sender announces every packet as a small
// descriptor; the pacer keeps the descriptors in six kind queues (audio retransmissions, audio,
// video retransmissions, video, screen retransmissions, screen, sent in that order whatever
// their priorities) and, from Process on the pacer thread, releases them to its packet sender
// (the packet router), which sends the stored packets. Releases are limited by byte budgets
// refilled at the pacing rate and by a congestion window on the bytes in flight; with nothing
// queued it asks for padding. Flush and temporal-layer drop requests are latched and carried
// out by the next Process.
//
// Every public operation takes the pacer's recursive lock; the lock is released only around the
// calls into the packet sender, so the send path may call back into the pacer.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACED_SENDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACED_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_queue.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_sender.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class AlrDetector;
class BitrateProber;
class IntervalBudget;
class RtcEventLog;
struct EngineConfig;

// One snapshot of the pacer's queues; the in/out counts cover the time since the previous one.
struct PacerStats {
  int64_t oldest_queued_age_ms = 0;
  int64_t audio_oldest_age_ms = 0;
  int64_t audio_queue_time_ms = 0;
  int64_t audio_bytes = 0;
  int64_t audio_in_bytes = 0;
  int64_t audio_out_bytes = 0;
  int64_t audio_retrans_queue_time_ms = 0;
  int64_t audio_retrans_bytes = 0;
  int64_t audio_retrans_in_bytes = 0;
  int64_t audio_retrans_out_bytes = 0;
  int64_t video_oldest_age_ms = 0;
  int64_t video_queue_time_ms = 0;
  int64_t video_bytes = 0;
  int64_t video_buffered_frames = 0;
  int64_t video_key_frames_in = 0;
  int64_t video_other_frames_in = 0;
  int64_t video_in_bytes = 0;
  int64_t video_key_frames_out = 0;
  int64_t video_other_frames_out = 0;
  int64_t video_out_bytes = 0;
  int64_t video_retrans_queue_time_ms = 0;
  int64_t video_retrans_bytes = 0;
  int64_t video_retrans_in_bytes = 0;
  int64_t video_retrans_out_bytes = 0;
  int64_t screen_oldest_age_ms = 0;
  int64_t screen_queue_time_ms = 0;
  int64_t screen_bytes = 0;
  int64_t screen_buffered_frames = 0;
  int64_t screen_in_bytes = 0;
  int64_t screen_key_in_bytes = 0;
  int64_t screen_key_in_frames = 0;
  int64_t screen_t0_in_bytes = 0;
  int64_t screen_t0_in_frames = 0;
  int64_t screen_tn_in_bytes = 0;
  int64_t screen_tn_in_frames = 0;
  int64_t screen_out_bytes = 0;
  int64_t screen_key_out_bytes = 0;
  int64_t screen_key_out_frames = 0;
  int64_t screen_t0_out_bytes = 0;
  int64_t screen_t0_out_frames = 0;
  int64_t screen_tn_out_bytes = 0;
  int64_t screen_tn_out_frames = 0;
  int64_t screen_retrans_queue_time_ms = 0;
  int64_t screen_retrans_bytes = 0;
  int64_t screen_retrans_in_bytes = 0;
  int64_t screen_retrans_out_bytes = 0;
  int64_t padding_bytes = 0;
  int64_t pacing_bitrate_kbps = 0;
  int64_t congestion_window_bytes = 0;
  int64_t outstanding_bytes = 0;
  int64_t total_out_bytes = 0;
};

class PacedSender : public Module, public RtpPacketSender {
 public:
  // Implemented by the packet router.
  class PacketSender {
   public:
    // True: sent or nothing to send; false: try again later.
    virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                  bool retransmission, const PacedPacketInfo& pacing_info) = 0;
    virtual size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) = 0;
    // A queued or offered retransmission was dropped on purpose (a flush, a temporal-layer drop,
    // or a resend of a packet such a drop removed): it will not be sent.
    virtual void OnRetransmissionDropped(uint32_t /*ssrc*/, uint16_t /*sequence_number*/) {}

   protected:
    virtual ~PacketSender() = default;
  };

  static constexpr int64_t kProcessIntervalMs = 5;
  static constexpr int64_t kMaxIntervalTimeMs = 100;
  static constexpr int64_t kHugeIntervalMs = 101;
  static constexpr int kInitialMinPacingRateKbps = 100;
  static constexpr int kMinPacingRateFloorKbps = 100;
  static constexpr float kDefaultPaceMultiplier = 2.5f;
  static constexpr uint32_t kDefaultFeedbackBandwidthBps = 800000;
  static constexpr int kMinPaddingBytes = 100;
  static constexpr uint32_t kMaxScreenPacingBps = 3000000;

  // `clock`, `packet_sender` and `config` must outlive the pacer; `config` may be null.
  PacedSender(rtcore::Clock* clock, PacketSender* packet_sender, RtcEventLog* event_log,
              EngineConfig* config);
  ~PacedSender() override;
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  void ProcessThreadAttached(ProcessThread* process_thread) override;

  virtual void CreateProbeCluster(int bitrate_bps);
  virtual void SetEstimatedBitrate(uint32_t bitrate_bps);

  // RtpPacketSender.
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                    size_t bytes, bool retransmission) override;
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                    size_t bytes, bool retransmission, int64_t resend_no, int frame_type,
                    const FrameLayerInfo& layer, bool is_screen, bool marker) override;
  void CleanPacedAllVideoBuffer() override;
  void DropTemporalLayer(bool is_screen, int tid) override;
  int64_t AudioRetransmissionQueueTimeMs() override;
  int64_t VideoRetransmissionQueueTimeMs() override;
  int64_t ScreenRetransmissionQueueTimeMs() override;
  int64_t AudioQueueTimeMs() override;
  int64_t AudioQueueOldestAgeMs() override;
  int64_t VideoQueueTimeMs() override;
  int64_t VideoQueueOldestAgeMs() override;
  int64_t ScreenQueueTimeMs() override;
  int64_t ScreenQueueOldestAgeMs() override;
  void GetLastCleanTimeMs(int64_t* time_ms) override;

  virtual int64_t OldestQueuedPacketAgeMs();
  virtual int64_t QueueSizePackets();
  virtual int64_t PaddingBytesSent();
  virtual int64_t FirstSentPacketTimeMs();
  virtual int64_t ExpectedQueueTimeMs();
  virtual std::optional<int64_t> GetApplicationLimitedRegionStartTime();
  virtual void ResetSendState();

  // For the congestion controller and its control handler.
  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps);
  void SetMinPacingRate(uint32_t bitrate_bps);
  // Until the link has delivered anything the start rate is a guess: media is paced at no more
  // than `bitrate_bps`, whatever the rates and factors above say, and no padding is sent.
  // 0 lifts the cap.
  void SetStartRateCap(uint32_t bitrate_bps);
  void SetCongestionWindow(int64_t congestion_window_bytes);  // -1: none
  void UpdateOutstandingData(int64_t outstanding_bytes);
  void SetFeedbackBandwidth(uint32_t bitrate_bps);
  void SetMaxBandwidthKbps(int kbps);
  void SetPaceGain(double pace_gain);
  bool Congested();

  // Statistics for the status printer.
  PacerStats GetStats();
  // The "stats::" line of a snapshot; also logged.
  std::string StatsToString(const PacerStats& stats);

 private:
  enum QueueKind {
    kAudioRetrans = 0,
    kAudio,
    kVideoRetrans,
    kVideo,
    kScreenRetrans,
    kScreen,
    kQueueKinds
  };

  bool NetworkOk() const;
  // A good network, a gain of 1 or more and little loss: the queue may drain above the estimate.
  bool FastDrain() const;
  // `kbps`, or the start-rate cap when one is set and lower.
  int WithinStartRateCap(int kbps) const;
  bool HaveScreen() const;
  bool AllQueuesEmpty() const;
  int64_t QueuedBytes() const;
  int64_t QueueTimeMs(const paced_sender::PacketQueue& queue) const;
  int64_t QueueOldestAgeMs(const paced_sender::PacketQueue& queue) const;
  bool IsDroppedRetransmission(QueueKind retrans, QueueKind media, int frame_type, uint32_t ssrc,
                               uint16_t sequence_number, size_t bytes, int64_t now_ms);
  void CarryOutRequests(int64_t now_ms);
  // Tells the packet sender of the retransmissions dropped since the last report.
  void ReportDroppedRetransmissions();
  void FlushVideo(int64_t now_ms);
  // False when no packet left the queues in the whole round.
  bool DrainRound(const PacedPacketInfo& pacing_info, bool is_probing,
                  int64_t recommended_probe_size, size_t* bytes_sent, bool* budget_spent);
  bool SendFromQueue(paced_sender::PacketQueue* queue, const PacedPacketInfo& pacing_info,
                     size_t* bytes_sent, bool is_probing, int64_t recommended_probe_size);
  bool SendPacket(const paced_sender::Packet& packet, const PacedPacketInfo& pacing_info);
  size_t SendPadding(size_t bytes, const PacedPacketInfo& pacing_info);
  void UpdateBudgetWithBytesSent(size_t bytes);
  void UpdateBudgetWithElapsedTime(int64_t delta_time_ms);

  rtcore::Clock* const clock_;
  PacketSender* const packet_sender_;
  EngineConfig* const config_;
  std::unique_ptr<AlrDetector> alr_detector_;
  rtc::CriticalSection lock_;
  std::unique_ptr<IntervalBudget> media_budget_;
  std::unique_ptr<IntervalBudget> min_pacing_budget_;
  std::unique_ptr<IntervalBudget> padding_budget_;
  int min_pacing_rate_kbps_ = kInitialMinPacingRateKbps;
  std::unique_ptr<BitrateProber> prober_;
  bool probing_send_failure_ = false;
  uint32_t estimated_bitrate_bps_ = 0;
  uint32_t max_padding_bitrate_kbps_ = 0;
  uint32_t pacing_bitrate_kbps_ = 0;
  int64_t time_last_update_us_;
  int64_t first_sent_packet_ms_ = -1;
  std::unique_ptr<paced_sender::PacketQueue> queues_[kQueueKinds];
  uint64_t enqueue_counter_ = 0;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
  ProcessThread* process_thread_ = nullptr;
  int32_t padding_needed_sum_ = 0;
  float pacing_factor_ = kDefaultPaceMultiplier;
  int64_t last_huge_interval_report_us_ = 0;
  int64_t largest_interval_ms_ = 0;
  uint32_t feedback_bandwidth_bps_ = kDefaultFeedbackBandwidthBps;
  int64_t last_flush_time_ms_;
  uint32_t max_bandwidth_kbps_ = 0;
  bool flush_requested_ = false;
  bool drop_requested_[2][3] = {{false, false, false}, {false, false, false}};  // [screen][tid]
  double pace_gain_ = 1.0;
  int start_rate_cap_kbps_ = 0;  // 0: none
  int64_t padding_bytes_sent_ = 0;
  int64_t padding_bytes_at_snapshot_ = 0;
  std::map<uint32_t, int64_t> first_capture_time_by_ssrc_;
  std::vector<std::pair<uint32_t, uint16_t>> dropped_retransmissions_;  // (SSRC, sequence number)
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACED_SENDER_H_
