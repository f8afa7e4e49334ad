#include "codec/h264/encoder/reference_strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/isvc_encoder.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/test_clips_for_test.h"
#include "codec/h264/encoder/test_encoder_for_test.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "logging/scoped_temp_dir.h"

namespace PikeEnc {
namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 96;

// Camera video with long-term references: two slots, a marking period of 30, one temporal
// layer (every frame is a reference, so frame_num counts the frames since the IDR).
void LongTermParams(SPikeSvcCodingParam* p) {
  p->uiIntraPeriod = 0;
  p->iLoopFilterDisableIdc = 0;
  p->bEnableLongTermReference = true;
  p->iLTRRefNum = 2;
  p->iLtrMarkPeriod = 30;
  p->iNumRefFrame = 3;
  p->iMaxNumRefFrame = 3;
  // The kept source pictures are compared with the input: a background skip would copy its
  // reference's samples into them.
  p->bEnableBackgroundDetection = false;
}

class LongTermReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, kWidth, kHeight, 70, &clip_));
    dump_ = dir_.path() + "/rec.yuv";
    encoder_ = std::make_unique<TestEncoder>(kWidth, kHeight, 30, dump_, 1, 0, 0, &LongTermParams);
    ASSERT_EQ(0, encoder_->init_result());
    capture_ = std::make_unique<PikeCommon::TraceCaptureForTest>(&encoder_->trace_,
                                                                 PikeCommon::kPikeLogInfo);
  }

  // Codes the next frame of the clip; its marking and list modification are in marking_/ref_.
  void Next() {
    ASSERT_EQ(0, encoder_->Encode(clip_.frames[next_], kWidth, kHeight, next_ * 33, &stream_));
    const SSliceHeader& h =
        ctx()->ppDqLayerList[0]->sSliceBufferInfo[0].pSliceBuffer[0].sSliceHeader;
    marking_.push_back(h.sRefMarking);
    ref_.push_back(h.sRefReordering.sEntries[0]);
    ++next_;
  }
  void CodeUpTo(int frame) {
    while (next_ <= frame) ASSERT_NO_FATAL_FAILURE(Next());
  }

  SPikeEncoderContext* ctx() { return encoder_->ctx(); }
  SLTRState& ltr() { return ctx()->pLtr[0]; }
  SRefList& refs() { return *ctx()->ppRefPicListExt[0]; }
  std::vector<int32_t> LongTermFrameNums() {
    std::vector<int32_t> out;
    for (int i = 0; i < refs().uiLongRefCount; ++i)
      out.push_back(refs().pLongRefList[i]->iFrameNum);
    return out;
  }
  bool Marked(int frame) { return marking_[frame].bAdaptiveRefPicMarkingModeFlag; }

  void Feedback(uint32_t type, int32_t frame_num, int32_t layer = 0) {
    SLTRMarkingFeedback fb;
    fb.uiFeedbackType = type;
    fb.uiIDRPicId = ctx()->pSvcParam->sLayerInternals[0].uiIdrPicId;
    fb.iLTRFrameNum = frame_num;
    fb.iLayerId = layer;
    ApplyLtrMarkingFeedback(ctx(), &fb);
  }
  SLTRRecoverRequest Recovery(bool idr_allowed) {
    SLTRRecoverRequest r;
    r.uiFeedbackType = 1;
    r.uiIDRPicId = ctx()->pSvcParam->sLayerInternals[0].uiIdrPicId;
    r.iLastCorrectFrameNum = 1;
    r.iCurrentFrameNum = 0;
    r.bIDRFrameAllowed = idr_allowed;
    return r;
  }

  // The reconstruction of every coded frame, as the encoder dumped it.
  std::vector<std::vector<uint8_t>> Reconstructions() {
    std::ifstream file(dump_, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    const size_t bytes = kWidth * kHeight * 3 / 2;
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + bytes <= all.size(); at += bytes) {
      out.emplace_back(all.begin() + at, all.begin() + at + bytes);
    }
    return out;
  }

  logtest::ScopedTempDir dir_;
  std::string dump_;
  pike_test::Clip clip_;
  std::unique_ptr<TestEncoder> encoder_;
  std::unique_ptr<PikeCommon::TraceCaptureForTest> capture_;
  EncodedStream stream_;
  std::vector<SRefPicMarking> marking_;
  std::vector<SReorderingSyntax> ref_;
  int next_ = 0;
};

