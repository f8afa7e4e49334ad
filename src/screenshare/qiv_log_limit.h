// Rate limit of the screen-share lines that can repeat per frame: the first few of a kind are
// written, then one in kQivLogEvery.
#ifndef SCREENSHARE_QIV_LOG_LIMIT_H_
#define SCREENSHARE_QIV_LOG_LIMIT_H_

#include <atomic>
#include <cstdint>

constexpr int64_t kQivLogFirst = 5;
constexpr int64_t kQivLogEvery = 100;

// Counts one occurrence; true when this one is to be logged.
inline bool QivLogThisOne(std::atomic<int64_t>* count) {
  const int64_t n = count->fetch_add(1, std::memory_order_relaxed);
  return n < kQivLogFirst || n % kQivLogEvery == 0;
}

#endif  // SCREENSHARE_QIV_LOG_LIMIT_H_
