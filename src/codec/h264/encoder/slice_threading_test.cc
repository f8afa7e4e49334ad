#include "codec/h264/encoder/slice_threading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/rate_control.h"

namespace PikeEnc {
namespace {

// One 1280x720 layer (80 x 45 MBs) cut into `n` even fixed-count slices, rate control off.
class LoadBalanceTest : public ::testing::Test {
 protected:
  void Build(int32_t n) {
    slices_.assign(n, SSlice());
    slice_ptrs_.clear();
    for (SSlice& slice : slices_) slice_ptrs_.push_back(&slice);
    first_.assign(n, 0);
    count_.assign(n, 0);
    map_.assign(kMbs, 0);
    for (int32_t i = 0; i < n; ++i) {
      first_[i] = i * (kMbs / n);
      count_[i] = i + 1 < n ? kMbs / n : kMbs - first_[i];
      slices_[i].iCountMbNumInSlice = count_[i];
    }
    layer_.iMbWidth = 80;
    layer_.iMbHeight = 45;
    layer_.sSliceEncCtx.iSliceNumInFrame = n;
    layer_.sSliceEncCtx.iMbNumInFrame = kMbs;
    layer_.sSliceEncCtx.pOverallMbMap = map_.data();
    layer_.pFirstMbIdxOfSlice = first_.data();
    layer_.pCountMbNumInSlice = count_.data();
    layer_.ppSliceInLayer = slice_ptrs_.data();
    layer_.iMaxSliceNum = n;
    param_.iRCMode = RC_OFF_MODE;
    ctx_.pSvcParam = &param_;
    ctx_.sLogCtx.pCodecInstance = &trace_;
    layers_[0] = &layer_;
    ctx_.ppDqLayerList = layers_;
    ctx_.pCurDq = &layer_;
  }
  void SetTimes(const std::vector<uint32_t>& times) {
    for (size_t i = 0; i < times.size(); ++i) slices_[i].uiSliceConsumeTime = times[i];
    UpdateSliceSpeedRatio(&layer_);
  }

