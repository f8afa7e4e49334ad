/*
 * Tests LinkShimPath with no socket, thread or real clock. PathDriver numbers each datagram and
 * records the numbers that come out, so a gap means a loss and a step down means reordering. The
 * tests offer traffic, step the clock and compare the output and Stats() with figures worked out
 * from the settings. The seed is fixed, so the statistical checks see the same draws on each run
 * with the same library.
 */
#include "netsdk/link_shim/link_shim_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qivnet {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;

// Drives a path on a hand-stepped clock; datagrams carry their number, the sink keeps them.
class PathDriver {
 public:
  explicit PathDriver(uint32_t seed = 7) : path_(seed) {}

  LinkShimPath& path() { return path_; }
  const std::vector<uint32_t>& received() const { return received_; }

  // The size must be at least 4 bytes, as the number is copied into the front. Numbers are used up
  // by lost datagrams too, which is what makes the gaps visible.
  void Offer(size_t size = 100) {
    std::vector<uint8_t> datagram(size);
    memcpy(datagram.data(), &next_, sizeof(next_));
    ++next_;
    path_.Offer(datagram.data(), datagram.size(), now_);
  }
  void Advance(int64_t us) {
    now_ += us;
    // Release runs only here, so offered datagrams stay in the path until the clock is stepped.
    // Its return value is ignored because the tests choose their own steps, and the sink accepts
    // everything, so no send errors arise.
    path_.Release(now_, [this](const uint8_t* data, size_t) {
      uint32_t number;
      memcpy(&number, data, sizeof(number));
      received_.push_back(number);
      return true;
    });
  }
  int64_t now() const { return now_; }

 private:
  LinkShimPath path_;
  int64_t now_ = 0;
  uint32_t next_ = 0;
  std::vector<uint32_t> received_;
};

