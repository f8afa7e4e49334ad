/*
 * Models one direction of a bad link as two stages of waiting. Offer applies loss, then puts the
 * datagram in queue_ when a cap is set or straight into line_ when not. Release moves datagrams
 * from queue_ to line_ as tokens allow, then sends those whose delay is over, so nothing leaves
 * unless the caller keeps calling it. Time comes only from the now_us arguments, which also close
 * the one-second bitrate records.
 */
#include "netsdk/link_shim/link_shim_path.h"

#include <algorithm>
#include <utility>

namespace qivnet {
namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kBurstUs = 10000;  // the token bucket holds 10 ms at the cap
// Keeps rate times queue length, in bits and microseconds, far from overflow.
constexpr int64_t kMaxRateBps = 10000000000;

bool IsShare(double value) { return value >= 0 && value <= 1; }  // false for NaN too

}  // namespace

int ValidateLinkShimSettings(const LinkShimSettings& settings) {
  if (!IsShare(settings.loss) || !IsShare(settings.burst_start) || !IsShare(settings.burst_end) ||
      settings.delay_ms < 0 || settings.jitter_ms < 0 || settings.rate_bps < 0 ||
      settings.rate_bps > kMaxRateBps || settings.queue_ms < 0) {
    return kErrLinkShimInvalidSettings;
  }
  // A bad state that is never left would lose everything from its first entry on.
  if (settings.burst_start > 0 && settings.burst_end <= 0) return kErrLinkShimInvalidSettings;
  // Widened before adding, since two large int values could overflow. 900 + 101 gives 1001 and is
  // refused; 900 + 100 passes.
  if (static_cast<int64_t>(settings.delay_ms) + settings.jitter_ms > kLinkShimMaxDelayMs) {
    return kErrLinkShimDelayTooLong;
  }
  if (settings.queue_ms > kLinkShimMaxQueueMs) return kErrLinkShimQueueTooLong;
  return kLinkShimOk;
}

LinkShimPath::LinkShimPath(uint32_t seed) : random_(seed) {}

int LinkShimPath::Configure(const LinkShimSettings& settings, int64_t now_us) {
  const int result = ValidateLinkShimSettings(settings);
  if (result != kLinkShimOk) return result;
  Refill(now_us);  // tokens earned so far at the old rate
  settings_ = settings;
  // Validation accepts burst_end 0 when burst_start is 0, so a bad state left from earlier
  // settings might otherwise never end.
  if (settings_.burst_start == 0) bad_state_ = false;
  if (settings_.rate_bps == 0) {
    // Without a cap Release no longer looks at queue_, so the waiting datagrams must move to the
    // delay line now. They draw their delay from the new settings.
    while (!queue_.empty()) {
      Delay(std::move(queue_.front()), now_us);
      queue_.pop_front();
    }
    queued_bytes_ = 0;
    // Marks the bucket as unfilled, so a cap set later starts with a full burst.
    refilled_us_ = -1;
    return kLinkShimOk;
  }
  // Trims savings to the new burst size. A negative balance stays and is paid off at the new rate.
  tokens_bits_ = std::min(tokens_bits_, settings_.rate_bps * kBurstUs / double(kUsPerSecond));
  // Past a lower cap the queue would hold more than its bound in time.
  while (queue_.size() > 1 && queued_bytes_ > QueueLimitBytes()) {
    queued_bytes_ -= static_cast<int64_t>(queue_.back().data.size());
    queue_.pop_back();
    ++stats_.queue_dropped;
  }
  return kLinkShimOk;
}

void LinkShimPath::Offer(const uint8_t* data, size_t size, int64_t now_us) {
  CloseSeconds(now_us);
  ++stats_.received;
  stats_.received_bytes += size;
  // Counted before loss and queue drops, so the input bitrate is what arrived, not what got
  // through.
  second_input_bits_ += static_cast<int64_t>(size) * 8;
  if (Lose()) {
    ++stats_.lost;
    return;
  }
  Held held;
  held.arrival_us = now_us;
  held.data.assign(data, data + size);
  if (settings_.rate_bps == 0) {
    Delay(std::move(held), now_us);
    return;
  }
  // Drop-tail; an empty queue takes any datagram, or one larger than the bound would never pass.
  if (!queue_.empty() && queued_bytes_ + static_cast<int64_t>(size) > QueueLimitBytes()) {
    ++stats_.queue_dropped;
    return;
  }
  queued_bytes_ += static_cast<int64_t>(size);
  queue_.push_back(std::move(held));
}

int64_t LinkShimPath::Release(int64_t now_us, const SendFn& send) {
  CloseSeconds(now_us);
  int64_t next_us = second_start_us_ + kUsPerSecond;
  if (settings_.rate_bps > 0) {
    Refill(now_us);
    // Any positive balance lets a whole datagram go, and the debt delays the next. At 1 Mbit/s a
    // full bucket is 10000 bits: one 1000-byte datagram leaves 2000, a second leaves -6000, and
    // the third waits about 6 ms. Waiting for full cover would block a datagram larger than the
    // bucket for good.
    while (!queue_.empty() && tokens_bits_ > 0) {
      const int64_t size = static_cast<int64_t>(queue_.front().data.size());
      tokens_bits_ -= static_cast<double>(size * 8);
      queued_bytes_ -= size;
      Delay(std::move(queue_.front()), now_us);
      queue_.pop_front();
    }
    if (!queue_.empty()) {
      const double wait_us = -tokens_bits_ * kUsPerSecond / settings_.rate_bps;
      // The extra microsecond makes up for the truncation and takes the balance above 0, as the
      // loop above needs.
      next_us = std::min(next_us, now_us + static_cast<int64_t>(wait_us) + 1);
    }
  }
  while (!line_.empty() && line_.top().due_us <= now_us) {
    // The top is moved out just before pop() discards it.
    Held held = std::move(const_cast<Held&>(line_.top()));
    line_.pop();
    if (!send(held.data.data(), held.data.size())) {
      // The datagram has already left the line, so a refused one is gone and stays out of the
      // output bitrate and the held delays.
      ++stats_.send_errors;
      continue;
    }
    ++stats_.forwarded;
    stats_.forwarded_bytes += held.data.size();
    second_output_bits_ += static_cast<int64_t>(held.data.size()) * 8;
    Count(&held_for_, now_us - held.arrival_us);
  }
  if (!line_.empty()) next_us = std::min(next_us, line_.top().due_us);
  return next_us;
}