bool SameLuma(const SPicture* pic, const std::vector<uint8_t>& frame) {
  if (pic == nullptr) return false;
  for (int y = 0; y < kHeight; ++y) {
    if (!std::equal(frame.begin() + y * kWidth, frame.begin() + (y + 1) * kWidth,
                    pic->pData[0] + y * pic->iLineSize[0])) {
      return false;
    }
  }
  return true;
}

// The IDR is the first confirmed long-term picture; the first temporal-layer-0 frame after more
// than 30 P frames is marked with operations 4, 1 and 6; no mark follows until the receiver
// answers: type 4 confirms it (the IDR's slot is given up, the index flips), type 5 drops the
// next one. The stream decodes to the reconstruction throughout.
TEST_F(LongTermReferenceTest, MarksEveryPeriodAndFollowsTheReceiversAnswers) {
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_TRUE(marking_[0].bLongTermRefFlag);
  ASSERT_EQ(std::vector<int32_t>{0}, LongTermFrameNums());
  EXPECT_EQ(RECIEVE_SUCCESS, refs().pLongRefList[0]->uiRecieveConfirmed);
  EXPECT_EQ(0, refs().pLongRefList[0]->iLongTermPicNum);
  EXPECT_EQ(1, ltr().iCurLtrIdx);

  ASSERT_NO_FATAL_FAILURE(CodeUpTo(40));
  for (int n = 1; n <= 40; ++n) EXPECT_EQ(n == 32, Marked(n)) << "frame " << n;
  const SRefPicMarking& m = marking_[32];
  ASSERT_EQ(4, m.uiMmcoCount);
  EXPECT_EQ(MMCO_SET_MAX_LONG, m.sMmcoRef[0].iMmcoType);
  EXPECT_EQ(1, m.sMmcoRef[0].iMaxLongTermFrameIdx);
  EXPECT_EQ(MMCO_SHORT2UNUSED, m.sMmcoRef[1].iMmcoType);
  EXPECT_EQ(1, m.sMmcoRef[1].iDiffOfPicNum);
  EXPECT_EQ(MMCO_LONG, m.sMmcoRef[2].iMmcoType);
  EXPECT_EQ(1, m.sMmcoRef[2].iLongTermFrameIdx);
  EXPECT_EQ(MMCO_END, m.sMmcoRef[3].iMmcoType);
  EXPECT_EQ((std::vector<int32_t>{32, 0}), LongTermFrameNums());
  EXPECT_FALSE(ltr().bMarkAllowed);

  // Pre-processing keeps the source pictures of the long-term references, by index, for its
  // analyses.
  const CPikePreProcess* vpp = ctx()->pVPP;
  EXPECT_TRUE(SameLuma(vpp->LtrSourcePicture(0, 0), clip_.frames[0]));
  EXPECT_TRUE(SameLuma(vpp->LtrSourcePicture(0, 1), clip_.frames[32]));

  Feedback(4, 32);
  ASSERT_NO_FATAL_FAILURE(Next());  // 41 takes the answer
  EXPECT_EQ(std::vector<int32_t>{32}, LongTermFrameNums());
  EXPECT_EQ(RECIEVE_SUCCESS, refs().pLongRefList[0]->uiRecieveConfirmed);
  EXPECT_EQ(0, ltr().iCurLtrIdx);
  EXPECT_EQ(2, ltr().iLTRMarkSuccessNum);
  EXPECT_TRUE(ltr().bMarkAllowed);
  EXPECT_EQ(LTR_MARK_STATE_NO_FEEDBACK, ltr().uiLtrMarkState);

  // The period counts from the marked frame.
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(63));
  for (int n = 41; n <= 63; ++n) EXPECT_EQ(n == 63, Marked(n)) << "frame " << n;
  EXPECT_EQ(0, marking_[63].sMmcoRef[2].iLongTermFrameIdx);
  Feedback(5, 63);
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_EQ(std::vector<int32_t>{32}, LongTermFrameNums());
  EXPECT_TRUE(ltr().bMarkAllowed);
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(69));

  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream_.units, true);
  EXPECT_FALSE(decoded.error);
  const std::vector<std::vector<uint8_t>> recon = Reconstructions();
  ASSERT_EQ(70u, recon.size());
  ASSERT_EQ(70, decoded.frames);
  for (int n = 0; n < 70; ++n) EXPECT_TRUE(recon[n] == decoded.pictures[n]) << "frame " << n;
}

