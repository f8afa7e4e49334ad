/*
 * Checks slice headers bit by bit against strings of 0 and 1, then checks how an overflowing
 * macroblock ends a slice. The header tests call the slice functions directly on records held by a
 * fixture: InitSliceHeader fills the header from context and layer, a writer emits it, and the
 * bytes are turned back into text. The overflow test instead runs a real encoder on one frame,
 * with the macroblock writer in its function table replaced after initialisation.
 */
#include "codec/h264/encoder/slice_encode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encode_frame.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"

namespace PikeEnc {
namespace {

// The records point into one another, so a test changes a field in place and the next Header call
// picks it up.
class SliceHeaderTest : public ::testing::Test {
 protected:
  SliceHeaderTest() : buffer_(256) {
    log_.pCodecInstance = &trace_;
    ctx_.sLogCtx = log_;
    ctx_.pSvcParam = &param_;
    ctx_.eSliceType = I_SLICE;
    sps_.iLog2FrameNumRange = 4;
    sps_.iLog2PocLsbRange = 4;
    slice_.sSliceHeader.pSps = &sps_;
    slice_.sSliceHeader.pPps = &pps_;
    layer_.bIdrFlag = true;
    // A nonzero value makes the writer emit reference marking, which for an IDR layer is the two
    // flags that end kIdrStart.
    layer_.iNalRefIdc = 3;
    BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
  }

