/*
 * Keeps per-bucket counts in step with a ring of recent values, so that InverseCdf reads the
 * distribution of the latest max_num_values_ samples without rescanning them.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/histogram.h"

#include <algorithm>

namespace rtcore_qos {
namespace video_coding {

Histogram::Histogram(size_t num_buckets, size_t max_num_values)
    : buckets_(num_buckets, 0), max_num_values_(std::max<size_t>(max_num_values, 1)) {
  values_.reserve(max_num_values_);
}

void Histogram::Add(size_t value) {
  if (buckets_.empty()) return;
  value = std::min(value, buckets_.size() - 1);
  // Once the ring is full, the value about to be overwritten leaves its bucket first.
  if (index_ < values_.size()) {
    --buckets_[values_[index_]];
    values_[index_] = value;
  } else {
    values_.push_back(value);
  }
  ++buckets_[value];
  index_ = (index_ + 1) % max_num_values_;
}

// Bucket counts 1, 1, 2 with probability 0.5 add up 0.25, then 0.5, and return 2.
size_t Histogram::InverseCdf(float probability) const {
  if (probability <= 0.0f || values_.empty()) return 0;
  float sum = 0.0f;
  size_t bucket = 0;
  while (bucket < buckets_.size()) {
    sum += static_cast<float>(buckets_[bucket]) / values_.size();
    ++bucket;
    if (sum >= probability) return bucket;
  }
  return buckets_.size();
}

void Histogram::Print(std::ostream& out) const {
  for (uint64_t count : buckets_) out << " " << count;
}

}  // namespace video_coding
}  // namespace rtcore_qos