// A recovery request with a confirmed long-term picture: the next frame predicts from it alone
// (modification idc 2) and reports it. A receiver that lost the frames between that picture and
// the recovery frame decodes the reconstruction from the recovery frame on.
TEST_F(LongTermReferenceTest, RecoveryFramePredictsFromTheConfirmedLongTermPicture) {
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(33));
  Feedback(4, 32);
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(39));
  EXPECT_EQ(0, ref_[39].uiReorderingOfPicNumsIdc);
  EXPECT_EQ(0u, ref_[39].uiAbsDiffPicNumMinus1);

  const SLTRRecoverRequest request = Recovery(true);
  EXPECT_EQ(1, FilterLTRRecoveryRequest(ctx(), &request));
  EXPECT_TRUE(ltr().bRecoveryRequested);
  ASSERT_NO_FATAL_FAILURE(Next());  // 40
  EXPECT_EQ(1, capture_->Count("PikeBuildRefList pRef is LTR! iLastRecoverFrameNum = 40, pRef "
                               "iFrameNum = 32,LTR number = 1,"));
  EXPECT_EQ(2u, ref_[40].uiReorderingOfPicNumsIdc);
  EXPECT_EQ(1u, ref_[40].iLongTermPicNum);
  EXPECT_EQ(1, stream_.infos[40].bLtrRef);
  EXPECT_EQ(videoFrameTypeP, stream_.infos[40].eFrameType);
  EXPECT_FALSE(ltr().bRecoveryRequested);
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(45));
  EXPECT_EQ(0, stream_.infos[41].bLtrRef);
  EXPECT_EQ(0, ref_[41].uiReorderingOfPicNumsIdc);

  std::vector<std::vector<uint8_t>> received(stream_.units.begin(), stream_.units.begin() + 33);
  received.insert(received.end(), stream_.units.begin() + 40, stream_.units.end());
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(received, true, false);
  const std::vector<std::vector<uint8_t>> recon = Reconstructions();
  ASSERT_EQ(39, decoded.frames);
  for (int n = 40; n <= 45; ++n) {
    EXPECT_TRUE(recon[n] == decoded.pictures[n - 7]) << "frame " << n;
  }
}

// A recovery request right after the IDR marks the recovery frame at once; the picture before
// it is the IDR, long-term for the decoder, so no short-term unmarking goes with the mark.
TEST_F(LongTermReferenceTest, RecoveryRightAfterTheIdrMarksWithoutUnmarking) {
  ASSERT_NO_FATAL_FAILURE(Next());
  const SLTRRecoverRequest request = Recovery(true);
  FilterLTRRecoveryRequest(ctx(), &request);
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_EQ(1, capture_->Count("current frame is ltr-rec frame, iLTRMarkSuccessNum=1"));
  EXPECT_EQ(2u, ref_[1].uiReorderingOfPicNumsIdc);
  EXPECT_EQ(0u, ref_[1].iLongTermPicNum);
  ASSERT_TRUE(Marked(1));
  ASSERT_EQ(3, marking_[1].uiMmcoCount);
  EXPECT_EQ(MMCO_SET_MAX_LONG, marking_[1].sMmcoRef[0].iMmcoType);
  EXPECT_EQ(MMCO_LONG, marking_[1].sMmcoRef[1].iMmcoType);
  EXPECT_EQ(1, marking_[1].sMmcoRef[1].iLongTermFrameIdx);
  // A second request before any answer: frame 1 is long-term now, so again no unmarking.
  FilterLTRRecoveryRequest(ctx(), &request);
  ASSERT_NO_FATAL_FAILURE(Next());
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(5));
  for (int n = 2; n <= 5; ++n) {
    for (int i = 0; i < marking_[n].uiMmcoCount && Marked(n); ++i) {
      EXPECT_NE(MMCO_SHORT2UNUSED, marking_[n].sMmcoRef[i].iMmcoType) << "frame " << n;
    }
  }
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream_.units, true);
  EXPECT_FALSE(decoded.error);
  const std::vector<std::vector<uint8_t>> recon = Reconstructions();
  ASSERT_EQ(6, decoded.frames);
  for (int n = 0; n < 6; ++n) EXPECT_TRUE(recon[n] == decoded.pictures[n]) << "frame " << n;
}

