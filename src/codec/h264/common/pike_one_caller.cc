#include "codec/h264/common/pike_one_caller.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace PikeCommon {

PikeOneCaller::Scope::Scope(PikeOneCaller* checker) : checker_(checker) {
  const uint64_t self = static_cast<uint64_t>(pthread_self());
  uint64_t expected = 0;
  if (checker_->holder_.compare_exchange_strong(expected, self)) {
    claimed_ = true;
    return;
  }
  if (expected == self) return;
  // A broken calling contract ends the process, as the kit's fatal checks do: the report goes
  // to standard error because no trace callback can be trusted from here.
  fprintf(stderr,
          "encoder entered by two callers at once: thread %llx while thread %llx is inside\n",
          static_cast<unsigned long long>(self), static_cast<unsigned long long>(expected));
  fflush(stderr);
  abort();
}

PikeOneCaller::Scope::~Scope() {
  if (claimed_) checker_->holder_.store(0);
}

}  // namespace PikeCommon
