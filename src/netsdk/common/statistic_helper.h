// Scope timer for slow calls: logs "<label>=<elapsed ms>" at INFO when it goes out of scope
// after more than `threshold_ms` (always with a threshold of 0). Times come from the network
// kit's clock.
//
//   { TimeCost cost("audio decode cost", 100); decoder->Decode(...); }
#ifndef NETSDK_COMMON_STATISTIC_HELPER_H_
#define NETSDK_COMMON_STATISTIC_HELPER_H_

#include <cstdint>
#include <string>

namespace qivnet {

class TimeCost {
 public:
  TimeCost(const std::string& label, int64_t threshold_ms);
  ~TimeCost();
  TimeCost(const TimeCost&) = delete;
  TimeCost& operator=(const TimeCost&) = delete;

 private:
  int64_t start_ms_;
  int64_t threshold_ms_;
  std::string label_;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_STATISTIC_HELPER_H_