  // The header bits of an IDR slice at the context's QP with the layer's deblocking idc; with
  // `subset`, those of a coded slice extension after that subset SPS.
  std::string Header(int32_t idc, SSubsetSpsRecord* subset = nullptr) {
    layer_.iLoopFilterDisableIdc = idc;
    layer_.sLayerSubsetSps = subset;
    // Restarting the writer lets one test call Header repeatedly, each result beginning at bit 0.
    BsInit(&bs_, buffer_.data(), static_cast<int32_t>(buffer_.size()));
    InitSliceHeader(&ctx_, &layer_, &slice_);
    if (subset != nullptr) {
      WriteSliceHeaderExt(&ctx_, &bs_, &layer_, &slice_, strategy_.get());
    } else {
      WriteSliceHeader(&ctx_, &bs_, &layer_, &slice_, strategy_.get());
    }
    // Read before the flush, so the string covers header bits alone.
    const int32_t bits = BsGetBitPos(&bs_);
    BsFlush(&bs_);
    std::string out;
    // Bits are taken from the top of each byte down: bit 10 is in byte 1 at shift 5.
    for (int32_t i = 0; i < bits; ++i) out += (buffer_[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return out;
  }

  PikeCommon::PikeCodecTrace trace_;
  // Takes the address of trace_, so it must be declared after it and is destroyed before it.
  PikeCommon::TraceCaptureForTest capture_{&trace_};
  SLogContext log_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SSpsRecord sps_;
  SPpsRecord pps_;
  SDqLayer layer_;
  SSlice slice_;
  std::vector<uint8_t> buffer_;
  SBitWriter bs_;
  std::unique_ptr<IPikeParametersetStrategy> strategy_ =
      MakeParamSetStrategy(CONSTANT_ID, false, 1);
};

// first_mb 0, slice_type 2, pps 0, frame_num, idr_pic_id 0, POC, the IDR marking flags.
const std::string kIdrStart = std::string("1") + "011" + "1" + "0000" + "1" + "0000" + "00";

// QP 26 gives a slice_qp_delta of 0, coded "1". Stored idc 3 and 6 go out as 0 ("1") and 5 as 2
// ("011"); each zero offset adds another "1".
TEST_F(SliceHeaderTest, MapsTheDeblockingIdcAndOmitsOffsetsForIdcOne) {
  ctx_.iGlobalQp = 26;
  const struct {
    int32_t idc;
    std::string tail;  // slice_qp_delta, disable_deblocking_filter_idc, offsets
  } kCases[] = {
      {0,
       "1"
       "1"
       "1"
       "1"},
      {1,
       "1"
       "010"},
      {2,
       "1"
       "011"
       "1"
       "1"},
      {3,
       "1"
       "1"
       "1"
       "1"},
      {5,
       "1"
       "011"
       "1"
       "1"},
      {6,
       "1"
       "1"
       "1"
       "1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(kIdrStart + c.tail, Header(c.idc)) << c.idc;
}

// The extension path skips the idc table, which would turn 5 into 2.
TEST_F(SliceHeaderTest, ExtensionHeaderKeepsTheIdcAndFollowsTheRestrictionFlag) {
  ctx_.iGlobalQp = 26;
  SSubsetSpsRecord restricted;  // slice_header_restriction_flag 1, as the encoder writes it
  SSubsetSpsRecord unrestricted;
  unrestricted.uiSvcExt[3] = 0;
  // Idc 5 stays 5 (ue "00110"), followed by both offsets.
  EXPECT_EQ(kIdrStart + "1" + "00110" + "1" + "1", Header(5, &restricted));
  // Idc 1 suppresses both offsets here too, so the header ends with the idc.
  EXPECT_EQ(kIdrStart + "1" + "010", Header(1, &restricted));
  // Unrestricted: store_ref_base_pic_flag after the marking, scan_idx_start 0 and scan_idx_end 15
  // at the end.
  EXPECT_EQ(kIdrStart + "0" + "1" + "010" + "0000" + "1111", Header(1, &unrestricted));
}

TEST_F(SliceHeaderTest, ClampsTheSliceQpAfterLoggingIt) {
  ctx_.iGlobalQp = 55;
  // slice_qp_delta 25 (51 - 26): se(25) = ue(49) "00000110010".
  EXPECT_EQ(kIdrStart + "00000110010" + "010", Header(1));
  // The clamped QP is stored back in the context, so a second call would find 51 and log nothing.
  EXPECT_EQ(51, ctx_.iGlobalQp);
  EXPECT_TRUE(
      capture_.Contains("pEncCtx->iGlobalQp = 55, pCurSliceHeader->iSliceQpDelta = 29, "
                        "slice_qp_delta must be in range [-26, 25]"));
}

// An MB writer that always reports a CAVLC overflow, recording the QPs it was asked to write.
std::vector<int32_t> g_written_qps;
// Writes no bits, so the retry is expected to raise the QP; growing the buffer would repeat the
// same QP.
int32_t OverflowingWriter(SPikeEncoderContext*, SSlice*, SMB* mb) {
  g_written_qps.push_back(mb->uiLumaQp);
  return ENC_RETURN_VLCOVERFLOWFOUND;
}

// QP 48 is at most kMaxRetryQp (49), so the first overflow leads to a retry at 50; 50 is above it,
// so the second overflow is returned through CodeOneSlice to the frame call.
TEST(SliceOverflowTest, RetriesAtTwoHigherQpThenFailsTheSlice) {
  PikeCommon::PikeCodecTrace trace;
  SLogContext log;
  log.pCodecInstance = &trace;
  SPikeSvcCodingParam param;
  // One macroblock per frame, so the recorded QPs all belong to its attempts.
  param.iPicWidth = param.sSpatialLayers[0].iVideoWidth = 16;
  param.iPicHeight = param.sSpatialLayers[0].iVideoHeight = 16;
  param.fMaxFrameRate = 30.0f;
  param.iRCMode = RC_OFF_MODE;
  param.uiIntraPeriod = 1;
  param.iLoopFilterDisableIdc = 1;
  param.sSpatialLayers[0].iDLayerQp = 48;
  param.sSpatialLayers[0].fFrameRate = 30.0f;
  param.sLayerInternals[0].fInputFrameRate = param.sLayerInternals[0].fOutputFrameRate = 30.0f;
  SPikeEncoderContext* ctx = nullptr;
  ASSERT_EQ(0, PikeInitEncoderExt(&ctx, &param, &log, nullptr));
  // Possible only after initialisation, which creates the context holding the table.
  ctx->pFuncList->pfWriteMbSyntax = OverflowingWriter;
  // Planar 4:2:0: 256 luma bytes, then 64 for each chroma plane, hence the offsets 256 and 320.
  std::vector<uint8_t> frame(16 * 16 * 3 / 2, 100);
  SSourcePicture pic;
  pic.iPicWidth = pic.iPicHeight = 16;
  pic.iStride[0] = 16;
  pic.iStride[1] = pic.iStride[2] = 8;
  pic.pData[0] = frame.data();
  pic.pData[1] = frame.data() + 256;
  pic.pData[2] = frame.data() + 320;
  SFrameBitstreamInfo info;
  g_written_qps.clear();
  EXPECT_EQ(ENC_RETURN_VLCOVERFLOWFOUND, PikeEncoderEncodeExt(ctx, &info, &pic));
  EXPECT_EQ((std::vector<int32_t>{48, 50}), g_written_qps);
  // Reached even when a check above fails, since EXPECT_EQ does not leave the test.
  PikeUninitEncoderExt(&ctx);
}

}  // namespace
}  // namespace PikeEnc
