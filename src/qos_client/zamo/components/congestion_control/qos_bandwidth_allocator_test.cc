/*
 * Drives the allocator through its C interface with both algorithms and checks exact bitrates,
 * ratios, ceiling flags and log text. A fixture sets the algorithm switch from the test parameter,
 * creates the allocator and wraps one allocation plus reading the results back. Derived fixtures
 * pin the tests whose numbers belong to one algorithm, while the base fixture runs shared
 * behaviour under both. The expected figures are traced by hand from the inputs, so a change in
 * rounding or in the order of the passes shows up as a difference of a single bit per second.
 */
#include "qos_client/zamo/components/congestion_control/qos_bandwidth_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace rtcore_qos {
namespace {

// Fills both spellings of the type and of the profile, as the engine does, so either algorithm
// sees the same stream. The push reason must be nonzero, since 0 takes the stream out of the
// allocation.
bw_alloc_stream Stream(int32_t type, uint32_t profile, uint32_t down_limit = 0) {
  bw_alloc_stream stream;
  stream.stream_type = stream.type = type;
  stream.profile_bps = stream.prfile_bps = profile;
  stream.in_push_reason = 1;
  stream.down_limit = down_limit;
  return stream;
}

// Lets unique_ptr release the handle through the C interface, as the allocator type is incomplete
// here and cannot be deleted directly.
struct AllocatorDeleter {
  void operator()(qos_bandwidth_allocator* allocator) const {
    qos_bandwidth_allocator_destroy(allocator);
  }
};

class BandwidthAllocatorTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before the allocator exists, because newer_ is declared ahead of allocator_
  // and members are built in that order. Swapping the two declarations would create the allocator
  // under the previous setting.
  BandwidthAllocatorTest()
      : newer_(&QivGlobalConfig::qos_config.enable_new_bandwidth_allocator, GetParam()) {}

  // Allocates, then reads everything back. The buffer of 8 exceeds the six records of the largest
  // test, so no result is cut off, and the returned count shrinks the vector to what was really
  // copied.
  std::vector<bw_alloc_result> Alloc(const std::vector<bw_alloc_stream>& streams, uint32_t total) {
    qos_bandwidth_allocator_alloc(allocator_.get(), streams.data(),
                                  static_cast<int32_t>(streams.size()), total);
    std::vector<bw_alloc_result> results(8);
    int32_t count = 8;
    qos_bandwidth_allocator_get_results(allocator_.get(), results.data(), &count);
    results.resize(count);
    return results;
  }

  ScopedSwitch<bool> newer_;
  std::unique_ptr<qos_bandwidth_allocator, AllocatorDeleter> allocator_{
      qos_bandwidth_allocator_create()};
};

// Separate fixture types let each algorithm's tests be instantiated with one switch value only.
class NewerAllocatorTest : public BandwidthAllocatorTest {};
class LegacyAllocatorTest : public BandwidthAllocatorTest {};

// Each video share comes out one above the exact figure, which is why the logged remainder goes
// negative. In the first case audio takes its 64000 profile, leaving 936000; the video gets 936001
// and the remainder is -1. With two videos sharing 3000000 by profiles of 500000 and 1500000, the
// results are 750001 and 2250001 and the remainder is -2. In the floors case the results add up to
// 30001 although the total is only 15000.
TEST_P(NewerAllocatorTest, SplitsTheTotalInPasses) {
  const struct {
    const char* name;
    uint32_t total;
    std::vector<bw_alloc_stream> streams;
    std::vector<uint32_t> bitrates;
    std::vector<bool> at_ceiling;
    const char* summary;
  } cases[] = {
      {"audio and a large video",
       1000000,
       {Stream(0, 64000), Stream(2, 1500000)},
       {64000, 936001},
       {false, false},
       "has_enough_bitrate 0, remain_video_bitrate -1, max_video_profile_bitrate 1500000, "
       "targt_ab:64000, target_vb:936000"},
      {"enough for twice the profiles",
       3000000,
       {Stream(2, 500000), Stream(3, 1500000)},
       {750001, 2250001},
       {false, false},
       "has_enough_bitrate 1, remain_video_bitrate -2"},
      {"a down limit",
       1000000,
       {Stream(2, 1500000, 300000), Stream(3, 1500000)},
       {300000, 700001},
       {true, false},
       "remain_video_bitrate -1, max_video_profile_bitrate 1500000"},
      {"the floors",
       15000,
       {Stream(0, 64000), Stream(1, 300000)},
       {20000, 10001},
       {false, false},
       "targt_ab:20000, target_vb:10000"},
      // The first reaches its down limit and then its profile ceiling in one step; the second
      // still gets its share of what is left.
      {"a down limit above the ceiling",
       3000000,
       {Stream(2, 500000, 1200000), Stream(3, 500000)},
       {1000000, 1000000},
       {true, true},
       "remain_video_bitrate 1000000, max_video_profile_bitrate 0"},
  };
  for (const auto& c : cases) {
    // A fresh allocator per case is needed because the summary is logged only when the set of
    // streams changes. The second and third cases both use types 2 and 3, so a shared allocator
    // would stay silent on the third.
    allocator_.reset(qos_bandwidth_allocator_create());
    // Captured anew in every round, so the count below covers this case alone.
    rtc::LogCaptureForTest log;
    const std::vector<bw_alloc_result> results = Alloc(c.streams, c.total);
    ASSERT_EQ(c.streams.size(), results.size()) << c.name;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(c.streams[i].stream_type, results[i].type) << c.name;
      EXPECT_EQ(c.bitrates[i], results[i].out_stream_bps) << c.name << " " << i;
      // These streams report nothing sent, and then the whole bitrate is expected as media.
      EXPECT_EQ(c.bitrates[i], results[i].out_alloc_media) << c.name << " " << i;
      EXPECT_EQ(c.at_ceiling[i], results[i].is_max_bitrate) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(static_cast<double>(c.bitrates[i]) / c.total, results[i].out_steam_ratio);
    }
    EXPECT_EQ(1, log.Count(c.summary)) << c.name << "\n" << log.Text();
  }
}

