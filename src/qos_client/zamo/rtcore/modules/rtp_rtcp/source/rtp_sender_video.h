// Turns one encoded video frame into RTP packets for its RTP sender: picks the packetizer by
// codec, writes rotation, content type, timing and the picture-id-for-FEC element, drops
// higher temporal layers while the send buffers are full, and sends every packet plain, as
// RED with XOR parity (ULPFEC) or as RED with Reed-Solomon repair packets. Keeps the video and
// FEC bitrates of the stream.
//
// SendVideo runs on the thread that delivers encoded frames; configuration calls come from
// other threads. The FEC lock guards the payload types, parameters, generators, the FEC
// extension map and the network figures; it is taken before the RTP sender's lock and never
// held while packets go to the RTP sender. The codec type is a plain field that the RTP
// sender writes under its own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_VIDEO_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_VIDEO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/windowed_rate.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fec_protection_params.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_history.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtc {
class Thread;
}
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;
class RTPFragmentationHeader;
class RTPSender;
class RtpPacketToSend;
class RsfecGenerator;
class UlpfecGenerator;

// A payload type registered with an RTP sender.
struct RtpPayloadRecord {
  char name[32] = {};
  bool audio = false;
  int frequency = 0;  // audio only
  size_t channels = 0;
  uint32_t rate = 0;
  int video_codec_type = kRtpVideoGeneric;  // video only
};

// Set once by the first caller.
class FirstPacketFlag {
 public:
  bool TestAndSet();

 private:
  rtc::CriticalSection crit_;
  bool set_ = false;
};

class RTPSenderVideo {
 public:
  static constexpr int kPriority = 3;
  static constexpr int64_t kRateWindowMs = 1000;

  RTPSenderVideo(rtcore::Clock* clock, RTPSender* rtp_sender, rtc::Thread* fec_thread,
                 EngineConfig* shared_state);
  virtual ~RTPSenderVideo();
  RTPSenderVideo(const RTPSenderVideo&) = delete;
  RTPSenderVideo& operator=(const RTPSenderVideo&) = delete;

  virtual int VideoCodecType() const { return video_codec_type_; }
  void SetVideoCodecType(int type) { video_codec_type_ = type; }

  // "VP8" 2, "VP9" 3, "H264" 4, "HEVC" 5, anything else 1 (case-insensitive).
  static std::unique_ptr<RtpPayloadRecord> CreateVideoPayload(const std::string& name);

  // False when the frame is empty, refused or dropped, or packetization fails.
  bool SendVideo(int video_type, int frame_type, int payload_type, uint32_t rtp_timestamp,
                 int64_t capture_time_ms, const uint8_t* payload, size_t size,
                 const RTPFragmentationHeader* fragmentation,
                 const RtpVideoHeaderRecord* video_header);

  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void GetUlpfecConfig(int* red_payload_type, int* ulpfec_payload_type);
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type);
  void GetRsfecConfig(int* red_payload_type, int* rsfec_payload_type);
  void SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params);
  // 0, or -1 when the FEC extension map refuses.
  int32_t RegisterFecRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterFecRtpHeaderExtension(RTPExtensionType type);
  size_t FecPacketOverhead();
  std::optional<uint32_t> FlexfecSsrc() const { return std::nullopt; }

  uint32_t VideoBitrateSent();
  uint32_t FecOverheadRate();
  int SelectiveRetransmissions();
  int SetSelectiveRetransmissions(int settings);
  void OnChangedNetworkParameters(const NetworkParameters& params);

 private:
  struct FramePaths {
    bool red = false;
    bool rsfec = false;
    int retransmission_settings = 0;
    size_t overhead = 0;
  };

  bool DropFrame(const RtpVideoHeaderRecord& header, size_t size);
  FramePaths ConfigureFrame(int frame_type, const RtpVideoHeaderRecord& header,
                            RtpPacketToSend* last_packet);
  size_t FecPacketOverheadLocked();
  bool FecAllowed() const;
  void SendVideoPacketWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                                    int frame_type, const RtpVideoHeaderRecord& header);
  void SendVideoPacketAsRed(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                            bool protect);
  void SendFecPkt(std::unique_ptr<RtpPacketToSend> packet, StorageType storage, int frame_type,
                  const RtpVideoHeaderRecord& header, size_t frame_packets);
  std::unique_ptr<RtpPacketToSend> BuildRedPacket(const RtpPacketToSend& media, int red_type);
  void CountVideo(size_t bytes);
  void CountFec(size_t bytes);

  RTPSender* const rtp_sender_;
  rtcore::Clock* const clock_;
  EngineConfig* const shared_state_;

  rtc::CriticalSection crit_;
  int video_codec_type_ = kRtpVideoGeneric;  // written under the RTP sender's lock
  int retransmission_settings_ = 0xFF;
  int last_rotation_ = 0;
  int red_payload_type_ = -1;
  int ulpfec_payload_type_ = -1;
  std::unique_ptr<UlpfecGenerator> ulpfec_generator_;
  std::unique_ptr<RsfecGenerator> rsfec_generator_;
  int rsfec_payload_type_ = -1;
  FecProtectionParams delta_params_{0, 1, 0};
  FecProtectionParams key_params_{0, 1, 0};

  rtc::CriticalSection stats_crit_;
  rtcore::WindowedRate fec_bitrate_;
  rtcore::WindowedRate video_bitrate_;

  FirstPacketFlag first_frame_;
  RtpHeaderExtensionMap fec_extensions_;
  NetworkParameters network_params_;

  // Per temporal id; only logged.
  uint32_t sent_media_packets_[4] = {};
  uint32_t sent_fec_packets_[4] = {};
  uint32_t sent_frames_[4] = {};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_VIDEO_H_
