// One direction of the link shim: what happens to a datagram between the shim's socket and its
// destination. In order:
//   1. loss: a two-state model. In the good state a datagram is lost with chance `loss`; each
//      datagram moves the state to bad with chance `burst_start` and back with `burst_end`;
//      in the bad state every datagram is lost (bursts of mean length 1 / burst_end);
//   2. a rate cap: a token bucket at `rate_bps` (10 ms of burst) fed by a drop-tail queue that
//      holds at most `queue_ms` of data at the cap (an empty queue takes any datagram);
//   3. delay: each datagram waits `delay_ms` plus a uniform draw in [-jitter_ms, +jitter_ms]
//      (never below 0), so jitter reorders.
// Draws come from a generator seeded at construction, so a run repeats. Time is passed in (in
// microseconds of a steady clock), so the model runs the same under a test's clock and under
// the relay's. Not thread-safe: the owner serialises every call.
#ifndef NETSDK_LINK_SHIM_LINK_SHIM_PATH_H_
#define NETSDK_LINK_SHIM_LINK_SHIM_PATH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace qivnet {

constexpr int kLinkShimOk = 0;
constexpr int kErrLinkShimInvalidSettings = -1;  // a share outside [0, 1], a negative value
constexpr int kErrLinkShimDelayTooLong = -2;     // delay plus jitter above kLinkShimMaxDelayMs
constexpr int kErrLinkShimQueueTooLong = -3;     // queue above kLinkShimMaxQueueMs
constexpr int kErrLinkShimNotLoopback = -4;      // a peer address other than 127.0.0.1
constexpr int kErrLinkShimAlreadyStarted = -5;   // Start called twice
constexpr int kErrLinkShimSocket = -6;           // the socket could not be opened or bound
constexpr int kErrLinkShimBadRunTime = -7;       // no run time, or one above kLinkShimMaxRunMs

constexpr int kLinkShimMaxDelayMs = 1000;
constexpr int kLinkShimMaxQueueMs = 500;
constexpr int kLinkShimDefaultQueueMs = 200;

struct LinkShimSettings {
  double loss = 0;         // chance of loss per datagram in the good state
  double burst_start = 0;  // chance per datagram of entering the bad state
  double burst_end = 1;    // chance per datagram of leaving it; above 0 when burst_start is
  int delay_ms = 0;
  int jitter_ms = 0;
  int64_t rate_bps = 0;  // 0: no cap
  int queue_ms = kLinkShimDefaultQueueMs;
};

// kLinkShimOk, or the code of the first setting out of bounds.
int ValidateLinkShimSettings(const LinkShimSettings& settings);

struct LinkShimSecond {
  int64_t input_bps = 0;
  int64_t output_bps = 0;
};

// Minimum, median and maximum of a delay, in whole milliseconds; all 0 before any datagram.
struct LinkShimDelay {
  int min_ms = 0;
  int median_ms = 0;
  int max_ms = 0;
};

struct LinkShimStats {
  uint64_t received = 0;
  uint64_t received_bytes = 0;
  uint64_t forwarded = 0;
  uint64_t forwarded_bytes = 0;
  uint64_t lost = 0;           // by the loss model
  uint64_t queue_dropped = 0;  // at the cap's full queue, or cut when the cap fell
  uint64_t send_errors = 0;    // the socket refused the datagram
  size_t held = 0;             // waiting in the queue or the delay line
  // Bitrates of every whole second since the start, oldest first (the latest kMaxSeconds).
  std::vector<LinkShimSecond> seconds;
  LinkShimDelay drawn_delay;  // the delay the model drew (delay plus jitter)
  LinkShimDelay held_delay;   // arrival to departure, queue and lateness included
};

class LinkShimPath {
 public:
  static constexpr size_t kMaxSeconds = 3600;
  // Sends a datagram; false when the socket refused it.
  using SendFn = std::function<bool(const uint8_t* data, size_t size)>;

  explicit LinkShimPath(uint32_t seed);

  // Applies new settings from `now_us` on; a lower cap cuts the queue's tail to the new bound.
  // kLinkShimOk, or the validation code with the settings left as they were.
  int Configure(const LinkShimSettings& settings, int64_t now_us);
  // A datagram arrived at `now_us`.
  void Offer(const uint8_t* data, size_t size, int64_t now_us);
  // Sends every datagram due by `now_us` and closes the seconds that ended. Returns the time
  // of the next thing to do (a departure, a token, the end of the second).
  int64_t Release(int64_t now_us, const SendFn& send);
  LinkShimStats Stats() const;

 private:
  struct Held {
    int64_t due_us = 0;
    uint64_t order = 0;  // keeps arrival order among equal due times
    int64_t arrival_us = 0;
    std::vector<uint8_t> data;
  };
  struct Later {
    bool operator()(const Held& a, const Held& b) const {
      return a.due_us != b.due_us ? a.due_us > b.due_us : a.order > b.order;
    }
  };
  static constexpr size_t kDelayBins = 2001;  // 1 ms bins; the last holds everything longer
  using Histogram = std::array<uint64_t, kDelayBins>;

  bool Lose();
  void Refill(int64_t now_us);
  int64_t QueueLimitBytes() const;
  void Delay(Held held, int64_t now_us);
  void CloseSeconds(int64_t now_us);
  static void Count(Histogram* histogram, int64_t us);
  static LinkShimDelay Summarise(const Histogram& histogram);

  LinkShimSettings settings_;
  std::mt19937 random_;
  bool bad_state_ = false;

  std::deque<Held> queue_;  // waiting for tokens
  int64_t queued_bytes_ = 0;
  double tokens_bits_ = 0;  // below 0 after a datagram larger than the balance went
  int64_t refilled_us_ = -1;
  std::priority_queue<Held, std::vector<Held>, Later> line_;  // waiting out their delay
  uint64_t next_order_ = 0;

  int64_t second_start_us_ = -1;
  int64_t second_input_bits_ = 0;
  int64_t second_output_bits_ = 0;
  LinkShimStats stats_;  // `seconds`, `held` and the delays are filled by Stats()
  std::deque<LinkShimSecond> seconds_;
  Histogram drawn_{};
  Histogram held_for_{};
};

}  // namespace qivnet

#endif  // NETSDK_LINK_SHIM_LINK_SHIM_PATH_H_
