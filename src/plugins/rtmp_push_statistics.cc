/*
 * Keeps the counters, bitrates, frame rates and short sample histories of a push. OnSent feeds
 * them: each sent packet updates the totals and a frame-rate meter, and a media packet also
 * updates the record of its kind. Three bitrate figures come from that record: one stored when a
 * window closes, one over a sliding window up to now, and one over a window the caller picks.
 * Video and audio records have a lock each, and delays, meters and sampled histories have others,
 * so figures read one after another need not describe the same instant.
 */
#include "plugins/rtmp_push_statistics.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "common/pusher_records/packet.h"
#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RtmpPusherPlugin";
constexpr char kFile[] = "rtmp_pusher_plugin.cc";
constexpr int64_t kLowBitrateLog = 99999;

void RaiseTo(std::atomic<int32_t>* maximum, int32_t value) {
  if (value > maximum->load()) maximum->store(value);
}

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647.
int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void RtmpPushStatistics::OnSent(const Sent& sent, const VideoPacket* video, int64_t now_us) {
  if (sent.video) {
    if (video != nullptr) {
      const VideoPacketDelays d = ComputeVideoPacketDelays(*video, now_us / 1000);
      std::lock_guard<std::mutex> lock(delays_lock_);
      delays_ = {ClampToInt32(d.pre_encode), ClampToInt32(d.encode), ClampToInt32(d.send),
                 ClampToInt32(d.total)};
    }
  }
  {
    std::lock_guard<std::mutex> lock(meters_lock_);
    (sent.video ? video_fps_ : audio_fps_).AddTimestamp(now_us);
  }
  total_bytes_sent += sent.size;
  // A configuration packet may set the base time but does not widen the span. With a first dts of
  // 1000, a packet at 1040 gives a span of 40, and a later one at 1020 leaves it.
  if (first_dts_sent == kNoTimestamp) {
    first_dts_sent = sent.dts;
  } else if (!sent.config && sent.dts - first_dts_sent > max_dts_span) {
    max_dts_span = sent.dts - first_dts_sent;
  }
  // Configuration packets count in the total bytes and the frame-rate meter, but not in the
  // per-kind bytes, bitrates, largest sizes or packet counts.
  if (sent.config) return;

  Kind* kind = sent.video ? &video_ : &audio_;
  (sent.video ? video_bytes_sent : audio_bytes_sent) += sent.size;
  (sent.video ? video_send_time_us : audio_send_time_us) += sent.send_time_us;
  // UpdateWindow takes kind->lock itself, so this call has to stay outside the locked block below;
  // one thread cannot lock a std::mutex twice.
  UpdateWindow(kind, sent.video ? &video_upload_bitrate : &audio_upload_bitrate, sent.size, now_us);
  RaiseTo(sent.video ? &largest_video_packet : &largest_audio_packet, sent.size);
  {
    std::lock_guard<std::mutex> lock(kind->lock);
    if (!kind->sent_any) {
      kind->sent_any = true;
      kind->first_send_us = now_us;
    }
    auto& recent = kind->recent;
    while (!recent.empty() && recent.front().first <= now_us - kWindowUs) recent.pop_front();
    recent.emplace_back(now_us, sent.size);
    auto& history = kind->history;
    history.erase(history.begin(), history.lower_bound(now_us - kHistoryLengthUs));
    // The history holds running sums: packets of 100, 200 and 300 bytes are stored as 100, 300 and
    // 600. Only differences are read, so the sum may start afresh once pruning has emptied the
    // history.
    const int64_t cumulative = sent.size + (history.empty() ? 0 : history.rbegin()->second);
    history.emplace(now_us, cumulative);  // an entry of the same time stays
  }
  ++(sent.video ? video_packets_sent : audio_packets_sent);
}

// Publishes a rate only when a packet arrives more than kWindowUs after the window began; until
// then the previous figure stands. A start of 0 means that no window is open. For example, 125,000
// bytes gathered before a packet that comes 1,250,000 us after the start give 125,000 * 8000 /
// 1250 = 800,000 bits per second.
void RtmpPushStatistics::UpdateWindow(Kind* kind, std::atomic<int32_t>* bitrate, int32_t size,
                                      int64_t now_us) {
  std::lock_guard<std::mutex> lock(kind->lock);
  if (kind->window_start_us == 0) {
    kind->window_start_us = now_us;
    kind->window_last_us = now_us;
    kind->window_bytes = size;
    return;
  }
  const int64_t elapsed = now_us - kind->window_start_us;
  if (elapsed < 0) return;  // the clock went back
  kind->window_last_us = now_us;
  if (elapsed <= kWindowUs) {
    kind->window_bytes += size;
    return;
  }
  *bitrate = ClampToInt32(kind->window_bytes * 8000 / (elapsed / 1000));
  kind->window_start_us = now_us;
  kind->window_bytes = 0;
}

