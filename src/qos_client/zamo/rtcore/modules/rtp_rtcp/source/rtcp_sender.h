// Builds and sends the RTCP of one RTP/RTCP module: the regular compound report (SR or RR with
// SDES and whatever else is pending) on its own randomised interval, feedback on request (PLI,
// FIR, NACK, RPSI, VBCM, REMB, TMMBR, TMMBN, APP, extended reports, BYE) and three packets sent
// on their own (transport-wide feedback, SNFS and its acknowledgement).
//
// One recursive lock guards all state; it is held while a compound is built (the TMMBR builder
// asks the module, and through it the RTCP receiver) and released before the transport is
// called. Every operation may be called from any thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_SENDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/ntp_time.h"
#include "common/rtcore/rtc_base/random.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack_request_stats.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/xr_blocks.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;
class ReceiveStatistics;
class Transport;

namespace rtcp {
class Snfs;
class TransportFeedback;
}  // namespace rtcp

enum class RtcpMode { kOff = 0, kCompound = 1, kReducedSize = 2 };

// A compound packet that owns its members and sends what it writes: each datagram goes to the
// transport once plus `copies` more times.
class PacketContainer : public rtcp::CompoundPacket, public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  PacketContainer(Transport* transport, int copies) : transport_(transport), copies_(copies) {}
  PacketContainer(const PacketContainer&) = delete;
  PacketContainer& operator=(const PacketContainer&) = delete;

  void Append(std::unique_ptr<rtcp::RtcpPacket> packet);
  void OnPacketReady(uint8_t* data, size_t length) override;
  // Writes every member into a buffer of `max_packet_size` and sends it; the bytes handed on.
  size_t SendPackets(size_t max_packet_size);

 private:
  Transport* const transport_;
  const int copies_;
  size_t bytes_sent_ = 0;
  std::vector<std::unique_ptr<rtcp::RtcpPacket>> packets_;
};

class RTCPSender {
 public:
  // What the module offers the TMMBR builder.
  class ModuleRtpRtcp {
   public:
    // The TMMBN set received from the remote side and whether the local SSRC owns it.
    virtual std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) = 0;

