#include "common/rtcore/rtc_base/case_compare.h"

#include <cctype>
#include <cstring>

namespace rtc {
namespace {

// tolower of a negative char other than EOF is undefined: high bytes go through as unsigned.
int Lower(char c) { return tolower(static_cast<unsigned char>(c)); }

}  // namespace

int strcasecmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (*a == '\0') return *b == '\0' ? 0 : -1;
    if (*b == '\0') return 1;
    const int diff = Lower(*a) - Lower(*b);
    if (diff != 0) return diff;
  }
}

int strncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == '\0') return -static_cast<unsigned char>(b[i]);
    if (b[i] == '\0') return static_cast<unsigned char>(a[i]);
    const int diff = Lower(a[i]) - Lower(b[i]);
    if (diff != 0) return diff;
  }
  return 0;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace rtc
