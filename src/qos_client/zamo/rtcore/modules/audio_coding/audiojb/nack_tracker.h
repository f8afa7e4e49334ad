// Tracks missing audio packets for negative acknowledgement: from the received sequence numbers
// and timestamps it keeps the late and missing packets with the time until each would play,
// hands out those still worth re-requesting (at most once per third of the round trip), and
// drops those that became too late. With the ARQ-lag option it also measures how late
// retransmissions come back after being given up; a high percentile of those lags over 20 s is
// the target ARQ lag the delay manager adds to its target. Owned by the jitter buffer; used
// under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NACK_TRACKER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NACK_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/wrap_around.h"

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace rtcore_qos {

class NackTracker {
 public:
  static constexpr size_t kNackListSizeLimitLocal = 500;

  // `nack_threshold_packets`: a gap becomes missing once a packet that many sequence numbers
  // newer has arrived.
  static std::unique_ptr<NackTracker> Create(int nack_threshold_packets);
  explicit NackTracker(int nack_threshold_packets);
  ~NackTracker();
  NackTracker(const NackTracker&) = delete;
  NackTracker& operator=(const NackTracker&) = delete;

  // Rates below 1 kHz are ignored: the play-out estimates divide by the rate in kHz.
  void UpdateSampleRate(int sample_rate_hz);
  // 0, or -1 (nothing changed) for a size outside 1 to kNackListSizeLimitLocal.
  int SetMaxListSize(size_t max_nack_list_size);
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  void OnPacketDecoded(uint16_t sequence_number, uint32_t timestamp);
  std::vector<uint16_t> CollectNackList(int64_t round_trip_time_ms);
  void Reset();

  int TargetArqLag() const { return target_arq_lag_ms_; }
  int max_arq_delay_ms() const { return max_arq_delay_ms_; }
  // Sequence numbers of the list, oldest first, and whether each is missing (not only late).
  std::vector<std::pair<uint16_t, bool>> ListForTest() const;

 private:
  struct NackElement {
    int64_t time_to_play_ms = 0;
    uint32_t estimated_timestamp = 0;
    bool is_missing = false;
    int64_t missing_time_ms = 0;
    int64_t create_time_ms = 0;
    int64_t last_request_time_ms = 0;
    int request_count = 0;
  };
  struct OlderFirst {
    bool operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }
  };
  using NackList = std::map<uint16_t, NackElement, OlderFirst>;

  int64_t Now() const;
  uint32_t SampleRateKhz() const { return static_cast<uint32_t>(sample_rate_khz_); }
  // Removes the oldest entry; with the ARQ-lag option its sequence number is kept as given up.
  void GiveUpOldest(int64_t now_ms);
  void UpdateArqLagBookkeeping(uint16_t sequence_number, int64_t now_ms);
  void UpdateArqLag(uint16_t sequence_number, int lag_ms, int64_t now_ms);
  void ClearArqLag();
  void UpdateEstimatedPlayoutTimes();

  const int nack_threshold_packets_;
  uint16_t sequence_num_last_received_rtp_ = 0;
  uint32_t timestamp_last_received_rtp_ = 0;
  bool any_rtp_received_ = false;
  uint16_t sequence_num_last_decoded_rtp_ = 0;
  uint32_t timestamp_last_decoded_rtp_ = 0;
  bool any_rtp_decoded_ = false;
  int sample_rate_khz_ = 48;
  uint32_t samples_per_packet_ = 960;
  NackList nack_list_;
  std::map<uint16_t, int64_t, OlderFirst> given_up_;
  std::map<uint16_t, int, OlderFirst> lag_by_sequence_;
  std::multiset<int> lags_;
  int target_arq_lag_ms_ = 0;
  int max_arq_delay_ms_ = 0;
  int64_t last_lag_update_ms_ = 0;
  int64_t last_lag_sample_ms_ = 0;
  int64_t last_discard_log_ms_ = 0;
  int64_t current_second_max_lag_ms_ = 0;
  std::vector<int64_t> discard_values_;
  size_t max_nack_list_size_ = kNackListSizeLimitLocal;
  rtcore::Clock* const clock_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NACK_TRACKER_H_
