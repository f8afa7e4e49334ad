// The packet end of one received video stream: everything between an RTP packet of the
// stream's SSRC and a complete, reference-resolved frame. Parses the header, unwraps RTX, hands
// RED to the ULPFEC or Reed-Solomon receiver (and takes back what they rebuild), depacketizes,
// repairs H.264/HEVC parameter sets, stores packets in the packet buffer, finds references and
// asks for what is missing through the NACK module. Owns the receive-only RTP/RTCP module that
// answers the sender with reports, NACK, PLI, RPSI and VBCM.
//
// Packets and RTCP arrive on the network thread; frames leave on the thread that inserted the
// packet. The receive lock guards the receiving flag, the RTX restore buffer and the arrival
// bookkeeping; the picture lock guards the picture map. Signaled values that cannot be used
// (a refused header extension, a FEC or RED codec that does not register) are logged and left
// out; the stream works without them.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/call/rtp_packet_sink_interface.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/recv_packet_statis.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sps_pps_tracker.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"
#include "qos_client/zamo/rtcore/modules/video_coding/rtp_frame_reference_finder.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_coding_defines.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class KeyFrameRequestSender;
class NackModule;
class NackSender;
class PacketRouter;
class ProcessThread;
class ReceiveStatistics;
class ReceiveStatisticsProxy;
class RemoteNtpTimeEstimator;
class RtpHeaderParser;
class RtpPacketReceived;
class RtpRtcp;
class RTPPayloadRegistry;
class RsfecReceiver;
class UlpfecReceiver;
class VCMTiming;
class VideoCodec;
struct VideoReceiveStreamConfig;

