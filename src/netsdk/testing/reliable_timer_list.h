// The timer side of the reliable signaling layer for test peers that drive it by hand: the
// layer's delayed time-outs are held here and fired by the peer's own clock or loop.
#ifndef NETSDK_TESTING_RELIABLE_TIMER_LIST_H_
#define NETSDK_TESTING_RELIABLE_TIMER_LIST_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"

namespace qivnet {

class ReliableTimerList {
 public:
  ReliableTimerList() = default;
  ReliableTimerList(const ReliableTimerList&) = delete;
  ReliableTimerList& operator=(const ReliableTimerList&) = delete;
  ~ReliableTimerList() {
    for (ReliableSignalingTimeoutMsg* t : timers_) t->Release();
  }

  void Add(ReliableSignalingTimeoutMsg* msg, int64_t due_ms) {
    msg->due_time = due_ms;
    msg->AddRef();
    timers_.push_back(msg);
  }
  void Remove(ReliableSignalingTimeoutMsg* msg) {
    auto it = std::find(timers_.begin(), timers_.end(), msg);
    if (it == timers_.end()) return;
    timers_.erase(it);
    msg->Release();
  }
  // Hands every time-out due at `now_ms` to `layer`, one at a time (a time-out may add others).
  void FireDue(int64_t now_ms, RtcpAppSignalReliable* layer) {
    for (;;) {
      auto it =
          std::find_if(timers_.begin(), timers_.end(),
                       [now_ms](ReliableSignalingTimeoutMsg* t) { return t->due_time <= now_ms; });
      if (it == timers_.end()) return;
      ReliableSignalingTimeoutMsg* t = *it;
      timers_.erase(it);
      layer->TransactionTimeout(t->sn, t->message_id);
      t->Release();
    }
  }

 private:
  std::vector<ReliableSignalingTimeoutMsg*> timers_;
};

}  // namespace qivnet

#endif  // NETSDK_TESTING_RELIABLE_TIMER_LIST_H_