// Without a long-term picture a recovery request asks for an IDR, when the receiver allows one.
TEST_F(LongTermReferenceTest, RecoveryWithoutLongTermPictureAsksForAnIdr) {
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(2));
  Feedback(5, 0);  // the receiver reports the IDR's marking as failed
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_TRUE(LongTermFrameNums().empty());

  SLTRRecoverRequest request = Recovery(false);
  EXPECT_EQ(1, FilterLTRRecoveryRequest(ctx(), &request));
  EXPECT_EQ(1, capture_->Count("but pRefList->uiLongRefCount==0, force to encode IDR=0"));
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_EQ(videoFrameTypeP, stream_.infos.back().eFrameType);

  request = Recovery(true);
  EXPECT_EQ(1, FilterLTRRecoveryRequest(ctx(), &request));
  ASSERT_NO_FATAL_FAILURE(Next());
  EXPECT_EQ(videoFrameTypeIDR, stream_.infos.back().eFrameType);
  EXPECT_EQ(std::vector<int32_t>{0}, LongTermFrameNums());
  EXPECT_FALSE(h264_test::DecodeH264(stream_.units).error);
}

// Feedback comes from remote receivers: anything but a recovery request or a marking answer of
// a running layer naming a frame number of the stream is logged and changes nothing.
TEST_F(LongTermReferenceTest, IgnoresFeedbackThatNamesNothingOfTheStream) {
  ASSERT_NO_FATAL_FAILURE(CodeUpTo(2));
  const SLTRState before = ltr();
  struct MarkCase {
    uint32_t type;
    int32_t frame_num;
    int32_t layer;
  };
  const MarkCase marks[] = {{1, 1, 0},     {2, 1, 0},  {3, 1, 0},          {6, 1, 0}, {4, -1, 0},
                            {4, 32768, 0}, {5, -7, 0}, {4, 0x7FFFFFFF, 0}, {4, 1, 1}, {4, 1, -1}};
  for (const MarkCase& c : marks) Feedback(c.type, c.frame_num, c.layer);
  EXPECT_EQ(8, capture_->Count("ApplyLtrMarkingFeedback(), feedback ignored"));

  struct RecoveryCase {
    uint32_t type;
    int32_t last_correct, current, layer;
  };
  const RecoveryCase requests[] = {{0, 1, 0, 0},  {4, 1, 0, 0},  {5, 1, 0, 0}, {1, 32768, 0, 0},
                                   {1, 1, -2, 0}, {1, -5, 0, 0}, {1, 1, 0, 1}, {1, 1, 0, -1}};
  for (const RecoveryCase& c : requests) {
    SLTRRecoverRequest r = Recovery(true);
    r.uiFeedbackType = c.type;
    r.iLastCorrectFrameNum = c.last_correct;
    r.iCurrentFrameNum = c.current;
    r.iLayerId = c.layer;
    FilterLTRRecoveryRequest(ctx(), &r);
  }
  EXPECT_EQ(8, capture_->Count("FilterLTRRecoveryRequest(), request ignored"));
  EXPECT_EQ(before.uiLtrMarkState, ltr().uiLtrMarkState);
  EXPECT_EQ(before.iLtrMarkFbFrameNum, ltr().iLtrMarkFbFrameNum);
  EXPECT_EQ(before.iLtrMarkFbDelay, ltr().iLtrMarkFbDelay);
  EXPECT_FALSE(ltr().bRecoveryRequested);
  EXPECT_FALSE(ctx()->pSvcParam->sLayerInternals[0].bEncCurFrmAsIdrFlag);

  // A valid answer naming another IDR period is logged and left alone too.
  SLTRMarkingFeedback old_period;
  old_period.uiFeedbackType = 4;
  old_period.uiIDRPicId = ctx()->pSvcParam->sLayerInternals[0].uiIdrPicId + 1;
  old_period.iLTRFrameNum = 1;
  ApplyLtrMarkingFeedback(ctx(), &old_period);
  EXPECT_EQ(1, capture_->Count("Receive LTR marking feedback, feedback_type = 4"));
  EXPECT_EQ(LTR_MARK_STATE_NO_FEEDBACK, ltr().uiLtrMarkState);
}

