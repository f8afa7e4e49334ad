// Matches transport-wide feedback with the packets sent: the send path adds every packet with
// a transport-wide number (AddPacket) and reports when it left (ProcessSentPacket); each
// feedback becomes the list of packet results the BBR controller reads, with send times, sizes,
// receive times on the local clock and the bytes in flight before and after. A table of the
// last 2000 numbers remembers each packet's RTP number and SSRC for the results.
//
// AddPacket, ProcessSentPacket and ProcessTransportFeedback come under the owner's feedback
// mutex; Reset, GetOutstandingData and GetTransportFeedbackVector may come from other threads.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_RTP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_RTP_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/send_time_history_rtp.h"

namespace rtcore_qos {

namespace rtcp {
class TransportFeedback;
}

class TransportFeedbackAdapterRtp {
 public:
  static constexpr int64_t kSendTimeHistoryWindowMs = 60000;
  static constexpr size_t kPaddingTableSize = 2000;

  explicit TransportFeedbackAdapterRtp(const rtcore::Clock* clock);
  virtual ~TransportFeedbackAdapterRtp();
  TransportFeedbackAdapterRtp(const TransportFeedbackAdapterRtp&) = delete;
  TransportFeedbackAdapterRtp& operator=(const TransportFeedbackAdapterRtp&) = delete;

  // Null is ignored; an observer is kept once.
  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);

  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                 const PacedPacketInfo& pacing_info);
  std::optional<SentPacket> ProcessSentPacket(const SentPacketInfo& info);
  // Nothing for a feedback that lists no packet.
  std::optional<TransportPacketsFeedback> ProcessTransportFeedback(
      const rtcp::TransportFeedback& feedback);
  DataSize GetOutstandingData() const;
  std::vector<PacketFeedback> GetTransportFeedbackVector() const;
  void Reset();

 private:
  struct PaddingEntry {
    uint16_t rtp_sequence_number = 0;
    uint32_t ssrc = 0;
    int64_t time_ms = 0;
    uint16_t transport_sequence_number = 0;
  };

  std::vector<PacketFeedback> GetPacketFeedbackVector(const rtcp::TransportFeedback& feedback);
  bool LookupPadding(uint16_t transport_sequence_number, PaddingEntry* entry) const;

  SendTimeHistoryRtp send_time_history_;
  const rtcore::Clock* const clock_;
  int64_t current_offset_ms_ = -1;
  int64_t last_timestamp_us_ = -1;
  // Written on the feedback path, copied out from other threads.
  mutable std::mutex vector_mutex_;
  std::vector<PacketFeedback> last_packet_feedback_vector_;
  std::mutex observers_mutex_;
  std::vector<PacketFeedbackObserver*> observers_;
  PaddingEntry padding_table_[kPaddingTableSize] = {};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_RTP_H_
