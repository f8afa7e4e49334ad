// The undo list of a multi-step start sequence: each completed step adds its undo action;
// success dismisses the list, any early return runs the actions in the order added.
//
//   RollbackGuard rollback;
//   if (StartCapture() != 0) return -1;
//   rollback.Add([this] { StopCapture(); });
//   if (StartEncoder() != 0) return -1;    // runs StopCapture
//   rollback.Dismiss();
#ifndef COMMON_RTCORE_RTC_BASE_ROLLBACK_GUARD_H_
#define COMMON_RTCORE_RTC_BASE_ROLLBACK_GUARD_H_

#include <functional>
#include <vector>

class RollbackGuard {
 public:
  RollbackGuard() = default;
  ~RollbackGuard() { RunAll(); }

  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

  void Add(std::function<void()> action);
  // Forgets every action without running it.
  void Dismiss() { actions_.clear(); }

 private:
  void RunAll();

  std::vector<std::function<void()>> actions_;
};

#endif  // COMMON_RTCORE_RTC_BASE_ROLLBACK_GUARD_H_
