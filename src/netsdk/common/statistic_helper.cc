/*
 * Times a scope: the constructor stores the start and the destructor logs the elapsed time if it
 * is over the threshold.
 */
#include "netsdk/common/statistic_helper.h"

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "statistic_helper.cc";
}  // namespace

TimeCost::TimeCost(const std::string& label, int64_t threshold_ms)
    : start_ms_(QivnetNowMillis()), threshold_ms_(threshold_ms), label_(label) {}

TimeCost::~TimeCost() {
  const int64_t elapsed = QivnetNowMillis() - start_ms_;
  // With a threshold of 100, 100 ms stays silent and 101 ms is logged.
  if (threshold_ms_ == 0 || elapsed > threshold_ms_) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "%s=%lld", label_.c_str(),
               static_cast<long long>(elapsed));
  }
}

}  // namespace qivnet
