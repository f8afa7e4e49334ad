#include "common/rtcore/rtc_base/field_trial.h"

#include <atomic>
#include <cstring>

namespace rtcore {
namespace trials {
namespace {

// "Name1/Value1/Name2/Value2/"; installed only by tests.
std::atomic<const char*> g_trials_text{nullptr};

}  // namespace

std::string Lookup(const char* name) {
  const char* const trials = g_trials_text.load();
  if (trials == nullptr || name == nullptr) return std::string();
  const std::string text = trials;
  const size_t name_length = std::strlen(name);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t name_end = text.find('/', pos);
    if (name_end == std::string::npos) break;
    const size_t value_end = text.find('/', name_end + 1);
    if (value_end == std::string::npos) break;
    if (name_end - pos == name_length && text.compare(pos, name_length, name) == 0) {
      return text.substr(name_end + 1, value_end - name_end - 1);
    }
    pos = value_end + 1;
  }
  return std::string();
}

bool IsEnabled(const char* name) { return Lookup(name).rfind("Enabled", 0) == 0; }

void SetTrialsTextForTest(const char* text) { g_trials_text.store(text); }

}  // namespace trials
}  // namespace rtcore
