// The per-stream front of the real-time transport: one RTP/RTCP module for every audio or video
// stream of the call, sending or receiving. It ties the stream's RTP sender (none in a
// receive-only module), RTCP sender and RTCP receiver together, and runs as a module of the
// call's process thread (Process every 5 ms). The streams configure it and hand it frames and
// received RTCP; the packet router calls its pacer callbacks; the RTCP receiver calls it back.
//
// Operations marked (s) need a sending module and are not called on a receive-only one.
// Results are 0 / -1 unless a line says otherwise. Any thread may call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtc {
class Thread;
}
namespace rtcore {
class Clock;
class RateLimiter;
}  // namespace rtcore

namespace rtcore_qos {

struct CodecInst;
class RemoteBitrateEstimator;
class RtcpRttStats;
class VideoCodec;

// Losses of one direction, from the sequence numbers NACKed.
struct RtpPacketLossStats {
  uint64_t single_packet_loss_count = 0;           // losses alone in their run
  uint64_t multiple_packet_loss_event_count = 0;   // runs of two or more
  uint64_t multiple_packet_loss_packet_count = 0;  // packets in those runs
};

// Header-extension type of a negotiated URI; kRtpExtensionNone for an unknown one (the
// comparison is exact and case-sensitive).
RTPExtensionType StringToRtpExtensionType(const std::string& uri);

class RtpRtcp;
// Registers each negotiated (URI, id) send extension on `module`, the video content type only
// under its field trial. A refused one is logged with `owner` and the SSRC, and skipped.
void RegisterSendRtpHeaderExtensions(RtpRtcp* module,
                                     const std::vector<std::pair<std::string, uint8_t>>& extensions,
                                     const char* owner, uint32_t ssrc);

class RtpRtcp : public Module {
 public:
  struct Configuration {
    static constexpr size_t kNameSize = 128;

    bool audio = false;          // RTCP time-out interval 5000 ms instead of 1000; an audio sender
    bool receiver_only = false;  // no RTP sender
    bool screen = false;
    rtcore::Clock* clock = nullptr;                   // the process clock when null
    ReceiveStatistics* receive_statistics = nullptr;  // report blocks; none when null
    Transport* outgoing_transport = nullptr;
    void* report_callback_context = nullptr;
    RtcpIntraFrameObserver* intra_frame_callback = nullptr;
    RtcpBandwidthObserver* bandwidth_callback = nullptr;
    TransportFeedbackObserver* transport_feedback_callback = nullptr;
    BitrateAllocationObserver* bitrate_allocation_observer = nullptr;
    RtcpRttStats* rtt_stats = nullptr;
    RtcpPacketTypeCounterObserver* rtcp_packet_type_counter_observer = nullptr;
    RemoteBitrateEstimator* remote_bitrate_estimator = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
    SendBitrateObserver* send_bitrate_observer = nullptr;
    FrameCountObserver* send_frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    void* event_log = nullptr;  // kept, never used
    SendPacketObserver* send_packet_observer = nullptr;
    rtcore::RateLimiter* retransmission_rate_limiter = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    void* receiver_context = nullptr;  // kept, never used
    rtc::Thread* fec_thread = nullptr;
    int32_t fec_mode = 4;
    EngineConfig* qos_state = nullptr;
    // The stream's NACK age limit and resend limit for the packet histories.
    const SendStreamSettings* send_stream_settings = nullptr;
    char name[kNameSize] = {};  // NUL-terminated stream name
  };

  static std::unique_ptr<RtpRtcp> CreateRtpRtcp(const Configuration& configuration);

  ~RtpRtcp() override = default;

  // Receiving RTCP and addressing.
  virtual int32_t IncomingRtcpPacket(const uint8_t* incoming_packet,
                                     size_t incoming_packet_length) = 0;
  virtual void SetRemoteSSRC(uint32_t ssrc) = 0;
  // The size is not reduced by any overhead. Returns 0.
  virtual int32_t SetMaxTransferUnit(size_t size) = 0;
  virtual void SetMaxRtpPacketSize(size_t size) = 0;
  virtual size_t MaxRtpPacketSize() const = 0;  // (s)
  virtual void SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) = 0;