int32_t RtmpPushStatistics::UploadBitrate(Kind* kind, int64_t now_us) {
  std::lock_guard<std::mutex> lock(kind->lock);
  if (!kind->sent_any) return 0;
  // A send that takes longer than the window still counts while it lies within it, and the
  // first second of a push is rated over the time it has had.
  const int64_t covered = std::min(kWindowUs, now_us - kind->first_send_us);
  if (covered <= 0) return 0;
  int64_t bytes = 0;
  // Only a send prunes recent, so during a pause it still holds old packets, which the time test
  // leaves out. With a one-second window, 50,000 bytes counted over the first 500,000 us give
  // 50,000 * 8 * 1,000,000 / 500,000 = 800,000 bits per second.
  for (const auto& [time_us, size] : kind->recent) {
    if (time_us > now_us - covered && time_us <= now_us) bytes += size;
  }
  return ClampToInt32(bytes * 8 * kWindowUs / covered);
}

int32_t RtmpPushStatistics::GetVideoUploadBitrate(int64_t now_us) {
  return UploadBitrate(&video_, now_us);
}

int32_t RtmpPushStatistics::GetAudioUploadBitrate(int64_t now_us) {
  return UploadBitrate(&audio_, now_us);
}

// Returns -1 when the history is too short to cover the window, and 0 when the window begins after
// the last send or is shorter than kWindowUs.
int32_t RtmpPushStatistics::LatestBitRate(Kind* kind, int64_t window_us, bool log,
                                          int64_t now_us) {
  std::lock_guard<std::mutex> lock(kind->lock);
  const auto& history = kind->history;
  if (history.size() < 2) return -1;
  const auto newest = std::prev(history.end());
  // The window ends now when the caller says when that is: on a stalled link the last send
  // lies seconds back, and the rate up to it is not the rate of the link now.
  const int64_t end = std::max(now_us, newest->first);
  const int64_t cut = end - window_us;
  if (cut < 0 || cut < history.begin()->first) return -1;
  if (cut > newest->first) return 0;
  const auto found = history.lower_bound(cut);
  if (log) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "rtmp GetLatestVideoBitRate index %d, size %d",
              static_cast<int>(std::distance(history.begin(), found)),
              static_cast<int>(history.size()));
  }
  // Otherwise window_us / kWindowUs would be 0 and the next line would divide by it.
  if (window_us < kWindowUs) return 0;
  // The packet at found marks the start, so its own bytes are not counted. With sums of 100,000
  // there and 600,000 at the newest entry, a window of two kWindowUs gives 500,000 * 8 / 2 =
  // 2,000,000.
  const int64_t bitrate = (newest->second - found->second) * 8 / (window_us / kWindowUs);
  if (log && bitrate <= kLowBitrateLog) {
    LogPrintf(rtc::kLogError, kTag, kFile, __LINE__, "bitrate %d", static_cast<int>(bitrate));
  }
  return ClampToInt32(bitrate);
}

int32_t RtmpPushStatistics::GetLatestVideoBitRate(int64_t window_us, int64_t now_us) {
  return LatestBitRate(&video_, window_us, true, now_us);
}

int32_t RtmpPushStatistics::GetLatestAudioBitRate(int64_t window_us, int64_t now_us) {
  return LatestBitRate(&audio_, window_us, false, now_us);
}

RtmpPushStatistics::VideoDelays RtmpPushStatistics::GetLastVideoDelays() {
  std::lock_guard<std::mutex> lock(delays_lock_);
  return delays_;
}

// Callers hold the lock that guards the deque they pass.
void RtmpPushStatistics::Push(std::deque<int32_t>* history, int32_t value) {
  if (history->size() >= kSampleHistorySize) history->pop_front();
  history->push_back(value);
}

std::string RtmpPushStatistics::Text(const std::deque<int32_t>& history) {
  std::string text = "[";
  for (size_t i = 0; i < history.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(history[i]);
  }
  return text + "]";
}

