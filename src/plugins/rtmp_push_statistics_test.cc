#include "plugins/rtmp_push_statistics.h"

#include <gtest/gtest.h>

#include <limits>

namespace avcore {
namespace {

constexpr int64_t kSecond = 1000000;

RtmpPushStatistics::Sent Video(int32_t size, int64_t pts, bool config = false) {
  return {true, config, pts, size, 100};
}
RtmpPushStatistics::Sent Audio(int32_t size, int64_t pts, bool config = false) {
  return {false, config, pts, size, 50};
}

TEST(RtmpPushStatisticsTest, ConfigurationPacketsCountOnlyInTotalBytes) {
  RtmpPushStatistics s;
  s.OnSent(Audio(7, 0, true), nullptr, kSecond);
  s.OnSent(Video(20, 5000, true), nullptr, kSecond);  // a late configuration: no span
  s.OnSent(Audio(100, 40), nullptr, 2 * kSecond);
  s.OnSent(Video(300, 80), nullptr, 2 * kSecond);
  EXPECT_EQ(427, s.total_bytes_sent);
  EXPECT_EQ(100, s.audio_bytes_sent);
  EXPECT_EQ(300, s.video_bytes_sent);
  EXPECT_EQ(1, s.audio_packets_sent);
  EXPECT_EQ(1, s.video_packets_sent);
  EXPECT_EQ(80, s.max_dts_span);
  EXPECT_EQ(300, s.largest_video_packet);
  EXPECT_EQ(100, s.video_send_time_us);
  // One frame per kind: not enough history for a rate.
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(kSecond));
}

TEST(RtmpPushStatisticsTest, LatestBitRateOverTheHistory) {
  RtmpPushStatistics s;
  // Cumulative bytes pass 2^31 within the 20-second history.
  for (int64_t t = 1; t <= 21; t += 5) s.OnSent(Video(600000000, t * 1000), nullptr, t * kSecond);
  EXPECT_EQ(960000000, s.GetLatestVideoBitRate(20 * kSecond));
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(21 * kSecond));  // reaches back before the oldest
  EXPECT_EQ(0, s.GetLatestVideoBitRate(kSecond / 2));
  EXPECT_EQ(-1, s.GetLatestAudioBitRate(kSecond));
  // Entries older than 20 s fall out of the history.
  s.OnSent(Video(1000, 30000), nullptr, 30 * kSecond);
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(20 * kSecond));
  EXPECT_EQ(static_cast<int32_t>(600001000LL * 8 / 14), s.GetLatestVideoBitRate(14 * kSecond));
  s.ResetStatisticsInfo();
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(kSecond));
}

// Given the time now, the window ends then: on a stalled link the rate falls as time passes
// without sends, instead of staying at the rate up to the last send.
TEST(RtmpPushStatisticsTest, LatestBitRateUpToNow) {
  RtmpPushStatistics s;
  // 10 kB every 100 ms from 10 s to 13 s: 800 kbps.
  for (int64_t t = 10 * kSecond; t <= 13 * kSecond; t += kSecond / 10) {
    s.OnSent(Video(10000, t / 1000), nullptr, t);
  }
  const struct {
    int64_t now;
    int32_t bitrate;
  } cases[] = {
      {0, 800000},                                // no time given: up to the last send
      {13 * kSecond, 800000},                     // now is the last send
      {13 * kSecond + kSecond / 2, 400000},       // half the window without sends
      {14 * kSecond + kSecond / 10, 0},           // a whole window without sends
      {100 * kSecond, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bitrate, s.GetLatestVideoBitRate(kSecond, c.now)) << c.now;
  }
  // Still -1 when the history does not reach back to the window's start.
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(4 * kSecond, 13 * kSecond + kSecond / 2));
}

TEST(RtmpPushStatisticsTest, OneSecondUploadWindows) {
  RtmpPushStatistics s;
  s.OnSent(Audio(1000, 0), nullptr, 10 * kSecond);
  s.OnSent(Audio(1000, 500), nullptr, 10 * kSecond + kSecond / 2);
  // Past a second the window closes without the current frame and a new one opens empty.
  s.OnSent(Audio(1000, 1250), nullptr, 10 * kSecond + 1250000);
  EXPECT_EQ(12800, s.audio_upload_bitrate);
  // A clock that went back changes nothing.
  s.OnSent(Audio(1000, 1300), nullptr, 9 * kSecond);
  EXPECT_EQ(12800, s.audio_upload_bitrate);
}