TEST(LinkShimPathTest, RefusesSettingsOutOfBoundsAndKeepsTheOldOnes) {
  struct Case {
    const char* name;
    LinkShimSettings settings;
    int code;
  };
  // Starts from the defaults, so a case differs from valid settings only in what its lambda
  // changes.
  auto with = [](auto change) {
    LinkShimSettings settings;
    change(settings);
    return settings;
  };
  const Case cases[] = {
      {"loss above 1", with([](auto& s) { s.loss = 1.5; }), kErrLinkShimInvalidSettings},
      {"loss NaN", with([](auto& s) { s.loss = std::nan(""); }), kErrLinkShimInvalidSettings},
      {"negative delay", with([](auto& s) { s.delay_ms = -1; }), kErrLinkShimInvalidSettings},
      {"negative rate", with([](auto& s) { s.rate_bps = -1; }), kErrLinkShimInvalidSettings},
      {"bursts never end", with([](auto& s) { s.burst_start = 0.1, s.burst_end = 0; }),
       kErrLinkShimInvalidSettings},
      {"delay plus jitter over 1 s", with([](auto& s) { s.delay_ms = 900, s.jitter_ms = 101; }),
       kErrLinkShimDelayTooLong},
      {"queue over 500 ms", with([](auto& s) { s.queue_ms = 501; }), kErrLinkShimQueueTooLong},
      {"at the bounds",
       with([](auto& s) { s.delay_ms = 900, s.jitter_ms = 100, s.queue_ms = 500; }), kLinkShimOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathDriver driver;
    // Total loss is set first as a marker. If the case is refused it must still be in force and
    // the datagram is lost; if the case is accepted, its default loss of 0 lets the datagram
    // through.
    LinkShimSettings lose_all;
    lose_all.loss = 1;
    ASSERT_EQ(driver.path().Configure(lose_all, 0), kLinkShimOk);
    EXPECT_EQ(driver.path().Configure(c.settings, 0), c.code);
    driver.Offer();
    driver.Advance(kSecond);
    EXPECT_EQ(driver.path().Stats().lost, c.code == kLinkShimOk ? 0u : 1u);
  }
}

TEST(LinkShimPathTest, BurstLossHasTheModelsMeanLengthAndShare) {
  PathDriver driver;
  LinkShimSettings settings;
  settings.burst_start = 0.02;
  settings.burst_end = 0.25;  // bursts of 4 on average; 0.02 / 0.27 of the time in them
  ASSERT_EQ(driver.path().Configure(settings, 0), kLinkShimOk);
  constexpr uint32_t kCount = 100000;
  // All arrive at time 0 with no cap or delay, so they share one due time and a single step
  // releases them. They come out in arrival order through the order field, which the gap count
  // below depends on.
  for (uint32_t i = 0; i < kCount; ++i) driver.Offer();
  driver.Advance(kMs);

  const LinkShimStats stats = driver.path().Stats();
  EXPECT_EQ(stats.lost + stats.forwarded, kCount);
  // The long-run share of the bad state is 0.02 / (0.02 + 0.25), about 0.074.
  EXPECT_NEAR(static_cast<double>(stats.lost) / kCount, 0.02 / 0.27, 0.01);
  // Runs of missing numbers between the datagrams that passed.
  int runs = 0;
  uint32_t expected = 0;
  for (uint32_t number : driver.received()) {
    // A gap counts once whatever its length: 0, 1, 5 has one run of three lost. Bursts cannot
    // merge, because with loss at 0 the datagram that ends one gets through. A burst after the
    // last received number is not counted, which the tolerance absorbs.
    if (number != expected) ++runs;
    expected = number + 1;
  }
  ASSERT_GT(runs, 0);
  EXPECT_NEAR(static_cast<double>(stats.lost) / runs, 4.0, 0.5);
}

TEST(LinkShimPathTest, CapPassesTheRateAndDropsTheRestAtTheQueue) {
  PathDriver driver;
  LinkShimSettings settings;
  settings.rate_bps = 1000000;
  settings.queue_ms = 100;
  ASSERT_EQ(driver.path().Configure(settings, 0), kLinkShimOk);
  // 3 Mbit/s in 1000-byte datagrams: three every 8 ms, for 5 s.
  for (int step = 0; step < 625; ++step) {
    // Each step brings 3 * 8000 = 24000 bits and 125 steps make a second, so the input is exactly
    // 3000000 bits in each.
    for (int i = 0; i < 3; ++i) driver.Offer(1000);
    for (int ms = 0; ms < 8; ++ms) driver.Advance(kMs);
  }
  LinkShimStats stats = driver.path().Stats();
  // The last step lands on 5 s exactly, and a second closes when the clock reaches its end, so the
  // fifth is included.
  ASSERT_EQ(stats.seconds.size(), 5u);
  for (const LinkShimSecond& second : stats.seconds) {
    EXPECT_EQ(second.input_bps, 3000000);
    // The margin leaves room for the opening burst of 10000 bits and for the last datagram
    // overdrawing the bucket.
    EXPECT_LE(second.output_bps, 1050000);
    EXPECT_GE(second.output_bps, 950000);
  }
  // The queue holds at most 100 ms at the cap (12.5 datagrams) and nothing else waits.
  EXPECT_LE(stats.held, 13u);
  EXPECT_EQ(stats.received, stats.forwarded + stats.queue_dropped + stats.held);
  EXPECT_EQ(stats.lost, 0u);

  // Lowering the cap cuts the queue to the new bound at once.
  settings.rate_bps = 200000;
  ASSERT_EQ(driver.path().Configure(settings, driver.now()), kLinkShimOk);
  // Read without stepping the clock, so the cut must come from Configure itself.
  stats = driver.path().Stats();
  EXPECT_LE(stats.held, 3u);  // 100 ms at 200 kbit/s is 2.5 datagrams
  // Datagrams cut from the queue count as queue_dropped, so the sum still balances.
  EXPECT_EQ(stats.received, stats.forwarded + stats.queue_dropped + stats.held);
}

TEST(LinkShimPathTest, JitterReordersAndEqualDelaysKeepTheOrder) {
  for (int jitter_ms : {0, 20}) {
    SCOPED_TRACE(jitter_ms);
    PathDriver driver;
    LinkShimSettings settings;
    settings.delay_ms = 50;
    settings.jitter_ms = jitter_ms;
    ASSERT_EQ(driver.path().Configure(settings, 0), kLinkShimOk);
    for (int i = 0; i < 200; ++i) {
      driver.Offer();
      driver.Advance(kMs);
    }
    // The last datagram arrives at 199 ms and waits at most 70 ms, so stepping on to 300 ms
    // empties the delay line.
    for (int i = 0; i < 100; ++i) driver.Advance(kMs);
    ASSERT_EQ(driver.received().size(), 200u);
    int out_of_order = 0;
    for (size_t i = 1; i < driver.received().size(); ++i) {
      // Counts steps down between neighbours, not how far a datagram moved.
      if (driver.received()[i] < driver.received()[i - 1]) ++out_of_order;
    }
    const LinkShimStats stats = driver.path().Stats();
    if (jitter_ms == 0) {
      EXPECT_EQ(out_of_order, 0);
      EXPECT_EQ(stats.drawn_delay.min_ms, 50);
      EXPECT_EQ(stats.drawn_delay.max_ms, 50);
    } else {
      EXPECT_GT(out_of_order, 10);
      // 50 - 20 and 50 + 20: the draw includes both ends of the jitter range.
      EXPECT_GE(stats.drawn_delay.min_ms, 30);
      EXPECT_LE(stats.drawn_delay.max_ms, 70);
    }
    // Stepped in whole milliseconds, each datagram leaves in the millisecond it is due.
    EXPECT_GE(stats.held_delay.min_ms, stats.drawn_delay.min_ms);
    // A draw of 50.4 ms falls in bin 50, but the datagram leaves on the next whole step, after 51
    // ms, hence the 1 ms allowance.
    EXPECT_LE(stats.held_delay.max_ms, stats.drawn_delay.max_ms + 1);
  }
}

}  // namespace
}  // namespace qivnet
