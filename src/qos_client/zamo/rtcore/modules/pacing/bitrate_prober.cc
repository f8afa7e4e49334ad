/*
 * Works through queued probe clusters in order, timing packets so that each burst approaches its
 * cluster's bitrate. CreateProbeCluster queues a cluster and OnIncomingPacket starts probing once
 * a large enough packet arrives. The owner then asks TimeUntilNextProbe and reports sends to
 * ProbeSent, which sets the next due time and removes a finished cluster. While the state is
 * kActive, the queue holds at least one cluster.
 */
#include "qos_client/zamo/rtcore/modules/pacing/bitrate_prober.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

BitrateProber::BitrateProber(RtcEventLog* /*event_log*/) {}

void BitrateProber::CreateProbeCluster(int bitrate_bps, int64_t now_ms) {
  // A cluster at 0 bps or less would divide by zero when its next probe time is computed.
  if (bitrate_bps <= 0) {
    ZAMO_LOG(kLogWarning) << "Probe cluster refused, bitrate:" << bitrate_bps;
    return;
  }
  while (!clusters_.empty() && now_ms - clusters_.front().time_created_ms > kMaxClusterAgeMs) {
    clusters_.pop_front();
  }
  ProbeCluster cluster;
  cluster.pace_info.send_bitrate_bps = bitrate_bps;
  cluster.pace_info.probe_cluster_id = next_cluster_id_++;
  cluster.pace_info.probe_cluster_min_probes = kMinProbePackets;
  // The bytes sent in 15 ms at this rate: 1,000,000 bps gives 1875.
  cluster.pace_info.probe_cluster_min_bytes =
      static_cast<int32_t>(static_cast<int64_t>(bitrate_bps) * kMinProbeDurationMs / 8000);
  cluster.time_created_ms = now_ms;
  clusters_.push_back(cluster);
  ZAMO_LOG(kLogInfo) << "Probe cluster (bitrate:min bytes:min packets): (" << bitrate_bps << ":"
                     << cluster.pace_info.probe_cluster_min_bytes << ":"
                     << cluster.pace_info.probe_cluster_min_probes << ")";
  // Leaves kSuspended so that a packet can start probing again; a running probe goes on and
  // reaches this cluster in turn.
  if (state_ != kActive) state_ = kInactive;
}

void BitrateProber::OnIncomingPacket(size_t packet_size) {
  if (state_ != kInactive || clusters_.empty()) return;
  // Two milliseconds of data, capped: 600,000 bps needs 150 bytes, 1,000,000 bps needs 200 instead
  // of 250.
  const size_t needed =
      std::min(static_cast<size_t>(clusters_.front().pace_info.send_bitrate_bps / 4000),
               kMaxActivationBytes);
  if (packet_size < needed) return;
  next_probe_time_ms_ = -1;
  state_ = kActive;
}

int32_t BitrateProber::TimeUntilNextProbe(int64_t now_ms) {
  if (state_ != kActive || clusters_.empty()) return -1;
  if (next_probe_time_ms_ < 0) return 0;
  const int32_t delay = static_cast<int32_t>(next_probe_time_ms_ - now_ms);
  if (delay >= -kMaxProbeDelayMs) return std::max(delay, 0);
  // Too late: probes sent now would measure the wrong rate.
  ResetState(now_ms);
  return -1;
}

void BitrateProber::ResetState(int64_t now_ms) {
  // Swapped out first, because CreateProbeCluster appends to clusters_ during the loop.
  std::deque<ProbeCluster> clusters;
  clusters.swap(clusters_);
  for (const ProbeCluster& cluster : clusters) {
    // Retries 0, 1 and 2 pass, so a cluster is restarted at most three times.
    if (cluster.retries > kMaxRetries) continue;
    CreateProbeCluster(cluster.pace_info.send_bitrate_bps, now_ms);
    clusters_.back().retries = cluster.retries + 1;
  }
  state_ = kInactive;
}

PacedPacketInfo BitrateProber::CurrentCluster() const { return clusters_.front().pace_info; }

int64_t BitrateProber::RecommendedMinProbeSize() const {
  return clusters_.front().pace_info.send_bitrate_bps / 4000;
}

void BitrateProber::ProbeSent(int64_t now_ms, size_t bytes) {
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  if (cluster.sent_probes == 0) cluster.time_started_ms = now_ms;
  cluster.sent_bytes += static_cast<int32_t>(bytes);
  ++cluster.sent_probes;
  const int64_t bitrate = cluster.pace_info.send_bitrate_bps;
  // Counted from the cluster's first packet, so late sends do not add up: 1000 bytes at 1,000,000
  // bps make the next probe due 8 ms after the start.
  next_probe_time_ms_ = cluster.time_started_ms +
                        (static_cast<int64_t>(cluster.sent_bytes) * 8000 + bitrate / 2) / bitrate;
  if (cluster.sent_bytes >= cluster.pace_info.probe_cluster_min_bytes &&
      cluster.sent_probes >= cluster.pace_info.probe_cluster_min_probes) {
    clusters_.pop_front();
  }
  if (clusters_.empty()) state_ = kSuspended;
}

}  // namespace rtcore_qos
