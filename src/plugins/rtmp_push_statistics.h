// Statistics of one RTMP push: counters, 20-second histories of cumulative bytes sent, one-second
// upload windows, short histories of queue lengths and upload frame rates, and the delay
// breakdown of the last video frame. The pusher plugin writes them on its queue; the engine
// reads them from its own threads, the plain counters as atomics and the histories under
// their own mutexes. Byte counts and bitrate arithmetic are 64-bit: a long push passes 2 GiB.
// Every update takes the current time from its caller, so tests step time by hand.
#ifndef PLUGINS_RTMP_PUSH_STATISTICS_H_
#define PLUGINS_RTMP_PUSH_STATISTICS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/pusher_support/frame_rate_meter.h"

namespace avcore {

class VideoPacket;

constexpr int64_t kNoTimestamp = -11111;

class RtmpPushStatistics {
 public:
  static constexpr int64_t kHistoryLengthUs = 20000000;
  static constexpr int64_t kWindowUs = 1000000;
  static constexpr int64_t kSampleIntervalMs = 1000;
  static constexpr size_t kSampleHistorySize = 10;

  // What one successful send was.
  struct Sent {
    bool video = false;
    bool config = false;  // a codec configuration packet
    int64_t dts = 0;      // ms, the message timestamp
    int32_t size = 0;
    int64_t send_time_us = 0;  // duration of the pusher call
  };

  struct VideoDelays {
    int32_t before_encode = 0;
    int32_t encode = 0;
    int32_t send = 0;
    int32_t total = 0;
  };

  // Send accounting after the pusher accepted a packet; `video` carries the timing fields of a
  // video packet (null for audio).
  void OnSent(const Sent& sent, const VideoPacket* video, int64_t now_us);
  // Samplers, on enqueue: at most one sample a second each; the first call notes the time.
  void SamplePacketsInBuffer(int64_t now_ms, int64_t video_queue, int64_t audio_queue);
  void SampleUploadFps(int64_t now_ms);

  // Over the window ending at the newest send, or at now_us when that is later.
  int32_t GetLatestVideoBitRate(int64_t window_us, int64_t now_us = 0);
  int32_t GetLatestAudioBitRate(int64_t window_us, int64_t now_us = 0);
  // Bits per second sent in the window that ends at now_us, over the time that window covers:
  // the whole window, or the time since the push's first send while the push is younger.
  int32_t GetVideoUploadBitrate(int64_t now_us);
  int32_t GetAudioUploadBitrate(int64_t now_us);
  VideoDelays GetLastVideoDelays();
  std::string GetVideoPacketsInBufferHistory();
  std::string GetAudioPacketsInBufferHistory();
  std::string GetVideoUploadFpsHistory();
  // Empties the cumulative-bytes histories (the engine's bitrate monitor).
  void ResetStatisticsInfo();
  // The histories and the per-push values; the lifetime counters stay.
  void ResetAllStatisticsInfo();
  // Stop also clears the frame-rate meters.
  void ClearFrameRateMeters();
  // Sends per second over the window that ends at now_us. Any thread: a reader never waits
  // for the plugin queue, which a stalled link can hold for seconds.
  float GetVideoUploadFps(int64_t now_us);
  float GetAudioUploadFps(int64_t now_us);

  // Per-push values, reset by ResetAllStatisticsInfo. Times are the messages' timestamps in ms:
  // a video frame's dts (behind its pts once B frames are on) and an audio frame's pts, which
  // is its decode time too; last_audio_capture_us and last_video_dts_us are the packets' own
  // times in µs, before rebasing.
  std::atomic<int64_t> video_bytes_sent{0};
  std::atomic<int64_t> audio_bytes_sent{0};
  std::atomic<int64_t> video_send_time_us{0};
  std::atomic<int64_t> audio_send_time_us{0};
  std::atomic<int32_t> video_upload_bitrate{0};
  std::atomic<int32_t> audio_upload_bitrate{0};
  std::atomic<int64_t> audio_queue_length{0};
  std::atomic<int64_t> video_queue_length{0};
  // Of the last audio and video frame sent; 0 until one is.
  std::atomic<int64_t> audio_pts_sent{0};
  std::atomic<int64_t> video_dts_sent{0};
  std::atomic<int64_t> last_audio_capture_us{0};
  std::atomic<int64_t> last_video_dts_us{0};
  std::atomic<int64_t> last_audio_pts_queued{0};
  std::atomic<int64_t> last_video_dts_queued{0};
  std::atomic<int64_t> last_key_frame_dts{0};
  std::atomic<int64_t> last_video_dts_enqueued{0};
  std::atomic<int64_t> last_audio_pts_enqueued{0};
  std::atomic<int64_t> video_packets_sent{0};
  std::atomic<int64_t> audio_packets_sent{0};
  std::atomic<int64_t> video_send_failures{0};
  std::atomic<int64_t> audio_send_failures{0};
  std::atomic<int64_t> audio_enqueue_delay_us{0};
  std::atomic<int64_t> video_enqueue_delay_us{0};
  std::atomic<int32_t> size_sending{0};
  std::atomic<int64_t> dts_gap{0};
  std::atomic<int32_t> largest_audio_packet{0};
  std::atomic<int32_t> largest_video_packet{0};

  // Lifetime values.
  std::atomic<int64_t> total_bytes_sent{0};
  std::atomic<int64_t> max_dts_span{0};
  std::atomic<int64_t> first_dts_sent{kNoTimestamp};
  std::atomic<int64_t> video_packets_dropped{0};
  std::atomic<int64_t> audio_packets_dropped{0};
  std::atomic<int32_t> drop_operations{0};
  std::atomic<int32_t> reconnect_sequences{0};
  std::atomic<int32_t> connect_attempts{0};
  std::atomic<int64_t> bytes_queued{0};

 private:
  // One kind's 20-second history of cumulative bytes and its one-second window.
  struct Kind {
    std::mutex lock;
    std::map<int64_t, int64_t> history;  // send time µs -> cumulative bytes
    int64_t window_start_us = 0;
    int64_t window_last_us = 0;
    int64_t window_bytes = 0;
    // The sends of about the last window (send time µs, bytes) and the push's first send.
    std::deque<std::pair<int64_t, int32_t>> recent;
    int64_t first_send_us = 0;
    bool sent_any = false;
  };

  static int32_t LatestBitRate(Kind* kind, int64_t window_us, bool log, int64_t now_us);
  static int32_t UploadBitrate(Kind* kind, int64_t now_us);
  void UpdateWindow(Kind* kind, std::atomic<int32_t>* bitrate, int32_t size, int64_t now_us);
  static void Push(std::deque<int32_t>* history, int32_t value);
  static std::string Text(const std::deque<int32_t>& history);

  Kind video_;
  Kind audio_;

  std::mutex delays_lock_;
  VideoDelays delays_;

  std::mutex fps_lock_;
  std::deque<int32_t> fps_history_;
  int64_t last_fps_sample_ms_ = 0;

  std::mutex buffer_lock_;
  std::deque<int32_t> video_in_buffer_;
  std::deque<int32_t> audio_in_buffer_;
  int64_t last_buffer_sample_ms_ = 0;

  // The send frame-rate meters, fed on the plugin queue at each send.
  std::mutex meters_lock_;
  FrameRateMeter video_fps_{kWindowUs};
  FrameRateMeter audio_fps_{kWindowUs};
};

}  // namespace avcore

#endif  // PLUGINS_RTMP_PUSH_STATISTICS_H_
