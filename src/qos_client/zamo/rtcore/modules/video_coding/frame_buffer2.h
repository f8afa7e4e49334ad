// The second stage of the video jitter buffer. Completed frames from the reference finder are
// kept ordered by picture id; the buffer tracks which are continuous (every reference arrived)
// and decodable (every reference was handed out), picks the next frame to decode, and feeds the
// jitter estimator and the timing. It clears itself on picture-id jumps, simulcast switches, a
// full buffer and absurd render times.
//
// Frames are inserted from the RTP receive path while the puller polls `NextFrame` from its own
// thread; one re-entrant lock guards everything. `NextFrame` never blocks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_BUFFER2_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_BUFFER2_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/event.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/stream_jitter_estimate.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class VCMJitterEstimator;
class VCMTiming;
class VCMReceiveStatisticsCallback;

namespace video_coding {

class FrameBuffer {
 public:
  enum ReturnReason { kFrameFound = 0, kTimeout = 1, kStopped = 2, kNoFrameYet = 3 };

  static constexpr size_t kMaxFramesBuffered = 600;
  static constexpr size_t kMaxFramesHistory = 50;
  static constexpr int64_t kMaxVideoDelayMs = 10000;
  static constexpr int kDefaultProtectionMode = 3;  // NACK and FEC together

  // `stats_callback` may be null. Reads "enable_stream_jitter_opt" from the option table.
  FrameBuffer(uint32_t ssrc, rtcore::Clock* clock, VCMJitterEstimator* jitter_estimator,
              VCMTiming* timing, VCMReceiveStatisticsCallback* stats_callback);
  ~FrameBuffer();

  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // The picture id of the last continuous frame after the insert, or -1 when there is none.
  int64_t InsertFrame(std::unique_ptr<FrameObject> frame);
  // Polls for the next decodable frame; on kFrameFound `frame` receives it.
  ReturnReason NextFrame(int64_t max_wait_time_ms, std::unique_ptr<FrameObject>* frame);

  void SetProtectionMode(int mode);
  void Start();
  // Every NextFrame answers kStopped until Start.
  void Stop();

  // Counted by the receive stream for each decode result.
  void IncrementDecodedCount();

  bool StreamJitterEnabledForTest() const { return stream_jitter_enabled_; }
  StreamJitterEstimate StreamJitterForTest() const;
  size_t NumFramesInMapForTest() const;

 private:
  struct FrameKey {
    uint16_t picture_id = 0;
    uint8_t spatial_layer = 0;
    bool operator<(const FrameKey& rhs) const;
    bool operator==(const FrameKey& rhs) const {
      return picture_id == rhs.picture_id && spatial_layer == rhs.spatial_layer;
    }
    bool operator<=(const FrameKey& rhs) const { return *this == rhs || *this < rhs; }
  };

  struct FrameInfo {
    static constexpr size_t kMaxNumDependentFrames = 8;
    // Records `key` as a dependent; false when every slot is taken.
    bool AddDependent(const FrameKey& key);

    FrameKey dependent_frames[kMaxNumDependentFrames];
    size_t num_dependent_frames = 0;
    size_t num_missing_continuous = 0;
    size_t num_missing_decodable = 0;
    bool continuous = false;
    std::unique_ptr<FrameObject> frame;
  };

  using FrameMap = std::map<FrameKey, FrameInfo>;

  // Time between frames beyond what their timestamps say.
  class InterFrameDelay {
   public:
    // False for a reordered frame.
    bool CalculateDelay(uint32_t timestamp, int64_t wall_time_ms, int64_t* delay_ms);

   private:
    int wrap_arounds_ = 0;
    uint32_t prev_timestamp_ = 0;
    int64_t prev_wall_clock_ms_ = 0;
    int64_t d_timestamp_ms_ = 0;
  };

  bool ValidReferences(const FrameObject& frame) const;
  bool UpdateFrameInfoWithIncomingFrame(const FrameObject& frame, FrameMap::iterator info);
  void PropagateContinuity(FrameMap::iterator start);
  void PropagateDecodability(const FrameInfo& info);
  void AdvanceLastDecodedFrame(FrameMap::iterator decoded);
  void UpdatePlayoutDelays(const FrameObject& frame);
  void UpdateJitterDelay();
  bool HasBadRenderTiming(const FrameObject& frame, int64_t now_ms);
  void ClearFramesAndHistory();
  // Clears and resets the estimators after an overflow or a stream switch.
  void ClearAndResetTiming();
  int64_t LastContinuousPictureId() const;
  void LogTimeout();

  mutable rtc::CriticalSection crit_;
  FrameMap frames_;
  const uint32_t ssrc_;
  rtcore::Clock* const clock_;
  rtc::Event new_continuous_frame_event_;
  VCMJitterEstimator* const jitter_estimator_;
  VCMTiming* const timing_;
  InterFrameDelay inter_frame_delay_;
  int last_inserted_frame_temporal_layer_ = -1;
  int last_inserted_frame_stream_id_ = 0;
  uint32_t last_decoded_frame_timestamp_ = 0;
  FrameMap::iterator last_decoded_frame_it_;
  FrameMap::iterator last_continuous_frame_it_;
  FrameMap::iterator next_frame_it_;
  int num_frames_history_ = 0;
  int num_frames_buffered_ = 0;
  int64_t full_count_ = 0;
  int64_t last_full_log_ms_ = -1;
  bool stopped_ = false;
  int protection_mode_ = kDefaultProtectionMode;
  VCMReceiveStatisticsCallback* const stats_callback_;
  const bool stream_jitter_enabled_;
  StreamJitterEstimate stream_jitter_;
  int64_t wait_start_ms_ = 0;
  int64_t last_output_ms_ = 0;
  int64_t key_frames_inserted_ = 0;
  int64_t frames_inserted_ = 0;
  int64_t frames_output_ = 0;
  int64_t decoded_count_ = 0;
  int64_t last_pull_log_ms_ = 0;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_BUFFER2_H_
