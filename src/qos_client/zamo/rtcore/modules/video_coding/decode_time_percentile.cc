/*
 * Keeps each counted sample twice, in a queue ordered by arrival and in a percentile filter, so
 * that the queue can tell which value to erase from the filter when a sample expires.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/decode_time_percentile.h"

namespace rtcore_qos {
namespace {

constexpr int kIgnoredSampleCount = 5;
constexpr int64_t kTimeLimitMs = 10000;
constexpr float kPercentile = 0.95f;

}  // namespace

DecodeTimePercentile::DecodeTimePercentile() : filter_(kPercentile) {}

void DecodeTimePercentile::Reset() {
  ignored_sample_count_ = 0;
  while (!history_.empty()) {
    // The filter is emptied value by value, in step with the queue.
    filter_.Erase(history_.front().decode_time_ms);
    history_.pop();
  }
}

void DecodeTimePercentile::AddTiming(int64_t decode_time_ms, int64_t now_ms) {
  if (ignored_sample_count_ < kIgnoredSampleCount) {
    ++ignored_sample_count_;
    return;
  }
  filter_.Insert(decode_time_ms);
  history_.push({decode_time_ms, now_ms});
  // Expiry happens only here, so without new samples the old ones keep counting.
  while (!history_.empty() && now_ms - history_.front().sample_time_ms > kTimeLimitMs) {
    filter_.Erase(history_.front().decode_time_ms);
    history_.pop();
  }
}

int64_t DecodeTimePercentile::RequiredDecodeTimeMs() const { return filter_.GetPercentileValue(); }

}  // namespace rtcore_qos
