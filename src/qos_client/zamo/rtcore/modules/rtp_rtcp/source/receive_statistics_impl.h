// The receive statistics of Create(). Lock order: the container lock before a statistician's
// stream lock, the stream lock before its real-sequence-number map lock; all are recursive.
// Callbacks run after the stream lock is released.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_IMPL_H_

#include <map>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/ntp_time.h"
#include "common/rtcore/rtc_base/windowed_rate.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"

namespace rtcore_qos {

// Keeps the statistics of one stream: standard RTP counts and jitter under stream_lock_, and the
// window of the sender's real sequence numbers under map_lock_. Both locks are mutable so that
// const getters can take them.
class StreamStatisticianImpl : public StreamStatistician {
 public:
  StreamStatisticianImpl(rtcore::Clock* clock, RtcpStatisticsCallback* rtcp_callback,
                         StreamDataCountersCallback* rtp_callback);

  // With reset true it makes a new report and starts the next interval. With reset false it
  // returns the stored report, or false if none has been made yet. In real-sequence-number mode it
  // can also return false with reset true, when the map is empty and no earlier window was
  // evaluated.
  bool GetStatistics(RtcpStatistics* statistics, bool reset) override;
  void GetDataCounters(size_t* bytes_received, uint32_t* packets_received) const override;
  void GetReceiveStreamDataCounters(StreamDataCounters* data_counters) const override;
  uint32_t BitrateReceived() const override;
  bool IsRetransmitOfOldPacket(const RTPHeader& header, int64_t min_rtt_ms) const override;
  bool IsPacketInOrder(uint16_t sequence_number) const override;
  void LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const override;

  void IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted);
  void FecPacketReceived(const RTPHeader& header, size_t packet_length);
  // A change of stream_id empties the map before the number is recorded: 200 under id 1, then 300
  // under id 2, leaves 300 alone.
  void RRIncomingPacket(uint16_t real_sequence_number, uint8_t stream_id);
  void SetMaxReorderingThreshold(int max_reordering_threshold);
  int64_t LastReceiveNtpMs() const;

 private:
  // In real-sequence-number mode the report carries this window in the standard fields: begin in
  // the upper 16 bits of the extended highest number, end in the lower 16, and received in
  // cumulative_lost. Numbers 100 to 109 without 104 give 100 * 65536 + 109 and 9.
  struct RealSnResult {
    uint16_t begin = 0;
    uint16_t end = 0;
    uint16_t received = 0;
    float loss = 0.0f;
  };

  bool InOrderPacketInternal(uint16_t sequence_number) const;
  void UpdateJitter(const RTPHeader& header, rtcore::NtpTime receive_time);
  RtcpStatistics CalculateRtcpStatistics();
  bool ComputeRealSnWindow(RealSnResult* result);
  bool ReuseLastRealSnResult(RealSnResult* result);
  void UpdateDiagnosticWindow(const RealSnResult& result);
  void ClearRealSnLocked();
  void NotifyCounters();

  rtcore::Clock* const clock_;
  RtcpStatisticsCallback* const rtcp_callback_;
  StreamDataCountersCallback* const rtp_callback_;

  mutable rtc::CriticalSection stream_lock_;
  mutable rtcore::WindowedRate incoming_bitrate_;
  uint32_t ssrc_ = 0;
  // A number further behind the highest than this is taken for a restarted sender, a smaller
  // distance for reordering. With the highest at 100, number 40 counts as in order and 60 as late.
  int max_reordering_threshold_ = 50;
  uint32_t jitter_q4_ = 0;
  uint32_t cumulative_loss_ = 0;
  int64_t last_receive_time_ms_ = 0;  // 0: nothing in order yet
  rtcore::NtpTime last_receive_time_ntp_;
  uint32_t last_received_timestamp_ = 0;
  uint16_t received_seq_first_ = 0;
  uint16_t received_seq_max_ = 0;
  // Multiplied by 65536 and added to received_seq_max_, this gives the extended highest number:
  // 65534, 65535, 0, 1 is one wrap and yields 65537.
  uint16_t received_seq_wraps_ = 0;
  StreamDataCounters receive_counters_;
  bool reported_ = false;
  uint32_t last_report_inorder_packets_ = 0;
  uint32_t last_report_old_packets_ = 0;
  uint16_t last_report_seq_max_ = 0;
  RtcpStatistics last_reported_statistics_;

  // Real sequence numbers of the sender, with their arrival times.
  mutable rtc::CriticalSection map_lock_;
  std::map<uint16_t, int64_t> real_sn_arrivals_;
  uint8_t last_stream_id_ = 0;
  uint16_t last_evaluated_real_sn_ = 0;
  bool last_evaluated_valid_ = false;
  RealSnResult last_result_;
  int64_t last_result_ms_ = 0;
  int merge_count_ = 0;
  int reuse_count_ = 0;
  int64_t last_fresh_result_ms_ = 0;
  // A 10 s diagnostic window over the results.
  int64_t diag_start_ms_ = 0;
  uint16_t diag_begin_ = 0;
  uint16_t diag_end_ = 0;
  uint16_t diag_received_ = 0;
  bool diag_started_ = false;
};

// Maps each SSRC to its statistician. It also implements both callback interfaces itself, next to
// the registered callbacks it holds.
class ReceiveStatisticsImpl : public ReceiveStatistics,
                              public RtcpStatisticsCallback,
                              public StreamDataCountersCallback {
 public:
  explicit ReceiveStatisticsImpl(rtcore::Clock* clock);
  ~ReceiveStatisticsImpl() override;

  void RRIncomingPacket(uint16_t real_sequence_number, uint32_t ssrc, uint8_t stream_id) override;
  void IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) override;
  // An SSRC that is not known yet is ignored and gets no statistician, so FEC packets alone do not
  // make a stream appear.
  void FecPacketReceived(const RTPHeader& header, size_t packet_length) override;
  // A stream drops out of this map after 8 s of silence: it is listed at 7999 ms and absent at
  // 8001 ms.
  StatisticianMap GetActiveStatisticians() const override;
  StreamStatistician* GetStatistician(uint32_t ssrc) const override;
  // Reaches statisticians that already exist, not just those created later.
  void SetMaxReorderingThreshold(int max_reordering_threshold) override;
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) override;
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) override;

  void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) override;
  void CNameChanged(const char* cname, uint32_t ssrc) override;
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;

 private:
  StreamStatisticianImpl* GetOrCreate(uint32_t ssrc);

  rtcore::Clock* const clock_;
  mutable rtc::CriticalSection receive_statistics_lock_;
  // Owns the statisticians; the raw pointers from GetStatistician are valid as long as their entry
  // stays here.
  std::map<uint32_t, std::unique_ptr<StreamStatisticianImpl>> statisticians_;
  RtcpStatisticsCallback* rtcp_stats_callback_ = nullptr;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_IMPL_H_