class RtpVideoStreamReceiver : public RtpData,
                               public RecoveredPacketReceiver,
                               public RtpFeedback,
                               public RtpPacketSinkInterface,
                               public VCMFrameTypeCallback,
                               public VCMPacketRequestCallback,
                               public video_coding::OnReceivedFrameCallback,
                               public video_coding::OnCompleteFrameCallback,
                               public CallStatsObserver {
 public:
  using CodecParameters = std::map<std::string, std::string>;

  // Nothing is owned; every pointer but `packet_router`, `rtt_stats` and `process_thread` must
  // be given and outlive the receiver. `config` belongs to the video receive stream.
  RtpVideoStreamReceiver(Transport* transport, RtcpRttStats* rtt_stats, PacketRouter* packet_router,
                         const VideoReceiveStreamConfig* config,
                         ReceiveStatisticsProxy* receive_stats_proxy, ProcessThread* process_thread,
                         NackSender* nack_sender, KeyFrameRequestSender* keyframe_request_sender,
                         video_coding::OnCompleteFrameCallback* complete_frame_callback,
                         VCMTiming* timing);
  ~RtpVideoStreamReceiver() override;

  RtpVideoStreamReceiver(const RtpVideoStreamReceiver&) = delete;
  RtpVideoStreamReceiver& operator=(const RtpVideoStreamReceiver&) = delete;

  // Replaces any registration of the codec's payload type; false when the registry refuses it.
  bool AddReceiveCodec(const VideoCodec& codec);
  // Keeps `params` under the codec's payload type unless some are kept already.
  bool AddReceiveCodec(const VideoCodec& codec, const CodecParameters& params);
  // False (with an error line) for an unknown URI or one the header parser refuses.
  bool EnableReceiveRtpHeaderExtension(const std::string& uri, int id);

  void DeliverRtcp(const uint8_t* packet, size_t length);
  // The send side's round-trip time for the NACK timing; nothing without NACK.
  void UpdateNackRtt(int64_t rtt_ms);
  void SignalNetworkState(bool network_down);
  // Hands the call's receive observer to the RTP receiver's video strategy; null detaches.
  void SetRtpReceiverParam(MediaExtensionObserver* observer);
  void StartReceive();
  void StopReceive();
  void RequestPacketRetransmit(const std::vector<uint16_t>& sequence_numbers);
  // Releases the NACK history up to the picture's last packet.
  void FrameContinuous(uint16_t picture_id);
  // Frees the picture's packets and everything older.
  void FrameDecoded(uint16_t picture_id);
  bool IsUlpfecEnabled() const;
  bool IsRetransmissionsEnabled() const;
  std::optional<int64_t> LastReceivedPacketMs() const;
  std::optional<int64_t> LastReceivedKeyframePacketMs() const;
  bool GetRecvPacketStatistics(RecvPacketStatisResult* result);
  RtpReceiver* rtp_receiver() const { return rtp_receiver_.get(); }
  RtpRtcp* rtp_rtcp() const { return rtp_rtcp_.get(); }

  // RtpData: one depacketized payload. Always 0.
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t size,
                                const RtCoreRTPHeader* header) override;
  // RtpPacketSinkInterface.
  void OnRtpPacket(const RtpPacketReceived& packet) override;
  // RecoveredPacketReceiver: a media packet unwrapped from RED or rebuilt by ULPFEC, and one
  // rebuilt by Reed-Solomon FEC.
  void OnRestoredPacket(const uint8_t* packet, size_t length) override;
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override;
  // RtpFeedback.
  int32_t OnInitializeDecoder(int8_t, const char[32], int, size_t, uint32_t) override { return 0; }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}
  // VCMFrameTypeCallback.
  int32_t RequestKeyFrame() override;
  int32_t SendRpsi(uint64_t rpsi) override;
  int32_t SendVbcm(uint64_t vbcm) override;
  // VCMPacketRequestCallback.
  int32_t ResendPackets(const uint16_t* sequence_numbers, uint16_t length) override;
  // OnReceivedFrameCallback and OnCompleteFrameCallback.
  void OnFrameAssembled(std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  void OnCompleteFrame(std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  // CallStatsObserver.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

 private:
  void ReceivePacket(const uint8_t* packet, size_t length, const RTPHeader& header, bool in_order);
  void ParseAndHandleEncapsulatingHeader(const uint8_t* packet, size_t length,
                                         const RTPHeader& header);
  void HandleRestoredRtxPacket(const uint8_t* packet, size_t length, int64_t arrival_ms);
  void NotifyFec(const RTPHeader& header, size_t length);
  void NotifyReceiverOfFecPacket(const RTPHeader& header);
  // `fec`: the empty payload stands for an FEC packet, whose number it uses up.
  int32_t ReceivePayload(const uint8_t* payload, size_t size, const RtCoreRTPHeader* rtp_header,
                         bool fec);
  void InsertSpsPpsIntoTracker(uint8_t payload_type);
  bool IsPacketInOrder(const RTPHeader& header) const;
  bool IsPacketRetransmitted(const RTPHeader& header, bool in_order) const;
  void ReportRealSequenceNumber(const RTPHeader& header);
  void LogArrival(const RtpPacketReceived& packet, const RTPHeader& header, int64_t now_ms);
  bool RegisterFecCodec(int payload_type, int codec_type, const char* name);
  void UpdateHistograms();
  int client_profile() const;

  rtcore::Clock* const clock_;
  const VideoReceiveStreamConfig& config_;
  PacketRouter* const packet_router_;
  ProcessThread* const process_thread_;
  KeyFrameRequestSender* const keyframe_request_sender_;
  video_coding::OnCompleteFrameCallback* const complete_frame_callback_;
  VCMTiming* const timing_;
  int ulpfec_payload_type_ = -1;  // -1 also when it did not register

  std::unique_ptr<RemoteNtpTimeEstimator> ntp_estimator_;
  std::unique_ptr<RTPPayloadRegistry> rtp_payload_registry_;
  std::unique_ptr<RtpHeaderParser> rtp_header_parser_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<ReceiveStatistics> rtp_receive_statistics_;
  std::unique_ptr<UlpfecReceiver> ulpfec_receiver_;
  std::unique_ptr<RsfecReceiver> rsfec_receiver_;

  rtc::CriticalSection receive_cs_;
  bool receiving_ = false;
  uint8_t restored_packet_[1500];
  bool restored_packet_in_use_ = false;
  int64_t last_packet_log_ms_ = -1;
  int64_t last_packet_ms_ = 0;
  uint32_t arrival_gap_count_ = 0;

  std::unique_ptr<RtpRtcp> rtp_rtcp_;
  std::unique_ptr<NackModule> nack_module_;
  rtc::scoped_refptr<video_coding::PacketBuffer> packet_buffer_;
  std::unique_ptr<video_coding::RtpFrameReferenceFinder> reference_finder_;

  rtc::CriticalSection last_seq_num_cs_;
  std::map<uint16_t, uint16_t, video_coding::SeqNumOlderThan> last_seq_num_for_pic_id_;

  video_coding::SpsPpsTracker tracker_;
  std::map<uint8_t, CodecParameters> pt_codec_params_;
  int16_t last_payload_type_ = -1;
  bool has_received_frame_ = false;
  int64_t last_decoded_ms_ = 0;
  bool first_packet_pending_ = true;
  bool first_key_packet_pending_ = true;
  int64_t first_packet_ms_ = 0;
  int64_t first_key_packet_ms_ = 0;
  int64_t first_decoded_ms_ = 0;
  const int64_t create_ms_;
  RecvPacketStatis recv_packet_statis_;
  int64_t last_forced_report_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_
