#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/timestamp_extrapolator.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtc_records/qiv_global_config.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kFrameMs = 33;
constexpr uint32_t kFrameTicks = 90 * kFrameMs;

// Feeds `frames` frames of a steady 30 fps stream starting at (`start_ms`, `first_ts`).
void Feed(TimestampExtrapolator* e, int64_t start_ms, uint32_t first_ts, int frames) {
  for (int i = 0; i < frames; ++i) e->Update(start_ms + i * kFrameMs, first_ts + i * kFrameTicks);
}

class FastPlaySwitch {
 public:
  explicit FastPlaySwitch(bool on) { Set(on); }
  ~FastPlaySwitch() { Set(false); }

 private:
  static void Set(bool on) {
    QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.store(on);
  }
};

TEST(TimestampExtrapolatorTest, StartUpUsesNominalRateFromPreviousUpdate) {
  TimestampExtrapolator e(0);
  EXPECT_EQ(e.ExtrapolateLocalTime(2970, 500, 0), -1);
  e.Update(1000, 0);
  EXPECT_EQ(e.ExtrapolateLocalTime(2970, 1000, 0), 1033);
}

TEST(TimestampExtrapolatorTest, TracksSteadyStreamAcrossForwardAndBackwardWraps) {
  TimestampExtrapolator e(1000);
  const uint32_t first_ts = 0xFFFFFFFFu - 5 * kFrameTicks;
  Feed(&e, 1000, first_ts, 12);  // wraps after the sixth frame
  const uint32_t next_ts = first_ts + 12 * kFrameTicks;
  EXPECT_NEAR(e.ExtrapolateLocalTime(next_ts, 1400, 0), 1000 + 12 * kFrameMs, 1);
  // Going back to a frame before the wrap counts the wrap back.
  EXPECT_NEAR(e.ExtrapolateLocalTime(first_ts + kFrameTicks, 1400, 0), 1000 + kFrameMs, 1);
  EXPECT_NEAR(e.ExtrapolateLocalTime(next_ts, 1400, 0), 1000 + 12 * kFrameMs, 1);
}

TEST(TimestampExtrapolatorTest, GapOverTenSecondsResetsBeforeUsingTheSample) {
  struct Case {
    int64_t gap_ms;
    bool reset;
  };
  for (const Case c : {Case{10001, true}, Case{10000, false}}) {
    TimestampExtrapolator e(0);
    Feed(&e, 0, 0, 2);
    const int64_t local = kFrameMs + c.gap_ms;
    // Media time moves on by one frame only: far off the line.
    const uint32_t ts = 2 * kFrameTicks;
    e.Update(local, ts);
    // After a reset the filter is back in start-up: 90 ticks per ms from this update.
    const int64_t result = e.ExtrapolateLocalTime(ts + 900, local, 0);
    if (c.reset) {
      EXPECT_EQ(result, local + 10) << c.gap_ms;
    } else {
      EXPECT_NE(result, local + 10) << c.gap_ms;
    }
  }
}

TEST(TimestampExtrapolatorTest, OlderFrameDoesNotMoveTheFilter) {
  TimestampExtrapolator a(0), b(0);
  Feed(&a, 0, 0, 10);
  Feed(&b, 0, 0, 10);
  b.Update(10 * kFrameMs, 3 * kFrameTicks);  // late, reordered frame
  EXPECT_EQ(a.ExtrapolateLocalTime(20 * kFrameTicks, 700, 0),
            b.ExtrapolateLocalTime(20 * kFrameTicks, 700, 0));
}

// Results for frames 10.. of a steady stream, one call per frame.
std::vector<int64_t> Extrapolations(int buffered_frames, int64_t first_call_ms) {
  TimestampExtrapolator e(1000);
  Feed(&e, 1000, 0, 10);
  std::vector<int64_t> results;
  for (int i = 10; i < 14; ++i) {
    results.push_back(
        e.ExtrapolateLocalTime(i * kFrameTicks, first_call_ms + (i - 10) * 10, buffered_frames));
  }
  return results;
}

TEST(TimestampExtrapolatorTest, BufferedFramesMatterOnlyWithTheFastPlaySwitch) {
  const std::vector<int64_t> line = Extrapolations(0, 1330);
  EXPECT_EQ(line[0], 1330);
  EXPECT_EQ(line[3], 1330 + 3 * kFrameMs);
  EXPECT_EQ(Extrapolations(12, 1330), line);
  FastPlaySwitch on(true);
  // Too few frames buffered: fast play never starts.
  EXPECT_EQ(Extrapolations(3, 1330), line);
}

TEST(TimestampExtrapolatorTest, FastPlayCompressesTheBacklogAlternately) {
  FastPlaySwitch on(true);
  const std::vector<int64_t> results = Extrapolations(12, 5000);
  // The first result is the first call's time (ratio 0.87, as no ratio was used yet); then
  // 0.73 and 0.87 of the 33 ms media time alternate.
  const std::vector<int64_t> expected = {5000, 5000 + 24, 5000 + 24 + 28, 5000 + 24 + 28 + 24};
  EXPECT_EQ(results, expected);
}

TEST(TimestampExtrapolatorTest, AfterFastPlaySpacingStaysWithinBoundsOfMediaTime) {
  FastPlaySwitch on(true);
  TimestampExtrapolator e(1000);
  Feed(&e, 1000, 0, 10);
  int64_t last = e.ExtrapolateLocalTime(10 * kFrameTicks, 5000, 12);  // fast play, 5000
  ASSERT_EQ(last, 5000);
  // Fast play ends with the backlog; the filter's line is far behind (1330), so each result is
  // held at 0.91 x media time after the previous one.
  const int64_t next = e.ExtrapolateLocalTime(11 * kFrameTicks, 5040, 2);
  EXPECT_EQ(next, last + static_cast<int64_t>(0.91 * kFrameMs));
}

}  // namespace
}  // namespace rtcore_qos
