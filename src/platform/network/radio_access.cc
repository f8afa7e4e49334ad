/*
 * Keeps one process-wide text behind a mutex; the setter replaces it and the getter copies it out.
 */
#include "platform/network/radio_access.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
// Callers hold g_mutex while they use the returned reference.
std::string& Technology() {
  static std::string technology;
  return technology;
}

}  // namespace

std::string CurrentRadioAccessTechnology() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return Technology();
}

void SetRadioAccessTechnologyForTesting(const std::string& technology) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Technology() = technology;
}

}  // namespace platform
