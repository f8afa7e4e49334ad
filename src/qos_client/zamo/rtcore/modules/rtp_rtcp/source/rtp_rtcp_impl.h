// The RTP/RTCP module: owns the stream's RTP sender (absent when receive-only), RTCP sender and
// RTCP receiver, and is the RTCP receiver's owner. Its own state is small: the Process
// schedule (bitrates every 10 ms, RTT every 1000 ms, the receiver-report time-outs, the TMMBR
// target, the regular report), the key-frame request method, the loss statistics of both NACK
// directions and the last RTT of the call statistics (under `rtt_lock_`). Everything else lives
// in the three parts, each with its own locks; callbacks from the RTCP receiver touch only the
// sender, the RTCP sender and `rtt_lock_`.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_IMPL_H_

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/lost_packet_stats.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {

// It implements the public RtpRtcp interface and two nested interfaces that share the name
// ModuleRtpRtcp. Through those two the RTCP receiver and the RTCP sender call back into the object
// that owns them.
class ModuleRtpRtcpImpl : public RtpRtcp,
                          public RTCPReceiver::ModuleRtpRtcp,
                          public RTCPSender::ModuleRtpRtcp {
 public:
  // The wait is counted from the last run and is not clamped at zero. Just after Process() the
  // answer is 5, and 7 ms after the run it is -2, meaning the call is overdue.
  static constexpr int64_t kProcessIntervalMs = 5;
  static constexpr int64_t kBitrateProcessIntervalMs = 10;
  static constexpr int64_t kRttProcessIntervalMs = 1000;
  // The receiver-report time-out is three of these intervals, so 15000 ms for audio and 3000 ms
  // for video. The limit itself still passes; a video module times out at 3001 ms.
  static constexpr int64_t kAudioRtcpIntervalMs = 5000;
  static constexpr int64_t kVideoRtcpIntervalMs = 1000;
  // Time-outs that fall closer together than this are counted in `no_rr_count_` instead of being
  // logged.
  static constexpr int64_t kNoRrLogIntervalMs = 60000;
  static constexpr size_t kDefaultMaxRtpPacketSize = 1460;
  // Upper limit on the numbers sent by one SendNACK() call. Of 300 numbers starting at 1000, those
  // from 1000 to 1252 go out, while the loss statistics still record all 300.
  static constexpr uint16_t kMaxNackListSize = 253;
  // These are the two methods RequestKeyFrame() can act on. With another stored value, such as 2,
  // it returns -1 and sends nothing.
  static constexpr int kKeyFrameRequestPli = 0;
  static constexpr int kKeyFrameRequestFir = 1;

  // `configuration.clock` must be set (CreateRtpRtcp fills it in).
  explicit ModuleRtpRtcpImpl(const Configuration& configuration);
  ~ModuleRtpRtcpImpl() override;
  // The RTCP parts are handed this object as their owner, so the parts of a copy would still call
  // back into the original.
  ModuleRtpRtcpImpl(const ModuleRtpRtcpImpl&) = delete;
  ModuleRtpRtcpImpl& operator=(const ModuleRtpRtcpImpl&) = delete;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  void ProcessThreadAttached(ProcessThread* /*process_thread*/) override {}

  // Owner callbacks, such as OnReceivedNack(), run inside this call, before it returns. A caller
  // must therefore not hold a lock that those callbacks could need.
  int32_t IncomingRtcpPacket(const uint8_t* incoming_packet,
                             size_t incoming_packet_length) override;
  void SetRemoteSSRC(uint32_t ssrc) override;
  // The size is taken as given, with nothing subtracted for lower-layer headers: after 1500,
  // MaxRtpPacketSize() returns 1500.
  int32_t SetMaxTransferUnit(size_t size) override;
  void SetMaxRtpPacketSize(size_t size) override;
  size_t MaxRtpPacketSize() const override;
  void SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) override;

  int32_t RegisterSendPayload(const CodecInst& voice_codec) override;
  int32_t RegisterSendPayload(const VideoCodec& video_codec) override;
  // Returns -1 and logs the refusal when the payload cannot be registered, for instance when type
  // 96 already stands for H264 and is now given as H265. The caller has to check the result.
  int32_t RegisterVideoSendPayload(int payload_type, const char* payload_name) override;
  int32_t DeRegisterSendPayload(int8_t payload_type) override;
  // kRtpExtensionNone is refused with -1. StringToRtpExtensionType() returns that value for a URI
  // it does not map, so an unmapped URI passed straight through ends up here as an error.
  int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) override;
  int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type) override;
  bool HasBweExtensions() const override;

  uint32_t StartTimestamp() const override;
  void SetStartTimestamp(uint32_t timestamp) override;
  uint16_t SequenceNumber() const override;
  void SetSequenceNumber(uint16_t sequence_number) override;
  void SetRtpState(const RtpState& rtp_state) override;
  void SetRtxState(const RtpState& rtp_state) override;
  RtpState GetRtpState() const override;
  RtpState GetRtxState() const override;
  uint32_t SSRC() const override;
  void SetSSRC(uint32_t ssrc) override;
  void SetCsrcs(const std::vector<uint32_t>& csrcs) override;
  void SetRtxSendStatus(int modes) override;
  int RtxSendStatus() const override;
  void SetRtxSsrc(uint32_t ssrc) override;
  void SetRtxSendPayloadType(int payload_type, int associated_payload_type) override;
  std::optional<uint32_t> FlexfecSsrc() const override;

  // Going from sending to not sending emits an RTCP datagram that contains a BYE, so the transport
  // must still be usable when this is called with false.
  int32_t SetSendingStatus(bool sending) override;
  bool Sending() const override;
  void SetSendingMediaStatus(bool sending) override;
  bool SendingMedia() const override;
  void BitrateSent(uint32_t* total_rate, uint32_t* video_rate, uint32_t* fec_rate,
                   uint32_t* nack_rate, uint32_t* padding_rate) const override;

  // This call also drives RTCP. It supplies the RTP time that a sender report needs, for which an
  // empty frame is enough, and it can send a report itself before the regular one is due, when a
  // frame refers to the long-term reference while `ltr` is on.
  bool SendOutgoingData(int frame_type, int8_t payload_type, uint32_t timestamp,
                        int64_t capture_time_ms, const uint8_t* payload_data, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RtpVideoHeaderRecord* video_header,
                        uint32_t* transport_frame_id_out) override;
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) override;
  void OnRetransmissionDropped(uint16_t sequence_number) override;
  void RegisterSendChannelRtpStatisticsCallback(StreamDataCountersCallback* callback) override;
  StreamDataCountersCallback* GetSendChannelRtpStatisticsCallback() override;

  RtcpMode RTCP() const override;
  void SetRTCPStatus(RtcpMode method) override;
  int32_t SetCNAME(const char* cname) override;
  int32_t RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const override;
  int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                    uint32_t* rtcp_timestamp) const override;
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname) override;
  int32_t RemoveMixedCNAME(uint32_t ssrc) override;
  // For an SSRC without a measured value the result is -1, yet `*rtt` is still written, with the
  // last value from the call statistics, or 0 before there is one. The average, minimum and
  // maximum pointers may be null.
  int32_t RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt, int64_t* min_rtt,
              int64_t* max_rtt) const override;
  int32_t SendRTCP(RTCPPacketType packet_type) override;
  int32_t SendCompoundRTCP(const std::set<RTCPPacketType>& packet_types) override;
  int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) override;
  int32_t SendRTCPVbcm(uint64_t value) override;
  // The pointer is only stored and handed back; nothing here gives it a type or an owner, so its
  // lifetime is up to the caller.
  void* GetObserver() override { return observer_; }
  void SetObserver(void* observer) override { observer_ = observer; }
  int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const override;
  int32_t DataCountersRTPDetail(size_t* bytes_sent, size_t* media_bytes, size_t* padding_bytes,
                                uint32_t* packets_sent) const override;
  void GetSendStreamDataCounters(StreamDataCounters* rtp_counters,
                                 StreamDataCounters* rtx_counters) const override;
  // `outgoing` selects the NACK direction, and the SSRC has to match that direction: the remote
  // SSRC for incoming losses, the module's own for outgoing ones. Asking for incoming losses with
  // the module's own SSRC leaves `loss_stats` as it was.
  void GetRtpPacketLossStats(bool outgoing, uint32_t ssrc,
                             RtpPacketLossStats* loss_stats) const override;
  int32_t RemoteRTCPStat(RTCPReceiver::SenderInfo* sender_info) override;
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const override;
  int32_t SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                         uint16_t length) override;
  int32_t SetRTCPVoIPMetrics(const rtcp::RTCPVoIPMetric* voip_metric) override;
  void SetRtcpXrRrtrStatus(bool enable) override;
  bool RtcpXrRrtrStatus() const override;
  bool REMB() const override;
  void SetREMBStatus(bool enable) override;
  void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) override;
  bool TMMBR() const override;
  void SetTMMBRStatus(bool enable) override;
  int SelectiveRetransmissions() const override;
  int SetSelectiveRetransmissions(uint8_t settings) override;
  int32_t SendNACK(const uint16_t* nack_list, uint16_t size) override;
  void SendNack(const std::vector<uint16_t>& sequence_numbers) override;
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store) override;
  bool StorePackets() const override;
  size_t StoredPacketCapacity() const override;
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) override;
  RtcpStatisticsCallback* GetRtcpStatisticsCallback() override;
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override;
  bool SendSnfsPacket(const rtcp::Snfs& packet) override;
  void SetVideoBitrateAllocation(const BitrateAllocation& bitrate) override;

  int32_t SetAudioPacketSize(int packet_size_samples) override;
  int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) override;
  int32_t SetAudioLevel(uint8_t level_dbov) override;
  int32_t SetAudioRankingLevel(uint8_t level, float score) override;

  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) override;
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type) override;
  bool SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params) override;
  int32_t SetKeyFrameRequestMethod(int method) override;
  int32_t RequestKeyFrame() override;
  void OnPacketArrive(const std::vector<ArrivedPacket>& packets) override;
  bool TakeLtrRecoveryRequest() override;
  bool IsHardwareEncoder() override;

  // Owner of the RTCP receiver.
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override;
  // Records the numbers as losses of the outgoing stream. An empty list adds nothing, and a
  // receive-only module accepts the call without recording anything. For 10, 11 and 20 the
  // statistics show one single loss and one multiple-loss event of two packets.
  void OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) override;
  void OnReceivedRtcpReportBlocks(const ReportBlockList& report_blocks) override;
  void OnRequestSendReport() override;
  void OnReceivedSnfs(const rtcp::Snfs& snfs) override;
  // Both names lead to the same request state, so the receiver's query and an outside caller's
  // TakeLtrRecoveryRequest() must be considered together when either changes.
  bool TakeNackResponseTimeout() override { return TakeLtrRecoveryRequest(); }

  // Owner of the RTCP sender: the TMMBN set received and whether this module's SSRC is in it.
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) override;

  RTCPSender::FeedbackState GetFeedbackState();
  void SetRtcpReceiverSsrcs(uint32_t main_ssrc);

 private:
  void ProcessRtt(int64_t now_ms, int64_t next_rtt_ms);
  // Stays silent if no report has ever arrived, however long that lasts. When a warning is logged
  // it carries the number of time-outs held back before it, not counting the current one.
  void CheckReceiverReportTimeouts();
  void UpdateRttFromCallStats();

  // Declared first, so the parts below may be handed their owner.
  rtcore::Clock* const clock_;
  const bool audio_;
  mutable RTCPSender rtcp_sender_;  // locks itself; its queries are not const
  RTCPReceiver rtcp_receiver_;
  // Methods that forward to the sender need a null check and a neutral answer: RtxSendStatus()
  // gives 0 and SendingMedia() gives false without it.
  std::unique_ptr<RTPSender> rtp_sender_;  // null in a receive-only module

  int64_t last_process_time_;
  int64_t last_bitrate_process_time_;
  int64_t last_rtt_process_time_;
  // Time-outs in the first minute after creation are only counted, just as they are in the minute
  // after a logged warning.
  int64_t last_no_rr_log_time_;
  uint64_t no_rr_count_ = 0;
  // Atomic, so that the method can be set on one thread and read by RequestKeyFrame() on another
  // without a lock.
  std::atomic<int> key_frame_req_method_{kKeyFrameRequestPli};
  RemoteBitrateEstimator* const remote_bitrate_estimator_;
  // Works in both directions: RTTs measured from receiver reports are pushed into it, and its last
  // processed value is read back into `rtt_ms_`. It is a plain pointer, so the object must outlive
  // the module.
  RtcpRttStats* const rtt_stats_;
  // Filled by the NACKs the remote side sends, whereas `receive_loss_stats_` is filled by the
  // NACKs this module sends.
  LostPacketStats send_loss_stats_;
  LostPacketStats receive_loss_stats_;
  mutable rtc::CriticalSection rtt_lock_;
  int64_t rtt_ms_ = 0;  // guarded by rtt_lock_
  std::atomic<void*> observer_{nullptr};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_IMPL_H_
