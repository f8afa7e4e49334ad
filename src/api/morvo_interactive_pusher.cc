#include "api/morvo_interactive_pusher.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_interactive_factory_mu;
MorvoInteractivePusherFactory& InteractiveFactory() {
  static MorvoInteractivePusherFactory factory;
  return factory;
}

}  // namespace

void MorvoSetInteractivePusherFactory(MorvoInteractivePusherFactory factory) {
  std::lock_guard<std::mutex> lock(g_interactive_factory_mu);
  InteractiveFactory() = std::move(factory);
}

MorvoInteractivePusherFactory MorvoGetInteractivePusherFactory() {
  std::lock_guard<std::mutex> lock(g_interactive_factory_mu);
  return InteractiveFactory();
}
