/*
 * Averages the packet count exponentially with 8 fractional bits, where the factor chosen by
 * SetTargetLevel decides how slowly the level follows.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/buffer_level_filter.h"

#include <algorithm>
#include <cstdint>

namespace rtcore_qos {

void BufferLevelFilter::Reset() {
  filtered_current_level_ = 0;
  level_factor_ = 253;
}

void BufferLevelFilter::Update(size_t buffer_size_packets, int time_stretched_samples,
                               size_t packet_length_samples) {
  // 32-bit wrapping arithmetic, done unsigned to stay defined.
  const uint32_t level =
      static_cast<uint32_t>((int64_t{level_factor_} * filtered_current_level_) >> 8) +
      static_cast<uint32_t>(256 - level_factor_) * static_cast<uint32_t>(buffer_size_packets);
  filtered_current_level_ = static_cast<int32_t>(level);
  // Also keeps a packet length of 0 out of the division. Removing 480 samples at 240 per packet
  // subtracts 512, two packets in Q8; a negative count raises the level.
  if (time_stretched_samples != 0 && packet_length_samples != 0) {
    const int32_t time_stretched_packets =
        static_cast<int32_t>(static_cast<uint32_t>(time_stretched_samples) << 8) /
        static_cast<int32_t>(packet_length_samples);
    filtered_current_level_ = std::max(0, filtered_current_level_ - time_stretched_packets);
  }
}

void BufferLevelFilter::SetTargetLevel(int target_buffer_level_packets) {
  if (target_buffer_level_packets <= 1) {
    // A new count weighs 5/256 here and only 2/256 at the highest targets.
    level_factor_ = 251;
  } else if (target_buffer_level_packets <= 3) {
    level_factor_ = 252;
  } else if (target_buffer_level_packets <= 7) {
    level_factor_ = 253;
  } else {
    level_factor_ = 254;
  }
}

}  // namespace rtcore_qos
