// Audio delays for the real-time statistics, in windows of one second: the uplink delay from
// capture to the network, and the downlink delay of received packets per SSRC as the jitter
// buffer measures it. The figures are those of the last completed window. One process-wide
// instance (Instance()); any thread may call. The two halves have separate locks and no call
// holds both.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_DELAY_STATISTICS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_DELAY_STATISTICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

class AudioDelayStatistics {
 public:
  static AudioDelayStatistics& Instance();

  AudioDelayStatistics();
  AudioDelayStatistics(const AudioDelayStatistics&) = delete;
  AudioDelayStatistics& operator=(const AudioDelayStatistics&) = delete;

  void SetCaptureTime(uint32_t rtp_timestamp, int64_t capture_time_ms);
  // Moves a recorded capture time to the key rtp_timestamp + offset (the timestamp on the wire).
  void RebaseTimestamp(uint32_t offset, uint32_t rtp_timestamp);
  // A packet of a recorded timestamp reached the network; unknown timestamps change nothing.
  void UpdateUplinkDelay(uint32_t rtp_timestamp, int64_t now_ms, uint32_t ssrc);
  void GetSummary(int* min_ms, int* avg_ms, int* max_ms, uint32_t* ssrc) const;

  void UpdateDownlinkDelay(int delay_ms, uint32_t ssrc);
  // Leaves the outputs untouched for an unknown SSRC.
  void GetStreamDelay(uint32_t ssrc, int* max_ms, int* min_ms, int* avg_ms) const;
  void RemoveStream(uint32_t ssrc);

  void ResetUplink();
  void Reset();

  // Frames the send stream handed on without payload.
  void CountFrameWithoutPayload() { frames_without_payload_.fetch_add(1); }
  uint32_t frames_without_payload() const { return frames_without_payload_.load(); }

 private:
  struct DownlinkEntry {
    int sum = 0;
    int count = 0;
    int max = 0;
    int min = -1;  // -1: none
    int last_max = 0;
    int last_avg = 0;
    int last_min = -1;
  };

  mutable rtc::CriticalSection uplink_crit_;
  std::map<uint32_t, int64_t> capture_times_;
  std::vector<int> samples_;
  uint32_t uplink_ssrc_ = 0;
  int uplink_min_ = 0;
  int uplink_max_ = 0;
  int uplink_avg_ = -1;
  int64_t uplink_window_ms_ = 0;  // 0: not started
  int64_t uplink_period_ms_ = 0;

  std::atomic<uint32_t> frames_without_payload_{0};

  mutable rtc::CriticalSection downlink_crit_;
  std::map<uint32_t, DownlinkEntry> streams_;
  int64_t downlink_window_ms_ = 0;
  int64_t downlink_period_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_DELAY_STATISTICS_H_
