#include "codec/h264/encoder/cavlc_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/encoder/cavlc_param_cal.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

// The written bits as a string of '0' and '1'.
std::string Bits(SBitWriter* bs, const std::vector<uint8_t>& buffer) {
  const int32_t bits = BsGetBitPos(bs);
  BsFlush(bs);
  std::string out;
  for (int32_t i = 0; i < bits; ++i) out += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

class CavlcWriterTest : public ::testing::Test {
 protected:
  CavlcWriterTest() : buffer_(4096) {
    SetupTransformFuncs(&funcs_, 0);
    funcs_.pfCavlcParamCal = CavlcParamCal_c;
    SetupEntropyFuncs(&funcs_, 0, 0);
    BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
  }
  std::vector<uint8_t> buffer_;
  SBitWriter bs_;
  SPikeFuncPtrList funcs_{};
};

TEST_F(CavlcWriterTest, WritesBlocksBitExact) {
  const struct {
    const char* name;
    std::vector<int16_t> levels;
    int32_t highest, nc;
    std::string bits;
  } kCases[] = {
      // coeff_token (1, 1) "01", sign "0", total_zeros 0 of one coefficient "1".
      {"one", {1}, 15, 0, "0101"},
      // nC 2-3: (1, 1) "10", sign "1", total_zeros 2 "010", no run for the last coefficient.
      {"nc2", {0, 0, -1}, 15, 2, "101010"},
      // Chroma DC (2, 0) "000100"; level 2 at suffix length 0, reduced by 2: "1"; -3 at suffix
      // length 1: "0011"; total_zeros 2 of two coefficients "00"; run_before 2 of two "00".
      {"chroma dc",
       {-3, 0, 0, 2},
       3,
       kChromaDcNc,
       "000100"
       "1"
       "0011"
       "00"
       "00"},
      // nC 8 and above: six fixed bits; total_zeros 15 "000000001".
      {"flc",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       15,
       9,
       "000001"
       "0"
       "000000001"},
      // Eleven coefficients, two trailing ones: the first level (2, reduced to code 0) starts at
      // suffix length 1 ("10", not "1"); the length grows after the 4; total_zeros 0 "0000".
      {"suffix",
       {5, 4, 3, 3, 2, 2, 2, 2, 2, 1, -1},
       15,
       0,
       "00000000001001"
       "10"
       "10"
       "010"
       "010"
       "010"
       "010"
       "0010"
       "0010"
       "00010"
       "00100"
       "0000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> levels = c.levels;
    levels.resize(16);
    BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
    ASSERT_EQ(0, CavlcWriteResidualBlock(&funcs_, levels.data(), c.highest, true, c.nc, &bs_));
    EXPECT_EQ(c.bits, Bits(&bs_, buffer_));
  }
}

// Chroma DC blocks have their own level walk. With fewer than four levels it must write what the
// general walk writes for the same levels padded with zeros (the tables are nC's; only a full
// block leaves total_zeros out), for every pattern of the four positions.
TEST_F(CavlcWriterTest, ChromaDcMatchesTheGeneralWalk) {
  const int16_t kValues[] = {0, 1, -1, 2, -3};
  std::vector<uint8_t> general_buffer(4096);
  for (int32_t pattern = 0; pattern < 5 * 5 * 5 * 5; ++pattern) {
    int16_t levels[16] = {};
    int32_t count = 0;
    for (int32_t i = 0, p = pattern; i < 4; ++i, p /= 5) {
      levels[i] = kValues[p % 5];
      count += levels[i] != 0;
    }
    if (count == 0 || count == 4) continue;
    SCOPED_TRACE(pattern);
    BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
    ASSERT_EQ(0, CavlcWriteResidualBlock(&funcs_, levels, 3, true, kChromaDcNc, &bs_));
    SBitWriter general;
    BsInit(&general, general_buffer.data(), static_cast<int32_t>(general_buffer.size()));
    ASSERT_EQ(0, CavlcWriteResidualBlock(&funcs_, levels, 15, true, kChromaDcNc, &general));
    ASSERT_EQ(Bits(&general, general_buffer), Bits(&bs_, buffer_));
  }
  // A full block: (4, 0) "000010"; 2 reduced to code 0 "1"; 1 "10", -1 "11", 1 "10" at suffix
  // length 1; no total_zeros and no runs.
  const int16_t full[16] = {1, -1, 1, 2};
  BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
  ASSERT_EQ(0, CavlcWriteResidualBlock(&funcs_, full, 3, true, kChromaDcNc, &bs_));
  EXPECT_EQ("000010"
            "1"
            "10"
            "11"
            "10",
            Bits(&bs_, buffer_));
}

TEST_F(CavlcWriterTest, RefusesALevelBeyondTheEscape) {
  // A lone level at suffix length 0 escapes with 12 suffix bits: 2064 is the last that fits.
  int16_t levels[16] = {2064};
  EXPECT_EQ(0, CavlcWriteResidualBlock(&funcs_, levels, 15, true, 0, &bs_));
  levels[0] = 2065;
  EXPECT_EQ(ENC_RETURN_VLCOVERFLOWFOUND,
            CavlcWriteResidualBlock(&funcs_, levels, 15, true, 0, &bs_));
}

class CavlcMbTest : public CavlcWriterTest {
 protected:
  CavlcMbTest() {
    ctx_.pSvcParam = &param_;
    ctx_.pFuncList = &funcs_;
    slice_.pSliceWriter = &bs_;
    slice_.sMbCacheInfo.pDct = dct_;
    slice_.sMbCacheInfo.pPrevIntra4x4PredModeFlag = prev_;
    slice_.sMbCacheInfo.pRemIntra4x4PredModeFlag = rem_;
    for (int8_t& n : slice_.sMbCacheInfo.iNonZeroCoeffCount) n = -1;
    slice_.uiLastMbQp = 26;
  }
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SSlice slice_;
  int16_t dct_[408] = {};
  bool prev_[16] = {};
  int8_t rem_[16] = {};
};

TEST_F(CavlcMbTest, SkipRunPrecedesTheNextCodedMbOfAPSlice) {
  slice_.sSliceHeader.eSliceType = P_SLICE;
  SMB skip;
  skip.uiMbType = MB_TYPE_SKIP;
  ASSERT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &skip));
  ASSERT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &skip));
  EXPECT_EQ(26, skip.uiLumaQp);
  EXPECT_EQ(0, BsGetBitPos(&bs_));
  // Intra 4x4 in a P slice, every mode predicted, DC chroma, no residual: the QP stays the
  // predictor's and no mb_qp_delta follows the pattern.
  SMB intra;
  intra.uiMbType = MB_TYPE_INTRA4x4;
  intra.uiLumaQp = 30;
  intra.uiChromaPredMode = 0;
  for (bool& p : prev_) p = true;
  ASSERT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &intra));
  // Skip run 2, mb_type 5, 16 predicted modes, chroma DC, pattern 0 (codeNum 3).
  EXPECT_EQ(
      "011"
      "00110" +
          std::string(16, '1') + "1" + "00100",
      Bits(&bs_, buffer_));
  EXPECT_EQ(26, intra.uiLumaQp);
  EXPECT_EQ(0, slice_.iMbSkipRun);
}

