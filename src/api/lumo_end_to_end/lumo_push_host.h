// The host side of the public pusher's lumo end-to-end tests: a delegate that counts what the
// pusher reports, and the read-outs of the engine's lumo pusher.
#ifndef API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_
#define API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/morvo_live_pusher_core.h"
#include "morvo/morvo_live_pusher_delegates.h"

namespace avcore {
class LumoPusherPlugin;
}

namespace lumo_test {

// Counts the pusher's reports. Callbacks come on the pusher's threads.
class PushHost : public MorvoLivePusherInfoDelegate,
                 public MorvoLivePusherNetworkDelegate,
                 public MorvoLivePusherErrorDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { ++previews; }
  void onPushStarted(MorvoLivePusher*) override { ++pushes; }
  void onPushStoped(MorvoLivePusher*) override { ++stops; }
  void onConnectionLost(MorvoLivePusher*) override { ++lost; }
  void onReconnectStart(MorvoLivePusher*) override { ++reconnect_starts; }
  void onReconnectSuccess(MorvoLivePusher*) override { ++reconnects; }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError&) override { ++failures; }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError&) override { ++failures; }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    last_error = e.errorCode;
    ++failures;
  }
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    last_error = e.errorCode;
    ++failures;
  }
  std::atomic<int64_t> last_error{0};

  std::atomic<int> previews{0}, pushes{0}, stops{0}, lost{0}, reconnect_starts{0}, reconnects{0},
      failures{0};
};

// Polls `done` every 20 ms for up to `ms`.
bool WaitFor(const std::function<bool()>& done, int ms);

// The engine's lumo pusher plugin, or null.
std::shared_ptr<avcore::LumoPusherPlugin> LumoPusherOf(MorvoLivePusherCore* pusher);

// "lumo://127.0.0.1:<port>/live/<name>@sfu_ip=127.0.0.1&sfu_port=<port>".
std::string LumoUrl(int port, const std::string& name);

}  // namespace lumo_test

#endif  // API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_