// The media ratio is sent media over everything sent, with a lower bound of 0.45. The first
// stream's 100 / 300 is raised to 0.45; the second's 300 / 400 stays at 0.75, which shows that ARQ
// counts as protection too. Both parts are truncated, so 450000 and 550000 add up to one less than
// the stream's 1000001.
TEST_P(NewerAllocatorTest, ProtectionTakesAtMost55Percent) {
  std::vector<bw_alloc_stream> streams = {Stream(2, 2000000), Stream(1, 2000000)};
  streams[0].in_sent_media = 100;
  streams[0].in_sent_red = 200;
  streams[1].in_sent_media = 300;
  streams[1].in_sent_arq = 100;
  const std::vector<bw_alloc_result> results = Alloc(streams, 2000000);
  EXPECT_EQ(1000001u, results[0].out_stream_bps);
  EXPECT_DOUBLE_EQ(0.45, results[0].out_media_ratio);
  EXPECT_EQ(450000u, results[0].out_alloc_media);
  EXPECT_EQ(550000u, results[0].out_alloc_red);
  EXPECT_DOUBLE_EQ(0.75, results[1].out_media_ratio);
  EXPECT_EQ(750000u, results[1].out_alloc_media);
  EXPECT_EQ(250000u, results[1].out_alloc_red);
  EXPECT_EQ(0u, results[1].out_alloc_arq);
}

TEST_P(NewerAllocatorTest, StreamsNotPushedGetNothing) {
  std::vector<bw_alloc_stream> streams = {Stream(0, 64000), Stream(2, 500000), Stream(1, 100000)};
  // The record stays in the input, so it must still produce a result with its type, only with zero
  // bitrate.
  streams[2].in_push_reason = 0;
  streams[1].carried = 2.5;
  const std::vector<bw_alloc_result> results = Alloc(streams, 300000);
  // With video the audio budget is 70 % of the total; the profile is smaller.
  EXPECT_EQ(64000u, results[0].out_alloc_media);
  // What audio leaves, 300000 - 64000 = 236000, plus the one from rounding. The small stream's
  // profile does not dilute this share.
  EXPECT_EQ(236001u, results[1].out_stream_bps);
  EXPECT_EQ(2.5, results[1].carried);
  EXPECT_EQ(0u, results[2].out_stream_bps);
  EXPECT_EQ(1, results[2].type);
}

// Checks the older algorithm, where the audio RED sum of 50000 is taken off the total first and
// leaves 1000000 for video. The video profiles add up to 2500000, so the large stream gets 1500000
// / 2500000 of that, or 600000.
TEST_P(LegacyAllocatorTest, SplitsByProfileAndGivesTheScreenSpareToCameras) {
  std::vector<bw_alloc_stream> streams = {Stream(0, 64000),          Stream(0, 32000),
                                          Stream(4, 500000),         Stream(2, 1500000),
                                          Stream(1, 500000, 100000), Stream(0, 0)};
  streams[0].in_red_br = 30000;
  streams[1].in_red_br = 20000;
  streams[1].in_push_reason = 0;  // still counted in the audio sums
  // Makes the two profile fields differ on purpose: the share is still computed from prfile_bps,
  // 500000, while the spare below is computed from this 90000.
  streams[2].profile_bps = 90000;
  // Equal media and RED give a media ratio of one half, hence the 100000 and 100000 expected for
  // the screen.
  streams[2].in_sent_media = 100;
  streams[2].in_sent_red = 100;
  const std::vector<bw_alloc_result> results = Alloc(streams, 1050000);
  // Audio: min(0.7 x total, 96000); the stream's bitrate is the RED sum.
  EXPECT_EQ(96000u, results[0].out_alloc_media);
  EXPECT_EQ(50000u, results[0].out_stream_bps);
  // Not pushed, so it receives no media even though its profile and RED are part of the sums.
  EXPECT_EQ(0u, results[1].out_alloc_media);
  EXPECT_EQ(96000u, results[5].out_alloc_media);  // every audio record gets all of it
  // Video budget 1000000 by profile share: screen 200000 (half protection), large 600000,
  // small 200000 cut to its down limit.
  EXPECT_EQ(200000u, results[2].out_stream_bps);
  EXPECT_EQ(100000u, results[2].out_alloc_red);
  EXPECT_EQ(100000u, results[2].out_alloc_media);
  // Its share would be 200000; the down limit halves it, and none of the screen's spare is added.
  EXPECT_EQ(100000u, results[4].out_stream_bps);
  EXPECT_EQ(100000u, results[4].out_alloc_media);
  // The screen's spare, 200000 - (100 + 90000), goes to the large camera's media.
  EXPECT_EQ(600000u, results[3].out_stream_bps);
  // The spare is added to media only, so media may exceed the stream bitrate in this algorithm.
  EXPECT_EQ(600000u + 109900u, results[3].out_alloc_media);
}

