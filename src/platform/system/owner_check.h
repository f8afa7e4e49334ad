// Debug checks of the threads the stand-ins own. The stand-ins sit below the kit's runtime and
// cannot reach its RTC_DCHECK_RUN_ON, so this is their small form of it: with NDEBUG the checks
// compile to nothing; otherwise a violation ends the process after one fatal line in the log,
// through the platform log hook.
//
//   PLATFORM_DCHECK_RUN_ON(thread)   the caller is the std::thread `thread`
//   PLATFORM_DCHECK_OFF(thread)      the caller is not `thread`: before a join, which on that
//                                    thread would wait for itself
#ifndef PLATFORM_SYSTEM_OWNER_CHECK_H_
#define PLATFORM_SYSTEM_OWNER_CHECK_H_

#include <thread>

namespace platform {

[[noreturn]] void OwnerCheckFailed(const char* file, int line, const char* what);

}  // namespace platform

#if defined(NDEBUG)
#define PLATFORM_DCHECK_RUN_ON(thread) ((void)(thread))
#define PLATFORM_DCHECK_OFF(thread) ((void)(thread))
#else
#define PLATFORM_DCHECK_RUN_ON(thread)                                                  \
  ((thread).get_id() == std::this_thread::get_id()                                     \
       ? (void)0                                                                        \
       : ::platform::OwnerCheckFailed(__FILE__, __LINE__,                               \
                                      "called off the thread that owns it"))
#define PLATFORM_DCHECK_OFF(thread)                                                     \
  ((thread).get_id() != std::this_thread::get_id()                                     \
       ? (void)0                                                                        \
       : ::platform::OwnerCheckFailed(__FILE__, __LINE__,                               \
                                      "stops and joins its own thread from that thread"))
#endif

#endif  // PLATFORM_SYSTEM_OWNER_CHECK_H_
