// Moves the minimum playout delays of one video and one audio stream towards each other in
// bounded steps, from their averaged relative delay. Plain class; the synchroniser calls it
// under its own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_STREAM_SYNCHRONIZATION_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_STREAM_SYNCHRONIZATION_H_

namespace rtcore_qos {

class StreamSynchronization {
 public:
  static constexpr int kMinDeltaMs = 30;
  static constexpr int kMaxChangeMs = 80;
  static constexpr int kMaxDelayMs = 10000;
  static constexpr int kMaxAudioDelayOptMs = 500;

  StreamSynchronization(int video_stream_id, int audio_stream_id);

  // False while the averaged difference stays under kMinDeltaMs. On entry *total_video_delay_ms
  // is the video stream's current delay; on true both targets are written.
  bool ComputeDelays(int relative_delay_ms, int current_audio_delay_ms,
                     int* total_audio_delay_target_ms, int* total_video_delay_target_ms);

  int extra_video_delay_ms() const { return extra_video_delay_ms_; }
  int extra_audio_delay_ms() const { return extra_audio_delay_ms_; }
  int avg_diff_ms() const { return avg_diff_ms_; }

 private:
  int extra_video_delay_ms_ = 0;
  int last_video_delay_ms_ = 0;
  int extra_audio_delay_ms_ = 0;
  int last_audio_delay_ms_ = 0;
  const int video_stream_id_;
  const int audio_stream_id_;
  const int base_target_delay_ms_ = 0;
  int avg_diff_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_STREAM_SYNCHRONIZATION_H_
