/*
 * Tests the extension map, the value codecs, some RTP helper functions and the header parser, from
 * the smallest piece to the whole packet. The codec tests compare against literal wire bytes, so a
 * mistake made alike in reading and writing cannot hide in a round trip. The parser tests build
 * packets by hand or with a small helper that wraps extension elements in a valid header. Most
 * expectations on failure concern the return value, with captured log text used where it tells
 * which refusal happened. The last test runs registration and parsing on two threads.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpHeaderExtensionMapTest, RegistersWithinIdRangeAndRefusesTakenIds) {
  RtpHeaderExtensionMap map;
  EXPECT_EQ(map.GetId(kRtpExtensionAbsoluteSendTime), 0);
  // With nothing registered the block vanishes altogether; there is no bare four-byte header.
  EXPECT_EQ(map.TotalLengthInBytes({{kRtpExtensionAudioLevel, 1}}), 0u);

  rtc::LogCaptureForTest log;
  // 0 and 16 lie just outside the id range, and 15 is its upper end.
  EXPECT_FALSE(map.RegisterByType(0, kRtpExtensionAudioLevel));
  EXPECT_FALSE(map.RegisterByType(16, kRtpExtensionAudioLevel));
  EXPECT_TRUE(map.RegisterByType(15, kRtpExtensionVideoRotation));
  EXPECT_TRUE(map.RegisterByUri(3, kUriAbsoluteSendTime));
  // Repeating the same pair succeeds, while another kind asking for id 3 on the next line is
  // refused.
  EXPECT_TRUE(map.RegisterByUri(3, kUriAbsoluteSendTime));
  EXPECT_FALSE(map.RegisterByType(3, kRtpExtensionAudioLevel));
  EXPECT_TRUE(log.Contains("Id already in use by extension type 3"));
  EXPECT_FALSE(map.RegisterByUri(4, "urn:unknown"));
  EXPECT_TRUE(log.Contains("Unknown extension uri:'urn:unknown', id: 4."));
  // The count of kinds is not itself a kind and has no URI, so it is refused although id 5 is
  // free.
  EXPECT_FALSE(map.RegisterByType(5, kRtpExtensionNumberOfExtensions));

  EXPECT_EQ(map.GetType(3), kRtpExtensionAbsoluteSendTime);
  EXPECT_EQ(map.GetId(kRtpExtensionAbsoluteSendTime), 3);
  EXPECT_EQ(map.GetType(4), kRtpExtensionNone);

  EXPECT_TRUE(map.RegisterByType(2, kRtpExtensionAudioLevel));
  // The two registered kinds need (3 + 1) + (1 + 1) = 6 bytes, plus 4 for the block header,
  // rounded up from 10 to 12. The transport sequence number has no id yet and adds nothing.
  EXPECT_EQ(map.TotalLengthInBytes({{kRtpExtensionAbsoluteSendTime, 3},
                                    {kRtpExtensionAudioLevel, 1},
                                    {kRtpExtensionTransportSequenceNumber, 2}}),
            12u);
  map.Deregister(kRtpExtensionAudioLevel);
  EXPECT_EQ(map.GetType(2), kRtpExtensionNone);
  // Id 2 can be taken by another kind only because the audio level gave it up. The block is now 4
  // + 2 + 1 = 7 bytes, rounded up to 8.
  EXPECT_TRUE(map.RegisterByType(2, kRtpExtensionTransportSequenceNumber));
  EXPECT_EQ(map.TotalLengthInBytes({{kRtpExtensionTransportSequenceNumber, 2}}), 8u);
}

TEST(RtpHeaderExtensionMapTest, ConstructsFromUriList) {
  RtpHeaderExtensionMap map({{kUriTransportSequenceNumber, 5}, {kUriPlayoutDelay, 6}});
  EXPECT_EQ(map.GetId(kRtpExtensionTransportSequenceNumber), 5);
  EXPECT_EQ(map.GetId(kRtpExtensionPlayoutDelay), 6);
}

TEST(RtpHeaderExtensionsTest, ParsesScalarValues) {
  // One byte pattern serves two kinds: the signed offset reads it as -2, the unsigned send time as
  // 2^24 - 2.
  const uint8_t neg2[] = {0xFF, 0xFF, 0xFE};
  int32_t offset = 0;
  ASSERT_TRUE(TransmissionOffset::Parse(neg2, 3, &offset));
  EXPECT_EQ(offset, -2);
  EXPECT_FALSE(TransmissionOffset::Parse(neg2, 2, &offset));
  uint32_t abs = 0;
  ASSERT_TRUE(AbsoluteSendTime::Parse(neg2, 3, &abs));
  EXPECT_EQ(abs, 16777214u);

  Bytes written(3);
  TransmissionOffset::Write(written.data(), -2);
  EXPECT_EQ(written, Bytes(neg2, neg2 + 3));
  uint8_t byte = 0;
  int rotation = 0;
  // Bits above the lowest two are set on purpose, to show that they do not affect the rotation.
  byte = 0x0B;
  ASSERT_TRUE(VideoOrientation::Parse(&byte, 1, &rotation));
  EXPECT_EQ(rotation, 270);
  VideoOrientation::Write(&byte, 45);
  EXPECT_EQ(byte, 0);
  VideoOrientation::Write(&byte, 180);
  EXPECT_EQ(byte, 2);

  uint8_t type = 0;
  // 2 is the first value past the accepted range.
  byte = 2;
  EXPECT_FALSE(VideoContentType::Parse(&byte, 1, &type));
  byte = 1;
  EXPECT_TRUE(VideoContentType::Parse(&byte, 1, &type));

  StreamId id;
  // The same bytes cover two refusals: a leading NUL with size 2, and an empty id with size 0.
  const uint8_t nul_first[] = {0, 'a'};
  EXPECT_FALSE(RtpStreamId::Parse(nul_first, 2, &id));
  EXPECT_FALSE(RtpStreamId::Parse(nul_first, 0, &id));
  const uint8_t rid[] = {'h', 'i'};
  ASSERT_TRUE(RepairedRtpStreamId::Parse(rid, 2, &id));
  EXPECT_EQ(id.size(), 2u);

  bool flag = false;
  uint8_t level = 0;
  // The flag and 0x25 share one byte, 0xA5, and must come apart again.
  AudioRankingLevel::Write(&byte, true, 0x25);
  ASSERT_TRUE(AudioRankingLevel::Parse(&byte, 1, &flag, &level));
  EXPECT_TRUE(flag);
  EXPECT_EQ(level, 0x25);
}

TEST(RtpHeaderExtensionsTest, PlayoutDelayRoundTripsAndRefusesMinAboveMax) {
  struct Case {
    Bytes bytes;
    bool ok;
    int min_ms;
    // The first row is 0x00A = 10 and 0x064 = 100 steps of 10 ms. The second has a minimum of 16
    // steps over a maximum of 0, so it is refused. The third has nonzero digits in both halves,
    // which would expose a split at the wrong bit.
    int max_ms;
  } cases[] = {{{0x00, 0xA0, 0x64}, true, 100, 1000},
               {{0x01, 0x00, 0x00}, false, 0, 0},
               {{0x01, 0x23, 0x45}, true, 180, 8370}};
  for (const Case& c : cases) {
    PlayoutDelay delay;
    EXPECT_EQ(PlayoutDelayLimits::Parse(c.bytes.data(), 3, &delay), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(delay.min_ms, c.min_ms);
    EXPECT_EQ(delay.max_ms, c.max_ms);
    Bytes out(3);
    PlayoutDelayLimits::Write(out.data(), delay);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(RtpHeaderExtensionsTest, PictureIdForFecLayoutsByMode) {
  PictureIdForFecInfo info;
  info.picture_id = 0x1234;
  info.temporal_id_present = 1;
  info.temporal_id = 2;
  info.ref_delta_present = 1;
  info.ref_pic_id_delta = 3;
  info.real_sn_present = 1;
  info.real_sn = 0x0102;
  info.non_stand_scc = 1;

  Bytes normal(6);
  PictureIdForFecH264::Write(normal.data(), info, 0);
  // The fourth byte is 0x80 for the sequence number flag plus 4 for non_stand_scc; in the extended
  // form below that flag is 2, hence 0x82.
  EXPECT_EQ(normal, (Bytes{0x12, 0x34, 0xE3, 0x84, 0x01, 0x02}));
  // The buffer is filled with 0xAA so that the two zero bytes at the end prove that Write cleared
  // them.
  Bytes extended(8, 0xAA);
  PictureIdForFecH264::Write(extended.data(), info, kExtendedFecMode);
  EXPECT_EQ(extended, (Bytes{0x12, 0x34, 0xE3, 0x82, 0x01, 0x02, 0x00, 0x00}));

  for (const auto& [bytes, mode] : {std::pair{normal, 0}, std::pair{extended, kExtendedFecMode}}) {
    PictureIdForFecInfo back;
    ASSERT_TRUE(PictureIdForFecH264::Parse(bytes.data(), bytes.size(), &back, mode));
    EXPECT_EQ(back.picture_id, 0x1234);
    EXPECT_EQ(back.temporal_id, 2);
    EXPECT_EQ(back.ref_pic_id_delta, 3);
    EXPECT_EQ(back.real_sn, 0x0102);
    EXPECT_EQ(back.non_stand_scc, 1);
    EXPECT_EQ(back.non_stand_rcc, 0);
  }
  PictureIdForFecInfo back;
  // Each layout is refused under the other mode, since the size has to match exactly.
  EXPECT_FALSE(PictureIdForFecH264::Parse(normal.data(), 6, &back, kExtendedFecMode));
  EXPECT_FALSE(PictureIdForFecH264::Parse(extended.data(), 8, &back, 0));
}

TEST(RtpUtilityTest, CompactNtpIntervalToMs) {
  // The input counts 1/65536 s, so 65536 is 1000 ms. Results below 1 ms come out as 1: 32 units
  // are about 0.5 ms. 0x80000000 is the largest interval taken as it is, 32768 s; one unit more
  // counts as negative and also gives 1.
  const std::pair<uint32_t, int64_t> cases[] = {
      {0, 1}, {32, 1}, {65536, 1000}, {0x80000000u, 32768000}, {0x80000001u, 1}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CompactNtpIntervalToMs(in), out) << in;
  EXPECT_EQ(Word32Align(5), 8u);
  EXPECT_EQ(Word32Align(8), 8u);
  EXPECT_TRUE(StringCompare("H264", "h264", 4));
  // Both calls must hand out the same pointer, and the object behind it accepts a decoder set-up
  // with 0.
  EXPECT_EQ(NullObjectRtpFeedback(), NullObjectRtpFeedback());
  EXPECT_EQ(NullObjectRtpFeedback()->OnInitializeDecoder(96, "H264", 90000, 1, 0), 0);
  EXPECT_FALSE(StringCompare("H264", "VP8", 4));
}

TEST(RtpUtilityTest, ParseFecHeaderChecksTheMaskLength) {
  Bytes data(20, 0);
  data[0] = 4;
  data[2] = 0x12;
  data[3] = 0x34;
  // With 0x45 in byte 5 the 20 bytes are refused. With 0x05 the header fits in 8 bytes but not in
  // 7, and 0x40 is accepted with 54.
  data[5] = 0x45;
  RsfecExtension fec;
  EXPECT_FALSE(RtpUtility::ParseFecHeader(data.data(), data.data() + data.size(), &fec));
  data[5] = 0x05;
  data[6] = 0xAB;
  ASSERT_TRUE(RtpUtility::ParseFecHeader(data.data(), data.data() + 8, &fec));
  EXPECT_EQ(fec.n_k, 4);
  EXPECT_EQ(fec.sn_base, 0x1234);
  EXPECT_EQ(fec.mask[0], 0xAB);
  EXPECT_FALSE(RtpUtility::ParseFecHeader(data.data(), data.data() + 7, &fec));
  EXPECT_FALSE(RtpUtility::ParseFecHeader(nullptr, data.data(), &fec));
  data.assign(54, 0);
  data[5] = 0x40;
  EXPECT_TRUE(RtpUtility::ParseFecHeader(data.data(), data.data() + 54, &fec));
}

// 12-byte header (sequence 1, SSRC 0x11223344) with the X bit and a one-byte block.
Bytes PacketWithBlock(const Bytes& elements) {
  Bytes p = {0x90, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0xBE, 0xDE};
  // The length field counts 32-bit words, so the elements are rounded up and zero-filled at the
  // end: 10 bytes become 3 words, and the packet 16 + 12 = 28 bytes. Only the low length byte is
  // set from the count, which limits the helper to 255 words.
  const size_t words = (elements.size() + 3) / 4;
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(words));
  p.insert(p.end(), elements.begin(), elements.end());
  p.resize(16 + 4 * words, 0);
  return p;
}

TEST(RtpHeaderParserTest, ParsesFixedHeaderAndPadding) {
  auto parser = RtpHeaderParser::Create(0);
  RTPHeader header;
  // 0xE0 joins the marker bit and payload type 0x60, so the parser has to separate them.
  Bytes p = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 5, 0, 0, 0, 9};
  ASSERT_TRUE(parser->Parse(p.data(), p.size(), &header));
  EXPECT_TRUE(header.markerBit);
  EXPECT_EQ(header.payloadType, 0x60);
  EXPECT_EQ(header.sequenceNumber, 0x1234);
  EXPECT_EQ(header.headerLength, 12u);
  // -1 stands for a playout delay that the packet did not carry, as 0 is a valid limit.
  EXPECT_EQ(header.extension.playout_delay.min_ms, -1);
  EXPECT_FALSE(parser->Parse(p.data(), 11, &header));
  // The top two bits now say version 3 instead of 2.
  p[0] = 0xC0;
  EXPECT_FALSE(parser->Parse(p.data(), p.size(), &header));

  // 0xA0 sets the padding bit, and the last byte gives the padding length. Four bytes follow the
  // 12-byte header, so 4 just fits while 5 would reach into the header.
  Bytes padded = {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};
  ASSERT_TRUE(parser->Parse(padded.data(), padded.size(), &header));
  EXPECT_EQ(header.paddingLength, 4u);
  padded.back() = 5;
  EXPECT_FALSE(parser->Parse(padded.data(), padded.size(), &header));
  // 0x81 announces one CSRC, which needs 16 bytes; the packet has 15 until the push_back below.
  Bytes csrc = {0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(parser->Parse(csrc.data(), csrc.size(), &header));
  csrc.push_back(7);
  ASSERT_TRUE(parser->Parse(csrc.data(), csrc.size(), &header));
  EXPECT_EQ(header.arrOfCSRCs[0], 7u);
}

TEST(RtpHeaderParserTest, ReadsOneByteElementsThroughTheMap) {
  auto parser = RtpHeaderParser::Create(0);
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionPlayoutDelay, 2));
  ASSERT_TRUE(parser->RegisterExtension(kRtpExtensionTransportSequenceNumber, 5));
  EXPECT_EQ(parser->GetExtensionId(kRtpExtensionPlayoutDelay), 2);
  RTPHeader header;

  // The two leading zeros are padding to be skipped. 0x12 means id 1 with 2 + 1 = 3 value bytes,
  // and 0x22 the same length for id 2.
  Bytes p = PacketWithBlock({0x00, 0x00, 0x12, 0xFF, 0xFF, 0xFE, 0x22, 0x01, 0x23, 0x45});
  ASSERT_TRUE(parser->Parse(p.data(), p.size(), &header));
  EXPECT_EQ(header.headerLength, p.size());
  EXPECT_TRUE(header.extension.hasTransmissionTimeOffset);
  EXPECT_EQ(header.extension.transmissionTimeOffset, -2);
  EXPECT_EQ(header.extension.playout_delay.min_ms, 180);
  EXPECT_EQ(header.extension.playout_delay.max_ms, 8370);

  // Id 15 stops the reading before the offset element.
  p = PacketWithBlock({0xF0, 0x12, 0xFF, 0xFF, 0xFE});
  ASSERT_TRUE(parser->Parse(p.data(), p.size(), &header));
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);

  rtc::LogCaptureForTest log;
  // 0x52 gives id 5 three bytes where the kind takes two. The log shows the raw length field, 2,
  // which is one less than the byte count. The parse still succeeds, but the valid offset element
  // after the bad one is not read.
  p = PacketWithBlock({0x52, 1, 2, 3, 0x12, 0xFF, 0xFF, 0xFE});
  ASSERT_TRUE(parser->Parse(p.data(), p.size(), &header));
  EXPECT_TRUE(log.Contains("Incorrect transport sequence number len: 2"));
  EXPECT_FALSE(header.extension.hasTransportSequenceNumber);
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);

  // A block longer than the packet fails; a foreign profile is skipped.
  p = PacketWithBlock({0x12, 0xFF, 0xFF, 0xFE});
  EXPECT_FALSE(parser->Parse(p.data(), p.size() - 1, &header));
  // With the profile no longer 0xBEDE the elements are not read, though the packet itself still
  // parses.
  p[12] = 0x10;
  p[13] = 0x00;
  ASSERT_TRUE(parser->Parse(p.data(), p.size(), &header));
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);

  EXPECT_TRUE(parser->DeregisterExtension(kRtpExtensionTransmissionTimeOffset));
  EXPECT_EQ(parser->GetExtensionId(kRtpExtensionTransmissionTimeOffset), 0);
}

// One thread registers and removes the offset kind while the other parses. Whether a given parse
// sees the kind depends on timing, so only its success is checked, not the extension fields.
TEST(RtpHeaderParserTest, RegistrationRacesParsing) {
  auto parser = RtpHeaderParser::Create(0);
  const Bytes p = PacketWithBlock({0x12, 0xFF, 0xFF, 0xFE});
  std::thread registrar([&] {
    for (int i = 0; i < 200; ++i) {
      parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
      parser->DeregisterExtension(kRtpExtensionTransmissionTimeOffset);
    }
  });
  RTPHeader header;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(parser->Parse(p.data(), p.size(), &header));
  // The thread uses the parser by reference, so it must end before the parser goes out of scope;
  // destroying a thread not yet joined would also end the program.
  registrar.join();
}

}  // namespace
}  // namespace rtcore_qos
