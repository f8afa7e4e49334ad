// Histogram hooks of the real-time code. Histograms are never enabled in this system, so
// every lookup yields null and callers skip Add.
#ifndef COMMON_RTCORE_RTC_BASE_METRICS_H_
#define COMMON_RTCORE_RTC_BASE_METRICS_H_

#include <string>

namespace rtcore {
namespace histograms {

class Histogram;

Histogram* GetCounts(const std::string& name, int min, int max, int bucket_count);
Histogram* GetEnumeration(const std::string& name, int boundary);
void Add(Histogram* histogram, int sample);

}  // namespace histograms
}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_METRICS_H_
