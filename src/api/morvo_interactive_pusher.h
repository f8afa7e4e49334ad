// Interactive mode (livePushMode 1) as the public pusher sees it: the mode-dependent calls
// (MorvoPusherMode) go to this object, which the interactive-mode library provides through the
// factory below. It adds what the public pusher's construction and teardown need.
#ifndef API_MORVO_INTERACTIVE_PUSHER_H_
#define API_MORVO_INTERACTIVE_PUSHER_H_

#include <functional>
#include <memory>

#include "api/morvo_pusher_mode.h"

class MorvoLivePushConfig;
class MorvoLivePusher;

class MorvoInteractivePusher : public MorvoPusherMode {
 public:
  // The public pusher, first argument of every host callback (not owned).
  virtual void setLivePusherWeakReference(MorvoLivePusher* pusher) = 0;
  // No host delegate is called once this returns, but by a call in progress on this thread.
  virtual void closeDelegates() = 0;
  virtual void destory() = 0;
};

// Held by the interactive pusher around each call of a host delegate: the public pusher treats
// the calls the delegate makes, destory included, as those of its own deliveries (they do not
// wait for a teardown, and destory leaves the teardown to a thread that is not delivering).
class MorvoHostDeliveryScope {
 public:
  MorvoHostDeliveryScope();
  ~MorvoHostDeliveryScope();
  MorvoHostDeliveryScope(const MorvoHostDeliveryScope&) = delete;
  MorvoHostDeliveryScope& operator=(const MorvoHostDeliveryScope&) = delete;
  // True on a thread inside such a scope.
  static bool Active();
};

// Makes the interactive pusher for a configuration, or null when it refuses it.
using MorvoInteractivePusherFactory = std::function<std::unique_ptr<MorvoInteractivePusher>(
    const std::shared_ptr<MorvoLivePushConfig>& config)>;
// The public pusher installs the interactive-mode library's factory before it makes a pusher
// (api/interactive/morvo_interactive_pusher_factory.h); without one it refuses interactive mode.
void MorvoSetInteractivePusherFactory(MorvoInteractivePusherFactory factory);
MorvoInteractivePusherFactory MorvoGetInteractivePusherFactory();

#endif  // API_MORVO_INTERACTIVE_PUSHER_H_
