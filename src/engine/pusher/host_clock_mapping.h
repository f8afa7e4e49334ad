// Puts the times the host stamps its own audio and video with onto the kit's capture clock
// (µs, system clock), with one offset for every track, so picture and sound stamped at one
// host instant stay at one instant. The offset is taken from the first stamp mapped (its
// arrival counts as its capture) and taken anew only when the host's clock jumps.
// Thread-safe: the host's audio and video arrive on threads of their own.
#ifndef ENGINE_PUSHER_HOST_CLOCK_MAPPING_H_
#define ENGINE_PUSHER_HOST_CLOCK_MAPPING_H_

#include <cstdint>
#include <functional>
#include <mutex>

namespace engine {

class HostClockMapping {
 public:
  // A stamp further than this from its arrival means the host's clock jumped.
  static constexpr int64_t kJumpUs = 2000000;

  explicit HostClockMapping(std::function<int64_t()> now_us);

  int64_t ToLocal(int64_t host_us);
  // The next stamp sets the offset afresh.
  void Reset();

 private:
  const std::function<int64_t()> now_us_;
  std::mutex mutex_;
  bool anchored_ = false;
  int64_t offset_us_ = 0;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_HOST_CLOCK_MAPPING_H_
