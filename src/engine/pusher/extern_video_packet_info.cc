/*
 * Accumulates size, dimensions and time span of host-encoded frames in one EncoderStatistics
 * record, written under that record's own mutex and read back through RefreshEncoderStatistics.
 */
#include "engine/pusher/extern_video_packet_info.h"

#include <mutex>

#include "common/pusher_support/engine_utils.h"
#include "plugins/video_encoder_plugin.h"

namespace avcore {

ExternVideoPacketInfo::ExternVideoPacketInfo(int32_t target_fps, int32_t target_bitrate_kbps,
                                             std::function<int64_t()> clock)
    : statistics_(std::make_shared<EncoderStatistics>()), clock_(std::move(clock)) {
  statistics_->info.target_frame_rate = target_fps;
  statistics_->info.target_bitrate = target_bitrate_kbps;
}

ExternVideoPacketInfo::~ExternVideoPacketInfo() = default;

void ExternVideoPacketInfo::OnEncodedFrame(int32_t size, int32_t width, int32_t height,
                                           int64_t timestamp_ms, int32_t frame_type) {
  if (frame_type == kUncountedFrameType) return;
  // The record keeps microseconds, as the encoder plugin's does.
  const int64_t timestamp_us = timestamp_ms * 1000;
  std::lock_guard<std::mutex> lock(statistics_->mutex);
  EncoderRealtimeInfo& info = statistics_->info;
  info.height = height;
  info.width = width;
  // Zero stands for "no origin yet", so the next counted frame becomes the origin: frames at 1000
  // ms and 3500 ms give an encoded_duration of 2500000 µs.
  if (info.first_pts == 0) info.first_pts = timestamp_us;
  info.last_pts = timestamp_us;
  info.encoded_duration = timestamp_us - info.first_pts;
  info.frames++;
  info.window_frames++;
  // Widening before the multiplication keeps the bit count out of 32-bit overflow.
  info.bits += int64_t{size} * 8;
  info.window_bits += int64_t{size} * 8;
}

void ExternVideoPacketInfo::SetTargetBitrate(int32_t kbps) {
  std::lock_guard<std::mutex> lock(statistics_->mutex);
  statistics_->info.target_bitrate = kbps;
  // Dropping the origin makes encoded_duration restart from 0 at the next counted frame, while the
  // frame and bit totals carry on.
  statistics_->info.first_pts = 0;
}

EncoderRealtimeInfo ExternVideoPacketInfo::GetEncoderRealtimeInfo() {
  return RefreshEncoderStatistics(statistics_.get(), clock_ ? clock_() : GetTimeMs());
}

}  // namespace avcore
