/*
 * Builds the process-wide clock on first use and turns local milliseconds into network time. Both
 * static entry points create the instance under one mutex, while a second mutex inside the object
 * guards the offset state. getNetWorkTime moves through three stages: no offset accepted yet, an
 * offset that may still be replaced, and a frozen one.
 */
#include "api/network_clock/ntp_net_work_time.h"

#include <sys/time.h>

#include <memory>

#include "api/network_clock/network_clock.h"

namespace {

constexpr double kFrozenMaxDiffMs = 100.0;
constexpr int64_t kEvaluationPeriodMs = 10000;

int64_t LocalUnixMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<NtpNetWorkTime>& Instance() {
  static std::unique_ptr<NtpNetWorkTime> instance;
  return instance;
}

}  // namespace

NtpNetWorkTime* NtpNetWorkTime::getInstance() {
  // Fetched before the lock, so InstanceMutex is not held while the shared clock is first made.
  NetworkClock& clock = NetworkClock::sharedNetworkClock();
  std::lock_guard<std::mutex> hold(InstanceMutex());
  if (!Instance()) Instance() = std::make_unique<NtpNetWorkTime>(&clock, LocalUnixMs);
  return Instance().get();
}

int64_t NtpNetWorkTime::CurrentNetworkTimeMs() {
  NetworkClock& clock = NetworkClock::sharedNetworkClock();
  std::lock_guard<std::mutex> hold(InstanceMutex());
  if (!Instance()) Instance() = std::make_unique<NtpNetWorkTime>(&clock, LocalUnixMs);
  return Instance()->getNetWorkTime();
}

void NtpNetWorkTime::destroyInstance() {
  std::lock_guard<std::mutex> hold(InstanceMutex());
  Instance().reset();
}

NtpNetWorkTime::NtpNetWorkTime(NetworkTimeSource* source, std::function<int64_t()> now_ms)
    : source_(source), now_ms_(std::move(now_ms)) {}

int64_t NtpNetWorkTime::getNetWorkTime() {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t now = now_ms_();
  auto corrected = [now](double offset) { return static_cast<int64_t>(now - offset); };
  if (best_max_diff_ <= kFrozenMaxDiffMs) {
    source_->finishAssociations();
    return corrected(offset_);
  }
  // INT64_MAX means no offset has been accepted yet. It needs its own branch, since now -
  // INT64_MAX is negative and would always pass as less than 10000 ms.
  if (last_evaluation_ == INT64_MAX) {
    const double max_diff = source_->networkMaxDiff() * 1000.0;
    // Zero counts as no measurement, so the local time is returned and last_result_ stays
    // untouched.
    if (max_diff == 0.0) return now;
    if (max_diff < best_max_diff_) {
      best_max_diff_ = max_diff;
      offset_ = source_->networkOffset() * 1000.0;
      last_evaluation_ = now;
    }
    last_result_ = corrected(offset_);
    return last_result_;
  }
  if (now - last_evaluation_ < kEvaluationPeriodMs) {
    last_result_ = corrected(offset_);
    return last_result_;
  }
  const double max_diff = source_->networkMaxDiff() * 1000.0;
  // With last_result_ at 5000, a candidate that gives 4990 is refused. last_evaluation_ then keeps
  // its old value, so the next call may try again without a new 10 s wait.
  if (max_diff != 0.0 && max_diff < best_max_diff_ &&
      corrected(source_->networkOffset() * 1000.0) > last_result_) {
    best_max_diff_ = max_diff;
    offset_ = source_->networkOffset() * 1000.0;
    last_evaluation_ = now;
  }
  last_result_ = corrected(offset_);
  return last_result_;
}
