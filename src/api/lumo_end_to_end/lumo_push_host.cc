/*
 * Helpers with which a test waits for reports from other threads, reaches the engine's plugin to
 * read its counters, and builds a loopback push URL.
 */
#include "api/lumo_end_to_end/lumo_push_host.h"

#include <chrono>
#include <thread>
#include <vector>

#include "engine/pusher/native_live_pusher.h"
#include "plugins/lumo_pusher_plugin.h"

namespace lumo_test {

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it runs at least once, even with ms at 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::shared_ptr<avcore::LumoPusherPlugin> LumoPusherOf(MorvoLivePusherCore* pusher) {
  if (pusher == nullptr || pusher->engine() == nullptr) return nullptr;
  for (const auto& plugin : pusher->engine()->GetPluginList()) {
    // The first plugin with this id ends the search, with null if the cast fails.
    if (plugin && plugin->id() == avcore::kLumoPusherPluginId)
      return std::dynamic_pointer_cast<avcore::LumoPusherPlugin>(plugin);
  }
  return nullptr;
}

std::string LumoUrl(int port, const std::string& name) {
  const std::string p = std::to_string(port);
  return "lumo://127.0.0.1:" + p + "/live/" + name + "@sfu_ip=127.0.0.1&sfu_port=" + p;
}

}  // namespace lumo_test
