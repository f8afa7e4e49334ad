#include "netsdk/test_peer/rtp_stream_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMediaPt = 96;
constexpr uint8_t kRedPt = 98;
constexpr uint8_t kFecPt = 101;

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, uint8_t pt, const Bytes& payload = {0x65}) {
  Bytes p = {0x80,
             static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             static_cast<uint8_t>(ts >> 24),
             static_cast<uint8_t>(ts >> 16),
             static_cast<uint8_t>(ts >> 8),
             static_cast<uint8_t>(ts),
             0,
             0,
             0x12,
             0x34};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// An audio RED payload as the kit's sender builds it: a block per entry of `offsets` (a 5-byte
// header, then one byte of data), then the primary's payload type and one byte.
Bytes Red(const std::vector<uint32_t>& offsets, uint8_t pt) {
  Bytes red;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint32_t offset = offsets[i];
    red.insert(red.end(), {static_cast<uint8_t>(0x80 | pt), static_cast<uint8_t>(offset >> 6),
                           static_cast<uint8_t>((offset & 0x3f) << 2), 1,
                           static_cast<uint8_t>(i + 1), 0xAA});
  }
  red.insert(red.end(), {pt, 0xBB});
  return red;
}

void Feed(RtpStreamCounter* counter, const Bytes& packet, int64_t ms = 0) {
  counter->OnRtp(packet.data(), packet.size(), ms);
}

TEST(RtpStreamCounterTest, GapsNacksAndRetransmissionsOfVideo) {
  RtpStreamCounter counter({false, kMediaPt, 0, 0});
  Feed(&counter, Rtp(65534, 1000, false, kMediaPt));
  Feed(&counter, Rtp(65535, 1000, true, kMediaPt));
  Feed(&counter, Rtp(0, 4000, false, kMediaPt));  // sequence numbers wrap
  Feed(&counter, Rtp(2, 4000, true, kMediaPt));
  RtpStreamCounter::Counts counts = counter.counts();
  EXPECT_EQ(1u, counts.lost);
  EXPECT_EQ(2u, counts.frames);
  EXPECT_EQ(1u, counts.frames_complete);

  counter.OnNacked({1});
  Feed(&counter, Rtp(1, 4000, false, kMediaPt));  // the retransmission fills the gap
  Feed(&counter, Rtp(1, 4000, false, kMediaPt));  // a second answer fills nothing
  counts = counter.counts();
  EXPECT_EQ(6u, counts.received);
  EXPECT_EQ(5u, counts.media);
  EXPECT_EQ(0u, counts.lost);
  EXPECT_EQ(1u, counts.nacked);
  EXPECT_EQ(1u, counts.retransmitted);
  EXPECT_EQ(1u, counts.rtx_recovered);
  EXPECT_EQ(1u, counts.duplicates);
  EXPECT_EQ(0u, counts.extra_answers);  // it may have been the late original
  EXPECT_EQ(2u, counts.frames_complete);
}

// Resends, padding-only packets and duplicates are counted apart: each NACK request is
// answered by the first arrival of its number after it, a padding-only packet never takes the
// place of the media packet that shares its number, and a copy nobody asked for is a
// duplicate.
TEST(RtpStreamCounterTest, ResendsPaddingAndDuplicatesApart) {
  const Bytes padding_only = {0xA0, kMediaPt, 0, 0, 0, 0, 0x0B, 0xB8, 0, 0, 0x12, 0x34, 0, 0, 0, 4};
  auto padding = [&](uint16_t seq) {
    Bytes p = padding_only;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
  };
  struct Step {
    enum { kPacket, kNack } kind;
    Bytes packet;
    uint16_t nacked = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t retransmitted, rtx_recovered, extra_answers, padding, duplicates, lost,
        frames_complete;
  };
  const Case kCases[] = {
      {"padding before the one-packet frame that shares its number",
       {{Step::kPacket, Rtp(1, 0, true, kMediaPt)},
        {Step::kPacket, padding(2)},
        {Step::kPacket, padding(2)},
        {Step::kPacket, Rtp(2, 3000, true, kMediaPt)}},
       0,
       0,
       0,
       2,
       0,
       0,
       2},
      {"padding with numbers of its own between frames",
       {{Step::kPacket, Rtp(1, 0, true, kMediaPt)},
        {Step::kPacket, padding(2)},
        {Step::kPacket, padding(3)},
        {Step::kPacket, Rtp(4, 3000, true, kMediaPt)}},
       0,
       0,
       0,
       2,
       0,
       0,
       2},
      {"a gap NACKed once and resent once",
       {{Step::kPacket, Rtp(1, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(3, 0, true, kMediaPt)},
        {Step::kNack, {}, 2},
        {Step::kPacket, padding(4)},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)}},
       1,
       1,
       0,
       1,
       0,
       0,
       1},
      {"a number NACKed twice, answered twice",
       {{Step::kPacket, Rtp(1, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(3, 0, true, kMediaPt)},
        {Step::kNack, {}, 2},
        {Step::kNack, {}, 2},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)}},
       2,
       1,
       0,
       0,
       0,
       0,
       1},
      {"a lost number answered three times",
       {{Step::kPacket, Rtp(1, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(3, 0, true, kMediaPt)},
        {Step::kNack, {}, 2},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(2, 0, false, kMediaPt)}},
       1,
       1,
       1,
       0,
       2,
       0,
       1},
      {"a number NACKed after it arrived, answered twice",
       {{Step::kPacket, Rtp(1, 0, false, kMediaPt)},
        {Step::kPacket, Rtp(2, 0, true, kMediaPt)},
        {Step::kNack, {}, 2},
        {Step::kPacket, Rtp(2, 0, true, kMediaPt)},
        {Step::kPacket, Rtp(2, 0, true, kMediaPt)}},
       1,
       0,
       1,
       0,
       1,
       0,
       1},
      {"a copy nobody asked for",
       {{Step::kPacket, Rtp(1, 0, true, kMediaPt)}, {Step::kPacket, Rtp(1, 0, true, kMediaPt)}},
       0,
       0,
       0,
       0,
       1,
       0,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RtpStreamCounter counter({false, kMediaPt, 0, 0});
    for (const Step& step : c.steps) {
      if (step.kind == Step::kNack) {
        counter.OnNacked({step.nacked});
      } else {
        Feed(&counter, step.packet);
      }
    }
    const RtpStreamCounter::Counts counts = counter.counts();
    EXPECT_EQ(c.retransmitted, counts.retransmitted);
    EXPECT_EQ(c.rtx_recovered, counts.rtx_recovered);
    EXPECT_EQ(c.extra_answers, counts.extra_answers);
    EXPECT_EQ(c.padding, counts.padding);
    EXPECT_EQ(c.duplicates, counts.duplicates);
    EXPECT_EQ(c.lost, counts.lost);
    EXPECT_EQ(c.frames_complete, counts.frames_complete);
  }
}

