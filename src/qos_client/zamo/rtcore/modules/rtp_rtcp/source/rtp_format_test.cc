/*
 * Tests the payload formats through their common interface. One part checks which packetizer and
 * depacketizer the factories return for each codec. The other encodes short H.264 and HEVC clips,
 * splits each picture into NAL units, sends them through a packetizer and a depacketizer, and
 * compares the reassembled units with the originals. The expected H.264 units first pass through
 * the same SPS rewriting that the sender applies.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"

namespace rtcore_qos {
namespace {

using rtp_format_test::Bytes;

TEST(RtpFormatTest, FactoriesPickTheFormatOfTheCodec) {
  RtpVideoHeaderH264 h264;
  // The H.264 header is handed to the factory for every codec in the table, though the death test
  // below shows that H.264 cannot do without it.
  h264.packetization_mode = H264PacketizationMode::SingleNalUnit;
  struct Case {
    RtpVideoCodecTypes type;
    const char* packetizer;  // null: none
    bool depacketizer;
  };
  const Case cases[] = {
      {kRtpVideoGeneric, "RtpPacketizerGeneric", true},
      {kRtpVideoH264, "RtpPacketizerH264", true},
      {kRtpVideoHevc, "RtpPacketizerHEVC", true},
      {kRtpVideoVp8, nullptr, false},
      {kRtpVideoVp9, nullptr, false},
      {kRtpVideoNone, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<RtpPacketizer> packetizer =
        RtpPacketizer::Create(c.type, 1200, 0, &h264, kVideoFrameKey);
    // A null name stands for a codec without a packetizer, where the factory must return null and
    // not some fallback.
    if (c.packetizer) {
      ASSERT_TRUE(packetizer);
      EXPECT_EQ(std::string(packetizer->ClassName()), c.packetizer);
      EXPECT_EQ(packetizer->PacketProtection(), 1);
      EXPECT_EQ(packetizer->PacketStorage(0), 1);
    } else {
      EXPECT_FALSE(packetizer);
    }
    EXPECT_EQ(RtpDepacketizer::Create(c.type) != nullptr, c.depacketizer);
  }
}

TEST(RtpFormatDeathTest, H264NeedsItsCodecHeader) {
  EXPECT_DEATH(RtpPacketizer::Create(kRtpVideoH264, 1200, 0, nullptr, kVideoFrameKey),
               "Check failed: rtp_type_header");
}

// The NAL units of an Annex B access unit, headers included.
std::vector<Bytes> SplitNalus(const Bytes& au) {
  std::vector<Bytes> nalus;
  for (const H264::NaluIndex& i : H264::FindNaluIndices(au.data(), au.size())) {
    // The range starts at the payload offset, so the Annex B start code is left out and the NAL
    // header is the first byte.
    nalus.emplace_back(au.begin() + i.payload_start_offset,
                       au.begin() + i.payload_start_offset + i.payload_size);
  }
  return nalus;
}

// What the receiver should get back: every H.264 SPS in the form the packetizer sends it.
// Counts the SPSs that the packetizer rewrites.
std::vector<Bytes> Expected(std::vector<Bytes> nalus, bool h264, int* rewritten_count) {
  // HEVC units are expected back byte for byte, with no SPS rewriting.
  if (!h264) return nalus;
  for (Bytes& nalu : nalus) {
    if (H264::ParseNaluType(nalu[0]) != H264::kSps) continue;
    // The buffer starts with the NAL header byte because the rewriter is given only what follows
    // it; the result can then replace the whole unit.
    rtc::Buffer rewritten(nalu.data(), 1);
    if (SpsVuiRewriter::ParseAndRewriteSps(nalu.data() + 1, nalu.size() - 1, nullptr, &rewritten) ==
        SpsVuiRewriter::kSpsRewritten) {
      nalu.assign(rewritten.data(), rewritten.data() + rewritten.size());
      ++*rewritten_count;
    }
  }
  return nalus;
}

// One round trip: the codec and clip to encode and the packet limits to send it with. The mode
// matters to H.264 only.
struct RoundTrip {
  const char* name;
  RtpVideoCodecTypes type;
  H264PacketizationMode mode;
  bool b_frames;  // pic_order_cnt_type 0 and a VUI that allows reordering
  int width, height;
  size_t max_payload_len, reduction;
};

TEST(RtpFormatTest, EncodedFramesComeBackAsTheSameNalUnits) {
  // The HEVC size 642x362 is not a multiple of 8, so the coded picture is larger and the parsed
  // size is right only if cropping is applied. The limit of 300 forces far more fragmentation than
  // 1200 does.
  const RoundTrip cases[] = {
      {"H.264 non-interleaved", kRtpVideoH264, H264PacketizationMode::NonInterleaved, false, 640,
       360, 1200, 0},
      {"H.264 rewritten SPS", kRtpVideoH264, H264PacketizationMode::NonInterleaved, true, 320, 240,
       1000, 40},
      {"H.264 single NAL unit", kRtpVideoH264, H264PacketizationMode::SingleNalUnit, false, 640,
       360, 60000, 20},
      {"HEVC", kRtpVideoHevc, H264PacketizationMode::NonInterleaved, false, 642, 362, 1200, 30},
      {"HEVC small packets", kRtpVideoHevc, H264PacketizationMode::NonInterleaved, false, 320, 240,
       300, 0},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const bool h264 = c.type == kRtpVideoH264;
    h264_test::EncodeOptions o;
    o.width = c.width;
    o.height = c.height;
    o.frames = 3;
    if (c.b_frames) {
      o.b_frames = 2;
      o.preset = "medium";
    }
    const std::vector<h264_test::EncodedPicture> pictures =
        h264 ? h264_test::EncodeX264(o) : h264_test::EncodeX265(o);
    ASSERT_EQ(pictures.size(), 3u);
    RtpVideoHeaderH264 codec_header;
    codec_header.packetization_mode = c.mode;
    for (const h264_test::EncodedPicture& picture : pictures) {
      const std::vector<Bytes> nalus = SplitNalus(picture.data);
      // Each picture gets its own packetizer, matching the one SetPayloadData call that
      // PacketizeFrame makes.
      std::unique_ptr<RtpPacketizer> packetizer =
          RtpPacketizer::Create(c.type, c.max_payload_len, c.reduction, &codec_header,
                                picture.key ? kVideoFrameKey : kVideoFrameDelta);
      const std::vector<rtp_format_test::Sent> sent =
          rtp_format_test::PacketizeFrame(packetizer.get(), nalus, c.max_payload_len, c.reduction);

      rtp_format_test::NaluAssembler assembler;
      bool key = false;
      bool sized = false;
      int frame_begins = 0;
      for (size_t i = 0; i < sent.size(); ++i) {
        // A new depacketizer per packet shows that parsing needs no state from earlier packets;
        // only the assembler joins fragments, so the packets must reach it in order.
        std::unique_ptr<RtpDepacketizer> depacketizer = RtpDepacketizer::Create(c.type);
        DepacketizedPayload parsed;
        ASSERT_TRUE(depacketizer->Parse(&parsed, sent[i].payload.data(), sent[i].payload.size()));
        if (parsed.video.h264.frame_begin) ++frame_begins;
        key = key || parsed.frame_type == kVideoFrameKey;
        // A width of 0 means that the packet brought no picture size. Where one is present it must
        // match the encoder's.
        if (parsed.video.width != 0) {
          sized = true;
          EXPECT_EQ(parsed.video.width, c.width);
          EXPECT_EQ(parsed.video.height, c.height);
        }
        assembler.Add(parsed);
      }
      int rewritten = 0;
      // Expected also counts the rewritten SPSs, so this comparison has to run before the check of
      // the count.
      EXPECT_EQ(assembler.nalus, Expected(nalus, h264, &rewritten));
      // Only the clip with B-frames has an SPS that needs rewriting, and only its key picture
      // carries one.
      EXPECT_EQ(rewritten, c.b_frames && picture.key ? 1 : 0);
      // One key packet is enough to make the picture key, since not every packet of a key picture
      // reports it.
      EXPECT_EQ(key, picture.key);
      EXPECT_EQ(sized, picture.key);
      // The start of a picture must be flagged exactly once, however many units and packets it
      // takes. For HEVC the VPS flags a key picture and the first slice flags a delta one.
      EXPECT_EQ(frame_begins, 1);
    }
  }
}

}  // namespace
}  // namespace rtcore_qos
