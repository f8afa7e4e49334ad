// Reports, exactly once, what became of one item a plugin received: taken or dropped. A
// plugin builds one on the stack before it looks at the item, sets the state to taken on the
// paths that take it and lets the destructor report the rest, so every early return counts
// the item as dropped. Used only by the task that handles the item.
#ifndef CORE_CONSUME_NOTIFIER_H_
#define CORE_CONSUME_NOTIFIER_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace avcore {

class SerialTaskQueue;

enum ConsumeState : int32_t {
  kConsumeTaken = 0,
  kConsumeNotTaken = 1,
};

using ConsumeCallback = std::function<void(ConsumeState)>;

class ConsumeNotifier {
 public:
  explicit ConsumeNotifier(ConsumeCallback callback) : callback_(std::move(callback)) {}
  ~ConsumeNotifier() { Notify(); }

  ConsumeNotifier(const ConsumeNotifier&) = delete;
  ConsumeNotifier& operator=(const ConsumeNotifier&) = delete;

  void SetState(ConsumeState state) { state_ = state; }
  ConsumeState state() const { return state_; }
  // Hands the reporting duty to someone else: nothing is reported by this notifier.
  void Cancel() { cancelled_ = true; }
  // Reports the current state unless already reported or cancelled.
  void Notify();

 private:
  ConsumeCallback callback_;
  ConsumeState state_ = kConsumeNotTaken;
  bool fired_ = false;
  bool cancelled_ = false;
};

// The callback plugins use: counts one report of the given state for the media row of
// `data_type` (video for kinds 10 and 11, otherwise audio) in `queue`'s monitor. The queue is
// held weakly so a late report after the plugin went does nothing.
ConsumeCallback MonitorConsumeCallback(const std::shared_ptr<SerialTaskQueue>& queue,
                                       int32_t data_type);

}  // namespace avcore

#endif  // CORE_CONSUME_NOTIFIER_H_
