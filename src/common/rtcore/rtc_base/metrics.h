// Histogram hooks of the real-time code. Histograms are never enabled in this system, so
// every lookup yields null and callers skip Add; while a test's
// ScopedHistogramRecorderForTest exists, lookups yield histograms that record their samples.
#ifndef COMMON_RTCORE_RTC_BASE_METRICS_H_
#define COMMON_RTCORE_RTC_BASE_METRICS_H_

#include <string>
#include <vector>

namespace rtcore {
namespace histograms {

class Histogram;

Histogram* GetCounts(const std::string& name, int min, int max, int bucket_count);
Histogram* GetEnumeration(const std::string& name, int boundary);
void Add(Histogram* histogram, int sample);

// Test control: while it lives, GetCounts and GetEnumeration answer a recording histogram per
// name; it starts with every histogram empty. One at a time. Histograms stay valid for the
// whole process, so callers may cache them.
class ScopedHistogramRecorderForTest {
 public:
  ScopedHistogramRecorderForTest();
  ~ScopedHistogramRecorderForTest();
  ScopedHistogramRecorderForTest(const ScopedHistogramRecorderForTest&) = delete;
  ScopedHistogramRecorderForTest& operator=(const ScopedHistogramRecorderForTest&) = delete;

  // The samples added to `name`, in order; empty when it was never looked up.
  std::vector<int> Samples(const std::string& name);

  // The histogram for `name` (made on first use) while a recorder lives, else null.
  static Histogram* Find(const std::string& name);
};

}  // namespace histograms
}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_METRICS_H_
