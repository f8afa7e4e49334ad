#include "codec/h264/common/pike_one_caller.h"

#include <pthread.h>

#include <cstdlib>

namespace PikeCommon {

PikeOneCaller::Scope::Scope(PikeOneCaller* checker, PikeCodecTrace* trace) : checker_(checker) {
  const uint64_t self = static_cast<uint64_t>(pthread_self());
  uint64_t expected = 0;
  if (checker_->holder_.compare_exchange_strong(expected, self)) {
    claimed_ = true;
    return;
  }
  if (expected == self) return;
  // A broken calling contract ends the process, as the kit's fatal checks do, after one line on
  // the encoder's trace (once per process: the host's callback may itself call in again).
  static std::atomic<bool> reported{false};
  if (trace != nullptr && !reported.exchange(true)) {
    PikeLog(trace->log_context(), kPikeLogError,
            "encoder entered by two callers at once: thread %llx while thread %llx is inside",
            static_cast<unsigned long long>(self), static_cast<unsigned long long>(expected));
  }
  abort();
}

PikeOneCaller::Scope::~Scope() {
  if (claimed_) checker_->holder_.store(0);
}

}  // namespace PikeCommon