TEST(RtpStreamCounterTest, RedundancyStandsInForLostAudioFrames) {
  RtpStreamCounter counter({true, 111, 127, 0});
  Feed(&counter, Rtp(10, 0, false, 127, Red({}, 111)));
  // Frames 960 and 1920 are lost; the packet of 2880 carries both, the second block past the
  // first one's data.
  Feed(&counter, Rtp(13, 2880, false, 127, Red({960, 1920}, 111)));
  // Frame 3840 repeats 2880, which arrived itself; a repair block (payload type 125, a 6-byte
  // header whose length counts one header byte) stands before it and is skipped.
  Bytes repeat = {0x80 | 125, 0, 0, 2, 0, 0, 0xCC};
  const Bytes red = Red({960}, 111);
  repeat.insert(repeat.end(), red.begin(), red.end());
  Feed(&counter, Rtp(14, 3840, false, 127, repeat));
  const RtpStreamCounter::Counts counts = counter.counts();
  EXPECT_EQ(2u, counts.red_recovered);
  EXPECT_EQ(2u, counts.lost);
  EXPECT_EQ(3u, counts.frames);
  EXPECT_EQ((std::vector<uint32_t>{0, 2880, 3840}), counter.frame_timestamps());
}

TEST(RtpStreamCounterTest, RepairPacketsBareOrInRedAreCountedApart) {
  RtpStreamCounter counter({false, kMediaPt, kRedPt, kFecPt});
  Feed(&counter, Rtp(1, 0, true, kRedPt, {kMediaPt, 0x65}));
  Feed(&counter, Rtp(2, 0, false, kRedPt, {kFecPt, 0}));
  Feed(&counter, Rtp(3, 0, false, kFecPt, {0}));
  Feed(&counter, Rtp(4, 3000, true, kMediaPt));
  const RtpStreamCounter::Counts counts = counter.counts();
  EXPECT_EQ(2u, counts.fec_packets);
  EXPECT_EQ(2u, counts.media);
  EXPECT_EQ(2u, counts.frames_complete);
}

TEST(RtpStreamCounterTest, BitratePerSecondAndMalformedPackets) {
  RtpStreamCounter counter({false, kMediaPt, 0, 0});
  const Bytes packet = Rtp(1, 0, true, kMediaPt, Bytes(113, 0));  // 125 bytes
  Feed(&counter, packet, 5000);
  Feed(&counter, Rtp(2, 0, true, kMediaPt, Bytes(113, 0)), 5999);
  Feed(&counter, Rtp(3, 0, true, kMediaPt, Bytes(113, 0)), 7000);
  // Too short, a wrong version, an extension running past the end: counted, not parsed.
  for (const Bytes& bad :
       {Bytes{0x80, 96}, Bytes(12, 0), Bytes{0x90, 96, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}) {
    counter.OnRtp(bad.data(), bad.size(), 7000);
  }
  const RtpStreamCounter::Counts counts = counter.counts();
  EXPECT_EQ((std::vector<uint32_t>{2000, 0, 1000 + 8 * (2 + 12 + 16)}), counts.bitrate_bps);
  EXPECT_EQ(6u, counts.received);
  EXPECT_EQ(3u, counts.media);
}

TEST(RtpStreamCounterTest, ParsesEveryNackOfACompoundPacket) {
  const Bytes rtcp = {0x81, 201,  0, 1, 0, 0, 0, 1,  // a receiver report without blocks
                      0x81, 205,  0, 4, 0, 0, 0, 1, 0, 0, 0x12, 0x34,  // NACK for 0x1234
                      0,    100,  0, 5,                                // 100, then 101 and 103
                      0xFF, 0xFF, 0, 0,                                // 65535 alone
                      0x81, 205,  0, 9};                               // cut short: ignored
  const std::map<uint32_t, std::vector<uint16_t>> nacks = ParseNacks(rtcp.data(), rtcp.size());
  ASSERT_EQ(1u, nacks.size());
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 103, 65535}), nacks.at(0x1234));
}

}  // namespace
}  // namespace qivnet
