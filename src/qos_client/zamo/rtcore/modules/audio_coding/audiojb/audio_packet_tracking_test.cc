/*
 * Feeds sequence numbers to a tracker and checks the report text captured from the log. The first
 * test drives the timed report with explicit clock values. The others close an inner scope before
 * reading the log, because destroying the tracker reports the remaining blocks without waiting for
 * the window.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_packet_tracking.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 1234;

// One argument sets both ranking fields, since the tracker marks a packet as ranked only when both
// are true.
RTPHeader Header(uint16_t seq, bool gap_fill = false, bool ranked = false) {
  RTPHeader header;
  header.sequenceNumber = seq;
  header.gap_fill = gap_fill;
  header.extension.hasAudioRankingLevel = ranked;
  header.extension.audioRankingFlag = ranked;
  return header;
}

// The text of the tracking's report lines after the SSRC.
std::string Reports(rtc::LogCaptureForTest* log) {
  // The bracket right after the name keeps the "recv first packet" line from matching, so only
  // report lines are gathered.
  const std::string tag = "AudioPacketTracking [" + std::to_string(kSsrc) + "]";
  std::string text;
  for (const std::string& line : log->lines()) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    const size_t end = line.find('\n', at);
    text += line.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
  }
  return text;
}

// Without number 10 the block has 63 accounted bits, so 1 is lost and the ratio is 1/64 =
// 0.015625. Decoding 200 puts the stream beyond 0 + 128, which leaves the 15 s interval as the
// only thing holding the report back.
TEST(AudioPacketTrackingTest, ReportsALostPacketOnceDecodingIsWellPastItsBlock) {
  const struct {
    bool lose_ten;
    std::string expected;
  } cases[] = {{false, ""}, {true, ", 0:1:0:0:0, loss 0.015625, rank 0.000000, discard 0.000000"}};
  for (const auto& c : cases) {
    rtc::LogCaptureForTest log;
    AudioPacketTracking tracking(kSsrc);
    for (uint16_t seq = 0; seq < 64; ++seq) {
      if (c.lose_ten && seq == 10) continue;
      tracking.OnPacketReceived(Header(seq));
      tracking.OnPacketDecoded(seq, 1000);
    }
    tracking.OnPacketDecoded(200, 16000);  // not yet 15 s after the first decode
    EXPECT_EQ(Reports(&log), "");
    tracking.OnPacketDecoded(200, 16001);
    EXPECT_EQ(Reports(&log), c.expected);
  }
}

TEST(AudioPacketTrackingTest, FirstPacketsBlockStartCountsAsPlayed) {
  rtc::LogCaptureForTest log;
  {
    AudioPacketTracking tracking(kSsrc);
    for (uint16_t seq = 70; seq < 128; ++seq) {
      tracking.OnPacketReceived(Header(seq));
      tracking.OnPacketDecoded(seq, 1000);
    }
  }
  EXPECT_TRUE(log.Contains("AudioPacketTracking recv first packet [1234], seq:70, base:64"));
  EXPECT_EQ(Reports(&log), "");
}

// Number 5 is set in the received bitmap but not in the decoded one, giving one discard in 64
// slots.
TEST(AudioPacketTrackingTest, PacketNeverDecodedIsADiscard) {
  rtc::LogCaptureForTest log;
  {
    AudioPacketTracking tracking(kSsrc);
    for (uint16_t seq = 0; seq < 64; ++seq) {
      tracking.OnPacketReceived(Header(seq));
      if (seq != 5) tracking.OnPacketDecoded(seq, 1000);
    }
  }
  EXPECT_EQ(Reports(&log), ", 0:0:0:1:0, loss 0.000000, rank 0.000000, discard 0.015625");
}

// In block 64, numbers 64 to 100 are accounted for, which leaves 64 - 37 = 27 lost. The four
// blocks in between lose all 64, and block 384 holds only 400, so it loses 63.
TEST(AudioPacketTrackingTest, AJumpCountsEveryBlockInBetweenAsLost) {
  rtc::LogCaptureForTest log;
  {
    AudioPacketTracking tracking(kSsrc);
    tracking.OnPacketReceived(Header(100));  // 64 to 99 count as played
    tracking.OnPacketDecoded(100, 1000);
    tracking.OnPacketReceived(Header(400));
    tracking.OnPacketDecoded(400, 1020);
  }
  const std::string text = Reports(&log);
  EXPECT_NE(text.find(", 64:27:0:0:0"), std::string::npos) << text;
  for (int base : {128, 192, 256, 320}) {
    EXPECT_NE(text.find(", " + std::to_string(base) + ":64:0:0:0"), std::string::npos) << text;
  }
  EXPECT_NE(text.find(", 384:63:0:0:0"), std::string::npos) << text;
}

// Six numbers, 0 to 5, are accounted for, so 64 - 6 = 58 are lost. The final 1 counts packet 5,
// which carries the ranking flag.
TEST(AudioPacketTrackingTest, GapFillAccountsForTheSkippedNumbersAndRanksAreCounted) {
  rtc::LogCaptureForTest log;
  {
    AudioPacketTracking tracking(kSsrc);
    tracking.OnPacketReceived(Header(0));
    tracking.OnPacketReceived(Header(5, /*gap_fill=*/true, /*ranked=*/true));
    tracking.OnPacketDecoded(0, 1000);
    tracking.OnPacketDecoded(5, 1100);
  }
  // 1 to 4 are accounted by the fill, not received: not lost, but ranked away.
  EXPECT_NE(Reports(&log).find(", 0:58:4:0:1"), std::string::npos) << Reports(&log);
}

}  // namespace
}  // namespace rtcore_qos
