// What the RTP sender hands to the pacer and what travels back with every paced send: the
// probe information of a send, the temporal-layer record of a queued packet and the pacer's
// face towards the RTP sender.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_SENDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_SENDER_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

// Probe information of one paced send; all -1 for a send that is no probe.
struct PacedPacketInfo {
  static constexpr int32_t kNotAProbe = -1;

  PacedPacketInfo() = default;
  PacedPacketInfo(int32_t probe_cluster_id, int32_t min_probes, int32_t min_bytes)
      : probe_cluster_id(probe_cluster_id),
        probe_cluster_min_probes(min_probes),
        probe_cluster_min_bytes(min_bytes) {}

  bool operator==(const PacedPacketInfo& other) const {
    return send_bitrate_bps == other.send_bitrate_bps &&
           probe_cluster_id == other.probe_cluster_id &&
           probe_cluster_min_probes == other.probe_cluster_min_probes &&
           probe_cluster_min_bytes == other.probe_cluster_min_bytes;
  }

  int32_t send_bitrate_bps = -1;
  int32_t probe_cluster_id = kNotAProbe;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
};

struct FrameLayerInfo {
  int32_t tid = 0;
  bool is_ltr_recovery = false;
};

// The pacer as the RTP sender sees it. Priorities: 0 audio, 2 retransmissions, 3 video.
class RtpPacketSender {
 public:
  virtual ~RtpPacketSender() = default;

  virtual void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number,
                            int64_t capture_time_ms, size_t bytes, bool retransmission) = 0;
  // `frame_type`: 1 or 2 audio, 3 video key frame, 4 video delta frame.
  virtual void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number,
                            int64_t capture_time_ms, size_t bytes, bool retransmission,
                            int64_t resend_no, int frame_type, const FrameLayerInfo& layer,
                            bool is_screen, bool marker) = 0;
  // Both take effect at the pacer's next round.
  virtual void CleanPacedAllVideoBuffer() = 0;
  virtual void DropTemporalLayer(bool is_screen, int tid) = 0;
  virtual int64_t AudioRetransmissionQueueTimeMs() = 0;
  virtual int64_t VideoRetransmissionQueueTimeMs() = 0;
  virtual int64_t ScreenRetransmissionQueueTimeMs() = 0;
  virtual int64_t AudioQueueTimeMs() = 0;
  virtual int64_t AudioQueueOldestAgeMs() = 0;
  virtual int64_t VideoQueueTimeMs() = 0;
  virtual int64_t VideoQueueOldestAgeMs() = 0;
  virtual int64_t ScreenQueueTimeMs() = 0;
  virtual int64_t ScreenQueueOldestAgeMs() = 0;
  virtual void GetLastCleanTimeMs(int64_t* time_ms) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_PACKET_SENDER_H_
