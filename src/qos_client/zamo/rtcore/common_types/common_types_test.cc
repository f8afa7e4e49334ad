/*
 * Pins the defaults and edge cases of the shared records: absent header extensions, codec names,
 * stream ids at full length, the bitrate sum at its 32-bit limit, packet accounting and zeroed
 * codec settings. Each test builds its own record, so none depends on another. Fatal checks are
 * exercised with death tests, which match the text of the failed condition.
 */
#include "qos_client/zamo/rtcore/common_types/common_types.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rtcore_qos {
namespace {

TEST(RTPHeaderTest, DefaultHasNoExtensionsAndNoPlayoutDelay) {
  const RTPHeader header;
  EXPECT_EQ(header.extension.playout_delay.min_ms, -1);
  EXPECT_EQ(header.extension.playout_delay.max_ms, -1);
  // These three fields use all-ones values for "none", so a zero here would read as a real picture
  // id, temporal id or delta.
  const PictureIdForFecInfo& fec = header.extension.pictureIdForFec;
  EXPECT_EQ(fec.picture_id, 0xFFFF);
  EXPECT_EQ(fec.temporal_id, 0xFF);
  EXPECT_EQ(fec.ref_pic_id_delta, 0xFF);
  EXPECT_FALSE(fec.temporal_id_present || fec.ref_delta_present || fec.real_sn_present ||
               fec.extra_present);
  const RTPHeaderExtension& e = header.extension;
  EXPECT_FALSE(e.hasTransmissionTimeOffset || e.hasAbsoluteSendTime ||
               e.hasTransportSequenceNumber || e.hasAudioRankingLevel || e.hasAudioLevel ||
               e.hasVideoRotation || e.hasVideoContentType || e.has_video_timing ||
               e.hasPictureIdForFec || e.hasMediaExtData);
  EXPECT_TRUE(e.stream_id.empty() && e.repaired_stream_id.empty());
  EXPECT_EQ(header.numCSRCs, 0);
  EXPECT_EQ(header.headerLength, 0u);
}

TEST(PayloadNameToCodecTypeTest, MapsKnownNamesWithoutRegardToCase) {
  const std::pair<const char*, VideoCodecType> known[] = {
      {"h264", kVideoCodecH264}, {"rsfec", kVideoCodecRSFEC},   {"VP8", kVideoCodecVP8},
      {"vp9", kVideoCodecVP9},   {"Hevc", kVideoCodecHEVC},     {"I420", kVideoCodecI420},
      {"red", kVideoCodecRED},   {"ulpfec", kVideoCodecULPFEC}, {"GENERIC", kVideoCodecGeneric}};
  for (const auto& [name, type] : known) {
    ASSERT_TRUE(PayloadNameToCodecType(name).has_value()) << name;
    EXPECT_EQ(*PayloadNameToCodecType(name), type) << name;
  }
  // Covers the empty name, a prefix of a known name, a known name with one more character and an
  // unrelated name.
  for (const char* name : {"", "h26", "h2644", "opus"}) {
    EXPECT_FALSE(PayloadNameToCodecType(name).has_value()) << name;
  }
}

TEST(StreamIdTest, SixteenBytesHaveNoTerminator) {
  StreamId id;
  id.Set("0123456789abcdef", 16);
  EXPECT_EQ(std::memcmp(id.data(), "0123456789abcdef", 16), 0);
  EXPECT_EQ(id.size(), 16u);
  // Reuses the full id, so the terminator has to be written over the old fourth byte for the size
  // to drop to 3.
  id.Set("abc", 3);
  EXPECT_EQ(id.data()[3], 0);
  EXPECT_EQ(id.size(), 3u);
  EXPECT_FALSE(id.empty());
}

TEST(StreamIdTest, MoreThanSixteenBytesIsFatal) {
  StreamId id;
  // 17 bytes is the first size past the limit; the check stops the process before the copy.
  EXPECT_DEATH(id.Set("0123456789abcdefg", 17), "size <= kMaxSize");
}

TEST(BitrateAllocationTest, RefusesASumPastUint32AndKeepsIt) {
  BitrateAllocation allocation;
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 4294967295u));
  // One more bit per second would make the sum 2^32, so the call must fail and leave both the sum
  // and the entry as they were.
  EXPECT_FALSE(allocation.SetBitrate(0, 1, 1));
  EXPECT_EQ(allocation.get_sum_bps(), 4294967295u);
  EXPECT_EQ(allocation.GetBitrate(0, 1), 0u);
  // Replacing the entry adjusts the sum by the difference.
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 1000));
  // Setting the same value again must leave the sum alone: 1000 - 1000 + 1000. Plain accumulation
  // would end at 2500 below instead of 1500.
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 1000));
  // The last valid entry, with both indices at their maximum.
  EXPECT_TRUE(allocation.SetBitrate(4, 3, 500));
  EXPECT_EQ(allocation.get_sum_bps(), 1500u);
}

TEST(BitrateAllocationTest, IndicesOutOfRangeAreFatal) {
  BitrateAllocation allocation;
  // 5 and 4 are the first invalid spatial and temporal indices; the reading side is checked as
  // well as the writing side.
  EXPECT_DEATH(allocation.SetBitrate(5, 0, 1), "spatial_index < kMaxSpatialLayers");
  EXPECT_DEATH(allocation.GetBitrate(0, 4), "temporal_index < kMaxTemporalStreams");
}

TEST(StreamDataCountersTest, PacketsCountAsMediaOrPaddingOnly) {
  StreamDataCounters counters;
  EXPECT_EQ(counters.first_packet_time_ms, -1);
  counters.transmitted.AddPacket(12, 1000, 0);
  counters.transmitted.AddPacket(12, 0, 200);  // padding only
  counters.transmitted.AddPacket(12, 0, 0);    // empty: counts as media
  EXPECT_EQ(counters.transmitted.packets, 3u);
  EXPECT_EQ(counters.transmitted.header_bytes, 36u);
  EXPECT_EQ(counters.transmitted.payload_bytes, 1000u);
  EXPECT_EQ(counters.transmitted.padding_bytes, 200u);
  // 12 + 1000 from the first packet and 12 from the empty one; the padding-only packet gives 12 +
  // 200 = 212 below.
  EXPECT_EQ(counters.transmitted.qiv_media_bytes, 1024u);
  EXPECT_EQ(counters.transmitted.qiv_padding_bytes, 212u);
}

TEST(VideoCodecTest, StartsUnknownAndZeroed) {
  const VideoCodec codec;
  EXPECT_EQ(codec.codecType, kVideoCodecUnknown);
  EXPECT_EQ(codec.width, 0);
  // The settings share a union, so this reads memory that the constructor cleared as a whole,
  // pointers included.
  EXPECT_EQ(codec.H264().keyFrameInterval, 0);
  EXPECT_EQ(codec.H264().spsData, nullptr);
  EXPECT_TRUE(IsExtendedFecMode(4));
  EXPECT_FALSE(IsExtendedFecMode(1));
}

}  // namespace
}  // namespace rtcore_qos
