// Bucketed histogram over a ring of the most recent values; values past the last bucket count
// in it. Not thread-safe.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_HISTOGRAM_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace rtcore_qos {
namespace video_coding {

class Histogram {
 public:
  Histogram(size_t num_buckets, size_t max_num_values);
  void Add(size_t value);
  // The number of buckets walked until their share of the values reaches `probability`.
  size_t InverseCdf(float probability) const;
  size_t NumValues() const { return values_.size(); }
  void Print(std::ostream& out) const;

 private:
  std::vector<uint64_t> buckets_;
  std::vector<uint64_t> values_;
  size_t max_num_values_;
  size_t index_ = 0;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_HISTOGRAM_H_
