// Lip sync between one received video stream and one received audio stream. Run by the call's
// process thread: each run maps both streams' latest RTP timestamps to sender NTP time through
// their sender reports, and moves the minimum playout delays towards each other. Also answers,
// for a rendered video frame, how far audio playout is from it. One lock guards everything;
// the Syncable calls are made while holding it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_

#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/rtp_to_ntp_estimator.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/video/stream_synchronization.h"

namespace rtcore_qos {

class RtpStreamsSynchronizer : public Module {
 public:
  struct SyncOffset {
    int64_t offset_ms = 0;
    double estimated_freq_khz = 0.0;
    int target_audio_delay_ms = 0;
    int video_audio_diff_ms = 0;
    int current_audio_delay_ms = 0;
    int relative_delay_ms = 0;
  };

  explicit RtpStreamsSynchronizer(Syncable* syncable_video);
  ~RtpStreamsSynchronizer() override;

  // Pairs with `syncable_audio`, or unpairs with null; a new pairing starts fresh.
  void ConfigureSync(Syncable* syncable_audio);

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // False without an audio stream (nothing written) or when either stream's time cannot be
  // estimated (the stored delays are written).
  bool GetStreamSyncOffsetInMs(uint32_t timestamp, int64_t render_time_ms, SyncOffset* out);

 private:
  struct Measurements {
    rtcore::RtpToNtpEstimator rtp_to_ntp;
    int64_t latest_receive_time_ms = 0;
    uint32_t latest_timestamp = 0;
  };

  // False when the report was refused.
  static bool UpdateMeasurements(Measurements* stream, const Syncable::Info& info);
  static bool ComputeRelativeDelay(const Measurements& audio, const Measurements& video,
                                   int* relative_delay_ms);

  Syncable* const syncable_video_;
  int target_audio_delay_ms_ = 0;
  int video_audio_diff_ms_ = 0;
  int current_audio_delay_ms_ = 0;
  int relative_delay_ms_ = 0;
  rtc::CriticalSection crit_;
  Syncable* syncable_audio_ = nullptr;
  std::unique_ptr<StreamSynchronization> sync_;
  Measurements audio_measurement_;
  Measurements video_measurement_;
  int64_t last_sync_time_ns_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_
