// Test helper: checks the shape of generated identifiers (UUIDs, device ids).
#ifndef TESTING_TEXT_FORM_H_
#define TESTING_TEXT_FORM_H_

#include <string>

namespace morvo_testing {

// True when `text` has the form of `pattern`: 'H' an upper-case hexadecimal digit, 'x' a
// lower-case one, 'd' a decimal digit, any other character itself.
inline bool HasForm(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = pattern[i] == 'H'   ? digit || (c >= 'A' && c <= 'F')
                    : pattern[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                    : pattern[i] == 'd' ? digit
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace morvo_testing

#endif  // TESTING_TEXT_FORM_H_
