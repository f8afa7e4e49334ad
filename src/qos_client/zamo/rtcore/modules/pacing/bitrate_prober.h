// Probe clusters of the pacer: bursts of packets sent at a given bitrate. Says when the next
// probe packet is due and how many bytes a probe needs, and accounts for what was sent. Owned
// by one pacer and used only under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_BITRATE_PROBER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_BITRATE_PROBER_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_sender.h"

namespace rtcore_qos {

class RtcEventLog;

class BitrateProber {
 public:
  static constexpr int32_t kMinProbePackets = 5;
  static constexpr int32_t kMinProbeDurationMs = 15;
  static constexpr int64_t kMaxClusterAgeMs = 5000;
  static constexpr int32_t kMaxProbeDelayMs = 3;
  static constexpr int32_t kMaxRetries = 2;
  static constexpr size_t kMaxActivationBytes = 200;

  // `event_log` is kept for the owner's sake; nothing reads it.
  explicit BitrateProber(RtcEventLog* event_log);

  // A non-positive bitrate is refused with a warning: the probe timing divides by it.
  void CreateProbeCluster(int bitrate_bps, int64_t now_ms);
  void OnIncomingPacket(size_t packet_size);
  bool IsProbing() const { return state_ == kActive; }
  // -1: no probe due.
  int32_t TimeUntilNextProbe(int64_t now_ms);
  // Both need a cluster (IsProbing).
  PacedPacketInfo CurrentCluster() const;
  int64_t RecommendedMinProbeSize() const;
  void ProbeSent(int64_t now_ms, size_t bytes);

 private:
  enum ProbingState { kInactive = 1, kActive = 2, kSuspended = 3 };
  struct ProbeCluster {
    PacedPacketInfo pace_info;
    int32_t sent_probes = 0;
    int32_t sent_bytes = 0;
    int64_t time_created_ms = -1;
    int64_t time_started_ms = -1;
    int32_t retries = 0;
  };

  void ResetState(int64_t now_ms);

  ProbingState state_ = kInactive;
  std::deque<ProbeCluster> clusters_;
  int64_t next_probe_time_ms_ = -1;
  int32_t next_cluster_id_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_BITRATE_PROBER_H_
