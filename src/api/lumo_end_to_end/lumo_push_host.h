// The host side of the public pusher's lumo end-to-end tests: a delegate that counts what the
// pusher reports, and the read-outs of the engine's lumo pusher.
#ifndef API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_
#define API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "morvo/morvo_live_pusher_delegates.h"

namespace avcore {
class LumoPusherPlugin;
}

namespace lumo_test {

// Counts the pusher's reports and notes when each came. Callbacks come on the pusher's threads.
class PushHost : public MorvoLivePusherInfoDelegate,
                 public MorvoLivePusherNetworkDelegate,
                 public MorvoLivePusherErrorDelegate {
 public:
  struct Note {
    std::string what;
    std::chrono::steady_clock::time_point at;
  };

  void onPreviewStarted(MorvoLivePusher*) override { ++previews; }
  void onPushStarted(MorvoLivePusher*) override {
    ++pushes;
    Record("push started");
  }
  void onPushStoped(MorvoLivePusher*) override {
    ++stops;
    Record("push stopped");
  }
  void onConnectionLost(MorvoLivePusher*) override {
    ++lost;
    Record("connection lost");
  }
  void onReconnectStart(MorvoLivePusher*) override {
    ++reconnect_starts;
    Record("reconnecting");
  }
  void onReconnectSuccess(MorvoLivePusher*) override {
    ++reconnects;
    Record("reconnected");
  }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& e) override {
    ++failures;
    Record("connect error", e.errorCode);
  }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    reconnect_error = e.errorCode;
    ++failures;
    Record("reconnect error", e.errorCode);
  }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    last_error = e.errorCode;
    ++failures;
    Record("sdk error", e.errorCode);
  }
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    last_error = e.errorCode;
    ++failures;
    Record("system error", e.errorCode);
  }

  // The reports so far, in order.
  std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    return notes_;
  }
  // When the first report named `what` came after `since`; false when none did.
  bool FirstAfter(const std::string& what, std::chrono::steady_clock::time_point since,
                  std::chrono::steady_clock::time_point* at) {
    for (const Note& note : Notes()) {
      if (note.at >= since && note.what.rfind(what, 0) == 0) {
        *at = note.at;
        return true;
      }
    }
    return false;
  }

  std::atomic<int64_t> last_error{0};
  std::atomic<int64_t> reconnect_error{0};

  std::atomic<int> previews{0}, pushes{0}, stops{0}, lost{0}, reconnect_starts{0}, reconnects{0},
      failures{0};

 private:
  void Record(const char* what, int64_t code = 0) {
    char text[64];
    if (code != 0) {
      std::snprintf(text, sizeof(text), "%s %llx", what, static_cast<unsigned long long>(code));
    } else {
      std::snprintf(text, sizeof(text), "%s", what);
    }
    std::lock_guard<std::mutex> lock(notes_mutex_);
    notes_.push_back({text, std::chrono::steady_clock::now()});
  }

  std::mutex notes_mutex_;
  std::vector<Note> notes_;
};

// Polls `done` every 20 ms for up to `ms`.
bool WaitFor(const std::function<bool()>& done, int ms);

// The engine's lumo pusher plugin, or null.
std::shared_ptr<avcore::LumoPusherPlugin> LumoPusherOf(MorvoLivePusherCore* pusher);

// "lumo://127.0.0.1:<port>/live/<name>@sfu_ip=127.0.0.1&sfu_port=<port>".
std::string LumoUrl(int port, const std::string& name);

}  // namespace lumo_test

#endif  // API_LUMO_END_TO_END_LUMO_PUSH_HOST_H_
