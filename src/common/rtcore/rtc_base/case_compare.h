// Case-insensitive compares used to match protocol keywords. They differ from the C
// library's in what they return when one text ends first, so they live in rtc.
#ifndef COMMON_RTCORE_RTC_BASE_CASE_COMPARE_H_
#define COMMON_RTCORE_RTC_BASE_CASE_COMPARE_H_

#include <cstddef>

namespace rtc {

// Difference of the first differing pair of lower-cased bytes; when `a` ends first -1
// (0 when both end), when `b` ends first 1.
int strcasecmp(const char* a, const char* b);

// The same over at most `n` bytes (0 when they match); when `a` ends first minus the next
// byte of `b`, when `b` ends first the next byte of `a`.
int strncasecmp(const char* a, const char* b, size_t n);

// True when `text` begins with `prefix`, compared without case (URL schemes).
bool StartsWithNoCase(const char* text, const char* prefix);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_CASE_COMPARE_H_
