// The value at a fixed percentile of a multiset that grows and shrinks one value at a time;
// keeps an iterator at the percentile so each insertion or removal costs a logarithmic step.
// Not thread-safe.
//
//   PercentileFilter<int64_t> filter(0.9f);
//   filter.Insert(delay_ms);
//   int64_t p90 = filter.GetPercentileValue();
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PERCENTILE_FILTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PERCENTILE_FILTER_H_

#include <cstdint>
#include <iterator>
#include <set>

namespace rtcore_qos {

template <typename T>
class PercentileFilter {
 public:
  // `percentile` in [0, 1].
  explicit PercentileFilter(float percentile) : percentile_(percentile), it_(set_.end()) {}

  void Insert(const T& value) {
    set_.insert(value);  // after equal values
    if (set_.size() == 1u) {
      it_ = set_.begin();
      index_ = 0;
    } else if (value < *it_) {
      ++index_;
    }
    UpdatePercentileIterator();
  }

  // False when no element equals `value`.
  bool Erase(const T& value) {
    typename std::multiset<T>::iterator found = set_.lower_bound(value);
    if (found == set_.end() || *found != value) return false;
    if (found == it_) {
      it_ = set_.erase(found);
    } else {
      set_.erase(found);
      if (value <= *it_) --index_;
    }
    UpdatePercentileIterator();
    return true;
  }

  // T() when empty.
  T GetPercentileValue() const { return set_.empty() ? T() : *it_; }
  size_t size() const { return set_.size(); }

 private:
  void UpdatePercentileIterator() {
    if (set_.empty()) return;
    const int64_t desired = static_cast<int64_t>(static_cast<float>(set_.size() - 1) * percentile_);
    std::advance(it_, desired - index_);
    index_ = desired;
  }

  const float percentile_;
  std::multiset<T> set_;
  typename std::multiset<T>::iterator it_;
  int64_t index_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_PERCENTILE_FILTER_H_