  static constexpr int32_t kMbs = 80 * 45;
  PikeCommon::PikeCodecTrace trace_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SDqLayer layer_;
  SDqLayer* layers_[1] = {};
  std::vector<SSlice> slices_;
  std::vector<SSlice*> slice_ptrs_;
  std::vector<int32_t> first_, count_;
  std::vector<uint16_t> map_;
};

TEST_F(LoadBalanceTest, JudgesTheSliceTimeSplitAgainstItsThreshold) {
  struct Case {
    const char* name;
    std::vector<uint32_t> times;  // microseconds per slice
    bool adjusted;                // the judge started an adjustment
    bool map_changed;             // and it moved the boundaries
  };
  const Case cases[] = {
      {"53/47 (rmse 0.0212)", {5300, 4700}, true, true},
      {"52.5/47.5 (rmse 0.0177)", {5250, 4750}, false, false},
      {"odd count, far apart", {6000, 2000, 2000}, true, false},
      {"a single slice", {9000}, false, false},
      {"no time measured", {0, 0}, false, false},
  };
  for (const Case& c : cases) {
    Build(static_cast<int32_t>(c.times.size()));
    SetTimes(c.times);
    layer_.bMbMapChanged = false;
    EXPECT_EQ(JudgeBaseLayerLoadBalance(&ctx_), c.adjusted) << c.name;
    EXPECT_EQ(layer_.bMbMapChanged, c.map_changed) << c.name;
  }
}

TEST_F(LoadBalanceTest, SlowerSliceGetsFewerMacroblocks) {
  Build(2);
  SetTimes({5300, 4700});
  EXPECT_EQ(slices_[0].iSliceComplexityRatio, 47);
  EXPECT_EQ(slices_[1].iSliceComplexityRatio, 53);
  ASSERT_TRUE(JudgeBaseLayerLoadBalance(&ctx_));
  EXPECT_EQ(count_[0], (kMbs * 47 + 50) / 100);
  EXPECT_EQ(count_[0] + count_[1], kMbs);
  EXPECT_EQ(first_[1], count_[0]);
  EXPECT_EQ(map_[count_[0] - 1], 0);
  EXPECT_EQ(map_[count_[0]], 1);
}

TEST_F(LoadBalanceTest, RateControlUnitsAndOneUnitLeftPerSlice) {
  Build(4);
  SPikeSvcRc rc;
  rc.iNumMbInEachGom = 160;  // two MB rows
  ctx_.pPikeSvcRc = &rc;
  param_.iRCMode = RC_BITRATE_MODE;
  // A zero time counts as speed q x 100: the first slice looks far faster than the others.
  SetTimes({0, 90000, 90000, 90000});
  DynamicAdjustSlicing(&ctx_, &layer_, 0);
  ASSERT_TRUE(layer_.bMbMapChanged);
  // The fast slice's whole-unit share (3520) is capped so the three others keep one unit each.
  EXPECT_EQ(count_, (std::vector<int32_t>{kMbs - 3 * 160, 160, 160, 160}));

  rc.iNumMbInEachGom = 0;  // an invalid unit leaves the map alone
  layer_.bMbMapChanged = false;
  const std::vector<int32_t> before = count_;
  DynamicAdjustSlicing(&ctx_, &layer_, 0);
  EXPECT_EQ(count_, before);
  EXPECT_FALSE(layer_.bMbMapChanged);
}

TEST(JoinThreadSlicesBsTest, KeepsSliceOrderAndSkipsEmptySlices) {
  uint8_t out[32] = {};
  uint8_t bs[3][4] = {{1, 2, 3, 4}, {}, {7, 8, 9, 0}};
  SSlice slices[3];
  SSlice* ptrs[3] = {&slices[0], &slices[1], &slices[2]};
  const int32_t sizes[3] = {4, 0, 3};
  for (int i = 0; i < 3; ++i) {
    slices[i].sSliceBs.pBs = bs[i];
    slices[i].sSliceBs.uiBsPos = sizes[i];
    slices[i].sSliceBs.iNalIndex = sizes[i] > 0 ? 1 : 0;
    slices[i].sSliceBs.iNalLen[0] = sizes[i];
  }
  slices[0].sSliceBs.iNalIndex = 2;  // a prefix NAL unit and the slice
  slices[0].sSliceBs.iNalLen[0] = 1;
  slices[0].sSliceBs.iNalLen[1] = 3;
  SDqLayer layer;
  layer.ppSliceInLayer = ptrs;
  SPikeEncoderContext ctx;
  ctx.pCurDq = &layer;
  ctx.pFrameBs = out;
  ctx.iPosBsBuffer = 2;
  int32_t lengths[8] = {};
  SLayerBitstreamInfo info;
  info.pNalLengthInByte = lengths;
  EXPECT_EQ(JoinThreadSlicesBs(&ctx, &info, 3), 7);
  EXPECT_EQ(ctx.iPosBsBuffer, 9);
  const uint8_t expected[] = {0, 0, 1, 2, 3, 4, 7, 8, 9};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(expected)), 0);
  EXPECT_EQ(info.iNalCount, 3);
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[1], 3);
  EXPECT_EQ(lengths[2], 3);
}

// The bits of `bytes` with a 0 put in at `at` and the bit at `drop` (after the insertion)
// taken out; a `fill` byte goes in at byte `grow_at` first when that is not negative.
std::vector<uint8_t> InsertBitReference(const std::vector<uint8_t>& bytes, int32_t at, int32_t drop,
                                        int32_t grow_at, uint8_t fill) {
  std::vector<bool> bits;
  for (uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) bits.push_back((b >> k) & 1);
  }
  if (grow_at >= 0) {
    for (int k = 7; k >= 0; --k) bits.insert(bits.begin() + 8 * grow_at + (7 - k), (fill >> k) & 1);
  }
  bits.insert(bits.begin() + at, false);
  bits.erase(bits.begin() + drop);
  std::vector<uint8_t> out(bits.size() / 8);
  for (size_t i = 0; i < bits.size(); ++i) out[i / 8] |= bits[i] << (7 - i % 8);
  return out;
}