void RtmpPushStatistics::SamplePacketsInBuffer(int64_t now_ms, int64_t video_queue,
                                               int64_t audio_queue) {
  std::lock_guard<std::mutex> lock(buffer_lock_);
  // The first call only starts the clock, so entries lie at least kSampleIntervalMs apart however
  // often this is called.
  if (last_buffer_sample_ms_ == 0) {
    last_buffer_sample_ms_ = now_ms;
    return;
  }
  if (now_ms - last_buffer_sample_ms_ < kSampleIntervalMs) return;
  last_buffer_sample_ms_ = now_ms;
  Push(&video_in_buffer_, ClampToInt32(std::max<int64_t>(0, video_queue - 1)));
  Push(&audio_in_buffer_, ClampToInt32(std::max<int64_t>(0, audio_queue - 1)));
}

void RtmpPushStatistics::SampleUploadFps(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(fps_lock_);
  if (last_fps_sample_ms_ == 0) {
    last_fps_sample_ms_ = now_ms;
    return;
  }
  if (now_ms - last_fps_sample_ms_ < kSampleIntervalMs) return;
  last_fps_sample_ms_ = now_ms;
  // Takes meters_lock_ while fps_lock_ is held, so no code may take the two in the opposite order.
  // The fraction is cut off: 29.9 is stored as 29.
  Push(&fps_history_, static_cast<int32_t>(GetVideoUploadFps(now_ms * 1000)));
}

std::string RtmpPushStatistics::GetVideoPacketsInBufferHistory() {
  std::lock_guard<std::mutex> lock(buffer_lock_);
  return Text(video_in_buffer_);
}

std::string RtmpPushStatistics::GetAudioPacketsInBufferHistory() {
  std::lock_guard<std::mutex> lock(buffer_lock_);
  return Text(audio_in_buffer_);
}

std::string RtmpPushStatistics::GetVideoUploadFpsHistory() {
  std::lock_guard<std::mutex> lock(fps_lock_);
  return Text(fps_history_);
}

void RtmpPushStatistics::ResetStatisticsInfo() {
  LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "ResetStatisticsInfo");
  for (Kind* kind : {&video_, &audio_}) {
    std::lock_guard<std::mutex> lock(kind->lock);
    // With the history gone, the latest-bitrate getters return -1 until at least two new packets
    // are recorded.
    kind->history.clear();
  }
}

void RtmpPushStatistics::ResetAllStatisticsInfo() {
  LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "ResetAllStatisticsInfo");
  for (Kind* kind : {&video_, &audio_}) {
    std::lock_guard<std::mutex> lock(kind->lock);
    kind->history.clear();
    kind->window_start_us = 0;
    kind->window_last_us = 0;
    kind->window_bytes = 0;
    kind->recent.clear();
    kind->sent_any = false;
  }
  // A braced list needs one element type, hence two loops; a new counter must join the list of its
  // type to be reset. total_bytes_sent, first_dts_sent, max_dts_span, the delays and the sampled
  // histories keep their values, and the meters are cleared by ClearFrameRateMeters.
  for (auto* v : {&video_bytes_sent,        &audio_bytes_sent,
                  &video_send_time_us,      &audio_send_time_us,
                  &audio_queue_length,      &video_queue_length,
                  &audio_pts_sent,          &video_dts_sent,
                  &last_audio_capture_us,   &last_video_dts_us,
                  &last_audio_pts_queued,   &last_video_dts_queued,
                  &last_key_frame_dts,      &last_video_dts_enqueued,
                  &last_audio_pts_enqueued, &video_packets_sent,
                  &audio_packets_sent,      &video_send_failures,
                  &audio_send_failures,     &audio_enqueue_delay_us,
                  &video_enqueue_delay_us,  &dts_gap}) {
    *v = 0;
  }
  for (auto* v : {&video_upload_bitrate, &audio_upload_bitrate, &size_sending,
                  &largest_audio_packet, &largest_video_packet}) {
    *v = 0;
  }
}

void RtmpPushStatistics::ClearFrameRateMeters() {
  std::lock_guard<std::mutex> lock(meters_lock_);
  video_fps_.Clear();
  audio_fps_.Clear();
}

float RtmpPushStatistics::GetVideoUploadFps(int64_t now_us) {
  std::lock_guard<std::mutex> lock(meters_lock_);
  return video_fps_.GetRate(now_us);
}

float RtmpPushStatistics::GetAudioUploadFps(int64_t now_us) {
  std::lock_guard<std::mutex> lock(meters_lock_);
  return audio_fps_.GetRate(now_us);
}

}  // namespace avcore
