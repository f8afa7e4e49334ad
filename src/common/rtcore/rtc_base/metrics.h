// Histogram hooks of the real-time code. Histograms are never enabled in this system, so
// every lookup yields null and callers skip Add; while a test's
// ScopedHistogramRecorderForTest exists, lookups yield histograms that record their samples.
#ifndef COMMON_RTCORE_RTC_BASE_METRICS_H_
#define COMMON_RTCORE_RTC_BASE_METRICS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtcore {
namespace histograms {

class Histogram;

Histogram* GetCounts(const std::string& name, int min, int max, int bucket_count);
Histogram* GetEnumeration(const std::string& name, int boundary);
void Add(Histogram* histogram, int sample);

// Test control: while it lives, GetCounts and GetEnumeration answer a recording histogram per
// name. One at a time; histograms handed out must not be used after it is gone.
class ScopedHistogramRecorderForTest {
 public:
  ScopedHistogramRecorderForTest();
  ~ScopedHistogramRecorderForTest();
  ScopedHistogramRecorderForTest(const ScopedHistogramRecorderForTest&) = delete;
  ScopedHistogramRecorderForTest& operator=(const ScopedHistogramRecorderForTest&) = delete;

  // The samples added to `name`, in order; empty when it was never looked up.
  std::vector<int> Samples(const std::string& name);

  // The live recorder's histogram for `name` (made on first use), or null without a recorder.
  static Histogram* Find(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Histogram>> histograms_;
};

}  // namespace histograms
}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_METRICS_H_
