// Takes every RTCP datagram that arrives for one RTP/RTCP module: walks the compound packet,
// stores what the reports and feedback say (remote sender info, report blocks with RTTs,
// CNAMEs, TMMBR state, extended-report timing), then tells the owner and the observers what
// arrived, including the long-term-reference recovery it asks of the local video sender.
//
// Two recursive locks: the receiver lock guards the stored state; the feedback lock guards the
// statistics callback and its calls, always taken after the receiver lock. The owner and the
// observers are called without the receiver lock, so they may call back in. Every operation
// may be called from any thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack_request_stats.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;
class RtcpStatisticsCallback;

namespace rtcp {
class CommonHeader;
class ReportBlock;
}  // namespace rtcp

class RTCPReceiver {
 public:
  // The owning module.
  class ModuleRtpRtcp {
   public:
    virtual void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) = 0;
    virtual void OnRequestSendReport() = 0;
    // True once after the local sender could not answer a retransmission request in time;
    // reading clears it.
    virtual bool TakeNackResponseTimeout() = 0;
    virtual bool IsHardwareEncoder() = 0;
    virtual void OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) = 0;
    virtual void OnReceivedRtcpReportBlocks(const ReportBlockList& report_blocks) = 0;
    virtual void OnReceivedSnfs(const rtcp::Snfs& snfs) = 0;

   protected:
    virtual ~ModuleRtpRtcp() = default;
  };

  // What one datagram carried; built afresh for each.
  struct PacketInformation {
    uint32_t packet_type_flags = 0;  // RTCPPacketType bits
    uint32_t remote_ssrc = 0;
    std::vector<uint16_t> nack_sequence_numbers;
    ReportBlockList report_blocks;
    int64_t rtt_ms = 0;
    uint32_t receiver_estimated_max_bitrate_bps = 0;
    std::unique_ptr<rtcp::TransportFeedback> transport_feedback;
    std::optional<BitrateAllocation> target_bitrate_allocation;
    uint64_t rpsi_picture_id = 0;
    uint8_t vbcm_value = 0;  // 1 or 2 from a payload-type-5 VBCM
    bool vbcm_stop_three_streams = false;
    rtcp::Snfs snfs;
  };

  // Any observer, the owner and `shared_state` may be null.
  RTCPReceiver(rtcore::Clock* clock, bool receiver_only,
               RtcpPacketTypeCounterObserver* packet_type_counter_observer,
               RtcpBandwidthObserver* rtcp_bandwidth_observer,
               RtcpIntraFrameObserver* rtcp_intra_frame_observer,
               TransportFeedbackObserver* transport_feedback_observer,
               BitrateAllocationObserver* bitrate_allocation_observer, ModuleRtpRtcp* owner,
               EngineConfig* shared_state);
  ~RTCPReceiver();
  RTCPReceiver(const RTCPReceiver&) = delete;
  RTCPReceiver& operator=(const RTCPReceiver&) = delete;

  // False for an empty datagram or an unparsable first block; nothing is dispatched then.
  bool IncomingPacket(const uint8_t* packet, size_t packet_size);

  // The stream's name, kept for the stream's own log lines.
  void SetName(const std::string& name);

  int64_t LastReceivedReceiverReport() const;  // ms, 0 = none
  void SetRemoteSSRC(uint32_t ssrc);           // forgets the stored sender information
  uint32_t RemoteSSRC() const;
  void SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs);

  // 0 and the CNAME cut to 255 characters, NUL-terminated; -1 when none is stored.
  int32_t CNAME(uint32_t remote_ssrc, char cname[256]) const;
  // False when no SR was accepted since the last SetRemoteSSRC. Any output may be null.
  bool NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac, uint32_t* rtcp_arrival_secs,
           uint32_t* rtcp_arrival_frac, uint32_t* rtcp_timestamp) const;

  struct SenderInfo {
    uint32_t ntp_seconds = 0;
    uint32_t ntp_fraction = 0;
    uint32_t rtp_timestamp = 0;
    uint32_t send_packet_count = 0;
    uint32_t send_octet_count = 0;
  };
  // 0, or -1 when no SR was accepted.
  int32_t SenderInfoReceived(SenderInfo* sender_info) const;

  struct ReceiveTimeInfo {
    uint32_t ssrc = 0;
    uint32_t last_rr = 0;  // compact NTP
    uint32_t delay_since_last_rr = 0;
  };
  // False when no RRTR was received.
  bool LastReceivedXrReferenceTimeInfo(ReceiveTimeInfo* info) const;

  // 0, or -1 when no block from `remote_ssrc` about the main SSRC carried an RTT. Any output may
  // be null.
  int32_t RTT(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms, int64_t* min_rtt_ms,
              int64_t* max_rtt_ms) const;

  void SetXrRrtrStatus(bool enable);
  // True and the XR RTT, which is then reset; false while there is none.
  bool GetAndResetXrRrRtt(int64_t* rtt_ms);

  // Appends every stored block, by source SSRC then sender SSRC. Returns 0.
  int32_t StatisticsReceived(std::vector<RTCPReportBlock>* receive_blocks) const;

  // True once when an RR was received and the last is older than 3 intervals.
  bool RtcpRrTimeout(int64_t rtcp_interval_ms);
  // The same test on the last increase of a reported highest sequence number.
  bool RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms);

  // The TMMBR entries still fresh, peer by peer in SSRC order; stale ones are removed.
  std::vector<rtcp::TmmbItem> TmmbrReceived();
  // True when a peer went stale and the bounding set must be recomputed.
  bool UpdateTmmbrTimers();
  // The TMMBN set of the remote SSRC and whether the main SSRC owns it (flag untouched when
  // none is stored).
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner);
  void NotifyTmmbrUpdated();

  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback);
  RtcpStatisticsCallback* StatisticsCallback();

 private:
  struct ReportBlockWithRtt {
    RTCPReportBlock report_block;
    int64_t last_rtt_ms = 0;
    int64_t min_rtt_ms = 0;
    int64_t max_rtt_ms = 0;
    int64_t sum_rtt_ms = 0;
    size_t num_rtts = 0;
  };
  struct TimedTmmbrItem {
    rtcp::TmmbItem tmmbr_item;
    int64_t last_updated_ms = 0;
  };
  struct TmmbrInformation {
    int64_t last_time_received_ms = 0;  // 0: stale
    bool ready_for_delete = false;
    std::vector<rtcp::TmmbItem> tmmbn;
    std::map<uint32_t, TimedTmmbrItem> tmmbr;  // by requesting SSRC
  };
  struct LastFirStatus {
    int64_t request_ms = 0;
    uint8_t sequence_number = 0;
  };

  bool ParseCompoundPacket(const uint8_t* begin, const uint8_t* end,
                           PacketInformation* packet_information);
  void HandleSenderReport(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleReceiverReport(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleReportBlock(const rtcp::ReportBlock& report_block, PacketInformation* info,
                         uint32_t remote_ssrc);
  void HandleSdes(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleBye(const rtcp::CommonHeader& block);
  void HandleXr(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleNack(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTmmbr(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTmmbn(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleSrReq(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTransportFeedback(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandlePli(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleRpsi(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleFir(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleVbcm(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleRemb(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleSnfs(const rtcp::CommonHeader& block, PacketInformation* info);
  // Refreshes the TMMBR peer's receive time when it has TMMBR information.
  void TouchTmmbrInformation(uint32_t remote_ssrc);
  TmmbrInformation* GetOrCreateTmmbrInfo(uint32_t remote_ssrc);
  void TriggerCallbacksFromRtcpPacket(const PacketInformation& packet_information);
  // The callback step's long-term-reference recovery on heavy loss.
  void MaybePeriodLtrRecovery(uint32_t main_ssrc, uint16_t idr_number, uint16_t last_cor_fn);
  void MaybeLogLtrSummary(uint32_t main_ssrc, uint16_t idr_number, int64_t now_ms);

  rtcore::Clock* const clock_;
  const bool receiver_only_;
  ModuleRtpRtcp* const rtp_rtcp_;
  EngineConfig* const shared_state_;
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;
  RtcpBandwidthObserver* const rtcp_bandwidth_observer_;
  RtcpIntraFrameObserver* const rtcp_intra_frame_observer_;
  TransportFeedbackObserver* const transport_feedback_observer_;
  BitrateAllocationObserver* const bitrate_allocation_observer_;

  mutable rtc::CriticalSection rtcp_receiver_lock_;
  std::string name_;
  uint32_t main_ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::set<uint32_t> registered_ssrcs_;

  // The last accepted SR of the remote SSRC; arrival 0 = none.
  SenderInfo remote_sender_info_;
  uint64_t last_received_sr_ntp_ = 0;

  ReceiveTimeInfo remote_time_info_;
  uint64_t last_received_xr_ntp_ = 0;  // 0: no RRTR
  bool xr_rrtr_status_ = false;
  int64_t xr_rr_rtt_ms_ = 0;

  // Source SSRC (local) -> sender SSRC (remote) -> block.
  std::map<uint32_t, std::map<uint32_t, ReportBlockWithRtt>> received_report_blocks_;
  std::map<uint32_t, TmmbrInformation> tmmbr_infos_;
  int64_t oldest_tmmbr_info_ms_ = 0;  // -1: none
  std::map<uint32_t, LastFirStatus> last_fir_;
  std::map<uint32_t, std::string> received_cnames_;

  int64_t last_received_rr_ms_ = 0;
  int64_t last_increased_sequence_number_ms_ = 0;

  RtcpPacketTypeCounter packet_type_counter_;
  NackRequestStats nack_stats_;
  size_t num_skipped_packets_ = 0;
  int64_t last_skipped_packets_warning_ms_;

  // Changed only by received RPSIs.
  uint16_t idr_number_ = 0xFFFF;
  uint16_t last_correct_frame_number_ = 0xFFFF;

  // Touched only by the callback step, which runs inside IncomingPacket; the lock serialises
  // concurrent callers.
  rtc::CriticalSection ltr_lock_;
  int ltr_by_no_rpsi_count_ = 0;
  int iframe_by_ltr_count_ = 0;
  int64_t last_ltr_summary_ms_ = 0;

  rtc::CriticalSection feedbacks_lock_;
  RtcpStatisticsCallback* stats_callback_ = nullptr;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_RECEIVER_H_