  // Payloads and header extensions (s).
  virtual int32_t RegisterSendPayload(const CodecInst& voice_codec) = 0;
  virtual int32_t RegisterSendPayload(const VideoCodec& video_codec) = 0;
  // Payload names come from signalling: a refusal is logged and returned, never fatal.
  virtual int32_t RegisterVideoSendPayload(int payload_type, const char* payload_name) = 0;
  virtual int32_t DeRegisterSendPayload(int8_t payload_type) = 0;
  virtual int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) = 0;
  virtual int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type) = 0;
  virtual bool HasBweExtensions() const = 0;

  // Numbering (s).
  virtual uint32_t StartTimestamp() const = 0;
  virtual void SetStartTimestamp(uint32_t timestamp) = 0;
  virtual uint16_t SequenceNumber() const = 0;
  virtual void SetSequenceNumber(uint16_t sequence_number) = 0;
  virtual void SetRtpState(const RtpState& rtp_state) = 0;
  virtual void SetRtxState(const RtpState& rtp_state) = 0;
  virtual RtpState GetRtpState() const = 0;
  virtual RtpState GetRtxState() const = 0;
  virtual uint32_t SSRC() const = 0;
  virtual void SetSSRC(uint32_t ssrc) = 0;
  virtual void SetCsrcs(const std::vector<uint32_t>& csrcs) = 0;
  virtual void SetRtxSendStatus(int modes) = 0;
  virtual int RtxSendStatus() const = 0;  // 0 without a sender
  virtual void SetRtxSsrc(uint32_t ssrc) = 0;
  virtual void SetRtxSendPayloadType(int payload_type, int associated_payload_type) = 0;
  virtual std::optional<uint32_t> FlexfecSsrc() const = 0;

  // Sending state. SetSendingStatus always returns 0.
  virtual int32_t SetSendingStatus(bool sending) = 0;
  virtual bool Sending() const = 0;
  virtual void SetSendingMediaStatus(bool sending) = 0;
  virtual bool SendingMedia() const = 0;
  virtual void BitrateSent(uint32_t* total_rate, uint32_t* video_rate, uint32_t* fec_rate,
                           uint32_t* nack_rate, uint32_t* padding_rate) const = 0;

  // Media (s).
  virtual bool SendOutgoingData(int frame_type, int8_t payload_type, uint32_t timestamp,
                                int64_t capture_time_ms, const uint8_t* payload_data,
                                size_t payload_size, const RTPFragmentationHeader* fragmentation,
                                const RtpVideoHeaderRecord* video_header,
                                uint32_t* transport_frame_id_out) = 0;
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PacedPacketInfo& pacing_info) = 0;
  virtual size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) = 0;
  // The pacer dropped the queued resend of `sequence_number` on purpose.
  virtual void OnRetransmissionDropped(uint16_t sequence_number) = 0;
  virtual void RegisterSendChannelRtpStatisticsCallback(StreamDataCountersCallback* callback) = 0;
  virtual StreamDataCountersCallback* GetSendChannelRtpStatisticsCallback() = 0;

  // RTCP.
  virtual RtcpMode RTCP() const = 0;
  virtual void SetRTCPStatus(RtcpMode method) = 0;
  virtual int32_t SetCNAME(const char* cname) = 0;
  virtual int32_t RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const = 0;
  virtual int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                            uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                            uint32_t* rtcp_timestamp) const = 0;
  virtual int32_t AddMixedCNAME(uint32_t ssrc, const char* cname) = 0;
  virtual int32_t RemoveMixedCNAME(uint32_t ssrc) = 0;
  // The RTCP receiver's figures for `remote_ssrc`; a missing or zero `rtt` becomes the last
  // RTT of the call statistics.
  virtual int32_t RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt, int64_t* min_rtt,
                      int64_t* max_rtt) const = 0;
  virtual int32_t SendRTCP(RTCPPacketType packet_type) = 0;
  virtual int32_t SendCompoundRTCP(const std::set<RTCPPacketType>& packet_types) = 0;
  virtual int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) = 0;
  virtual int32_t SendRTCPVbcm(uint64_t value) = 0;
  virtual void* GetObserver() = 0;
  virtual void SetObserver(void* observer) = 0;
  virtual int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const = 0;
  virtual int32_t DataCountersRTPDetail(size_t* bytes_sent, size_t* media_bytes,
                                        size_t* padding_bytes, uint32_t* packets_sent) const = 0;
  virtual void GetSendStreamDataCounters(StreamDataCounters* rtp_counters,
                                         StreamDataCounters* rtx_counters) const = 0;
  virtual void GetRtpPacketLossStats(bool outgoing, uint32_t ssrc,
                                     RtpPacketLossStats* loss_stats) const = 0;
  virtual int32_t RemoteRTCPStat(RTCPReceiver::SenderInfo* sender_info) = 0;
  virtual int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const = 0;
  virtual int32_t SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                                 const uint8_t* data, uint16_t length) = 0;
  virtual int32_t SetRTCPVoIPMetrics(const rtcp::RTCPVoIPMetric* voip_metric) = 0;
  virtual void SetRtcpXrRrtrStatus(bool enable) = 0;
  virtual bool RtcpXrRrtrStatus() const = 0;
  virtual bool REMB() const = 0;
  virtual void SetREMBStatus(bool enable) = 0;
  virtual void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) = 0;
  virtual bool TMMBR() const = 0;
  virtual void SetTMMBRStatus(bool enable) = 0;
  virtual int SelectiveRetransmissions() const = 0;
  virtual int SetSelectiveRetransmissions(uint8_t settings) = 0;
  // Audio receive path: at most 253 of `size` numbers go out in one NACK.
  virtual int32_t SendNACK(const uint16_t* nack_list, uint16_t size) = 0;
  virtual void SendNack(const std::vector<uint16_t>& sequence_numbers) = 0;
  virtual void SetStorePacketsStatus(bool enable, uint16_t number_to_store) = 0;
  virtual bool StorePackets() const = 0;
  // Slots of the packet history.
  virtual size_t StoredPacketCapacity() const = 0;
  virtual void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) = 0;
  virtual RtcpStatisticsCallback* GetRtcpStatisticsCallback() = 0;
  virtual bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) = 0;
  virtual bool SendSnfsPacket(const rtcp::Snfs& packet) = 0;
  virtual void SetVideoBitrateAllocation(const BitrateAllocation& bitrate) = 0;

  // Audio (s).
  virtual int32_t SetAudioPacketSize(int packet_size_samples) = 0;  // 0 for audio, else -1
  virtual int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) = 0;
  virtual int32_t SetAudioLevel(uint8_t level_dbov) = 0;
  // Feeds the audio-ranking-level extension.
  virtual int32_t SetAudioRankingLevel(uint8_t level, float score) = 0;

  // Video (s).
  virtual void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) = 0;
  virtual void SetRsfecConfig(int red_payload_type, int rsfec_payload_type) = 0;
  virtual bool SetFecParameters(const FecProtectionParams& delta_params,
                                const FecProtectionParams& key_params) = 0;
  virtual int32_t SetKeyFrameRequestMethod(int method) = 0;  // 0 PLI, 1 FIR
  virtual int32_t RequestKeyFrame() = 0;                     // -1 for any other stored method
  virtual void OnPacketArrive(const std::vector<ArrivedPacket>& packets) = 0;
  virtual bool TakeLtrRecoveryRequest() = 0;
  virtual bool IsHardwareEncoder() = 0;

  // What the RTCP receiver reports.
  virtual void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) = 0;
  virtual void OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) = 0;
  virtual void OnReceivedRtcpReportBlocks(const ReportBlockList& report_blocks) = 0;
  virtual void OnRequestSendReport() = 0;
  virtual void OnReceivedSnfs(const rtcp::Snfs& snfs) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_RTCP_H_
