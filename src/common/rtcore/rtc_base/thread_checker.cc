/*
 * Both checkers claim an atomic thread id by one compare-exchange from kNoThread, so two threads
 * racing for a free checker cannot both win.
 */
#include "common/rtcore/rtc_base/thread_checker.h"

namespace rtc {

SingleCallerChecker::Scope::Scope(SingleCallerChecker* checker) : checker_(checker) {
  const PlatformThreadId self = CurrentThreadId();
  PlatformThreadId expected = kNoThread;
  if (checker_->holder_.compare_exchange_strong(expected, self)) {
    claimed_ = true;
    return;
  }
  RTC_CHECK(expected == self) << "two callers at once: thread " << self
                              << " entered while thread " << expected << " is inside";
}

SingleCallerChecker::Scope::~Scope() {
  // A nested scope has `claimed_` false, so leaving it keeps the outer claim.
  if (claimed_) checker_->holder_.store(kNoThread);
}

bool SequenceChecker::IsCurrent() const {
  const PlatformThreadId self = CurrentThreadId();
  PlatformThreadId expected = kNoThread;
  // A failed exchange loads the present owner into `expected`.
  return owner_.compare_exchange_strong(expected, self) || expected == self;
}

}  // namespace rtc