// Lists closed seconds only. Offer and Release close them, so the one in progress is missing here.
LinkShimStats LinkShimPath::Stats() const {
  LinkShimStats stats = stats_;
  stats.held = queue_.size() + line_.size();
  stats.seconds.assign(seconds_.begin(), seconds_.end());
  stats.drawn_delay = Summarise(drawn_);
  stats.held_delay = Summarise(held_for_);
  return stats;
}

// The state moves before the verdict: the datagram that enters the bad state is lost, and the one
// that leaves it faces only the ordinary loss. A chance of 0 in the good state uses no draw, so
// changing settings also shifts the later random numbers.
bool LinkShimPath::Lose() {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  if (bad_state_) {
    if (share(random_) < settings_.burst_end) bad_state_ = false;
  } else if (settings_.burst_start > 0 && share(random_) < settings_.burst_start) {
    bad_state_ = true;
  }
  if (bad_state_) return true;
  return settings_.loss > 0 && share(random_) < settings_.loss;
}

void LinkShimPath::Refill(int64_t now_us) {
  if (settings_.rate_bps == 0) return;
  const double burst_bits = settings_.rate_bps * kBurstUs / double(kUsPerSecond);
  if (refilled_us_ < 0) {
    tokens_bits_ = burst_bits;
  } else if (now_us > refilled_us_) {
    tokens_bits_ += settings_.rate_bps * (now_us - refilled_us_) / double(kUsPerSecond);
    tokens_bits_ = std::min(tokens_bits_, burst_bits);
  }
  // The mark does not move back, so an earlier now_us cannot credit the same time twice.
  refilled_us_ = std::max(refilled_us_, now_us);
}

int64_t LinkShimPath::QueueLimitBytes() const {
  // Bits per second times milliseconds, over 8000, gives bytes: 1000000 * 100 / 8000 = 12500.
  return settings_.rate_bps * settings_.queue_ms / (8 * 1000);
}

void LinkShimPath::Delay(Held held, int64_t now_us) {
  const int64_t jitter_us = int64_t{settings_.jitter_ms} * 1000;
  int64_t delay_us = int64_t{settings_.delay_ms} * 1000;
  if (jitter_us > 0) {
    delay_us += std::uniform_int_distribution<int64_t>(-jitter_us, jitter_us)(random_);
  }
  // With delay 5 ms and jitter 20 ms a draw of -12 ms would give -7 ms; it becomes 0 and the
  // datagram is due at once.
  delay_us = std::max<int64_t>(delay_us, 0);
  Count(&drawn_, delay_us);
  held.due_us = now_us + delay_us;
  held.order = next_order_++;
  line_.push(std::move(held));
}

void LinkShimPath::CloseSeconds(int64_t now_us) {
  if (second_start_us_ < 0) second_start_us_ = now_us;
  // Loops so that idle seconds are recorded as zeros. The start moves in whole seconds rather than
  // to now_us, which keeps the borders from drifting.
  while (now_us >= second_start_us_ + kUsPerSecond) {
    seconds_.push_back({second_input_bits_, second_output_bits_});
    if (seconds_.size() > kMaxSeconds) seconds_.pop_front();
    second_input_bits_ = 0;
    second_output_bits_ = 0;
    second_start_us_ += kUsPerSecond;
  }
}

void LinkShimPath::Count(Histogram* histogram, int64_t us) {
  // Rounds down: 49999 us falls in bin 49, and 2 s or more in bin 2000.
  const int64_t bin = std::clamp<int64_t>(us / 1000, 0, kDelayBins - 1);
  ++(*histogram)[static_cast<size_t>(bin)];
}

LinkShimDelay LinkShimPath::Summarise(const Histogram& histogram) {
  LinkShimDelay delay;
  uint64_t total = 0;
  for (uint64_t count : histogram) total += count;
  if (total == 0) return delay;
  uint64_t seen = 0;
  bool have_min = false;
  bool have_median = false;
  for (size_t bin = 0; bin < histogram.size(); ++bin) {
    if (histogram[bin] == 0) continue;
    if (!have_min) delay.min_ms = static_cast<int>(bin);
    have_min = true;
    seen += histogram[bin];
    // Takes the first bin that reaches half the total, so an even count gives the lower middle:
    // 10, 20, 30 and 40 ms yield 20.
    if (!have_median && seen * 2 >= total) {
      delay.median_ms = static_cast<int>(bin);
      have_median = true;
    }
    delay.max_ms = static_cast<int>(bin);
  }
  return delay;
}

}  // namespace qivnet
