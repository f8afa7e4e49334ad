/*
 * Checks H.264 packetizing and depacketizing by building NAL units byte by byte and comparing
 * whole payloads, parsed fields, log texts and histogram samples. The sending tests run a frame
 * through a new packetizer per call and look at payload sizes, headers and markers. The receiving
 * tests hand-build single unit, STAP-A and FU-A payloads, mostly from a slice writer with chosen
 * header fields, and parse them. One test instead feeds real RTP from an ffmpeg process through a
 * loopback UDP socket. The death tests pin the messages of the fatal precondition checks.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"

namespace rtcore_qos {
namespace {

using rtp_format_test::Bytes;
using rtp_format_test::Sent;

// `size` counts the header byte: a unit of 400 has 399 body bytes, the number FU-A splits.
Bytes Nalu(uint8_t header, size_t size) { return rtp_format_test::Nalu({header}, size); }

std::vector<Sent> Packetize(const std::vector<Bytes>& nalus, size_t max_payload_len,
                            size_t reduction,
                            H264PacketizationMode mode = H264PacketizationMode::NonInterleaved) {
  RtpPacketizerH264 packetizer(max_payload_len, reduction, mode);
  return rtp_format_test::PacketizeFrame(&packetizer, nalus, max_payload_len, reduction);
}

// SPS with pic_order_cnt_type 2 padded to `size` bytes (the padding follows its stop bit).
Bytes Poc2Sps(size_t size) {
  h264_test::SpsFields fields;
  fields.poc_type = 2;
  Bytes sps = h264_test::WithHeader(0x67, h264_test::BuildSps(fields));
  // Checked before the resize, which would otherwise silently cut the end off an SPS longer than
  // `size`.
  EXPECT_LE(sps.size(), size);
  sps.resize(size, 0);
  return sps;
}

// The 1000-byte IDR slice is larger than the 400-byte unit that is fragmented in the next test,
// yet it is expected inside the STAP-A here, where smaller units precede it and the total still
// fits in 1200 bytes.
TEST(RtpPacketizerH264Test, SmallUnitsShareOneStapA) {
  const Bytes sps = Poc2Sps(10);
  const Bytes pps = Nalu(0x68, 4);
  const Bytes idr = Nalu(0x65, 1000);
  const std::vector<Sent> sent = Packetize({sps, pps, idr}, 1200, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].marker);
  Bytes expected = {0x78};  // F and NRI of the SPS, type 24
  // Each unit follows a two-byte big-endian length that counts its NAL header: the IDR slice of
  // 1000 bytes gets 0x03 0xE8.
  for (const Bytes* n : {&sps, &pps, &idr}) {
    expected.push_back(static_cast<uint8_t>(n->size() >> 8));
    expected.push_back(static_cast<uint8_t>(n->size()));
    expected.insert(expected.end(), n->begin(), n->end());
  }
  // 1 for the STAP-A header, then 2 + 10, 2 + 4 and 2 + 1000.
  ASSERT_EQ(sent[0].payload.size(), 1021u);
  EXPECT_EQ(sent[0].payload, expected);
}

TEST(RtpPacketizerH264Test, LargeUnitsAreBalancedFuAFragments) {
  const Bytes nalu = Nalu(0x65, 400);
  const std::vector<Sent> sent = Packetize({nalu}, 1200, 0);
  ASSERT_EQ(sent.size(), 2u);
  // The FU indicator keeps the F and NRI bits of 0x65 (0x60) and takes type 28, giving 0x7C. The
  // FU header holds the original type 5 plus the start bit 0x80 in the first fragment and the end
  // bit 0x40 in the last.
  EXPECT_EQ(sent[0].payload[0], 0x7C);
  EXPECT_EQ(sent[0].payload[1], 0x85);
  EXPECT_EQ(sent[1].payload[0], 0x7C);
  EXPECT_EQ(sent[1].payload[1], 0x45);
  EXPECT_FALSE(sent[0].marker);
  EXPECT_TRUE(sent[1].marker);
  Bytes body;
  // The two FU bytes replace the NAL header, so the joined fragments equal the unit without its
  // first byte.
  for (const Sent& s : sent) body.insert(body.end(), s.payload.begin() + 2, s.payload.end());
  EXPECT_EQ(body, Bytes(nalu.begin() + 1, nalu.end()));

  struct Case {
    size_t nalu_size, max_payload_len, reduction;
    std::vector<size_t> sizes;  // payload sizes as sent
  };
  // Each fragment adds 2 bytes to its share of the body. For 400, the 399 body bytes split into
  // 199 and 200, sent as 201 and 202; smaller shares go first. A reduction is spread as if it were
  // body: for 2000 with 100, 1999 + 100 splits into 1049 and 1050, and the last gives up its 100
  // to carry 950, so the packets are 1051 and 952.
  const Case cases[] = {
      {400, 1200, 0, {201, 202}},     {3000, 1200, 0, {1001, 1002, 1002}},
      {300, 1200, 0, {300}},           // below the threshold: a STAP-A of one, sent as the unit
      {300, 1200, 1, {152, 151}},      // the reduction takes it to the threshold
      {2000, 1200, 100, {1051, 952}},  // the last packet leaves 100 bytes free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nalu_size);
    SCOPED_TRACE(c.reduction);
    std::vector<size_t> sizes;
    for (const Sent& s : Packetize({Nalu(0x41, c.nalu_size)}, c.max_payload_len, c.reduction)) {
      sizes.push_back(s.payload.size());
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

// Fragmenting the first unit must not stop aggregation for the rest of the frame: the 500-byte
// unit takes two packets, and the two small ones share the third.
TEST(RtpPacketizerH264Test, UnitsAfterAFragmentedOneAreAggregatedAgain) {
  const std::vector<Sent> sent =
      Packetize({Nalu(0x65, 500), Nalu(0x41, 20), Nalu(0x41, 30)}, 1200, 0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload[0] & 0x1F, 28);
  EXPECT_EQ(sent[1].payload[0] & 0x1F, 28);
  EXPECT_EQ(sent[2].payload[0], 0x58);  // STAP-A with the NRI of the first unit
  EXPECT_EQ(sent[2].payload.size(), 1u + 2 + 20 + 2 + 30);
  EXPECT_TRUE(sent[2].marker);
}

TEST(RtpPacketizerH264Test, SingleNalUnitModeSendsEachUnitAlone) {
  const std::vector<Bytes> nalus = {Nalu(0x67, 10), Nalu(0x68, 4), Nalu(0x65, 1100)};
  // The last unit has 1200 - 50 = 1150 bytes available, so its 1100 fit. The first two would fit
  // together in one packet, but this mode does not aggregate.
  const std::vector<Sent> sent = Packetize(nalus, 1200, 50, H264PacketizationMode::SingleNalUnit);
  ASSERT_EQ(sent.size(), 3u);
  // The SPS here does not parse: it goes out as it was given.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].payload, nalus[i]);
    EXPECT_EQ(sent[i].marker, i == 2);
  }
}

TEST(RtpPacketizerH264Test, SpsIsRewrittenAndCounted) {
  rtcore::histograms::ScopedHistogramRecorderForTest histograms;
  h264_test::SpsFields reorder;  // pic_order_cnt_type 0 without VUI
  const Bytes sps_body = h264_test::BuildSps(reorder);
  const Bytes sps = h264_test::WithHeader(0x67, sps_body);
  rtc::Buffer rewritten;
  const uint8_t header = 0x67;
  // The rewriter is given the SPS without its NAL header and appends to the buffer, so the header
  // byte has to go in first for the result to compare with a whole unit.
  rewritten.AppendData(&header, 1);
  ASSERT_EQ(
      SpsVuiRewriter::ParseAndRewriteSps(sps_body.data(), sps_body.size(), nullptr, &rewritten),
      SpsVuiRewriter::kSpsRewritten);

  // Single NAL unit mode keeps the SPS in a packet of its own, so the payload can be compared
  // directly with the rewritten bytes.
  std::vector<Sent> sent =
      Packetize({sps, Nalu(0x41, 50)}, 1200, 0, H264PacketizationMode::SingleNalUnit);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, h264_test::ToBytes(rewritten));

  sent = Packetize({Poc2Sps(12)}, 1200, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Poc2Sps(12));

  Packetize({Nalu(0x67, 2)}, 1200, 0);  // no SPS at all
  // One sample per Packetize call, in call order: the rewritten SPS gives 6, the one that needs no
  // rewrite 4 and the unparsable one 7. The direct rewriter call above adds none.
  EXPECT_EQ(histograms.Samples("RtCore.Video.H264.SpsValid"), (std::vector<int>{6, 4, 7}));
}

TEST(RtpPacketizerH264DeathTest, PreconditionsAreFatal) {
  // Equal values are already fatal, since the last packet would have no room for payload.
  EXPECT_DEATH(RtpPacketizerH264(100, 100, H264PacketizationMode::NonInterleaved),
               "max_payload_len > last_packet_reduction_len");
  EXPECT_DEATH(RtpPacketizerH264(100, 0, static_cast<H264PacketizationMode>(2)),
               "Check failed: packetization_mode == H264PacketizationMode::NonInterleaved");
  // This mode cannot fragment, so a unit larger than the payload limit is fatal instead of being
  // split.
  EXPECT_DEATH(Packetize({Nalu(0x41, 300)}, 200, 0, H264PacketizationMode::SingleNalUnit),
               "Payload size left 200, fragment length 300, packetization mode SingleNalUnit");
}

// A slice NAL unit: the first header fields, the RCC size when `rcc_mbs` is given, filler.
Bytes Slice(uint8_t header, uint32_t first_mb, uint32_t slice_type, uint32_t pps_id,
            std::vector<uint32_t> rcc_mbs = {}) {
  // Fields are written in bitstream order. The Exp-Golomb codes are not byte aligned: first_mb 0,
  // slice type 5 and PPS id 0 become the bits 1, 00110 and 1, and whatever follows starts in the
  // middle of a byte.
  h264_test::BitSink b;
  b.Bits(header, 8);
  b.Ue(first_mb);
  b.Ue(slice_type);
  b.Ue(pps_id);
  // The values are sizes in macroblocks minus one: 39 stands for 40 macroblocks, or 640 pixels.
  for (uint32_t v : rcc_mbs) b.Ue(v);
  if (!rcc_mbs.empty()) b.Bits(0, 1);  // frame_cropping_flag
  for (int i = 0; i < 6; ++i) b.Bits(0xA5, 8);
  return b.Escaped();
}

// The caller picks `header`, and with it the NRI bits: 0x78 has NRI 3 and 0x58 has NRI 2. Lengths
// are written as 16 bits, so a unit must stay below 65536 bytes.
Bytes StapA(uint8_t header, const std::vector<Bytes>& nalus) {
  Bytes out = {header};
  for (const Bytes& n : nalus) {
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

using rtp_format_test::Depacketize;
using rtp_format_test::Parsed;

Parsed Depacketize(const Bytes& payload, bool non_stand_rcc = false) {
  RtpDepacketizerH264 depacketizer;
  // Must come before the parse, which reads the flag to decide whether a slice header holds a
  // picture size.
  depacketizer.SetNonStandRcc(non_stand_rcc);
  // The pointer argument selects the shared helper, not this overload again.
  return Depacketize(&depacketizer, payload);
}

TEST(RtpDepacketizerH264Test, MalformedPayloadsFailWithTheirError) {
  struct Case {
    Bytes payload;
    const char* log;
  };
  // The uncommented cases are, in order: no bytes; an FU indicator without its FU header; a length
  // field with no unit after it; one stray byte after a complete unit, too short for another
  // length; a first unit of length zero; and an FU-A nested inside a STAP-A.
  const Case cases[] = {
      {{}, "<ZAMO> Empty payload."},
      {{0x7C}, "<ZAMO> FU-A NAL units truncated."},
      {{0x78, 0x00, 0x01}, "<ZAMO> StapA header truncated."},
      // The second length field claims 16 bytes where 2 are left.
      {{0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x10, 0x68, 0xCE},
       "<ZAMO> StapA packet with incorrect NALU packet lengths."},
      {{0x78, 0x00, 0x02, 0x67, 0x42, 0x00},
       "<ZAMO> StapA packet with incorrect NALU packet lengths."},
      {{0x78, 0x00, 0x00, 0x00, 0x01, 0x41}, "<ZAMO> STAP-A packet too short"},
      {{0x78, 0x00, 0x02, 0x7C, 0x85}, "<ZAMO> Unexpected STAP-A or FU-A received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Created anew for each case and before the parse, so a message from an earlier case cannot
    // satisfy the check.
    h264_test::LogCapture log;
    EXPECT_FALSE(Depacketize(c.payload).ok);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST(RtpDepacketizerH264Test, FuAStartGetsItsNalHeaderBack) {
  const Bytes idr = Slice(0x65, 0, 7, 3);
  Bytes start = {0x7C, 0x85};  // NRI 3, start of type 5
  start.insert(start.end(), idr.begin() + 1, idr.end());
  // The same object parses both payloads, so the second part also shows that the header rebuilt
  // for the start fragment does not leak into the next result.
  RtpDepacketizerH264 depacketizer;
  Parsed p = Depacketize(&depacketizer, start);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.out.frame_type, kVideoFrameKey);
  EXPECT_TRUE(p.out.video.is_first_packet_in_frame);
  EXPECT_EQ(p.out.video.codec, kRtpVideoH264);
  EXPECT_EQ(p.out.video.h264.packetization_type, kH264FuA);
  EXPECT_EQ(p.out.video.h264.nalu_type, 5);
  // The NAL header is rebuilt from the NRI bits of 0x7C (0x60) and the type in 0x85 (5), giving
  // 0x65 again in front of the slice bytes.
  EXPECT_EQ(p.payload, idr);
  ASSERT_EQ(p.out.video.h264.nalus_length, 1u);
  EXPECT_EQ(p.out.video.h264.nalus[0].type, 5);
  // A slice header names a PPS and no SPS, so the SPS id stays at -1.
  EXPECT_EQ(p.out.video.h264.nalus[0].sps_id, -1);
  EXPECT_EQ(p.out.video.h264.nalus[0].pps_id, 3);
  EXPECT_EQ(p.out.video.h264.nalus[0].nal_ref_idc, 3);
  EXPECT_FALSE(p.out.video.h264.frame_begin);

  // A later fragment: the bytes after the FU header, no entry.
  p = Depacketize(&depacketizer, {0x7C, 0x45, 0x11, 0x22, 0x33});
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.out.video.is_first_packet_in_frame);
  EXPECT_EQ(p.payload, (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(p.out.video.h264.nalus_length, 0u);
}

TEST(RtpDepacketizerH264Test, FrameBeginMarksTheFirstSliceOfAPicture) {
  const Bytes sei = {0x06, 0x05, 0x01, 0xFF, 0x80};
  const Bytes aud = {0x09, 0xF0};
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  struct Case {
    const char* name;
    Bytes payload;
    bool frame_begin;
  };
  // The first slice in the packet decides: a slice at macroblock 5 followed by one at 0 does not
  // begin a frame. Delimiter, SEI and PPS units ahead of a P slice at 0 do not hide it, while an
  // IDR slice, alone or after a delimiter, does not set the flag. In the hand-written payload 0xE0
  // starts with the bits 111, which read as macroblock 0, slice type 0 and PPS id 0.
  const Case cases[] = {
      {"P slice at macroblock 0", Slice(0x41, 0, 5, 0), true},
      {"P slice at macroblock 5", Slice(0x41, 5, 5, 0), false},
      {"SEI, then a P slice at 0", StapA(0x78, {sei, Slice(0x41, 0, 5, 0)}), true},
      {"SEI, then a P slice at 5", StapA(0x78, {sei, Slice(0x41, 5, 5, 0)}), false},
      {"IDR slice alone", Slice(0x65, 0, 7, 0), false},
      {"delimiter, then a P slice at 0 (as received)",
       {0x78, 0x00, 0x02, 0x09, 0xF0, 0x00, 0x06, 0x41, 0xE0, 0x11, 0x22, 0x33, 0x44},
       true},
      {"delimiter and SEI, then a P slice at 0", StapA(0x78, {aud, sei, Slice(0x41, 0, 5, 0)}),
       true},
      {"delimiter, SEI and PPS, then a P slice at 0",
       StapA(0x78, {aud, sei, pps, Slice(0x41, 0, 5, 0)}), true},
      {"delimiter, then a P slice at 5", StapA(0x78, {aud, Slice(0x41, 5, 5, 0)}), false},
      {"delimiter, then an IDR slice", StapA(0x78, {aud, Slice(0x65, 0, 7, 0)}), false},
      {"a P slice at 5, then one at 0", StapA(0x78, {Slice(0x41, 5, 5, 0), Slice(0x41, 0, 5, 0)}),
       false},
      {"FU-A start of a P slice at 0",
       [] {
         // 0x5C combines the NRI bits of 0x41 with type 28, and 0x81 is the start bit with type 1.
         // The slice's own header byte is skipped because these two bytes carry it.
         Bytes fu = {0x5C, 0x81};
         const Bytes slice = Slice(0x41, 0, 5, 0);
         fu.insert(fu.end(), slice.begin() + 1, slice.end());
         return fu;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Depacketize(c.payload);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.out.video.h264.frame_begin, c.frame_begin);
  }
}

// A standard payloader (ffmpeg's RTP muxer over libx264 with access unit delimiters)
// aggregates each picture's delimiter with its slice in one STAP-A: every picture must still
// have a packet that begins it.
TEST(RtpDepacketizerH264Test, EveryPictureOfAStandardPayloaderBegins) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for the
  // command. Binding before ffmpeg starts means the packets have a socket to arrive at.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t length = sizeof(addr);
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length));
  const int buffer = 1 << 20;
  // Nothing is read until ffmpeg has exited, so the whole stream has to wait in the receive
  // buffer.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  constexpr int kPictures = 30;
  const std::string command =
      "ffmpeg -v error -f lavfi -i testsrc=size=64x64:rate=30 -frames:v " +
      std::to_string(kPictures) +
      " -c:v libx264 -preset ultrafast -tune zerolatency -x264-params aud=1 -f rtp "
      "rtp://127.0.0.1:" +
      std::to_string(ntohs(addr.sin_port)) + "?pkt_size=1200 > /dev/null";
  ASSERT_EQ(0, std::system(command.c_str())) << "ffmpeg with libx264 is needed";

  std::map<uint32_t, bool> begun;  // by RTP timestamp
  int aggregated_delimiters = 0;
  uint8_t packet[2048];
  for (;;) {
    // The sender has finished, so an empty queue means the end of the stream: MSG_DONTWAIT makes
    // recv fail then instead of blocking forever.
    const ssize_t n = recv(fd, packet, sizeof(packet), MSG_DONTWAIT);
    if (n <= 0) break;
    ASSERT_GT(n, 12);
    // The mask drops the two version bits and leaves padding, extension and CSRC count. With all
    // of them zero, the payload starts right after the 12-byte fixed header.
    ASSERT_EQ(0, packet[0] & 0x3f) << "no CSRCs, extension or padding expected";
    // The timestamp is big-endian in bytes 4 to 7. The top byte is widened to unsigned first,
    // since shifting a promoted int by 24 could reach the sign bit.
    const uint32_t timestamp = static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 |
                               packet[6] << 8 | packet[7];
    const Bytes payload(packet + 12, packet + n);
    // Byte 3 is the NAL header of the first aggregated unit, after the STAP-A header and a
    // two-byte length. Type 9 is the access unit delimiter.
    if ((payload[0] & 0x1f) == 24 && payload.size() > 3 && (payload[3] & 0x1f) == 9) {
      ++aggregated_delimiters;
    }
    const Parsed p = Depacketize(payload);
    ASSERT_TRUE(p.ok);
    // Packets of one picture share a timestamp, so a picture counts as begun if at least one of
    // its packets says so. A new map entry starts as false.
    begun[timestamp] = begun[timestamp] || p.out.video.h264.frame_begin;
  }
  close(fd);
  EXPECT_EQ(kPictures, static_cast<int>(begun.size()));
  // Without this the test could pass on a stream that never puts a delimiter and a slice in one
  // packet.
  EXPECT_GT(aggregated_delimiters, kPictures / 2);  // the case this is about
  int begun_count = 0;
  for (const auto& [timestamp, begins] : begun) begun_count += begins;
  EXPECT_EQ(kPictures, begun_count);
}

TEST(RtpDepacketizerH264Test, StapASpsIsRewrittenWithItsLengthField) {
  rtcore::histograms::ScopedHistogramRecorderForTest histograms;
  h264_test::SpsFields fields;  // pic_order_cnt_type 0 without VUI
  // 40 and 30 macroblocks of 16 pixels give the 640x480 expected below.
  fields.width_mbs = 40;
  fields.height_map_units = 30;
  const Bytes sps_body = h264_test::BuildSps(fields);
  const Bytes sps = h264_test::WithHeader(0x67, sps_body);
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = Slice(0x65, 0, 7, 0);
  rtc::Buffer rewritten;
  rewritten.AppendData(sps.data(), 1);
  ASSERT_EQ(
      SpsVuiRewriter::ParseAndRewriteSps(sps_body.data(), sps_body.size(), nullptr, &rewritten),
      SpsVuiRewriter::kSpsRewritten);

  const Parsed p = Depacketize(StapA(0x78, {sps, pps, idr}));
  ASSERT_TRUE(p.ok);
  // The expected payload is built from the rewritten SPS, so its length field must match the new
  // size, and the PPS and IDR slice must follow unchanged at their shifted positions.
  EXPECT_EQ(p.payload, StapA(0x78, {h264_test::ToBytes(rewritten), pps, idr}));
  EXPECT_EQ(p.out.frame_type, kVideoFrameKey);
  EXPECT_EQ(p.out.video.width, 640);
  EXPECT_EQ(p.out.video.height, 480);
  // With an SPS in front, the packet begins a frame even though its slice is IDR, unlike the
  // delimiter and IDR case above.
  EXPECT_TRUE(p.out.video.h264.frame_begin);
  EXPECT_EQ(p.out.video.h264.packetization_type, kH264StapA);
  EXPECT_EQ(p.out.video.h264.nalu_type, 7);
  ASSERT_EQ(p.out.video.h264.nalus_length, 3u);
  EXPECT_EQ(p.out.video.h264.nalus[0].sps_id, 0);
  // After the PPS header, 0xCE starts with two 1 bits, each an Exp-Golomb zero: PPS id 0, then SPS
  // id 0.
  EXPECT_EQ(p.out.video.h264.nalus[1].pps_id, 0);
  EXPECT_EQ(p.out.video.h264.nalus[1].sps_id, 0);
  EXPECT_EQ(p.out.video.h264.nalus[2].type, 5);

  // An SPS that needs no rewrite comes through as received; one that does not parse too.
  const Bytes poc2 = Poc2Sps(12);
  EXPECT_EQ(Depacketize(poc2).payload, poc2);
  const Bytes junk = {0x67, 0xFF};
  h264_test::LogCapture log;
  const Parsed bad = Depacketize(junk);
  // An unparsable SPS does not fail the packet: it still counts as a key frame and passes through,
  // leaving a warning in the log.
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.payload, junk);
  EXPECT_EQ(bad.out.frame_type, kVideoFrameKey);
  EXPECT_TRUE(log.Contains("<ZAMO> Failed to parse SPS id from SPS slice.")) << log.Text();
  // The receiving side's samples for rewritten, unchanged and unparsable SPS are 2, 0 and 3, each
  // 4 below those of the sending side.
  EXPECT_EQ(histograms.Samples("RtCore.Video.H264.SpsValid"), (std::vector<int>{2, 0, 3}));
}

TEST(RtpDepacketizerH264Test, KeepsTheIdsOfTenUnits) {
  std::vector<Bytes> slices;
  // The index serves as both first macroblock and PPS id, so each entry can be matched to its
  // slice. The eleventh slice gets no entry, yet the packet still parses.
  for (uint32_t i = 0; i < 11; ++i) slices.push_back(Slice(0x41, i, 5, i));
  h264_test::LogCapture log;
  const Parsed p = Depacketize(StapA(0x58, slices));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.out.video.h264.nalus_length, 10u);
  EXPECT_EQ(p.out.video.h264.nalus[9].pps_id, 9);
  EXPECT_EQ(p.out.video.h264.nalus[9].nal_ref_idc, 2);
  EXPECT_EQ(log.Count("<ZAMO> Received packet containing more than 10 NAL units. Will not keep "
                      "track sps and pps ids for all of them."),
            1);
}

TEST(RtpDepacketizerH264Test, RccSliceHeadersGiveThePictureSize) {
  // (39 + 1) * 16 = 640 and (21 + 1) * 16 = 352.
  const Bytes p_slice = Slice(0x41, 0, 5, 0, {39, 21});
  Bytes fu_start = {0x5C, 0x81};
  fu_start.insert(fu_start.end(), p_slice.begin() + 1, p_slice.end());
  for (const Bytes& payload : {p_slice, fu_start}) {
    Parsed p = Depacketize(payload, true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.out.video.width, 640);
    EXPECT_EQ(p.out.video.height, 352);
    // The same bytes from a standard stream are not read for a size.
    p = Depacketize(payload, false);
    EXPECT_EQ(p.out.video.width, 0);
  }
  // I slices carry no size.
  EXPECT_EQ(Depacketize(Slice(0x41, 0, 7, 0), true).out.video.width, 0);
  h264_test::LogCapture log;
  // The header ends after pic_parameter_set_id: the slice still goes on, without a size.
  const Bytes cut = Slice(0x41, 0, 5, 0);
  // Two bytes hold the NAL header, the seven bits of the three header fields and a single filler
  // bit, too little for both a width and a height.
  EXPECT_TRUE(Depacketize(Bytes(cut.begin(), cut.begin() + 2), true).ok);
  EXPECT_TRUE(
      log.Contains("<ZAMO> Failed to parse width and height in RCC slice header in "
                   "ProcessStapAOrSingleNalu!"))
      << log.Text();
}

TEST(RtpDepacketizerH264DeathTest, NullOutputIsFatal) {
  RtpDepacketizerH264 depacketizer;
  // A well-formed slice start, so the null output is the reason for the failure.
  const uint8_t payload[] = {0x41, 0x80};
  EXPECT_DEATH(depacketizer.Parse(nullptr, payload, sizeof(payload)),
               "Check failed: parsed_payload != nullptr");
}

}  // namespace
}  // namespace rtcore_qos
