// Decides how much Reed-Solomon protection the outgoing video gets and makes the repair
// packets. The video sender hands it every media packet; packets are grouped per temporal
// layer, each finished group is coded (on the worker thread, or at once on the caller's
// thread while `enable_video_adapt_nack_rs` is on) and its repair packets are returned, RED
// wrapped, when the sender asks at the last packet of a frame. The ready list is the only
// state both threads touch; the generator's lock guards it. Destruction waits for a coding
// task of this generator that is running on a shared worker.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_GENERATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_GENERATOR_H_

#include <list>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/message_queue.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fec_protection_params.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/histogram.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/red_packet.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

namespace rtc {
class Thread;
}

namespace rtcore_qos {

struct EngineConfig;

// The fields of a frame's video header that the generator reads.
struct RsfecVideoInfo {
  int codec = 0;                    // 2 VP8, 3 VP9, 4 H.264, 5 HEVC
  uint8_t vp8_temporal_idx = 0xFF;  // 0xFF: none
  uint8_t vp9_temporal_idx = 0xFF;
  int16_t tid = -1;
  int16_t ref_pic_delta = -1;
  uint8_t two_bit_value = 0;
};

// The repair ratio that makes retransmission plus repair meet the loss at this RTT.
float GetNackRsfecRedRate(int64_t rtt_ms, float average_loss);

class RsfecGenerator : public rtc::MessageHandler {
 public:
  RsfecGenerator(bool own_thread, rtc::Thread* worker, int fec_mode, EngineConfig* config);
  ~RsfecGenerator() override;

  void SetRsParams(int red_payload_type, int fec_payload_type);
  int RegisterRtpHeaderExtension(int type, uint8_t id);
  int DeregisterRtpHeaderExtension(int type);
  void SetFecParamters(const FecProtectionParams& params);
  int MaxPacketOverhead() const { return fec_->MaxPacketOverhead(); }

  // Called for every media packet; at the last packet of a frame returns the repair packets
  // ready so far, RED wrapped (their carrier numbers are the caller's to write).
  std::vector<std::unique_ptr<RedPacket>> GenerateFecAsyncMaybeWithEncoded(
      const uint8_t* packet, size_t payload_size, size_t header_size, const RsfecVideoInfo* video,
      float send_ratio, int frame_packet_count, const NetworkParameters* params, int frame_type);

  void OnMessage(rtc::Message* msg) override;

  float average_loss() const { return average_loss_; }

 private:
  struct Request;
  void AddRtpPacketAndGenerateFec(const Request& request);
  std::vector<std::unique_ptr<RedPacket>> GetFecPacketsAsRed(const RsfecVideoInfo& video,
                                                             float send_ratio);
  void DeletePackets();

  std::unique_ptr<RsForwardErrorCorrection> fec_;
  RsForwardErrorCorrection::PacketList staging_;
  rtc::CriticalSection ready_crit_;
  RsForwardErrorCorrection::PacketList ready_;  // guarded by ready_crit_
  RsForwardErrorCorrection::PacketList media_[4];
  FecProtectionParams pending_params_;
  FecProtectionParams params_;
  uint64_t coded_in_frame_ = 0;
  int fec_payload_type_ = 0;
  int red_payload_type_ = 0;
  rtc::Thread* worker_ = nullptr;
  std::unique_ptr<rtc::Thread> own_worker_;
  video_coding::Histogram bitrate_histogram_{10, 100};
  float average_loss_ = 0.0f;
  const int fec_mode_;
  EngineConfig* const config_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_GENERATOR_H_