   protected:
    virtual ~ModuleRtpRtcp() = default;
  };

  // Filled by the module for each send.
  struct FeedbackState {
    struct XrReceiveTimeInfo {
      uint32_t ssrc = 0;
      uint32_t last_rr = 0;
      uint32_t delay_since_last_rr = 0;
    };

    uint8_t send_payload_type = 0;  // 0xFF: not set
    uint32_t packets_sent = 0;
    uint64_t media_bytes_sent = 0;
    uint32_t send_bitrate = 0;      // bps
    uint32_t last_rr_ntp_secs = 0;  // arrival of the last received SR
    uint32_t last_rr_ntp_frac = 0;
    uint32_t remote_sr = 0;  // compact NTP of the last received SR
    bool has_last_xr_rr = false;
    XrReceiveTimeInfo last_xr_rr;
    ModuleRtpRtcp* module = nullptr;
  };

  struct SnfsAck {
    uint16_t msg_id = 0;
    uint32_t media_ssrc = 0;
    uint32_t value = 0;
  };

  // `receive_statistics`, the observer, the relay context and `shared_state` may be null;
  // `trace_log` is kept but not used.
  RTCPSender(bool audio, rtcore::Clock* clock, ReceiveStatistics* receive_statistics,
             RtcpPacketTypeCounterObserver* packet_type_counter_observer, void* trace_log,
             Transport* outgoing_transport, void* rr_relay_context, int fec_type,
             EngineConfig* shared_state);
  ~RTCPSender();
  RTCPSender(const RTCPSender&) = delete;
  RTCPSender& operator=(const RTCPSender&) = delete;

  RtcpMode Mode();
  // Leaving off schedules the first report 2500 ms (audio) or 500 ms (video) ahead.
  void ConfigureRtcpMode(RtcpMode mode);

  bool Sending();
  // Sends a BYE, and returns its result, when sending stops while RTCP is on; else 0.
  int32_t SetSendingStatus(const FeedbackState& feedback_state, bool sending);

  // 0 when at least one byte was handed to the transport, -1 otherwise. `value` is the RPSI
  // picture id or the VBCM string.
  int32_t SendRTCP(const FeedbackState& feedback_state, RTCPPacketType packet_type,
                   int32_t nack_size = 0, const uint16_t* nack_list = nullptr, uint64_t value = 0);
  int32_t SendCompoundRTCP(const FeedbackState& feedback_state,
                           const std::set<RTCPPacketType>& packet_types, int32_t nack_size = 0,
                           const uint16_t* nack_list = nullptr, uint64_t value = 0);

  bool REMB();
  void SetREMBStatus(bool enable);
  // Sends at the next check.
  void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs);

  bool TMMBR();
  void SetTMMBRStatus(bool enable);
  void SetTargetBitrate(unsigned int target_bitrate_bps);
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set);

  // At most 1500, the size of the write buffer.
  void SetMaxRtpPacketSize(size_t max_packet_size);
  void SetTimestampOffset(uint32_t timestamp_offset);
  // A negative capture time means now.
  void SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms, uint8_t payload_type);
  void SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz);

  uint32_t SSRC();
  void SetSSRC(uint32_t ssrc);
  void SetRemoteSSRC(uint32_t ssrc);
  int32_t SetCNAME(const char* cname);                      // -1 for null
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);  // -1 with 30 stored
  int32_t RemoveMixedCNAME(uint32_t ssrc);                  // -1 when absent

  bool TimeToSendRTCPReport(bool send_keyframe_before_rtp = false);

  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  // -1 when the length is not a multiple of 4.
  int32_t SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                     uint16_t length);
  void SetVoipMetric(const rtcp::RTCPVoIPMetric& voip_metric);
  void SetVideoBitrateAllocation(const BitrateAllocation& bitrate);
  void SendRtcpXrReceiverReferenceTime(bool enable);
  bool RtcpXrReceiverReferenceTime();

  // Sent alone, outside any compound; false when RTCP is off or the transport refused.
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet);
  bool SendSnfsPacket(const rtcp::Snfs& packet);
  bool SendSnfsAck(const SnfsAck& ack);

 private:
  struct RtcpContext {
    const FeedbackState& feedback_state;
    int32_t nack_size;
    const uint16_t* nack_list;
    uint64_t value;
    rtcore::NtpTime now;
  };
  using Builder = std::unique_ptr<rtcp::RtcpPacket> (RTCPSender::*)(const RtcpContext&);

  // Copies of each NACK datagram under uplink loss.
  int NackCopies(int32_t nack_size) const;
  void PrepareReport(const FeedbackState& feedback_state);
  void AddReportBlocks(const FeedbackState& feedback_state);
  bool SendStandalone(const rtcp::RtcpPacket& packet);

  std::unique_ptr<rtcp::RtcpPacket> BuildSR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildSDES(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildPLI(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildFIR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildNACK(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRPSI(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildVBCM(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildREMB(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildBYE(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildAPP(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBN(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildExtendedReports(const RtcpContext& ctx);

  // Pending flags, by type: volatile ones go with the next compound.
  void SetFlag(uint32_t type, bool is_volatile);
  bool IsFlagPresent(uint32_t type) const;
  // Removes the flag when present and volatile (or `forced`); true when it was removed.
  bool ConsumeFlag(uint32_t type, bool forced = false);
  bool AllVolatileFlagsConsumed() const;

  const bool audio_;
  const int fec_type_;
  rtcore::Clock* const clock_;
  Transport* const transport_;
  void* const rr_relay_context_;
  EngineConfig* const shared_state_;
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;

  rtc::CriticalSection critical_section_rtcp_sender_;
  rtcore::Random random_;
  RtcpMode method_ = RtcpMode::kOff;
  bool sending_ = false;
  bool remb_enabled_ = false;
  int64_t next_time_to_send_rtcp_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t last_frame_capture_time_ms_ = -1;
  uint8_t last_payload_type_ = 0xFF;
  uint32_t ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::string cname_;
  std::map<uint32_t, std::string> csrc_cnames_;
  ReceiveStatistics* const receive_statistics_;
  std::map<uint32_t, rtcp::ReportBlock> report_blocks_;
  std::vector<uint32_t> csrcs_;
  uint64_t remb_bitrate_ = 0;
  std::vector<uint32_t> remb_ssrcs_;
  uint32_t tmmbr_send_bps_ = 0;
  uint16_t packet_oh_send_ = 0;
  std::vector<rtcp::TmmbItem> tmmbn_to_send_;
  uint8_t app_sub_type_ = 0;
  uint32_t app_name_ = 0;
  std::vector<uint8_t> app_data_;
  bool xr_send_receiver_reference_time_enabled_ = false;
  std::optional<rtcp::RTCPVoIPMetric> xr_voip_metric_;
  std::optional<BitrateAllocation> video_bitrate_allocation_;
  uint8_t sequence_number_fir_ = 0;
  uint16_t nack_marker_ = 0;
  std::map<uint8_t, int> rtp_clock_rates_khz_;  // by payload type
  RtcpPacketTypeCounter packet_type_counter_;
  NackRequestStats nack_stats_;
  size_t max_packet_size_ = 1500 - 28;  // an IPv4 UDP datagram

  std::map<uint32_t, bool> report_flags_;  // type -> volatile
  std::map<uint32_t, Builder> builders_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_SENDER_H_