TEST(RtmpPushStatisticsTest, UploadBitrateIsTheLastWindowsBytesOverTheTimeItCovers) {
  const int64_t start = 10 * kSecond;
  RtmpPushStatistics s;
  EXPECT_EQ(0, s.GetVideoUploadBitrate(start));
  // 25 frames a second: a 40000-byte key frame every 2 s, 1000-byte frames between.
  int64_t t = start;
  auto send_until = [&](int64_t end) {
    for (; t <= end; t += 40000) {
      const bool key = (t - start) % (2 * kSecond) == 0;
      s.OnSent(Video(key ? 40000 : 1000, (t - start) / 1000), nullptr, t);
    }
  };
  send_until(start);
  EXPECT_EQ(0, s.GetVideoUploadBitrate(start));  // no time covered yet
  send_until(start + kSecond / 2);
  // The first half second is rated over that half second: 12 frames after the first.
  EXPECT_EQ(192000, s.GetVideoUploadBitrate(start + kSecond / 2));
  send_until(start + 2 * kSecond + 40000);
  // Just after a key frame: the whole last second, not the key frame over a moment.
  EXPECT_EQ((40000 + 24 * 1000) * 8, s.GetVideoUploadBitrate(start + 2 * kSecond + 60000));
  send_until(start + 3 * kSecond + 40000);
  EXPECT_EQ(25 * 1000 * 8, s.GetVideoUploadBitrate(start + 3 * kSecond + 60000));
  // Nothing sent for over a second: 0.
  EXPECT_EQ(0, s.GetVideoUploadBitrate(start + 4 * kSecond + 60000));
  EXPECT_EQ(0, s.GetAudioUploadBitrate(start + 4 * kSecond));

  // A congested link: a 75000-byte send completes every 0.9 s; each reading sees the sends
  // that completed within the last second, whatever the age of the last one.
  RtmpPushStatistics slow;
  for (int i = 0; i < 4; ++i) slow.OnSent(Video(75000, i * 900), nullptr, start + i * 900000);
  EXPECT_EQ(75000 * 8, slow.GetVideoUploadBitrate(start + 2700000 + 850000));
  EXPECT_EQ(2 * 75000 * 8, slow.GetVideoUploadBitrate(start + 2700000));
  slow.ResetAllStatisticsInfo();
  EXPECT_EQ(0, slow.GetVideoUploadBitrate(start + 2700000));
}

TEST(RtmpPushStatisticsTest, SampledHistoriesKeepTheLastTen) {
  RtmpPushStatistics s;
  EXPECT_EQ("[]", s.GetVideoPacketsInBufferHistory());
  s.SamplePacketsInBuffer(1000, 50, 50);  // only notes the time
  s.SamplePacketsInBuffer(1500, 50, 50);  // too soon
  EXPECT_EQ("[]", s.GetAudioPacketsInBufferHistory());
  for (int i = 1; i <= 11; ++i) s.SamplePacketsInBuffer(1000 + i * 1000, i, 0);
  EXPECT_EQ("[1,2,3,4,5,6,7,8,9,10]", s.GetVideoPacketsInBufferHistory());
  EXPECT_EQ("[0,0,0,0,0,0,0,0,0,0]", s.GetAudioPacketsInBufferHistory());

  for (int i = 0; i < 26; ++i) s.OnSent(Video(10, i * 40), nullptr, kSecond + i * 40000);
  s.SampleUploadFps(1000);
  s.SampleUploadFps(2000);
  EXPECT_EQ("[25]", s.GetVideoUploadFpsHistory());
}

TEST(RtmpPushStatisticsTest, ResetAllKeepsTheLifetimeCounters) {
  RtmpPushStatistics s;
  s.OnSent(Video(10, 0), nullptr, kSecond);
  s.OnSent(Video(10, 40), nullptr, 2 * kSecond);
  s.video_packets_dropped = 3;
  s.drop_operations = 1;
  s.ResetAllStatisticsInfo();
  EXPECT_EQ(0, s.video_packets_sent);
  EXPECT_EQ(0, s.video_bytes_sent);
  EXPECT_EQ(0, s.largest_video_packet);
  EXPECT_EQ(-1, s.GetLatestVideoBitRate(kSecond));
  EXPECT_EQ(20, s.total_bytes_sent);
  EXPECT_EQ(40, s.max_dts_span);
  EXPECT_EQ(3, s.video_packets_dropped);
  EXPECT_EQ(1, s.drop_operations);
}

}  // namespace
}  // namespace avcore
