/*
 * Keeps one process-wide factory for interactive pushers behind a mutex, and a per-thread count of
 * host deliveries that the scope object raises and lowers.
 */
#include "api/morvo_interactive_pusher.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_interactive_factory_mu;
// A count, not a flag, so scopes can nest: two give 2, and after the inner one ends the remaining
// 1 still reads as active.
thread_local int host_delivery_depth = 0;
MorvoInteractivePusherFactory& InteractiveFactory() {
  static MorvoInteractivePusherFactory factory;
  return factory;
}

}  // namespace

void MorvoSetInteractivePusherFactory(MorvoInteractivePusherFactory factory) {
  std::lock_guard<std::mutex> lock(g_interactive_factory_mu);
  InteractiveFactory() = std::move(factory);
}

// Returns a copy, so the caller runs the factory after the lock is released.
MorvoInteractivePusherFactory MorvoGetInteractivePusherFactory() {
  std::lock_guard<std::mutex> lock(g_interactive_factory_mu);
  return InteractiveFactory();
}

MorvoHostDeliveryScope::MorvoHostDeliveryScope() { ++host_delivery_depth; }

MorvoHostDeliveryScope::~MorvoHostDeliveryScope() { --host_delivery_depth; }

bool MorvoHostDeliveryScope::Active() { return host_delivery_depth > 0; }
