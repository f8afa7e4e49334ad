/*
 * Passes trace events to two installable hooks: one tells whether a category is on, the other
 * receives the event. Each helper asks CategoryEnabled first and stops on a zero byte; otherwise
 * it packs names, types and 64-bit values into parallel arrays for AddEvent. Those arrays are
 * locals, so a hook must copy what it wants to keep after returning.
 */
#include "common/rtcore/rtc_base/trace_event.h"

#include <atomic>

namespace rtcore {
namespace tracing {
namespace {

// Its address is returned when no hook is installed, so callers can read the byte without a null
// check.
const unsigned char kDisabled = 0;
std::atomic<GetCategoryEnabledHook> g_get_category{nullptr};
std::atomic<AddTraceEventHook> g_add_event{nullptr};

}  // namespace

// Two separate stores: another thread may briefly see one new hook and one old. The null check in
// AddEvent drops an event whose hook was removed after its category read as enabled.
void SetupHooks(GetCategoryEnabledHook get_category, AddTraceEventHook add_event) {
  g_get_category.store(get_category);
  g_add_event.store(add_event);
}

const unsigned char* CategoryEnabled(const char* category) {
  GetCategoryEnabledHook hook = g_get_category.load();
  return hook != nullptr ? hook(category) : &kDisabled;
}

void AddEvent(char phase, const unsigned char* category_enabled, const char* name,
              unsigned long long id, int num_args, const char** arg_names,
              const unsigned char* arg_types, const unsigned long long* arg_values,
              unsigned char flags) {
  AddTraceEventHook hook = g_add_event.load();
  if (hook != nullptr) {
    hook(phase, category_enabled, name, id, num_args, arg_names, arg_types, arg_values, flags);
  }
}

void TraceInstant(const char* category, const char* name, const char* arg1_name, uint64_t arg1,
                  const char* arg2_name, uint64_t arg2) {
  const unsigned char* enabled = CategoryEnabled(category);
  if (*enabled == 0) return;
  const char* names[2] = {arg1_name, arg2_name};
  const unsigned char types[2] = {kArgTypeUint, kArgTypeUint};
  const unsigned long long values[2] = {arg1, arg2};
  // A null first name gives 0 arguments even if a second name is present.
  const int num_args = arg1_name == nullptr ? 0 : arg2_name == nullptr ? 1 : 2;
  AddEvent(kPhaseInstant, enabled, name, 0, num_args, names, types, values, 0);
}

void TraceInstantText(const char* category, const char* name, const char* arg_name,
                      const char* text) {
  const unsigned char* enabled = CategoryEnabled(category);
  if (*enabled == 0) return;
  const unsigned char type = kArgTypeString;
  // The value is the address of the text, not a copy; the type tells the hook to read it as a
  // string.
  const unsigned long long value = reinterpret_cast<uintptr_t>(text);
  AddEvent(kPhaseInstant, enabled, name, 0, 1, &arg_name, &type, &value, 0);
}

void TraceCounter(const char* category, const char* name, unsigned long long id, int64_t value) {
  const unsigned char* enabled = CategoryEnabled(category);
  if (*enabled == 0) return;
  const char* arg_name = "value";
  const unsigned char type = kArgTypeInt;
  // The bits are kept: -1 travels as 2^64 - 1, and kArgTypeInt marks it as signed.
  const unsigned long long arg = static_cast<unsigned long long>(value);
  AddEvent(kPhaseCounter, enabled, name, id, 1, &arg_name, &type, &arg, 0);
}

// Only the pointer to the name is stored, so the name must stay valid until the destructor sends
// the end event.
ScopedTraceEvent::ScopedTraceEvent(const char* category, const char* name, const char* arg1_name,
                                   const char* arg1, const char* arg2_name, const char* arg2)
    : category_enabled_(CategoryEnabled(category)), name_(name) {
  if (*category_enabled_ == 0) return;
  const char* names[2] = {arg1_name, arg2_name};
  const unsigned char types[2] = {kArgTypeString, kArgTypeString};
  const unsigned long long values[2] = {reinterpret_cast<uintptr_t>(arg1),
                                        reinterpret_cast<uintptr_t>(arg2)};
  // Only the arguments that have a name: a hook would read a null name as text otherwise.
  const int num_args = arg1_name == nullptr ? 0 : arg2_name == nullptr ? 1 : 2;
  AddEvent(kPhaseBegin, category_enabled_, name_, 0, num_args, names, types, values, 0);
}

ScopedTraceEvent::~ScopedTraceEvent() {
  if (*category_enabled_ == 0) return;
  AddEvent(kPhaseEnd, category_enabled_, name_, 0, 0, nullptr, nullptr, nullptr, 0);
}

}  // namespace tracing
}  // namespace rtcore
