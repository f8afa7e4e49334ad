// What was sent per unwrapped transport-wide sequence number, how large it was and when it
// left, and the bytes in flight: sent packets above the highest number that feedback covered.
// Entries age out after the packet age limit. Thread-safe: one lock guards the unwrapper, the
// map, the acknowledged number and the flight.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_RTP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_RTP_H_

#include <cstdint>
#include <map>
#include <optional>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/sequence_number_unwrapper.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class SendTimeHistoryRtp {
 public:
  // `clock` is not owned.
  SendTimeHistoryRtp(const rtcore::Clock* clock, int64_t packet_age_limit_ms);
  SendTimeHistoryRtp(const SendTimeHistoryRtp&) = delete;
  SendTimeHistoryRtp& operator=(const SendTimeHistoryRtp&) = delete;

  // Ages out old entries, then inserts `packet` unless its number is already present.
  void AddAndRemoveOld(const PacketFeedback& packet);
  // False when the packet is unknown.
  bool OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;
  // Fills `packet` from the history (keeping its arrival time) and moves the acknowledged
  // number up to it; false when it is not in the history.
  bool GetFeedback(PacketFeedback* packet, bool remove);
  int64_t GetOutstandingBytes() const;
  // Forgets the sent packets; numbering and the acknowledged number continue.
  void Reset();

 private:
  int64_t Unwrap(uint16_t sequence_number);
  void RemoveFromFlightLocked(const PacketFeedback& packet);
  void UpdateAckedSeqNum(int64_t acked);

  const rtcore::Clock* const clock_;
  const int64_t packet_age_limit_ms_;
  mutable rtc::CriticalSection lock_;
  SequenceNumberUnwrapper unwrapper_;
  std::map<int64_t, PacketFeedback> history_;
  std::optional<int64_t> last_ack_seq_num_;
  int64_t in_flight_bytes_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_RTP_H_
