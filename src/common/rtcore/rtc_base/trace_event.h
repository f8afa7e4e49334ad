// Trace-event hooks. Both hooks are installable; none is installed in this system, so every
// category reads as disabled and a trace call costs one test of a byte.
//
//   RTC_TRACE_EVENT2("rtcore", "Thread::Invoke", "src_file_and_line", a, "src_func", b);
#ifndef COMMON_RTCORE_RTC_BASE_TRACE_EVENT_H_
#define COMMON_RTCORE_RTC_BASE_TRACE_EVENT_H_

#include <cstdint>

namespace rtcore {
namespace tracing {

constexpr char kPhaseBegin = 'B';
constexpr char kPhaseEnd = 'E';
constexpr char kPhaseInstant = 'I';
constexpr char kPhaseCounter = 'C';
constexpr unsigned char kArgTypeUint = 2;
constexpr unsigned char kArgTypeInt = 3;
constexpr unsigned char kArgTypeString = 6;

using GetCategoryEnabledHook = const unsigned char* (*)(const char* name);
using AddTraceEventHook = void (*)(char phase, const unsigned char* category_enabled,
                                   const char* name, unsigned long long id, int num_args,
                                   const char** arg_names, const unsigned char* arg_types,
                                   const unsigned long long* arg_values, unsigned char flags);

// Installs both hooks (null to remove them).
void SetupHooks(GetCategoryEnabledHook get_category, AddTraceEventHook add_event);

const unsigned char* CategoryEnabled(const char* category);
void AddEvent(char phase, const unsigned char* category_enabled, const char* name,
              unsigned long long id, int num_args, const char** arg_names,
              const unsigned char* arg_types, const unsigned long long* arg_values,
              unsigned char flags);

// One instant event with up to two unsigned arguments (a null name ends the list); nothing
// while the category is disabled.
void TraceInstant(const char* category, const char* name, const char* arg1_name, uint64_t arg1,
                  const char* arg2_name = nullptr, uint64_t arg2 = 0);
// One instant event with one text argument.
void TraceInstantText(const char* category, const char* name, const char* arg_name,
                      const char* text);
// One counter event: argument "value" under `id`.
void TraceCounter(const char* category, const char* name, unsigned long long id, int64_t value);

// Begin on construction, end on destruction, with up to two text arguments (a null name
// ends the list); nothing at all while the category is disabled.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(const char* category, const char* name, const char* arg1_name, const char* arg1,
                   const char* arg2_name, const char* arg2);
  ~ScopedTraceEvent();

  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  const unsigned char* category_enabled_;
  const char* name_;
};

}  // namespace tracing
}  // namespace rtcore

#define RTC_TRACE_CONCAT_INNER(a, b) a##b
#define RTC_TRACE_CONCAT(a, b) RTC_TRACE_CONCAT_INNER(a, b)
#define RTC_TRACE_EVENT0(category, name)                                         \
  ::rtcore::tracing::ScopedTraceEvent RTC_TRACE_CONCAT(trace_event_, __LINE__)( \
      category, name, nullptr, nullptr, nullptr, nullptr)
#define RTC_TRACE_EVENT1(category, name, n1, v1)                                \
  ::rtcore::tracing::ScopedTraceEvent RTC_TRACE_CONCAT(trace_event_, __LINE__)( \
      category, name, n1, v1, nullptr, nullptr)
#define RTC_TRACE_EVENT2(category, name, n1, v1, n2, v2)                                           \
  ::rtcore::tracing::ScopedTraceEvent RTC_TRACE_CONCAT(trace_event_, __LINE__)(category, name, n1, \
                                                                               v1, n2, v2)

#endif  // COMMON_RTCORE_RTC_BASE_TRACE_EVENT_H_
