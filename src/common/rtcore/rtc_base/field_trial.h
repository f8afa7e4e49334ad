// Field-trial lookup. The process never installs a field-trial text, so every lookup yields
// the empty string and features behind a trial keep their defaults; tests install one.
#ifndef COMMON_RTCORE_RTC_BASE_FIELD_TRIAL_H_
#define COMMON_RTCORE_RTC_BASE_FIELD_TRIAL_H_

#include <string>

namespace rtcore {
namespace trials {

std::string Lookup(const char* name);
// True when the trial's value begins with "Enabled".
bool IsEnabled(const char* name);

// Test control: "Name1/Value1/Name2/Value2/" answers lookups until replaced; null removes it.
// The text must outlive its use.
void SetTrialsTextForTest(const char* text);

}  // namespace trials
}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_FIELD_TRIAL_H_
