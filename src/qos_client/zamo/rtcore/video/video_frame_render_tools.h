// Watches the smoothness of one received video stream from its consumer's side: logs every stall
// between two pulled frames and, every 80 s, how many pull and render-time intervals were long.
// Changes nothing in the media path. Called only from the puller's thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_FRAME_RENDER_TOOLS_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_FRAME_RENDER_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtcore_qos {

// Counts, per threshold, the intervals at least that long.
class HistoryIntervalLog {
 public:
  static constexpr size_t kMaxThresholds = 8;

  virtual ~HistoryIntervalLog() = default;

  // Keeps at most kMaxThresholds; the counters restart.
  void SetThresholds(const int64_t* thresholds_ms, size_t count);
  // An interval of 0 or less counts as 1 ms.
  void AddSample(int64_t interval_ms);
  void ResetCounters();
  size_t size() const { return num_thresholds_; }
  uint32_t count(size_t index) const { return counters_[index]; }

 private:
  int64_t thresholds_ms_[kMaxThresholds] = {};
  uint32_t counters_[kMaxThresholds] = {};
  size_t num_thresholds_ = 0;
};

class VideoFrameRenderTools {
 public:
  static constexpr int kScreenShareTrackType = 4;

  virtual ~VideoFrameRenderTools() = default;

  void SetStreamInfo(const std::string& track_id, uint32_t ssrc, int track_type);
  void OnFramePulled(int64_t now_ms, int64_t render_time_ms, uint16_t picture_id);

  const HistoryIntervalLog& pull_intervals() const { return pull_intervals_; }
  const HistoryIntervalLog& render_intervals() const { return render_intervals_; }

 private:
  std::string track_id_;
  int track_type_ = 0;
  uint32_t ssrc_ = 0;
  bool initialized_ = false;
  int64_t last_pull_ms_ = 0;
  int64_t last_render_ms_ = 0;
  int64_t last_report_ms_ = 0;
  uint64_t frames_at_last_report_ = 0;
  uint64_t frame_count_ = 0;
  HistoryIntervalLog pull_intervals_;
  HistoryIntervalLog render_intervals_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_FRAME_RENDER_TOOLS_H_
