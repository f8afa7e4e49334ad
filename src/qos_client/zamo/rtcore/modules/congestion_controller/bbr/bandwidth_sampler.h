// Delivery-rate samples of the BBR controller. Every sent packet gets a snapshot of the
// connection (sent and acknowledged totals, the last acknowledgement); its acknowledgement
// compares the snapshot with the present state and yields a BandwidthSample: delivery and send
// rates since the snapshot's reference packet, the RTT, and the per-round rates the controller
// paces by. On top: the data rate of each whole feedback bounds every sample, bytes passed over
// as lost count at the current loss rate's discount, a downstream queuing delay is taken off the
// RTT, and a fast RTT extension tracks large one-way delay steps.
//
// Owned by the controller and called only from its owner's serialised operations; no lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_

#include <cstdint>
#include <deque>
#include <optional>

#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"

namespace rtcore_qos {

struct BandwidthSample {
  DataRate bandwidth;
  DataRate raw_bandwidth;
  TimeDelta rtt = TimeDelta::Zero();
  TimeDelta raw_rtt = TimeDelta::Zero();
  bool is_app_limited = false;
  bool is_new_round = false;
  TimeDelta sample_rtt = TimeDelta::Zero();
  TimeDelta current_pkt_rtt = TimeDelta::Zero();
  DataRate ack_rate = DataRate::Bps(-1);
  DataRate send_rate = DataRate::Bps(-1);
  DataRate pacing_gain_last_pkt_datarate;
};

struct ConnectionStateOnSentPacket {
  Timestamp sent_time;
  DataSize size;
  DataSize total_data_sent;
  DataSize total_data_sent_at_last_acked_packet;
  std::optional<Timestamp> last_acked_packet_sent_time;
  std::optional<Timestamp> last_acked_packet_ack_time;
  DataSize total_data_acked;
  DataSize total_untracked_data;
  bool is_app_limited = false;
  bool lost = false;
  bool counted_untracked = false;
};

// Entries for consecutive packet numbers from `first_packet()`, each present or not.
class PacketNumberIndexedQueue {
 public:
  // False (nothing stored) for a number not above the last tracked one.
  bool Emplace(int64_t packet_number, const ConnectionStateOnSentPacket& state);
  ConnectionStateOnSentPacket* GetEntry(int64_t packet_number);
  void Remove(int64_t packet_number);
  void Clear();

  int64_t first_packet() const { return first_packet_; }
  int64_t last_packet() const { return first_packet_ + static_cast<int64_t>(entries_.size()) - 1; }
  size_t number_of_present_entries() const { return present_; }

 private:
  struct Entry {
    bool present = false;
    ConnectionStateOnSentPacket state;
  };
  void Cleanup();

  std::deque<Entry> entries_;
  size_t present_ = 0;
  int64_t first_packet_ = 0;
};

class BandwidthSampler {
 public:
  static constexpr int64_t kMaxTrackedPackets = 10000;
  static constexpr size_t kMaxPacketsAwaitingFeedback = 2000;
  static constexpr int64_t kMinSampleBps = 50000;

  BandwidthSampler();

  void SetStartBitrate(int32_t bps);
  void OnPacketSent(Timestamp sent_time, int64_t packet_number, DataSize bytes,
                    DataSize bytes_in_flight);
  BandwidthSample OnPacketAcknowledged(Timestamp ack_time, int64_t packet_number,
                                       Timestamp receive_time, Timestamp last_receive_time,
                                       bool is_last);
  void OnPacketLost(int64_t packet_number);
  void OnAppLimited();
  bool is_app_limited() const { return is_app_limited_; }
  void RemovePacketsBefore(int64_t packet_number);
  // Drops lost entries at the front sent more than 2 s ago (real-time clock).
  void RemoveObsoletePackets();

  DataSize total_data_acked() const { return total_data_acked_; }
  TimeDelta fast_rtt_ext() const { return fast_rtt_ext_; }
  void ResetFastRttExt();
  void SetCurrentFeedbackLossRate(float loss_rate) { current_feedback_pkt_lossrate_ = loss_rate; }
  void SetDownstreamCongestionDelay(TimeDelta delay) { downstream_congestion_delay_ = delay; }
  void SetPaddingProfileRate(DataRate rate);
  void SetNeedFrozenBwe(bool frozen);
  bool is_need_frozen_bwe() const { return is_need_frozen_bwe_; }

  size_t tracked_packets() const { return connection_state_map_.number_of_present_entries(); }
  TimeDelta fast_rtt_ext_base() const { return fast_rtt_ext_base_; }

 private:
  BandwidthSample OnPacketAcknowledgedInner(Timestamp ack_time, int64_t packet_number,
                                            Timestamp receive_time, Timestamp last_receive_time,
                                            bool is_last, const ConnectionStateOnSentPacket& e);
  void UpdateFastRttExt(int64_t packet_number, Timestamp receive_time, Timestamp sent_time,
                        bool is_last);
  TimeDelta LessDownstreamDelay(TimeDelta rtt) const;

  DataSize total_data_sent_;
  DataSize total_data_acked_;
  DataSize total_untracked_data_;
  DataSize total_data_sent_at_last_acked_packet_;
  std::optional<Timestamp> last_acked_packet_sent_time_;
  std::optional<Timestamp> last_acked_packet_ack_time_;
  int64_t last_sent_packet_ = 0;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = 0;
  PacketNumberIndexedQueue connection_state_map_;

  Timestamp last_feedback_receive_time_ = Timestamp::Micros(0);
  DataSize feedback_acked_bytes_;
  DataRate feedback_datarate_;
  bool waiting_first_feedback_ = true;

  DataRate pacing_gain_last_pkt_datarate_;
  DataRate last_send_rate_;
  DataRate last_round_send_rate_;
  DataSize last_reference_total_sent_;
  DataRate last_round_datarate_;

  DataRate profile_data_rate_ = DataRate::PlusInfinity();
  bool is_need_frozen_bwe_ = false;

  Timestamp jitter_last_receive_time_ = Timestamp::PlusInfinity();
  Timestamp jitter_last_sent_time_ = Timestamp::PlusInfinity();

  TimeDelta fast_rtt_ext_ = TimeDelta::Zero();
  TimeDelta fast_rtt_ext_base_ = TimeDelta::Zero();
  TimeDelta fast_rtt_ext_take_off_ = TimeDelta::Zero();
  bool fast_rtt_ext_reset_pending_ = true;

  float current_feedback_pkt_lossrate_ = 0;
  TimeDelta downstream_congestion_delay_ = TimeDelta::Zero();
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_
