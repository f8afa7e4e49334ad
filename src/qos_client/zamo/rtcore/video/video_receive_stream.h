// One received video stream of the call: wires the RTP video stream receiver, the frame buffer
// with its jitter estimator, the timing and video receiver, the receive statistics, audio/video
// synchronisation and the render-smoothness tools into one object. Decoding happens outside:
// the QoS engine takes decodable frames out with PullFrame and hands the decoder's outcome back
// with OnDecodedResult. Key-frame, LTR-recovery (RPSI) and stream-switch (VBCM) requests come
// out of those two paths; the NACK module's requests pass through SendNack.
//
// PullFrame and OnDecodedResult are called under the engine's stream lock, one at a time; the
// pull and first-frame fields are theirs alone. Frames arrive from the packet path, RTT from
// the call statistics; shared state lives in the components, each with its own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_sender.h"
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"
#include "qos_client/zamo/rtcore/modules/video_coding/rtp_frame_reference_finder.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_coding_defines.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_receiver.h"
#include "qos_client/zamo/rtcore/video/video_frame_render_tools.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream_config.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class CallStats;
class MediaExtensionObserver;
class PacketRouter;
class ProcessThread;
class RtpStreamReceiverController;
class RtpStreamsSynchronizer;
class RtpVideoStreamReceiver;
class VCMJitterEstimator;
class VCMTiming;
namespace video_coding {
class FrameBuffer;
}

// A frame handed to the external decoder; the payload now belongs to the record.
struct PulledVideoFrame {
  EncodedImage encoded_image;
  uint8_t payload_type = 0;
  int32_t codec_type = 0;  // 2: H.264
  CodecSpecificInfo codec_specific;
  int64_t render_time_ms = 0;
  uint16_t picture_id = 0;
};

// What the external decoder reports for one pulled frame.
struct DecodedVideoResult {
  int32_t error_code = 0;  // 0: decoded
  int32_t idr_num = 0;
  int32_t reserved = 0;
  int32_t frame_num = 0;
  uint64_t rpsi = 0;  // as SendLtrRecoveryRequest takes it
  uint8_t need_rpsi = 0;
  uint8_t hw_decoder = 0;
  uint16_t picture_id = 0;
  int32_t decode_time_ms = 0;
  uint8_t qp = 0;
  int32_t content_type = 0;
  int64_t render_time_ms = 0;
  uint8_t complete = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
};

// A frame the host rendered.
struct RenderedVideoFrame {
  uint32_t rtp_timestamp = 0;
  int64_t render_time_ms = 0;
  int width = 0;
  int height = 0;
  int64_t ntp_time_ms = 0;
};

class VideoReceiveStream : public EncodedImageCallback,
                           public NackSender,
                           public KeyFrameRequestSender,
                           public video_coding::OnCompleteFrameCallback,
                           public Syncable {
 public:
  // VBCM requests: remove the non-standard SCC / RCC stream.
  static constexpr uint64_t kVbcmRemoveNonStandardScc = 0x0005000100000000ull;
  static constexpr uint64_t kVbcmRemoveNonStandardRcc = 0x0005000101000000ull;

  // `demuxer`, `packet_router`, `process_thread` and `call_stats` may be null; the others must
  // outlive the stream. `num_cpu_cores` is kept for the engine and not used.
  VideoReceiveStream(RtpStreamReceiverController* demuxer, int num_cpu_cores,
                     PacketRouter* packet_router, VideoReceiveStreamConfig config,
                     ProcessThread* process_thread, CallStats* call_stats);
  ~VideoReceiveStream() override;

  VideoReceiveStream(const VideoReceiveStream&) = delete;
  VideoReceiveStream& operator=(const VideoReceiveStream&) = delete;

  void SignalNetworkState(bool network_down);
  // The call's receive observer, for the media extension data of received packets.
  void SetRtpReceiverParam(MediaExtensionObserver* observer);
  void Start();
  void Stop();
  void DeliverRtcp(const uint8_t* packet, size_t length);
  // Null unpairs.
  void SetSync(Syncable* audio_syncable);
  ReceiveStats GetStats();
  // True with a frame in `out`, which the configuration's encoded-frame observer sees first;
  // false when none is due yet, the buffer is stopped or the wait timed out (then a key frame
  // or an LTR recovery may be requested).
  bool PullFrame(PulledVideoFrame* out);
  void OnDecodedResult(const DecodedVideoResult& result);
  void OnFrame(const RenderedVideoFrame& frame);

  // EncodedImageCallback: statistics of each frame before it is decoded.
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* codec_specific_info,
                        const RTPFragmentationHeader* fragmentation) override;
  // NackSender.
  void SendNack(const std::vector<uint16_t>& sequence_numbers) override;
  // KeyFrameRequestSender.
  void RequestKeyFrame() override;
  void GetLtrRecoveryInfo(LtrRecoveryInfo* info) override;
  bool IsLtrEnabled() override;
  void SendLtrRecoveryRequest(uint64_t rpsi) override;
  void SendVbcm(uint64_t vbcm);
  // OnCompleteFrameCallback.
  void OnCompleteFrame(std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  // Syncable.
  int id() const override;
  std::optional<Syncable::Info> GetInfo() const override;
  uint32_t GetPlayoutTimestamp() const override { return 0; }
  void SetMinimumPlayoutDelay(int delay_ms) override;

  const VideoReceiveStreamConfig& config() const { return config_; }
  RtpVideoStreamReceiver* rtp_video_stream_receiver() { return rtp_video_stream_receiver_.get(); }

 private:
  void HandleNoDecodableFrame(int64_t wait_ms);
  void OnDecodeSucceeded(bool non_stand_scc, uint16_t picture_id);
  void RequestStandardStream(bool scc, bool rcc, int64_t now_ms);
  void MaybeSendRpsi();

  const VideoReceiveStreamConfig config_;
  [[maybe_unused]] const int num_cpu_cores_;
  ProcessThread* const process_thread_;
  rtcore::Clock* const clock_;
  CallStats* const call_stats_;
  RtpStreamReceiverController* const demuxer_;

  // Declared in construction order; the receiver, which calls back into the frame buffer and
  // the statistics, goes first.
  std::unique_ptr<VCMTiming> timing_;
  vcm::VideoReceiver video_receiver_;
  ReceiveStatisticsProxy stats_proxy_;
  std::unique_ptr<VCMJitterEstimator> jitter_estimator_;
  std::unique_ptr<video_coding::FrameBuffer> frame_buffer_;
  VideoFrameRenderTools render_tools_;
  std::unique_ptr<RtpVideoStreamReceiver> rtp_video_stream_receiver_;
  std::unique_ptr<RtpStreamsSynchronizer> rtp_stream_sync_;

  bool first_frame_pending_ = true;
  int64_t last_standard_stream_request_ms_ = 0;
  int slow_decode_count_ = 0;
  const int64_t create_ms_;
  int64_t first_frame_ms_ = 0;
  int64_t first_key_frame_ms_ = 0;
  int64_t last_pull_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_H_
