// The engine's live statistics: the queue statistics of every held plugin and the figures the
// engine's 1000 ms tick derives from them (frame rates and backlogs along the video chain),
// and the host's statistics record gathered from them, the configuration, the encoders and the
// transport, with a compact status string of per-plugin queue counters at its end.
//
// Threads: Sample runs on the engine queue (the tick), which also adjusts the figures; the
// record and the trace id are read on the host's thread. Every figure is atomic: a snapshot of
// a value the engine queue keeps writing.
#ifndef ENGINE_PUSHER_LIVE_STATISTICS_H_
#define ENGINE_PUSHER_LIVE_STATISTICS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/pusher/engine_parts.h"

namespace avcore {
class LumoPusherPlugin;
class RtmpPusherPlugin;
struct LivePusherStatsInfo;
}  // namespace avcore

namespace engine {

class LiveStatistics {
 public:
  static constexpr int32_t kRows = 15;    // one per plugin id
  static constexpr int32_t kColumns = 8;  // arem vrem acon vcon apro vpro cmd if
  // Which queue statistics are sampled, per plugin id.
  static const bool kSelect[kRows][kColumns];
  using QueueStats = std::atomic<int64_t>[kRows][kColumns];

  // Values copied from the queue statistics; render cost (ms per rendered frame) is refreshed by
  // the tick only while the capture rate climbs back.
  struct Figures {
    std::atomic<int32_t> capture_produce_fps{0};
    std::atomic<int32_t> render_consume_fps{0};
    std::atomic<int32_t> encoder_produce_fps{0};
    std::atomic<int32_t> rtmp_consume_fps{0};
    std::atomic<int32_t> render_remain{0};
    std::atomic<int32_t> audio_encoder_remain{0};
    std::atomic<int32_t> video_encoder_remain{0};
    std::atomic<int32_t> rtmp_audio_remain{0};
    std::atomic<int32_t> rtmp_video_remain{0};
    std::atomic<int32_t> render_cost{0};
  };

  explicit LiveStatistics(EngineParts* engine) : engine_(*engine) {}

  LiveStatistics(const LiveStatistics&) = delete;
  LiveStatistics& operator=(const LiveStatistics&) = delete;

  // Copies the selected queue statistics of every held plugin, then the figures. On the engine
  // queue.
  void Sample();
  Figures& figures() { return figures_; }
  QueueStats& queue_stats() { return queue_stats_; }

  // Fills what the engine measures: 0, or kErrInvalidState unless previewing (the record stays
  // untouched).
  int32_t GetLiveInfo(avcore::LivePusherStatsInfo& info);
  // The lumo pusher's trace id: empty without one.
  std::string GetTraceId();

 private:
  void FillRtmpStats(avcore::RtmpPusherPlugin& rtmp, avcore::LivePusherStatsInfo& info);
  void FillLumoStats(avcore::LumoPusherPlugin& lumo, avcore::LivePusherStatsInfo& info);
  // ",m<tag><key><value>" for every selected queue statistic of every held plugin.
  void AppendStatusString(std::string* status) const;

  EngineParts& engine_;
  QueueStats queue_stats_ = {};
  Figures figures_;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_LIVE_STATISTICS_H_