TEST_F(CavlcMbTest, Intra16x16TypeCarriesModeAndPatterns) {
  slice_.sSliceHeader.eSliceType = I_SLICE;
  SMB mb;
  mb.uiMbType = MB_TYPE_INTRA16x16;
  mb.uiI16PredMode = 6;  // DC 128, written as DC
  mb.uiChromaPredMode = 6;
  mb.uiCbp = 0;
  mb.uiLumaQp = 24;
  ASSERT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &mb));
  // mb_type 3 "00100", chroma DC "1", mb_qp_delta -2 "00101", an empty DC block "1".
  EXPECT_EQ(
      "00100"
      "1"
      "00101"
      "1",
      Bits(&bs_, buffer_));
  EXPECT_EQ(24, slice_.uiLastMbQp);
}

TEST_F(CavlcMbTest, SaveAndRestoreUndoAnMb) {
  slice_.sSliceHeader.eSliceType = I_SLICE;
  BsWriteBits(&bs_, 5, 0x15);
  SDynamicSlicingStack stack;
  CavlcSaveMbCodingState(&stack, &slice_, 7);
  const int32_t before = CavlcSliceBitPosition(&slice_);
  SMB mb;
  mb.uiMbType = MB_TYPE_INTRA16x16;
  mb.uiLumaQp = 40;
  ASSERT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &mb));
  EXPECT_GT(CavlcSliceBitPosition(&slice_), before);
  EXPECT_EQ(7, CavlcRestoreMbCodingState(&stack, &slice_));
  EXPECT_EQ(before, CavlcSliceBitPosition(&slice_));
  EXPECT_EQ(26, slice_.uiLastMbQp);
  WriteSliceDataEnd(&slice_);
  EXPECT_EQ(
      "10101"
      "100",
      Bits(&bs_, buffer_));
}

TEST_F(CavlcMbTest, ReportsAnMbThatLeavesTooLittleRoom) {
  slice_.sSliceHeader.eSliceType = I_SLICE;
  BsInit(&bs_, buffer_.data(), kMbReserveBytes + 2);
  SMB mb;
  mb.uiMbType = MB_TYPE_INTRA16x16;
  mb.uiLumaQp = 26;
  EXPECT_EQ(0, PikeWriteMbCavlc(&ctx_, &slice_, &mb));
  dct_[256] = 100;  // a DC level: a few more bytes
  for (int i = 0; i < 40; ++i) {
    if (PikeWriteMbCavlc(&ctx_, &slice_, &mb) != 0) return;
  }
  ADD_FAILURE() << "the reserve was never reported";
}

TEST(ChromaQpTest, FollowsTheStandardTable) {
  const struct {
    int32_t qp, offset;
    uint8_t qpc;
  } kCases[] = {{0, 0, 0},   {29, 0, 29},  {30, 0, 29}, {40, 0, 36},
                {51, 0, 39}, {51, 12, 39}, {5, -12, 0}, {34, 2, 34}};
  for (const auto& c : kCases) EXPECT_EQ(c.qpc, ChromaQpOf(c.qp, c.offset)) << c.qp;
}

}  // namespace
}  // namespace PikeEnc
