// The blocks of an RTCP extended report: receiver reference time, delay since last receiver
// report, VoIP metrics and the per-layer target bitrate. Each reads its body (after the
// 4-byte block header) and writes itself with its header.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_XR_BLOCKS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_XR_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/ntp_time.h"

namespace rtcore_qos {
namespace rtcp {

constexpr size_t kXrBlockHeaderLength = 4;

class Rrtr {
 public:
  static constexpr uint8_t kBlockType = 4;
  static constexpr uint16_t kBlockLength = 2;
  static constexpr size_t kLength = 12;

  void Parse(const uint8_t* block);  // at the block header
  void Create(uint8_t* buffer) const;
  void SetNtp(rtcore::NtpTime ntp) { ntp_ = ntp; }
  rtcore::NtpTime ntp() const { return ntp_; }

 private:
  rtcore::NtpTime ntp_;
};

struct DlrrItem {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t delay_since_last_rr = 0;
};

class Dlrr {
 public:
  static constexpr uint8_t kBlockType = 5;
  static constexpr size_t kItemLength = 12;

  // `block_length` in words, a multiple of 3.
  void Parse(const uint8_t* block, uint16_t block_length);
  size_t BlockLength() const;  // 0 without items
  void Create(uint8_t* buffer) const;
  void AddDlrrItem(const DlrrItem& item) { sub_blocks_.push_back(item); }
  const std::vector<DlrrItem>& sub_blocks() const { return sub_blocks_; }
  void ClearItems() { sub_blocks_.clear(); }

 private:
  std::vector<DlrrItem> sub_blocks_;
};

// The VoIP metrics record, in wire order.
struct RTCPVoIPMetric {
  uint8_t lossRate = 0;
  uint8_t discardRate = 0;
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDuration = 0;
  uint16_t gapDuration = 0;
  uint16_t roundTripDelay = 0;
  uint16_t endSystemDelay = 0;
  uint8_t signalLevel = 0;
  uint8_t noiseLevel = 0;
  uint8_t RERL = 0;
  uint8_t Gmin = 0;
  uint8_t Rfactor = 0;
  uint8_t extRfactor = 0;
  uint8_t MOSLQ = 0;
  uint8_t MOSCQ = 0;
  uint8_t RXconfig = 0;
  uint16_t JBnominal = 0;
  uint16_t JBmax = 0;
  uint16_t JBabsMax = 0;
};

class VoipMetric {
 public:
  static constexpr uint8_t kBlockType = 7;
  static constexpr uint16_t kBlockLength = 8;
  static constexpr size_t kLength = 36;

  void Parse(const uint8_t* block);
  void Create(uint8_t* buffer) const;
  void SetMediaSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetVoipMetric(const RTCPVoIPMetric& metric) { voip_metric_ = metric; }
  uint32_t ssrc() const { return ssrc_; }
  const RTCPVoIPMetric& voip_metric() const { return voip_metric_; }

 private:
  uint32_t ssrc_ = 0;
  RTCPVoIPMetric voip_metric_;
};

class TargetBitrate {
 public:
  static constexpr uint8_t kBlockType = 42;

  struct BitrateItem {
    uint8_t spatial_layer = 0;         // below 16
    uint8_t temporal_layer = 0;        // below 16
    uint32_t target_bitrate_kbps = 0;  // below 2^24
  };

  void Parse(const uint8_t* block, uint16_t block_length);
  size_t BlockLength() const { return kXrBlockHeaderLength + 4 * bitrates_.size(); }
  void Create(uint8_t* buffer) const;
  void AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer, uint32_t kbps);
  const std::vector<BitrateItem>& GetTargetBitrates() const { return bitrates_; }

 private:
  std::vector<BitrateItem> bitrates_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_XR_BLOCKS_H_
