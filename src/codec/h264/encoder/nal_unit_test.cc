/*
 * Checks the bytes EncodeNalUnit produces and the list entries that NalUnitOpen and NalUnitClose
 * fill in. Most encoding tests go through one helper that sizes the destination; the expected
 * units are written out by hand or built by a second, plain escape loop, and some outputs are also
 * parsed back to the payload. The last test runs open, write and close in that order, since each
 * entry's start and size are read from the shared writer.
 */
#include "codec/h264/encoder/nal_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "common/rtcore/common_video/h264/h264_common.h"

namespace PikeEnc {
namespace {

std::vector<uint8_t> Encode(std::vector<uint8_t> rbsp, int32_t type, int32_t ref_idc,
                            const SNalUnitHeaderExt& ext = {}) {
  SNalUnit nal;
  nal.pRbsp = rbsp.data();
  nal.iRbspSize = static_cast<int32_t>(rbsp.size());
  nal.uiUnitType = type;
  nal.uiRefIdc = static_cast<uint8_t>(ref_idc);
  // EncodeNalUnit asks for 3 * (7 + size + 1) / 2 bytes with the long header, so this fits both
  // header lengths with at least one byte to spare: an empty payload gets 13 bytes against 12
  // required.
  std::vector<uint8_t> dst(3 * (rbsp.size() + 8) / 2 + 1);
  int32_t length = 0;
  EXPECT_EQ(ENC_RETURN_SUCCESS,
            EncodeNalUnit(&nal, &ext, static_cast<int32_t>(dst.size()), dst.data(), &length));
  dst.resize(length);
  return dst;
}

TEST(NalUnitTest, InsertsEmulationPreventionBytes) {
  // The zero count restarts after an inserted 3, so five zeros become 0 0 3 0 0 3 0. These
  // payloads are shorter than eight bytes, so only the byte-by-byte path runs.
  struct Case {
    std::vector<uint8_t> rbsp;
    std::vector<uint8_t> payload;
  } cases[] = {
      {{0, 0, 0, 1}, {0, 0, 3, 0, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{0, 1, 0, 0, 2, 0, 0}, {0, 1, 0, 0, 3, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = Encode(c.rbsp, NAL_UNIT_CODED_SLICE, 2);
    // 0x41 is (2 << 5) | 1, the reference idc and the unit type.
    std::vector<uint8_t> expected = {0, 0, 0, 1, 0x41};
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(expected, out);
    EXPECT_EQ(c.rbsp, rtcore::H264::ParseRbsp(out.data() + 5, out.size() - 5));
  }
}

// Long payloads: zero runs of one to four bytes followed by each byte 0..4 and 0xFF, placed at
// every offset around the eight-byte steps of the copy, against a byte-by-byte escape.
TEST(NalUnitTest, EscapesZeroRunsAtEveryOffset) {
  auto escape = [](const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
      if (zeros == 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  };
  std::mt19937 random(11);
  for (int32_t run : {1, 2, 3, 4}) {
    for (uint8_t after : {0, 1, 2, 3, 4, 0xFF}) {
      for (int32_t offset = 0; offset < 24; ++offset) {
        SCOPED_TRACE(testing::Message() << run << " zeros then " << int{after} << " at " << offset);
        // Lengths of 40 to 48, plus the two zeros appended below, leave different remainders after
        // the last full eight-byte step.
        std::vector<uint8_t> rbsp(40 + offset % 9);
        // The filler is 1 to 255, so the only zeros are those placed on purpose.
        for (uint8_t& b : rbsp) b = static_cast<uint8_t>(1 + random() % 255);
        for (int32_t k = 0; k < run && offset + k < static_cast<int32_t>(rbsp.size()); ++k)
          rbsp[offset + k] = 0;
        if (offset + run < static_cast<int32_t>(rbsp.size())) rbsp[offset + run] = after;
        // A second run straddling a later step, and zeros at the very end.
        rbsp[31] = rbsp[32] = 0;
        rbsp.push_back(0);
        rbsp.push_back(0);
        std::vector<uint8_t> out = Encode(rbsp, NAL_UNIT_CODED_SLICE, 2);
        std::vector<uint8_t> expected = {0, 0, 0, 1, 0x41};
        const std::vector<uint8_t> payload = escape(rbsp);
        expected.insert(expected.end(), payload.begin(), payload.end());
        ASSERT_EQ(expected, out);
        EXPECT_EQ(rbsp, rtcore::H264::ParseRbsp(out.data() + 5, out.size() - 5));
      }
    }
  }
}

TEST(NalUnitTest, WritesTheSvcExtensionForPrefixAndExtensionUnits) {
  SNalUnitHeaderExt ext;
  ext.bIdrFlag = true;
  ext.uiDependencyId = 2;
  ext.uiTemporalId = 3;
  ext.bDiscardableFlag = true;
  // 0x6E is (3 << 5) | 14. The extension bytes are 0x80 | 0x40, 0x80 | (2 << 4) and (3 << 5) |
  // 0x08 | 7.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x6E, 0xC0, 0xA0, 0x6F, 0x80}),
            Encode({0x80}, NAL_UNIT_PREFIX, 3, ext));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x14, 0x80, 0x80, 0x07}),
            Encode({}, NAL_UNIT_CODED_SLICE_EXT, 0));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42}), Encode({0x42}, NAL_UNIT_SPS, 3, ext));
}