// With CABAC the marked, confirmed and recovering frames decode to the reconstruction as well.
TEST(LongTermReferenceCabacTest, MarkingAndRecoveryDecode) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, kWidth, kHeight, 40, &clip));
  logtest::ScopedTempDir dir;
  const std::string dump = dir.path() + "/rec.yuv";
  TestEncoder encoder(kWidth, kHeight, 30, dump, 1, 0, 0, [](SPikeSvcCodingParam* p) {
    LongTermParams(p);
    p->iEntropyCodingModeFlag = 1;
  });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  SLayerParamInternal& state = encoder.ctx()->pSvcParam->sLayerInternals[0];
  for (int n = 0; n < 40; ++n) {
    if (n == 34) {
      SLTRMarkingFeedback fb;
      fb.uiFeedbackType = 4;
      fb.uiIDRPicId = state.uiIdrPicId;
      fb.iLTRFrameNum = 32;
      ApplyLtrMarkingFeedback(encoder.ctx(), &fb);
    }
    if (n == 38) {
      SLTRRecoverRequest r;
      r.uiFeedbackType = 1;
      r.uiIDRPicId = state.uiIdrPicId;
      r.iLastCorrectFrameNum = 1;
      FilterLTRRecoveryRequest(encoder.ctx(), &r);
    }
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], kWidth, kHeight, n * 33, &stream));
  }
  EXPECT_EQ(1, stream.infos[38].bLtrRef);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
  EXPECT_FALSE(decoded.error);
  ASSERT_EQ(40, decoded.frames);
  std::ifstream file(dump, std::ios::binary);
  const std::vector<uint8_t> recon((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const size_t bytes = kWidth * kHeight * 3 / 2;
  ASSERT_EQ(40 * bytes, recon.size());
  for (int n = 0; n < 40; ++n) {
    EXPECT_TRUE(std::equal(recon.begin() + n * bytes, recon.begin() + (n + 1) * bytes,
                           decoded.pictures[n].begin()))
        << "frame " << n;
  }
}

// pic_parameter_set_id of the first coded slice of an access unit; -1 without one.
int32_t SlicePpsId(const std::vector<uint8_t>& au, int* nal_type) {
  for (size_t i = 0; i + 5 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 0 || au[i + 3] != 1) continue;
    const int type = au[i + 4] & 0x1F;
    if (type != 1 && type != 5 && type != 22) continue;
    *nal_type = type;
    rtc::BitBuffer r(au.data() + i + 5, au.size() - i - 5);
    uint32_t v = 0;
    uint32_t pps = 0;
    return r.ReadExponentialGolomb(&v) && r.ReadExponentialGolomb(&v) &&
                   r.ReadExponentialGolomb(&pps)
               ? static_cast<int32_t>(pps)
               : -1;
  }
  return -1;
}