TEST(InsertRefPicMarkingFlagTest, ShiftsTheHeaderTailAndKeepsTheEndValid) {
  struct Case {
    int32_t total_bits;
    int32_t marking_bit;
    bool cabac;
  };
  // A marking bit at a byte start, inside a byte, in the last byte; slices that end inside a
  // byte and on a byte boundary; CAVLC (the stop bit counted) and CABAC (the header only).
  const Case cases[] = {{77, 0, false},  {77, 13, false}, {77, 75, false}, {80, 21, false},
                        {80, 79, false}, {37, 9, true},   {40, 16, true},  {40, 39, true}};
  std::mt19937 random(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.total_bits << ", marking at " << c.marking_bit
                                    << (c.cabac ? ", CABAC" : ", CAVLC"));
    const int32_t size = (c.total_bits + 7) / 8 + (c.cabac ? 6 : 0);
    std::vector<uint8_t> rbsp(size + 1);
    for (uint8_t& b : rbsp) b = static_cast<uint8_t>(random());
    rbsp.pop_back();
    const int32_t last = c.total_bits / 8;
    const bool grows = c.total_bits % 8 == 0;
    // The last bit of byte `last` drops out, once the flag has moved it one place on.
    const std::vector<uint8_t> expected = InsertBitReference(
        rbsp, c.marking_bit, 8 * last + 8, grows ? last : -1, c.cabac ? 0xFF : 0x00);
    std::vector<uint8_t> buffer = rbsp;
    buffer.push_back(0x5A);  // the spare byte
    int32_t out_size = size;
    InsertRefPicMarkingFlag(buffer.data(), &out_size, c.total_bits, c.marking_bit, c.cabac);
    EXPECT_EQ(out_size, size + (grows ? 1 : 0));
    buffer.resize(out_size);
    EXPECT_EQ(buffer, expected);
  }
}

// Two finished slices of a temporal-layer-1 P frame that came out far larger than planned, coded
// on slice threads with nal_ref_idc 0 (so without dec_ref_pic_marking).
class ChangeSlicesToT0Test : public ::testing::Test {
 protected:
  static constexpr int32_t kCapacity = 64;
  // The slice header and data: 10011010 10111100 1 (stop bit) then alignment zeros; the marking
  // flag goes in after the first five bits.
  const std::vector<uint8_t> kRbsp = {0x9A, 0xBC, 0x80};
  const std::vector<uint8_t> kMarked = {0x99, 0x5E, 0x40};

  void SetUp() override {
    param_.bSceneChangeT0 = true;
    param_.iRCMode = RC_BITRATE_MODE;
    param_.sLayerInternals[0].iCodingIndex = 5;
    rc_.iTargetBits = 100;
    ref_.uiTemporalId = 0;
    ctx_.pSvcParam = &param_;
    ctx_.pPikeSvcRc = &rc_;
    ctx_.uiTemporalId = 1;
    ctx_.eSliceType = P_SLICE;
    ctx_.eNalRefIdc = NRI_PRI_LOWEST;
    ctx_.iRefTargetBits = 1000;
    ctx_.iRefActBytes = 10;
    ctx_.pRefList0[0] = &ref_;
    ctx_.iNumRef0 = 1;
    ctx_.pCurDq = &layer_;
    ctx_.pSliceThreading = &smt_;
    smt_.pThreadBsBuffer[0] = scratch_;
    smt_.iThreadBsBufferSize[0] = kCapacity;
    smt_.iThreadBsBufferNum = 1;
    layer_.ppSliceInLayer = ptrs_;
    layer_.uiTemporalId = 1;
    layer_.iNalRefIdc = NRI_PRI_LOWEST;
    for (int i = 0; i < 2; ++i) {
      SPikeSliceBs& bs = slices_[i].sSliceBs;
      bs.pBs = out_[i];
      bs.uiSize = kCapacity;
      std::memset(out_[i], 0xEE, kCapacity);
      bs.uiBsPos = 12;  // the old NAL unit
      bs.iNalLen[0] = 12;
      bs.iNalIndex = 1;
      bs.pBsRawNal = raw_[i];
      std::memcpy(raw_[i], kRbsp.data(), kRbsp.size());
      bs.iRawNalSize = static_cast<int32_t>(kRbsp.size());
      bs.sNalList[0].uiUnitType = NAL_UNIT_CODED_SLICE;
      bs.sNalList[0].uiRefIdc = NRI_PRI_LOWEST;
      slices_[i].iSliceBitsTotal = 17;
      slices_[i].iMarkingOffsetBits = 5;
      ptrs_[i] = &slices_[i];
    }
  }

