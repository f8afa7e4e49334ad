#include "common/rtcore/rtc_base/rollback_guard.h"

#include <utility>

#include "common/rtcore/rtc_base/checks.h"

void RollbackGuard::Add(std::function<void()> action) {
  RTC_DCHECK(action) << "empty rollback action";
  actions_.push_back(std::move(action));
}

void RollbackGuard::RunAll() {
  std::vector<std::function<void()>> actions;
  actions.swap(actions_);
  for (std::function<void()>& action : actions) {
    // Calling an empty action would throw from a destructor and end the process.
    if (action) action();
  }
}
