/*
 * Drives the tracker with small hand-built packets and compares the returned action, the rewritten
 * payload and the logged warnings, then checks the sprop text decoder on its own. The NAL unit
 * list that the tracker consults is filled in separately from the payload bytes, so a test can
 * claim any ids without encoding them. One test uses a real encoded picture, because out-of-band
 * parameter sets have to get through the parsers.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sps_pps_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sprop_parameter_sets.h"
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

using Bytes = std::vector<uint8_t>;

// The packet starts with no NAL unit entries and no dimensions set here; tests add what they need.
// The first flag controls the start code, while frame_begin controls the parameter set lookup for
// IDR entries.
VCMReceivedPacket MakePacket(const Bytes& payload, bool first, bool frame_begin,
                             uint8_t packetization = kH264SingleNalu) {
  VCMReceivedPacket packet;
  packet.codec = kVcmCodecH264;
  packet.sizeBytes = payload.size();
  packet.dataPtr.reset(new uint8_t[payload.size()]);
  std::memcpy(packet.dataPtr.get(), payload.data(), payload.size());
  packet.video_header.is_first_packet_in_frame = first;
  packet.video_header.h264.frame_begin = frame_begin;
  packet.video_header.h264.packetization_type = packetization;
  return packet;
}

// An id of -1 stands for one that this unit type does not carry or that is missing.
void AddNalu(VCMReceivedPacket* packet, uint8_t type, int sps_id, int pps_id) {
  NaluEntry entry;
  entry.type = type;
  entry.sps_id = sps_id;
  entry.pps_id = pps_id;
  packet->video_header.h264.AddNalu(entry);
}

Bytes PayloadOf(const VCMReceivedPacket& packet) {
  return Bytes(packet.dataPtr.get(), packet.dataPtr.get() + packet.sizeBytes);
}

TEST(SpsPpsTrackerTest, NonFirstFragmentIsCopiedWithoutStartCode) {
  SpsPpsTracker tracker;
  VCMReceivedPacket packet = MakePacket({0xAA, 0xBB}, false, false, kH264FuA);
  // PPS 0 is unknown to this tracker, yet the packet is inserted because frame_begin is false and
  // the lookup is skipped.
  AddNalu(&packet, H264::kIdr, -1, 0);
  EXPECT_EQ(tracker.FixBitstream(&packet), SpsPpsTracker::kInsert);
  EXPECT_EQ(PayloadOf(packet), (Bytes{0xAA, 0xBB}));

  // Being first in the frame is enough for a start code, even with an empty NAL unit list.
  VCMReceivedPacket first = MakePacket({0x65, 0x88}, true, false);
  EXPECT_EQ(tracker.FixBitstream(&first), SpsPpsTracker::kInsert);
  EXPECT_EQ(PayloadOf(first), (Bytes{0, 0, 0, 1, 0x65, 0x88}));
}

TEST(SpsPpsTrackerTest, AggregationPacketIsSplitAfterItsParameterSetsAreRecorded) {
  SpsPpsTracker tracker;
  // One header byte, then units of 2, 2 and 3 bytes, each behind a two-byte length.
  const Bytes stap = {0x18, 0, 2, 0x67, 1, 0, 2, 0x68, 2, 0, 3, 0x65, 3, 4};
  VCMReceivedPacket packet = MakePacket(stap, true, true, kH264StapA);
  AddNalu(&packet, H264::kSps, 0, -1);
  AddNalu(&packet, H264::kPps, 0, 0);
  AddNalu(&packet, H264::kIdr, -1, 0);
  packet.width = 320;
  // kInsert shows that the SPS and PPS entries were recorded before the IDR entry was looked up;
  // otherwise a key frame would be requested. Their bytes appear once in the output, since in-band
  // entries hold no data to prepend.
  EXPECT_EQ(tracker.FixBitstream(&packet), SpsPpsTracker::kInsert);
  EXPECT_EQ(PayloadOf(packet),
            (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 4}));
}

TEST(SpsPpsTrackerTest, CorruptAggregationPacketsAreDropped) {
  SpsPpsTracker tracker;
  // The first payload promises 5 bytes but has 1. The second holds a complete one-byte unit
  // followed by a lone byte, too short for another length field.
  for (const Bytes& stap : {Bytes{0x18, 0, 5, 0x65}, Bytes{0x18, 0, 1, 0x65, 0}}) {
    VCMReceivedPacket packet = MakePacket(stap, true, false, kH264StapA);
    EXPECT_EQ(tracker.FixBitstream(&packet), SpsPpsTracker::kDrop);
  }
}

TEST(SpsPpsTrackerTest, IdrWithUnknownParameterSetsAsksForAKeyFrameOnlyAtPictureStart) {
  rtc::LogCaptureForTest logs;
  SpsPpsTracker tracker;
  // First packet in the frame but not the beginning of a picture, so the unknown PPS 3 goes
  // unnoticed.
  VCMReceivedPacket later_slice = MakePacket({0x65}, true, false);
  AddNalu(&later_slice, H264::kIdr, -1, 3);
  EXPECT_EQ(tracker.FixBitstream(&later_slice), SpsPpsTracker::kInsert);

  VCMReceivedPacket no_pps_id = MakePacket({0x65}, true, true);
  AddNalu(&no_pps_id, H264::kIdr, -1, -1);
  EXPECT_EQ(tracker.FixBitstream(&no_pps_id), SpsPpsTracker::kRequestKeyframe);
  VCMReceivedPacket unknown_pps = MakePacket({0x65}, true, true);
  AddNalu(&unknown_pps, H264::kIdr, -1, 3);
  EXPECT_EQ(tracker.FixBitstream(&unknown_pps), SpsPpsTracker::kRequestKeyframe);
  // Records PPS 3 as referring to SPS 4, so the next IDR passes the PPS lookup and fails one step
  // later, on the SPS.
  VCMReceivedPacket pps_only = MakePacket({0x68}, true, true);
  AddNalu(&pps_only, H264::kPps, 4, 3);
  tracker.FixBitstream(&pps_only);
  VCMReceivedPacket unknown_sps = MakePacket({0x65}, true, true);
  AddNalu(&unknown_sps, H264::kIdr, -1, 3);
  EXPECT_EQ(tracker.FixBitstream(&unknown_sps), SpsPpsTracker::kRequestKeyframe);
  EXPECT_TRUE(logs.Contains("No PPS id in IDR nalu."));
  // The "<<" belongs to the logged message and has to match literally.
  EXPECT_TRUE(logs.Contains("No PPS with id << 3 received"));
  EXPECT_TRUE(logs.Contains("No SPS with id << 4 received"));
}

TEST(SpsPpsTrackerTest, OutOfBandParameterSetsArePrependedToIdrPictures) {
  h264_test::EncodeOptions options;
  options.frames = 1;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_FALSE(pictures.empty());
  const Bytes& au = pictures[0].data;
  Bytes sps, pps;
  // The indices delimit each unit without its start code, so nalu[0] is the header byte, as
  // InsertSpsPps expects.
  for (const auto& index : rtcore::H264::FindNaluIndices(au.data(), au.size())) {
    const Bytes nalu(au.begin() + index.payload_start_offset,
                     au.begin() + index.payload_start_offset + index.payload_size);
    if ((nalu[0] & 0x1f) == H264::kSps) sps = nalu;
    if ((nalu[0] & 0x1f) == H264::kPps) pps = nalu;
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());

  // Through the sprop text, as the receiver gets them.
  SpropParameterSets sprop;
  ASSERT_TRUE(sprop.Decode(rtc::Base64::Encode(sps.data(), sps.size()) + "," +
                           rtc::Base64::Encode(pps.data(), pps.size())));
  SpsPpsTracker tracker;
  tracker.InsertSpsPps(sprop.sps_nalu(), sprop.pps_nalu());

  VCMReceivedPacket idr = MakePacket({0x65, 0x11}, true, true);
  // The IDR refers to PPS 0, so the prepend happens only if the encoder's PPS has that id.
  AddNalu(&idr, H264::kIdr, -1, 0);
  ASSERT_EQ(tracker.FixBitstream(&idr), SpsPpsTracker::kInsert);
  // Expected order is SPS, PPS, then the slice, with a start code before each.
  Bytes expected = {0, 0, 0, 1};
  expected.insert(expected.end(), sps.begin(), sps.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), pps.begin(), pps.end());
  expected.insert(expected.end(), {0, 0, 0, 1, 0x65, 0x11});
  EXPECT_EQ(PayloadOf(idr), expected);
  // MakePacket sets no dimensions; these were parsed from the SPS and copied to the packet when
  // the IDR was looked up.
  EXPECT_EQ(idr.width, 320);
  EXPECT_EQ(idr.height, 240);
}

TEST(SpsPpsTrackerTest, BadOutOfBandParameterSetsAreNotStored) {
  rtc::LogCaptureForTest logs;
  SpsPpsTracker tracker;
  // Each call gets one step further. Here the first set has header 0x68, whose type is 8 rather
  // than 7.
  tracker.InsertSpsPps({0x68, 1}, {0x68, 1});
  EXPECT_TRUE(logs.Contains("SPS Nalu header missing"));
  tracker.InsertSpsPps({}, {0x68});
  EXPECT_TRUE(logs.Contains("SPS size  0 is smaller than 1"));
  // Both headers are right, so this pair reaches the parsers and fails there.
  tracker.InsertSpsPps({0x67, 0xFF}, {0x68, 0xFF});
  EXPECT_TRUE(logs.Contains("Failed to parse SPS."));
  VCMReceivedPacket idr = MakePacket({0x65}, true, true);
  AddNalu(&idr, H264::kIdr, -1, 0);
  // A key frame request shows that no usable pair with PPS 0 was left behind by the calls above.
  EXPECT_EQ(tracker.FixBitstream(&idr), SpsPpsTracker::kRequestKeyframe);
}

TEST(SpropParameterSetsTest, SplitsAtTheFirstCommaAndDecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // In order: a valid pair, an empty SPS, an empty PPS, no comma, a second comma inside the PPS
  // part, and a space inside the SPS part.
  const Case cases[] = {
      {"Z0IACpZTBYmI,aMljiA==", true},   {",aMljiA==", false},
      {"Z0IACpZTBYmI,", false},          {"Z0IACpZTBYmI", false},
      {"Z0IACpZTBYmI,aM,ljiA==", false}, {"Z0IACpZ TBYmI,aMljiA==", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SpropParameterSets sprop;
    EXPECT_EQ(sprop.Decode(c.text), c.ok);
  }
  SpropParameterSets sprop;
  ASSERT_TRUE(sprop.Decode("Z0IACpZTBYmI,aMljiA=="));
  // Twelve Base64 characters give 9 bytes; the eight of the PPS, two of them padding, give 4.
  EXPECT_EQ(sprop.sps_nalu(), (Bytes{0x67, 0x42, 0x00, 0x0a, 0x96, 0x53, 0x05, 0x89, 0x88}));
  EXPECT_EQ(sprop.pps_nalu(), (Bytes{0x68, 0xc9, 0x63, 0x88}));
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