TEST(NalUnitTest, RefusesASmallDestinationOrANegativeSize) {
  uint8_t rbsp[10] = {};
  SNalUnit nal;
  nal.pRbsp = rbsp;
  nal.iRbspSize = 10;
  nal.uiUnitType = NAL_UNIT_CODED_SLICE;
  SNalUnitHeaderExt ext;
  uint8_t dst[32];
  // The fill pattern and the length of -1 reveal a write by a refused call.
  memset(dst, 0xEE, sizeof(dst));
  int32_t length = -1;
  // 1.5 x (4 + 10 + 1) = 22.5 -> 22 bytes are enough in whole numbers, 21 are not.
  EXPECT_EQ(kNalDestinationTooSmall, EncodeNalUnit(&nal, &ext, 21, dst, &length));
  EXPECT_EQ(-1, length);
  EXPECT_EQ(0xEE, dst[0]);
  EXPECT_EQ(ENC_RETURN_SUCCESS, EncodeNalUnit(&nal, &ext, 22, dst, &length));
  nal.iRbspSize = -1;
  EXPECT_EQ(kNalNegativeSize, EncodeNalUnit(&nal, &ext, 32, dst, &length));
}

TEST(NalUnitTest, OpenAndCloseMarkTheRbspOfEachUnit) {
  uint8_t buf[64] = {};
  SNalUnit list[2];
  int32_t lengths[2] = {};
  SPikeEncoderOutput out;
  out.pBsBuffer = buf;
  out.uiSize = sizeof(buf);
  out.sNalList = list;
  out.pNalLen = lengths;
  out.iCountNals = 2;
  // Entries take their pointer and position from the writer, so it must be set up before the first
  // open.
  BsInit(&out.sBsWrite, buf, sizeof(buf));

  ASSERT_EQ(ENC_RETURN_SUCCESS, NalUnitOpen(&out, NAL_UNIT_PREFIX, 3));
  ASSERT_EQ(ENC_RETURN_SUCCESS, WritePrefixNalRbsp(&out.sBsWrite, 3, true));
  ASSERT_EQ(ENC_RETURN_SUCCESS, NalUnitClose(&out));
  // Reference idc 0 writes nothing, so this unit is empty and starts where the first one ended, at
  // byte 1.
  ASSERT_EQ(ENC_RETURN_SUCCESS, NalUnitOpen(&out, NAL_UNIT_PREFIX, 0));
  ASSERT_EQ(ENC_RETURN_SUCCESS, WritePrefixNalRbsp(&out.sBsWrite, 0, false));
  ASSERT_EQ(ENC_RETURN_SUCCESS, NalUnitClose(&out));

  EXPECT_EQ(2, out.iNalIndex);
  EXPECT_EQ(buf, list[0].pRbsp);
  EXPECT_EQ(1, list[0].iRbspSize);
  EXPECT_EQ(0x20, buf[0]);  // two zero flags, then the stop bit
  EXPECT_EQ(3, list[0].uiRefIdc);
  EXPECT_EQ(1, list[1].iRbspStart);
  EXPECT_EQ(0, list[1].iRbspSize);
  // A full list refuses another unit and leaves the index as it was.
  EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, NalUnitOpen(&out, NAL_UNIT_CODED_SLICE, 2));
  EXPECT_EQ(2, out.iNalIndex);
}

}  // namespace
}  // namespace PikeEnc
