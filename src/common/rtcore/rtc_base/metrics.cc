#include "common/rtcore/rtc_base/metrics.h"

namespace rtcore {
namespace histograms {

Histogram* GetCounts(const std::string&, int, int, int) { return nullptr; }
Histogram* GetEnumeration(const std::string&, int) { return nullptr; }
void Add(Histogram*, int) {}

}  // namespace histograms
}  // namespace rtcore
