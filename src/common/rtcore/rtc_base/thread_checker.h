// Debug checks that a call runs where its owner says it must. Both compile to nothing in
// builds with NDEBUG; in the others a violation is a fatal check naming the call site.
//
//   RTC_DCHECK_RUN_ON(owner)   `owner` is anything with IsCurrent(): rtc::Thread,
//                              rtc::TaskQueue, avcore::SerialTaskQueue, rtc::SequenceChecker.
//   RTC_DCHECK_RUN_ON_IF_SET(owner)
//                              the same for an owner that may be null (an object made where
//                              no thread or queue owns it): a null owner is not checked.
//   RTC_DCHECK_ONE_CALLER(c)   for the rest of the scope no other thread may enter a scope
//                              guarded by the same rtc::SingleCallerChecker `c`. For control
//                              operations that read, decide and write state in steps: right
//                              for one caller at a time, wrong for two.
#ifndef COMMON_RTCORE_RTC_BASE_THREAD_CHECKER_H_
#define COMMON_RTCORE_RTC_BASE_THREAD_CHECKER_H_

#include <atomic>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"

namespace rtc {

class SingleCallerChecker {
 public:
  SingleCallerChecker() = default;
  // A copy starts free, and assigning leaves the target as it is: the checker guards the
  // object it is a member of, whatever data is copied into that object.
  SingleCallerChecker(const SingleCallerChecker&) {}
  SingleCallerChecker& operator=(const SingleCallerChecker&) { return *this; }

  // Claims the checker for the calling thread (re-entry from the same thread is allowed) and
  // releases it when the scope ends. Fatal when another thread holds it.
  class Scope {
   public:
    explicit Scope(SingleCallerChecker* checker);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SingleCallerChecker* checker_;
    bool claimed_ = false;
  };

 private:
  static constexpr PlatformThreadId kNoThread = 0;
  std::atomic<PlatformThreadId> holder_{kNoThread};
};

// Stands for an owning thread that the object has no handle of ("the thread that drives it",
// "its queue"): the first thread that checks it becomes the owner; Detach lets the next
// checking thread take over (an owner handing the object on, a queue restarted on a new
// thread). Used as RTC_DCHECK_RUN_ON(&sequence_checker_).
class SequenceChecker {
 public:
  SequenceChecker() = default;
  // A copy starts unowned, and assigning leaves the target as it is.
  SequenceChecker(const SequenceChecker&) {}
  SequenceChecker& operator=(const SequenceChecker&) { return *this; }

  // True on the owner; the first caller of an unowned checker becomes the owner.
  bool IsCurrent() const;
  void Detach() { owner_.store(kNoThread); }

 private:
  static constexpr PlatformThreadId kNoThread = 0;
  mutable std::atomic<PlatformThreadId> owner_{kNoThread};
};

}  // namespace rtc

#define RTC_CHECKER_CONCAT_INNER(a, b) a##b
#define RTC_CHECKER_CONCAT(a, b) RTC_CHECKER_CONCAT_INNER(a, b)

#if defined(NDEBUG)
#define RTC_DCHECK_RUN_ON(owner) \
  while (false) RTC_CHECK((owner)->IsCurrent())
#define RTC_DCHECK_RUN_ON_IF_SET(owner) \
  while (false) RTC_CHECK(!(owner) || (owner)->IsCurrent())
#define RTC_DCHECK_ONE_CALLER(checker) (void)(checker)
#else
#define RTC_DCHECK_RUN_ON(owner) \
  RTC_CHECK((owner)->IsCurrent()) << "called off the thread or queue that owns it "
#define RTC_DCHECK_RUN_ON_IF_SET(owner) \
  RTC_CHECK(!(owner) || (owner)->IsCurrent()) << "called off the thread or queue that owns it "
#define RTC_DCHECK_ONE_CALLER(checker) \
  ::rtc::SingleCallerChecker::Scope RTC_CHECKER_CONCAT(rtc_one_caller_, __LINE__)(&(checker))
#endif

#endif  // COMMON_RTCORE_RTC_BASE_THREAD_CHECKER_H_
