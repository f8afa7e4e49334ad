// How each received sequence number of a stream arrived (kind 1: first transmission, 2:
// retransmission, 3: spare, 4: restored by FEC or redundancy), evaluated in windows of numbers
// settled for 3 s: the loss before and after each repair, the share of each kind, and the
// largest and smallest gap between first-transmission arrivals. Mode 2 (video) also evaluates a
// table of 16-bit keys. One lock guards everything: the receive path adds, the statistics path
// evaluates.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECV_PACKET_STATIS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECV_PACKET_STATIS_H_

#include <array>
#include <cstdint>
#include <map>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

struct RecvPacketStatisResult {
  float kind1_share = 0.0f;
  float kind2_share = 0.0f;
  float kind3_share = 0.0f;
  float kind4_share = 0.0f;
  float loss_before_repair = 0.0f;
  float loss_after_retransmission = 0.0f;
  float loss_after_fec = 0.0f;
  int largest_gap_ms = 0;
  int smallest_gap_ms = -1;
  int expected = 0;
  float value_loss = 0.0f;
  int value_count = 0;
};

class RecvPacketStatis {
 public:
  static constexpr uint32_t kFirstTransmission = 1;
  static constexpr uint32_t kRetransmission = 2;
  static constexpr uint32_t kFecRestored = 4;

  void SetMode(int mode);
  void AddPacket(uint16_t sequence_number, uint32_t kind);
  void SetPacketValue(uint16_t key, uint16_t value);
  // 0, or -1 when no window could be evaluated; the gap fields are filled (and reset) either way.
  int GetStatistics(RecvPacketStatisResult* result);

 private:
  struct Record {
    std::array<uint32_t, 4> counts{};
    int64_t updated_ms = 0;
  };

  void EvaluateValues(RecvPacketStatisResult* result);
  int EvaluateWindow(RecvPacketStatisResult* result);

  rtc::CriticalSection crit_;
  int mode_ = 0;
  std::map<uint16_t, Record> records_;
  std::map<uint16_t, uint16_t> values_;
  uint16_t last_evaluated_ = 0;  // 0: none yet
  int64_t last_first_arrival_ms_ = 0;
  int largest_gap_ms_ = 0;
  int smallest_gap_ms_ = -1;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECV_PACKET_STATIS_H_