  // The old NAL units are where they were.
  void ExpectOldUnits() {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(slices_[i].sSliceBs.uiBsPos, 12);
      EXPECT_EQ(out_[i][0], 0xEE);
    }
    EXPECT_EQ(ctx_.uiTemporalId, 1);
    EXPECT_EQ(ctx_.eNalRefIdc, NRI_PRI_LOWEST);
    EXPECT_EQ(layer_.iNalRefIdc, NRI_PRI_LOWEST);
    EXPECT_EQ(param_.sLayerInternals[0].iCodingIndex, 5);
  }

  SPikeSvcCodingParam param_;
  SPikeSvcRc rc_;
  SPicture ref_;
  SPikeEncoderContext ctx_;
  SDqLayer layer_;
  SSliceThreading smt_;
  SSlice slices_[2];
  SSlice* ptrs_[2] = {};
  uint8_t scratch_[kCapacity] = {};
  uint8_t out_[2][kCapacity] = {};
  uint8_t raw_[2][kCapacity] = {};
};

TEST_F(ChangeSlicesToT0Test, RelabelsEverySliceWithTheMarkingAdded) {
  ASSERT_TRUE(ChangeSlicesToT0(&ctx_, 2));
  EXPECT_EQ(ctx_.uiTemporalId, 0);
  EXPECT_EQ(ctx_.eNalRefIdc, NRI_PRI_HIGHEST);
  EXPECT_EQ(layer_.iNalRefIdc, NRI_PRI_HIGHEST);
  EXPECT_EQ(layer_.uiTemporalId, 0);
  EXPECT_EQ(param_.sLayerInternals[0].iCodingIndex, 0);
  for (int i = 0; i < 2; ++i) {
    const SPikeSliceBs& bs = slices_[i].sSliceBs;
    // Start code, a non-IDR slice header with nal_ref_idc 3, the marked RBSP.
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x61, 0x99, 0x5E, 0x40};
    ASSERT_EQ(bs.uiBsPos, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(bs.iNalLen[0], bs.uiBsPos);
    EXPECT_EQ(std::vector<uint8_t>(out_[i], out_[i] + bs.uiBsPos), expected);
  }
}

TEST_F(ChangeSlicesToT0Test, KeepsEverySliceWhenOneCannotBeRewritten) {
  // The second slice's output cannot take the new unit: the first must not be relabelled either.
  slices_[1].sSliceBs.uiSize = 8;
  EXPECT_FALSE(ChangeSlicesToT0(&ctx_, 2));
  ExpectOldUnits();
}

TEST_F(ChangeSlicesToT0Test, LeavesFramesThatAreNotOversizedOrHaveAPrefix) {
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"within 1.5 times the target", [this] { rc_.iTargetBits = 200; }},
      {"no larger than the last t0 frame", [this] { ctx_.iRefActBytes = 24; }},
      {"reference not in t0", [this] { ref_.uiTemporalId = 1; }},
      {"quality rate control", [this] { param_.iRCMode = RC_QUALITY_MODE; }},
      {"a prefix NAL unit", [this] { slices_[1].sSliceBs.iNalIndex = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change();
    EXPECT_FALSE(ChangeSlicesToT0(&ctx_, 2));
    ExpectOldUnits();
  }
}

}  // namespace
}  // namespace PikeEnc