// Under the resolution-change PPS, a recovery request naming the PPS before the current one
// re-inserts the PPS: the next frame of temporal layer 0 starts with a PPS layer and its slices
// are NAL type 22.
TEST(LongTermReferencePpsTest, RecoveryReinsertsThePpsUnderTheResolutionChangePps) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, kWidth, kHeight, 4, &clip));
  TestEncoder encoder(kWidth, kHeight, 30, "", 1, 0, 0, [](SPikeSvcCodingParam* p) {
    LongTermParams(p);
    p->bEnableRCC = true;
    p->eSpsPpsIdStrategy = INCREASING_ID;
  });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], kWidth, kHeight, n * 33, &stream));
  }
  int nal_type = 0;
  const int32_t pps_id = SlicePpsId(stream.units.back(), &nal_type);
  ASSERT_GE(pps_id, 0);
  SLTRRecoverRequest request;
  request.uiFeedbackType = 1;
  request.uiIDRPicId = encoder.ctx()->pSvcParam->sLayerInternals[0].uiIdrPicId;
  request.uiPPSId = (pps_id + MAX_PPS_COUNT - 1) % MAX_PPS_COUNT;
  request.iLastCorrectFrameNum = 1;
  FilterLTRRecoveryRequest(encoder.ctx(), &request);
  EXPECT_EQ(2, encoder.ctx()->iPpsInsertState);
  for (int n = 2; n < 4; ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], kWidth, kHeight, n * 33, &stream));
  }
  const SFrameBitstreamInfo& recovery = stream.infos[2];
  ASSERT_EQ(2, recovery.iLayerNum);
  EXPECT_EQ(0, recovery.sLayerInfo[0].uiLayerType);
  EXPECT_EQ(1, recovery.sLayerInfo[0].iNalCount);
  // The access unit: the PPS, then the slice that refers to it.
  const std::vector<uint8_t>& au = stream.units[2];
  ASSERT_EQ(NAL_UNIT_PPS, au[4] & 0x1F);
  rtc::BitBuffer pps(au.data() + 5, au.size() - 5);
  uint32_t inserted_id = 0;
  ASSERT_TRUE(pps.ReadExponentialGolomb(&inserted_id));
  EXPECT_EQ(static_cast<int32_t>(inserted_id), SlicePpsId(au, &nal_type));
  EXPECT_EQ(NAL_UNIT_CODED_SLICE_PPS_INSERTED, nal_type);
  EXPECT_EQ(1, recovery.bLtrRef);
  SlicePpsId(stream.units[3], &nal_type);
  EXPECT_EQ(NAL_UNIT_CODED_SLICE, nal_type);
  EXPECT_EQ(0, encoder.ctx()->iPpsInsertState);
}

// A recovery request to an encoder without long-term references asks every layer for an IDR
// when the receiver allows one, and never cancels one already pending.
TEST(LongTermReferenceOffTest, RecoveryRequestAsksForAnIdr) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, kWidth, kHeight, 4, &clip));
  TestEncoder encoder(kWidth, kHeight, 30, "", 1, 0, 0,
                      [](SPikeSvcCodingParam* p) { p->uiIntraPeriod = 0; });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  SLayerParamInternal& state = encoder.ctx()->pSvcParam->sLayerInternals[0];
  ASSERT_EQ(0, encoder.Encode(clip.frames[0], kWidth, kHeight, 0, &stream));
  SLTRRecoverRequest request;
  request.uiFeedbackType = 1;
  request.uiIDRPicId = state.uiIdrPicId;
  request.iLastCorrectFrameNum = 1;
  request.bIDRFrameAllowed = false;
  EXPECT_EQ(1, FilterLTRRecoveryRequest(encoder.ctx(), &request));
  ASSERT_EQ(0, encoder.Encode(clip.frames[1], kWidth, kHeight, 33, &stream));
  EXPECT_EQ(videoFrameTypeP, stream.infos.back().eFrameType);

  state.bEncCurFrmAsIdrFlag = true;  // pending from elsewhere
  EXPECT_EQ(1, FilterLTRRecoveryRequest(encoder.ctx(), &request));
  EXPECT_TRUE(state.bEncCurFrmAsIdrFlag);
  state.bEncCurFrmAsIdrFlag = false;

  request.bIDRFrameAllowed = true;
  EXPECT_EQ(1, FilterLTRRecoveryRequest(encoder.ctx(), &request));
  ASSERT_EQ(0, encoder.Encode(clip.frames[2], kWidth, kHeight, 66, &stream));
  EXPECT_EQ(videoFrameTypeIDR, stream.infos.back().eFrameType);
}

}  // namespace
}  // namespace PikeEnc