// Doubling the total with the same two streams changes the bitrates but not the set, so nothing is
// logged; adding the screen stream changes the set.
TEST_P(BandwidthAllocatorTest, SummaryOnlyWhenTheSetOfStreamsChanges) {
  rtc::LogCaptureForTest log;
  Alloc({Stream(0, 64000), Stream(2, 1500000)}, 1000000);
  EXPECT_EQ(1, log.Count("bw_alloc: total_bps:1000000"));
  Alloc({Stream(0, 64000), Stream(2, 1500000)}, 2000000);
  EXPECT_EQ(0, log.Count("bw_alloc: total_bps:2000000"));
  Alloc({Stream(0, 64000), Stream(2, 1500000), Stream(4, 800000)}, 3000000);
  EXPECT_EQ(1, log.Count("bw_alloc: total_bps:3000000"));
}

// The presets carry media bitrates only; their stream bitrate is 0. The order 0, 2, 1, 3, 4 is
// part of what is checked.
TEST_P(BandwidthAllocatorTest, GettersAnswerPresetsBeforeTheFirstAllocation) {
  bw_alloc_result results[8];
  int32_t count = 8;
  qos_bandwidth_allocator_get_results(allocator_.get(), results, &count);
  ASSERT_EQ(5, count);
  const int32_t types[] = {0, 2, 1, 3, 4};
  const uint32_t media[] = {80000, 250000, 100000, 400000, 400000};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(types[i], results[i].type);
    EXPECT_EQ(media[i], results[i].out_alloc_media);
    EXPECT_EQ(0u, results[i].out_stream_bps);
  }
  // The count is an input as well as an output: with room for 2, only 2 of the 5 presets are
  // copied.
  count = 2;
  qos_bandwidth_allocator_get_results(allocator_.get(), results, &count);
  EXPECT_EQ(2, count);
  bw_alloc_result large;
  qos_bandwidth_allocator_get_result(allocator_.get(), &large, 2);
  EXPECT_EQ(250000u, large.out_alloc_media);

  // After an allocation without a screen stream, asking for one leaves the output alone.
  Alloc({Stream(2, 500000)}, 1000000);
  // A marker value no allocation here would produce, so an overwritten output would be noticed.
  // The presets, which did contain a screen entry, were replaced by the allocation above.
  large.out_alloc_media = 7;
  qos_bandwidth_allocator_get_result(allocator_.get(), &large, 4);
  EXPECT_EQ(7u, large.out_alloc_media);
}

// Every rejected allocation must leave the five presets in place, which the count afterwards
// shows. The last two calls only have to return without touching the null handle.
TEST_P(BandwidthAllocatorTest, BadArgumentsChangeNothing) {
  const bw_alloc_stream stream = Stream(2, 500000);
  qos_bandwidth_allocator_alloc(nullptr, &stream, 1, 1000000);
  qos_bandwidth_allocator_alloc(allocator_.get(), &stream, 0, 1000000);
  qos_bandwidth_allocator_alloc(allocator_.get(), &stream, -3, 1000000);
  qos_bandwidth_allocator_alloc(allocator_.get(), nullptr, 1, 1000000);
  bw_alloc_result results[8];
  int32_t count = 8;
  qos_bandwidth_allocator_get_results(allocator_.get(), results, &count);
  EXPECT_EQ(5, count);
  // Set back to 8 so that the 0 afterwards can only come from the call with the null handle.
  count = 8;
  qos_bandwidth_allocator_get_results(nullptr, results, &count);
  EXPECT_EQ(0, count);
  count = 0;
  qos_bandwidth_allocator_get_results(allocator_.get(), results, &count);
  EXPECT_EQ(0, count);
  qos_bandwidth_allocator_get_result(nullptr, results, 0);
  qos_bandwidth_allocator_destroy(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Newer, NewerAllocatorTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Legacy, LegacyAllocatorTest, ::testing::Values(false));
// Runs the shared tests once per algorithm, so they may not depend on figures that differ between
// the two.
INSTANTIATE_TEST_SUITE_P(Both, BandwidthAllocatorTest, ::testing::Bool());

}  // namespace
}  // namespace rtcore_qos
