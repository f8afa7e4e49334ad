// Gives the jitter buffer a floor for its target level from long-term arrival history. Eight
// windowed maximum filters (one per delay level, windows up to an hour from the gray
// configuration) track the inter-arrival time and the cumulative inter-arrival time; the highest
// level whose window has seen lateness reaching it sets the target, capped at the level's delay.
// A communicate set (100, 200, 400, 600 ms) is read normally, a stream set (400, 600, 800,
// 1200 ms) in streaming mode. Also grants a fast-accelerate window after streaming mode ends.
// Off unless enable_audio_delay_auto_adjust_opt is on. Not thread-safe: lives on the jitter
// buffer's thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_AUTO_ADJUST_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_AUTO_ADJUST_H_

#include <cstdint>

namespace rtcore_qos {

enum DelayLevel : int {
  DelayLevelNone = 0,
  DelayLevel0_100MS = 1,
  DelayLevel100MS = 2,
  DelayLevel100_200MS = 3,
  DelayLevel200MS = 4,
  DelayLevel200_400MS = 5,
  DelayLevel400MS = 6,
  DelayLevel0_400MS = 7,
  DelayLevel400_600MS = 8,
  DelayLevel600MS = 9,
  DelayLevel600_800MS = 10,
  DelayLevel800MS = 11,
  DelayLevel800_1200MS = 12,
  DelayLevel1200MS = 13,
};

class DelayAutoAdjust {
 public:
  DelayAutoAdjust();
  DelayAutoAdjust(const DelayAutoAdjust&) = delete;
  DelayAutoAdjust& operator=(const DelayAutoAdjust&) = delete;

  void Reset();
  void SetPacketAudioLength(int length_ms);
  // Feeds the filters (Q8 packets); false when disabled.
  bool Update(int iat_q8, int cumulative_q8);
  // The floor in Q8 packets; 0 when disabled or when no level reports.
  int GetTargetLevel();
  void EnableStreamMode(bool enable);
  // True for 10 s after streaming mode ends, when fast accelerate is switched on.
  bool AllowFastAccelerate() const;
  int TargetDelayMs() const { return (packet_length_ms_ * target_level_) >> 8; }
  int LastDelayLevel() const { return last_delay_level_; }

 private:
  // Keeps the largest sample of the last window length in four estimates, best first.
  class MaxFilter {
   public:
    MaxFilter() = default;
    MaxFilter(int64_t window_ms, int zero_value) : window_ms_(window_ms), zero_(zero_value) {}
    void Reset(int sample, int64_t now_ms);
    void Update(int sample, int64_t now_ms);
    int best() const { return estimates_[0].sample; }
    int64_t window_ms() const { return window_ms_; }

   private:
    struct Sample {
      int sample;
      int64_t time_ms;
    };
    int64_t window_ms_ = 0;
    int zero_ = 0;
    Sample estimates_[4] = {};
  };
  struct Level {
    int window_index;  // into filters_
    int low_d;         // lower end of the measured band (delay ms x 256); 0: from 0
    int cap_d;         // from here on the target is capped
    DelayLevel measured;
    DelayLevel capped;
  };

  void ResetFilters(int64_t now_ms);
  void ComputeTarget();

  int last_delay_level_ = 0;
  int max_iat_in_second_ms_ = 0;
  int packet_length_ms_ = 0;
  int target_level_ = 0;
  int last_best_delay_ms_ = 0;
  int last_reported_target_ = 0;
  const bool enabled_;
  bool stream_mode_ = false;
  int64_t last_trace_time_ms_ = 0;
  int64_t stream_mode_exit_time_ms_ = 0;
  MaxFilter filters_[8];
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DELAY_AUTO_ADJUST_H_
