// A delegate behind a gate: callers reach it only between Enter and Leave, and Reset (a new
// delegate, or none) waits until no other thread is inside, so once Reset returns the old
// delegate is not called any more. A thread already inside may Reset without waiting for
// itself. Entries never block each other.
#ifndef API_INTERACTIVE_MORVO_RTC_DELIVERY_GATE_H_
#define API_INTERACTIVE_MORVO_RTC_DELIVERY_GATE_H_

#include <condition_variable>
#include <mutex>

template <typename T>
class MorvoRTCDeliveryGate {
 public:
  explicit MorvoRTCDeliveryGate(T* target = nullptr) : target_(target) {}
  MorvoRTCDeliveryGate(const MorvoRTCDeliveryGate&) = delete;
  MorvoRTCDeliveryGate& operator=(const MorvoRTCDeliveryGate&) = delete;

  // Scoped entry; target() is null when there is no delegate.
  class Entry {
   public:
    explicit Entry(MorvoRTCDeliveryGate* gate) : gate_(gate), target_(gate->Enter()) {}
    ~Entry() {
      if (target_) gate_->Leave();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    T* target() const { return target_; }

   private:
    MorvoRTCDeliveryGate* gate_;
    T* target_;
  };

  void Reset(T* target) {
    std::unique_lock<std::mutex> lock(mu_);
    target_ = target;
    const int own = Depth();
    cv_.wait(lock, [&] { return active_ <= own; });
  }
  T* get() {
    std::lock_guard<std::mutex> lock(mu_);
    return target_;
  }

 private:
  T* Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!target_) return nullptr;
    ++active_;
    ++Depth();
    return target_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    --Depth();
    cv_.notify_all();
  }
  // Entries of the calling thread into gates of this type.
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  T* target_;
  int active_ = 0;
};

#endif  // API_INTERACTIVE_MORVO_RTC_DELIVERY_GATE_H_
