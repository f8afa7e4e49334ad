// The pusher's state guard: holds the push state and the background-music state, answers for
// every state-dependent public call whether it may run now, renders the push state as text and
// validates a configuration before the engine is made. It changes no state by itself; the
// pusher writes both states through its status-change methods.
//
// A guard that fails logs why at error severity and answers false. The states are atomic: the
// host's thread and the engine's event thread both read and write them.
#ifndef API_MORVO_PUSHER_STATUS_CHECK_H_
#define API_MORVO_PUSHER_STATUS_CHECK_H_

#include <atomic>
#include <cstdint>

#include "morvo/morvo_live_push_status.h"

class MorvoLivePushConfig;
namespace platform {
class Reachability;
}

class MorvoPusherStatusCheck {
 public:
  int64_t pushStatus() const { return push_status_.load(std::memory_order_acquire); }
  void setPushStatus(int64_t status) { push_status_.store(status, std::memory_order_release); }
  // Puts `previous` back when the state is still `in_progress`: a call that set its in-progress
  // state and then failed leaves no state that no event will settle. An event that settled the
  // state meanwhile wins.
  bool restorePushStatus(int64_t in_progress, int64_t previous) {
    return push_status_.compare_exchange_strong(in_progress, previous, std::memory_order_acq_rel);
  }
  // Sets `status` unless the state is `kept`; false when it was kept.
  bool setPushStatusUnless(int64_t kept, int64_t status) {
    int64_t current = push_status_.load(std::memory_order_acquire);
    do {
      if (current == kept) return false;
    } while (!push_status_.compare_exchange_weak(current, status, std::memory_order_acq_rel));
    return true;
  }
  // Sets the state `next` answers for the current one, in one step against other writers;
  // `next` may be asked more than once.
  template <typename Next>
  void updatePushStatus(Next next) {
    int64_t current = push_status_.load(std::memory_order_acquire);
    while (!push_status_.compare_exchange_weak(current, next(current), std::memory_order_acq_rel)) {
    }
  }
  int64_t bgmStatus() const { return bgm_status_.load(std::memory_order_acquire); }
  void setBgmStatus(int64_t status) { bgm_status_.store(status, std::memory_order_release); }

  // "None", "Initlized", "Preview", "Push", ... for the push state; "None" for unknown values.
  const char* getCurrentStatusString() const;

  // Push-state guards: true when the operation may run in the current state.
  bool checkPusherCanInit() const;  // Idle or Initialized
  bool checkPusherCanStartPreview() const;
  bool checkPusherCanStopPreview() const;
  // allow_preview_starting: Initialized or a (starting) preview, silent on failure; otherwise
  // Previewing or Pushing.
  bool checkPusherCanStartPush(bool allow_preview_starting) const;
  bool checkPusherCanStopPush() const;
  bool checkPusherCanReconnect() const;
  bool checkPusherCanRestart() const;
  bool checkPusherCanPause() const;
  bool checkPusherCanResume() const;
  bool checkPusherCanSendSEI() const;
  bool checkPusherCanChangeParam() const;   // anything but Idle
  bool checkPusherCanChangeCamera() const;  // Previewing and later

  // State queries; they never log.
  bool checkPusherNeedPauseInBackground() const;  // neither Pausing nor Paused
  bool checkPusherNeedResumeInBackground() const;
  bool getPusherIsResuming() const;
  bool getPusherIsPausing() const;
  bool getBGMIsPausing() const;
  bool getBGMIsStoped() const;  // Idle or Stopped

  // Background-music guards; each first needs a push state of Previewing or later.
  bool checkBGMCanStart() const;
  bool checkBGMCanStop() const;
  bool checkBGMCanPause() const;
  bool checkBGMCanResume() const;
  bool checkBGMCanChangeParam() const;

  // True when every value of `config` is in range; logs the first failure. A null
  // configuration reads as all zeros and fails the first check.
  bool checkConfigValueLegitimate(const MorvoLivePushConfig* config) const;

  // Logs the kind of the internet connection under the pusher's `tag`, no network at error
  // severity; nothing without a `reachability` monitor.
  static void checkCurrentNetwork(const platform::Reachability* reachability, const char* tag);

 private:
  // Logs `text` with the current status text appended; false.
  bool RefusePush(const char* text) const;
  bool BGMGuard(bool condition, const char* text) const;

  std::atomic<int64_t> push_status_{MorvoLivePushStatusIdle};
  std::atomic<int64_t> bgm_status_{MorvoLiveBGMStatusIdle};
};

#endif  // API_MORVO_PUSHER_STATUS_CHECK_H_
