#include "codec/h264/encoder/deblocking_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/deblocking.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

// One edge-filter call: plane 0 luma or 1 chroma, direction 0 a vertical edge (the H entries) or
// 1 a horizontal one (the V entries), q0's position in the plane.
struct FilterCall {
  int plane;
  int direction;
  int x;
  int y;
  bool strong;
  int alpha;
  int beta;
  std::array<int, 4> tc;
};

// The filter entries are plain function pointers, so the fakes record here.
struct Recorder {
  const uint8_t* origin[3];
  int32_t stride[3];
  std::vector<FilterCall> calls;
};
Recorder g_recorder;

void Record(int plane, int direction, const uint8_t* pix, const uint8_t* cr, int32_t stride,
            bool strong, int alpha, int beta, const int8_t* tc) {
  const ptrdiff_t offset = pix - g_recorder.origin[plane];
  EXPECT_EQ(g_recorder.stride[plane], stride);
  if (cr != nullptr) {
    EXPECT_EQ(offset, cr - g_recorder.origin[2]);
  }
  FilterCall call{plane,
                  direction,
                  static_cast<int>(offset % stride),
                  static_cast<int>(offset / stride),
                  strong,
                  alpha,
                  beta,
                  {0, 0, 0, 0}};
  if (tc != nullptr) call.tc = {tc[0], tc[1], tc[2], tc[3]};
  g_recorder.calls.push_back(call);
}
template <int D>
void LumaLt(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, const int8_t tc[4]) {
  Record(0, D, pix, nullptr, stride, false, alpha, beta, tc);
}
template <int D>
void LumaEq(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  Record(0, D, pix, nullptr, stride, true, alpha, beta, nullptr);
}
template <int D>
void ChromaLt(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
              const int8_t tc[4]) {
  Record(1, D, cb, cr, stride, false, alpha, beta, tc);
}
template <int D>
void ChromaEq(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta) {
  Record(1, D, cb, cr, stride, true, alpha, beta, nullptr);
}

// A layer of w x h MBs (all intra 16x16 at QP 30 unless a test changes them) over recording
// filters. Slices are runs of MBs in raster order.
class DeblockingFixture {
 public:
  DeblockingFixture(int32_t w, int32_t h)
      : count_(w * h),
        mbs_(count_),
        mvs_(16 * count_, SMVUnitXY{0, 0}),
        refs_(4 * count_, 0),
        nz_(24 * count_, 0),
        map_(count_, 0),
        planes_{std::vector<uint8_t>(256 * count_), std::vector<uint8_t>(64 * count_),
                std::vector<uint8_t>(64 * count_)} {
    for (int32_t i = 0; i < count_; ++i) {
      SMB& mb = mbs_[i];
      mb.iMbXY = i;
      mb.iMbX = static_cast<int16_t>(i % w);
      mb.iMbY = static_cast<int16_t>(i / w);
      mb.uiMbType = MB_TYPE_INTRA16x16;
      mb.uiLumaQp = mb.uiChromaQp = 30;
      mb.sMv = &mvs_[16 * i];
      mb.pRefIndex = &refs_[4 * i];
      mb.pNonZeroCount = &nz_[24 * i];
    }
    layer_.iMbWidth = static_cast<int16_t>(w);
    layer_.iMbHeight = static_cast<int16_t>(h);
    layer_.sMbDataP = mbs_.data();
    SSliceSegment& seg = layer_.sSliceEncCtx;
    seg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    seg.iMbWidth = layer_.iMbWidth;
    seg.iMbHeight = layer_.iMbHeight;
    seg.iMbNumInFrame = count_;
    seg.pOverallMbMap = map_.data();
    for (int32_t p = 0; p < 3; ++p) {
      layer_.pCsData[p] = planes_[p].data();
      layer_.iCsStride[p] = (p == 0 ? 16 : 8) * w;
      g_recorder.origin[p] = planes_[p].data();
      g_recorder.stride[p] = layer_.iCsStride[p];
    }
    SDeblockingFunc& f = funcs_.sDeblockingFunc;
    f.pfDeblockLumaLt4H = LumaLt<0>;
    f.pfDeblockLumaLt4V = LumaLt<1>;
    f.pfDeblockLumaEq4H = LumaEq<0>;
    f.pfDeblockLumaEq4V = LumaEq<1>;
    f.pfDeblockChromaLt4H = ChromaLt<0>;
    f.pfDeblockChromaLt4V = ChromaLt<1>;
    f.pfDeblockChromaEq4H = ChromaEq<0>;
    f.pfDeblockChromaEq4V = ChromaEq<1>;
    f.pfDeblockBsCalc = DeblockingBsCalc;
    funcs_.pfNonZeroCountToFlag = PikeCommon::NonZeroFlags_c;
    SetSlices({0});
  }

  // Slice k begins at MB first[k].
  void SetSlices(const std::vector<int32_t>& first) {
    slices_.assign(first.size(), SSlice());
    slice_ptrs_.clear();
    for (size_t k = 0; k < first.size(); ++k) {
      slices_[k].sSliceHeader.iFirstMbInSlice = first[k];
      const int32_t end = k + 1 < first.size() ? first[k + 1] : count_;
      for (int32_t m = first[k]; m < end; ++m) {
        map_[m] = static_cast<uint16_t>(k);
        mbs_[m].uiSliceIdc = static_cast<uint16_t>(k);
      }
    }
    for (SSlice& s : slices_) slice_ptrs_.push_back(&s);
    layer_.ppSliceInLayer = slice_ptrs_.data();
    layer_.sSliceEncCtx.iSliceNumInFrame = static_cast<int32_t>(first.size());
  }

  // The layer's idc and offsets, copied into every slice header as the slice coder does; the
  // calls of this run only are kept.
  void Run(int32_t idc, int32_t alpha_offset = 0, int32_t beta_offset = 0) {
    g_recorder.calls.clear();
    layer_.iLoopFilterDisableIdc = idc;
    for (SSlice& s : slices_) {
      s.sSliceHeader.uiDisableDeblockingFilterIdc = static_cast<uint8_t>(idc);
      s.sSliceHeader.iSliceAlphaC0Offset = static_cast<int8_t>(alpha_offset);
      s.sSliceHeader.iSliceBetaOffset = static_cast<int8_t>(beta_offset);
    }
    SPikeEncoderContext ctx;
    ctx.pCurDq = &layer_;
    ctx.pFuncList = &funcs_;
    DeblockingLayer(&ctx);
  }

  SMB& mb(int32_t x, int32_t y) { return mbs_[y * layer_.iMbWidth + x]; }
  SDqLayer& layer() { return layer_; }
  SPikeFuncPtrList& funcs() { return funcs_; }
  const std::vector<FilterCall>& calls() const { return g_recorder.calls; }
  // The calls whose q0 lies in the MB at (x, y).
  std::vector<FilterCall> CallsOfMb(int32_t x, int32_t y) const {
    std::vector<FilterCall> out;
    for (const FilterCall& c : g_recorder.calls) {
      const int32_t size = c.plane == 0 ? 16 : 8;
      if (c.x / size == x && c.y / size == y) out.push_back(c);
    }
    return out;
  }

 private:
  int32_t count_;
  std::vector<SMB> mbs_;
  std::vector<SMVUnitXY> mvs_;
  std::vector<int8_t> refs_;
  std::vector<int8_t> nz_;
  std::vector<uint16_t> map_;
  std::vector<uint8_t> planes_[3];
  std::vector<SSlice> slices_;
  std::vector<SSlice*> slice_ptrs_;
  SDqLayer layer_;
  SPikeFuncPtrList funcs_{};
};

// Luma MB edges filtered, as (direction, MB x, MB y) of the MB that owns the edge.
std::set<std::tuple<int, int, int>> LumaMbEdges(const std::vector<FilterCall>& calls) {
  std::set<std::tuple<int, int, int>> edges;
  for (const FilterCall& c : calls) {
    const bool mb_edge = c.direction == 0 ? c.x % 16 == 0 : c.y % 16 == 0;
    if (c.plane == 0 && mb_edge) edges.insert({c.direction, c.x / 16, c.y / 16});
  }
  return edges;
}

// idc 0 filters every MB edge inside the picture, idc 2 none between slices, idc 1 nothing; the
// left edges of column 0 and the top edges of row 0 never.
TEST(DeblockingLayerTest, IdcDecidesWhichMbEdgesAreFiltered) {
  struct Case {
    int32_t idc;
    std::vector<int32_t> slices;
  };
  const Case cases[] = {{0, {0}}, {0, {0, 4}}, {1, {0}}, {1, {0, 4}}, {2, {0, 4}}, {2, {0, 2, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "idc " << c.idc << ", " << c.slices.size() << " slices");
    DeblockingFixture f(3, 3);
    f.SetSlices(c.slices);
    f.Run(c.idc);
    if (c.idc == 1) {
      EXPECT_TRUE(f.calls().empty());
      continue;
    }
    std::set<std::tuple<int, int, int>> expected;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        const uint16_t slice = f.mb(x, y).uiSliceIdc;
        if (x > 0 && (c.idc == 0 || f.mb(x - 1, y).uiSliceIdc == slice)) expected.insert({0, x, y});
        if (y > 0 && (c.idc == 0 || f.mb(x, y - 1).uiSliceIdc == slice)) expected.insert({1, x, y});
      }
    }
    EXPECT_EQ(expected, LumaMbEdges(f.calls()));
    // Internal edges of intra MBs are always filtered: three each way in luma, one in chroma.
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        int internal_luma = 0, internal_chroma = 0;
        for (const FilterCall& call : f.CallsOfMb(x, y)) {
          if (call.strong) continue;
          (call.plane == 0 ? internal_luma : internal_chroma)++;
        }
        EXPECT_EQ(6, internal_luma) << x << "," << y;
        EXPECT_EQ(2, internal_chroma) << x << "," << y;
      }
    }
  }
}

// An intra MB: strong filters on its MB edges with the averaged QP, bS 3 inside, vertical edges
// before horizontal ones, and the alpha/beta offsets on every index.
TEST(DeblockingLayerTest, IntraMbEdgesQpsAndOrder) {
  DeblockingFixture f(2, 2);
  f.mb(0, 1).uiLumaQp = 20;
  f.mb(0, 1).uiChromaQp = 18;
  f.mb(1, 1).uiLumaQp = 31;
  f.mb(1, 1).uiChromaQp = 29;
  f.Run(0, 4, -4);
  const std::vector<FilterCall> calls = f.CallsOfMb(1, 1);
  std::vector<FilterCall> luma, chroma;
  for (const FilterCall& c : calls) (c.plane == 0 ? luma : chroma).push_back(c);
  ASSERT_EQ(8u, luma.size());
  ASSERT_EQ(4u, chroma.size());
  // Left edge: QP (31 + 20 + 1) >> 1 = 26, indexA 30, indexB 22.
  const int internal_tc = 4;  // tc0 of indexA 35 and bS 3
  const std::vector<std::tuple<int, int, int, bool, int, int, int>> luma_expected = {
      {0, 16, 16, true, 25, 3, 0},
      {0, 20, 16, false, 45, 6, internal_tc},
      {0, 24, 16, false, 45, 6, internal_tc},
      {0, 28, 16, false, 45, 6, internal_tc},
      // Top edge: QP (31 + 30 + 1) >> 1 = 31, indexA 35, indexB 27.
      {1, 16, 16, true, 45, 6, 0},
      {1, 16, 20, false, 45, 6, internal_tc},
      {1, 16, 24, false, 45, 6, internal_tc},
      {1, 16, 28, false, 45, 6, internal_tc}};
  for (size_t i = 0; i < luma.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [dir, x, y, strong, alpha, beta, tc] = luma_expected[i];
    EXPECT_EQ(dir, luma[i].direction);
    EXPECT_EQ(x, luma[i].x);
    EXPECT_EQ(y, luma[i].y);
    EXPECT_EQ(strong, luma[i].strong);
    EXPECT_EQ(alpha, luma[i].alpha);
    EXPECT_EQ(beta, luma[i].beta);
    if (!strong) {
      EXPECT_EQ((std::array<int, 4>{tc, tc, tc, tc}), luma[i].tc);
    }
  }
  // Chroma: left QP (29 + 18 + 1) >> 1 = 24 (indexA 28), internal 29 (indexA 33, tc0 3 + 1).
  EXPECT_TRUE(chroma[0].strong && chroma[0].direction == 0 && chroma[0].x == 8);
  EXPECT_EQ(20, chroma[0].alpha);
  EXPECT_EQ(0, chroma[1].direction);
  EXPECT_EQ(12, chroma[1].x);
  EXPECT_EQ(36, chroma[1].alpha);
  EXPECT_EQ((std::array<int, 4>{4, 4, 4, 4}), chroma[1].tc);
  EXPECT_TRUE(chroma[2].strong && chroma[2].direction == 1 && chroma[2].y == 8);
  EXPECT_EQ(1, chroma[3].direction);
  EXPECT_EQ(12, chroma[3].y);
}

// Below index 16 alpha and beta are 0 and no filter is called; an offset moves that line.
TEST(DeblockingLayerTest, NoFilterCallWhereAlphaAndBetaAreZero) {
  DeblockingFixture f(2, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) f.mb(x, y).uiLumaQp = f.mb(x, y).uiChromaQp = 15;
  }
  f.Run(0);
  EXPECT_TRUE(f.calls().empty());
  f.Run(0, 2, 0);
  EXPECT_FALSE(f.calls().empty());
  for (const FilterCall& c : f.calls()) EXPECT_EQ(4, c.alpha);
}

// A 2x2 picture whose MB (1, 1) is the inter MB under test, with an inter left and top MB.
class DeblockingBsTest : public ::testing::Test {
 public:  // the case tables' set-up functions reach the MBs
  DeblockingBsTest() { Reset(); }
  void Reset() {
    f_ = std::make_unique<DeblockingFixture>(2, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) f_->mb(x, y).uiMbType = MB_TYPE_16x16;
    }
  }
  SMB& cur() { return f_->mb(1, 1); }
  SMB& left() { return f_->mb(0, 1); }
  SMB& top() { return f_->mb(1, 0); }
  void SetMvs(SMB& mb, std::initializer_list<int> blocks, int16_t x, int16_t y) {
    for (int b : blocks) mb.sMv[b] = SMVUnitXY{x, y};
  }
  void SetAllMvs(SMB& mb, int16_t x, int16_t y) {
    for (int b = 0; b < 16; ++b) mb.sMv[b] = SMVUnitXY{x, y};
  }
  // The left and top MBs take a vector and a reference per block.
  void SplitNeighbours() { left().uiMbType = top().uiMbType = MB_TYPE_8x8; }
  // bS of the MB under test with both MB edges present unless told otherwise.
  void Calc(int32_t left_edge = 1, int32_t top_edge = 1) {
    memset(bs_, 0, sizeof(bs_));
    SPikeFuncPtrList funcs{};
    funcs.pfNonZeroCountToFlag = PikeCommon::NonZeroFlags_c;
    DeblockingBsCalc(&funcs, &cur(), bs_, cur().uiMbType, 2, left_edge, top_edge);
  }
  std::array<int, 4> Edge(int d, int e) const {
    return {bs_[d][e][0], bs_[d][e][1], bs_[d][e][2], bs_[d][e][3]};
  }
  // All internal edges zero except those listed as {direction, edge, segments}.
  void ExpectInternal(const std::vector<std::tuple<int, int, std::array<int, 4>>>& nonzero) {
    for (int d = 0; d < 2; ++d) {
      for (int e = 1; e < 4; ++e) {
        std::array<int, 4> want{0, 0, 0, 0};
        for (const auto& [nd, ne, segments] : nonzero) {
          if (nd == d && ne == e) want = segments;
        }
        EXPECT_EQ(want, Edge(d, e)) << "direction " << d << " edge " << e;
      }
    }
  }

  std::unique_ptr<DeblockingFixture> f_;
  uint8_t bs_[2][4][4];
};

using Segments = std::array<int, 4>;

// MB edges with an inter neighbour: coefficients give 2, another reference or a motion vector
// 4 quarter samples away 1, a difference of 3 in both components 0; an intra neighbour gives 4
// and a missing edge 0.
TEST_F(DeblockingBsTest, MbEdgeStrengths) {
  struct Case {
    const char* name;
    std::function<void(DeblockingBsTest*)> setup;
    int32_t left_edge;
    Segments left, top;
  };
  const Case cases[] = {
      {"still and without coefficients", [](DeblockingBsTest*) {}, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"intra left",
       [](DeblockingBsTest* t) { t->left().uiMbType = MB_TYPE_INTRA4x4; },
       1,
       {4, 4, 4, 4},
       {0, 0, 0, 0}},
      {"intra left, edge off",
       [](DeblockingBsTest* t) { t->left().uiMbType = MB_TYPE_INTRA4x4; },
       0,
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      {"intra top, inter-layer type",
       [](DeblockingBsTest* t) { t->top().uiMbType = 0x200; },
       1,
       {0, 0, 0, 0},
       {4, 4, 4, 4}},
      // Neighbours with a vector per 4x4 block (8x8 partitions split into 4x4 ones).
      {"motion 3 apart in both components",
       [](DeblockingBsTest* t) {
         t->SplitNeighbours();
         t->SetMvs(t->left(), {3, 7, 11, 15}, 3, -3);
         t->SetMvs(t->top(), {12, 13, 14, 15}, -3, 3);
       },
       1,
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      {"motion 4 apart in one component",
       [](DeblockingBsTest* t) {
         t->SplitNeighbours();
         t->SetMvs(t->left(), {7}, 4, 0);
         t->SetMvs(t->top(), {12, 15}, 0, -4);
       },
       1,
       {0, 1, 0, 0},
       {1, 0, 0, 1}},
      {"another reference in one quadrant",
       [](DeblockingBsTest* t) {
         t->SplitNeighbours();
         t->left().pRefIndex[3] = 1;
       },
       1,
       {0, 0, 1, 1},
       {0, 0, 0, 0}},
      // MBs of one vector each (P 16x16, P-skip): one strength for the whole edge.
      {"one vector each, 3 apart in both components",
       [](DeblockingBsTest* t) {
         t->SetAllMvs(t->left(), 3, -3);
         t->SetAllMvs(t->top(), -3, 3);
         t->cur().uiMbType = MB_TYPE_SKIP;
       },
       1,
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      {"one vector each, 4 apart in one component",
       [](DeblockingBsTest* t) {
         t->SetAllMvs(t->cur(), 1, 2);
         t->SetAllMvs(t->left(), 5, 2);
         t->SetAllMvs(t->top(), 1, -1);
         t->top().uiMbType = MB_TYPE_SKIP;
       },
       1,
       {1, 1, 1, 1},
       {0, 0, 0, 0}},
      {"one vector each, another reference",
       [](DeblockingBsTest* t) { std::memset(t->top().pRefIndex, 1, 4); },
       1,
       {0, 0, 0, 0},
       {1, 1, 1, 1}},
      {"one vector each, coefficients on one side",
       [](DeblockingBsTest* t) {
         t->SetAllMvs(t->left(), 8, 0);
         t->left().pNonZeroCount[11] = 1;
       },
       1,
       {1, 1, 2, 1},
       {0, 0, 0, 0}},
      {"coefficients on either side",
       [](DeblockingBsTest* t) {
         t->left().pNonZeroCount[7] = 3;
         t->cur().pNonZeroCount[2] = 1;
         t->SetMvs(t->top(), {14}, 8, 8);  // coefficients win over motion
       },
       1,
       {0, 2, 0, 0},
       {0, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup(this);
    Calc(c.left_edge);
    EXPECT_EQ(c.left, Edge(0, 0));
    EXPECT_EQ(c.top, Edge(1, 0));
  }
}

TEST_F(DeblockingBsTest, SkipHasNoInternalEdgesAndKeepsItsCounts) {
  cur().uiMbType = MB_TYPE_SKIP;
  cur().pNonZeroCount[5] = 3;  // left alone: a skipped MB's counts are not turned into flags
  left().pNonZeroCount[3] = 2;
  Calc();
  EXPECT_EQ((Segments{2, 0, 0, 0}), Edge(0, 0));
  ExpectInternal({});
  EXPECT_EQ(3, cur().pNonZeroCount[5]);
}

TEST_F(DeblockingBsTest, P16x16InternalEdgesFollowCoefficientsOnly) {
  cur().pNonZeroCount[5] = 7;
  SetMvs(cur(), {15}, 40, 40);  // one motion vector: a stray one is not compared
  Calc();
  ExpectInternal(
      {{0, 1, {0, 2, 0, 0}}, {0, 2, {0, 2, 0, 0}}, {1, 1, {0, 2, 0, 0}}, {1, 2, {0, 2, 0, 0}}});
  EXPECT_EQ(1, cur().pNonZeroCount[5]);
}

TEST_F(DeblockingBsTest, P16x8InternalEdgesCompareMotion) {
  cur().uiMbType = MB_TYPE_16x8;
  SetMvs(cur(), {8, 9, 10, 11, 12, 13, 14, 15}, 0, 4);
  cur().pNonZeroCount[0] = 1;
  Calc();
  ExpectInternal({{0, 1, {2, 0, 0, 0}}, {1, 1, {2, 0, 0, 0}}, {1, 2, {1, 1, 1, 1}}});
}

// With the 8x8 transform only edge 2 of each direction counts, from the quadrants' coefficients
// (their counts already ORed, as DeblockingMb leaves them) or else their motion.
TEST_F(DeblockingBsTest, Transform8x8UsesEdgeTwoOnly) {
  for (uint32_t type : {MB_TYPE_16x16, MB_TYPE_8x8}) {
    SCOPED_TRACE(type);
    Reset();
    cur().uiMbType = type;
    cur().bTransform8x8Flag = true;
    for (int b : {2, 3, 6, 7}) cur().pNonZeroCount[b] = 1;  // quadrant 1 coded
    SetMvs(cur(), {8, 9, 12, 13}, 4, 0);                    // quadrant 2 moves
    Calc();
    if (type == MB_TYPE_16x16) {
      ExpectInternal({{0, 2, {2, 2, 0, 0}}, {1, 2, {0, 0, 2, 2}}});
    } else {
      ExpectInternal({{0, 2, {2, 2, 1, 1}}, {1, 2, {1, 1, 2, 2}}});
    }
  }
}

// An 8x8-transformed inter MB is filtered on its MB edges and internal edge 2 only (its counts
// ORed per quadrant first); a P-skip MB on its MB edges only.
// A P-skip MB among inter MBs: its MB edges are filtered only where the neighbour's vector or
// reference differs or the neighbour has coefficients next to the edge.
TEST(DeblockingLayerTest, SkipMbFiltersOnlyEdgesThatDiffer) {
  using Call = std::tuple<int, std::array<int, 4>>;  // direction, tc
  struct Case {
    const char* name;
    std::function<void(DeblockingFixture&)> setup;
    std::set<Call> luma;
  };
  // QP 40: tc0 4 for bS 1 and 5 for bS 2.
  const Case cases[] = {
      {"still", [](DeblockingFixture&) {}, {}},
      {"left moved 4",
       [](DeblockingFixture& f) {
         for (int b = 0; b < 16; ++b) f.mb(0, 1).sMv[b] = SMVUnitXY{4, 0};
       },
       {{0, {4, 4, 4, 4}}}},
      {"left moved 3",
       [](DeblockingFixture& f) {
         for (int b = 0; b < 16; ++b) f.mb(0, 1).sMv[b] = SMVUnitXY{3, -3};
       },
       {}},
      {"top coded next to the edge",
       [](DeblockingFixture& f) { f.mb(1, 0).pNonZeroCount[13] = 1; },
       {{1, {-1, 5, -1, -1}}}},
      {"top coded away from the edge",
       [](DeblockingFixture& f) { f.mb(1, 0).pNonZeroCount[5] = 1; },
       {}},
      {"top with another reference",
       [](DeblockingFixture& f) { std::memset(f.mb(1, 0).pRefIndex, 1, 4); },
       {{1, {4, 4, 4, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeblockingFixture f(2, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        f.mb(x, y).uiMbType = MB_TYPE_16x16;
        f.mb(x, y).uiLumaQp = f.mb(x, y).uiChromaQp = 40;
      }
    }
    f.mb(1, 1).uiMbType = MB_TYPE_SKIP;
    c.setup(f);
    f.Run(0);
    std::set<Call> luma;
    for (const FilterCall& call : f.CallsOfMb(1, 1)) {
      if (call.plane == 0) luma.insert({call.direction, call.tc});
    }
    EXPECT_EQ(c.luma, luma);
  }
}

TEST(DeblockingLayerTest, InterMbsFilterOnlyTheirStrongEdges) {
  for (uint32_t type : {MB_TYPE_16x16, MB_TYPE_SKIP}) {
    SCOPED_TRACE(type);
    DeblockingFixture f(2, 2);
    SMB& mb = f.mb(1, 1);
    mb.uiMbType = type;
    if (type == MB_TYPE_16x16) {
      mb.bTransform8x8Flag = true;
      for (int b : {5, 6, 9, 10}) mb.pNonZeroCount[b] = 2;  // one block in each quadrant
    }
    f.Run(0);
    std::set<std::tuple<int, int, int, bool>> luma;
    for (const FilterCall& c : f.CallsOfMb(1, 1)) {
      if (c.plane == 0) luma.insert({c.direction, c.x, c.y, c.strong});
    }
    std::set<std::tuple<int, int, int, bool>> expected = {{0, 16, 16, true}, {1, 16, 16, true}};
    if (type == MB_TYPE_16x16) {
      expected.insert({0, 24, 16, false});
      expected.insert({1, 16, 24, false});
      EXPECT_EQ(1, mb.pNonZeroCount[1]);  // ORed with block 0, then a flag
    }
    EXPECT_EQ(expected, luma);
  }
}

// The detected table filters a picture as the portable one does: mixed MBs (intra, P 16x16 and
// 16x8 with and without coefficients or the 8x8 transform, skipped) over random samples near a
// level per MB, so steps between MBs and blocks switch the filters on and off, at random QPs,
// offsets and slice runs. The planes keep the encoder's margin around the picture.
TEST(DeblockingLayerTest, DetectedKernelsFilterAsThePortableOnes) {
  constexpr int32_t kW = 4, kH = 3, kMargin = 32;
  constexpr uint32_t kTypes[] = {MB_TYPE_INTRA16x16, MB_TYPE_INTRA4x4, MB_TYPE_16x16,
                                 MB_TYPE_16x8, MB_TYPE_SKIP};
  const uint32_t detected = PikeCommon::PikeCPUFeatureDetect(nullptr);
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    struct Mb {
      uint32_t type;
      uint8_t qp;
      bool transform8x8;
      int8_t counts[24];
      SMVUnitXY mvs[16];
      int8_t refs[4];
      int level;
    };
    std::vector<Mb> mbs(kW * kH);
    for (Mb& m : mbs) {
      m.type = kTypes[random() % 5];
      m.qp = static_cast<uint8_t>(20 + random() % 32);
      m.transform8x8 = random() % 3 == 0;
      for (int8_t& c : m.counts) c = static_cast<int8_t>(random() % 4 == 0 ? random() % 3 : 0);
      for (SMVUnitXY& v : m.mvs) {
        v = {static_cast<int16_t>(static_cast<int>(random() % 9) - 4),
             static_cast<int16_t>(static_cast<int>(random() % 9) - 4)};
      }
      for (int8_t& r : m.refs) r = static_cast<int8_t>(random() % 5 == 0 ? 1 : 0);
      m.level = static_cast<int>(random() % 256);
    }
    const int32_t idc = static_cast<int32_t>(random() % 3) == 1 ? 2 : 0;
    const int32_t alpha_offset = 2 * (static_cast<int32_t>(random() % 13) - 6);
    const int32_t beta_offset = 2 * (static_cast<int32_t>(random() % 13) - 6);
    const int32_t second_slice = 1 + static_cast<int32_t>(random() % (kW * kH - 1));
    const int spread = 1 + static_cast<int>(random() % 8);
    const uint32_t sample_seed = static_cast<uint32_t>(random());

    std::vector<uint8_t> result[2][3];
    for (int table = 0; table < 2; ++table) {
      DeblockingFixture f(kW, kH);
      for (int32_t i = 0; i < kW * kH; ++i) {
        SMB& mb = f.mb(i % kW, i / kW);
        const Mb& m = mbs[i];
        mb.uiMbType = m.type;
        mb.uiLumaQp = mb.uiChromaQp = m.qp;
        mb.bTransform8x8Flag = m.transform8x8 && m.type != MB_TYPE_SKIP;
        std::memcpy(mb.pNonZeroCount, m.counts, sizeof(m.counts));
        std::memcpy(mb.sMv, m.mvs, sizeof(m.mvs));
        std::memcpy(mb.pRefIndex, m.refs, sizeof(m.refs));
      }
      f.SetSlices({0, second_slice});
      std::vector<uint8_t> planes[3];
      std::mt19937 samples(sample_seed);
      for (int p = 0; p < 3; ++p) {
        const int32_t size = p == 0 ? 16 : 8;
        const int32_t stride = size * kW + 2 * kMargin;
        planes[p].resize(static_cast<size_t>(stride) * (size * kH + 2 * kMargin));
        for (uint8_t& v : planes[p]) v = static_cast<uint8_t>(samples());
        uint8_t* origin = planes[p].data() + kMargin * stride + kMargin;
        for (int32_t y = 0; y < size * kH; ++y) {
          for (int32_t x = 0; x < size * kW; ++x) {
            const int level = mbs[(y / size) * kW + x / size].level;
            const int s = level + static_cast<int>(samples() % (2 * spread + 1)) - spread;
            origin[y * stride + x] = static_cast<uint8_t>(std::clamp(s, 0, 255));
          }
        }
        f.layer().pCsData[p] = origin;
        f.layer().iCsStride[p] = stride;
      }
      PikeEnc::SetupDeblockingFuncs(&f.funcs().sDeblockingFunc, table == 0 ? 0 : detected);
      f.funcs().pfNonZeroCountToFlag = PikeCommon::NonZeroFlags_c;
      f.Run(idc, alpha_offset, beta_offset);
      for (int p = 0; p < 3; ++p) result[table][p] = planes[p];
    }
    for (int p = 0; p < 3; ++p) {
      ASSERT_EQ(result[0][p], result[1][p])
          << "round " << round << " plane " << p << " idc " << idc << " offsets " << alpha_offset
          << "/" << beta_offset;
    }
  }
}

// Consecutive row ranges from row 0 filter a picture as the whole-picture pass does, whatever
// the split: each MB's top edge meets the row above as that row's own filtering left it, and the
// non-zero counts each MB's bS turns into flags end alike. Mixed MBs over random samples near a
// level per MB, with the detected kernels.
TEST(DeblockingLayerTest, RowRangesFilterAsThePicture) {
  constexpr int32_t kW = 3, kH = 4;
  constexpr uint32_t kTypes[] = {MB_TYPE_INTRA4x4, MB_TYPE_16x16, MB_TYPE_16x8, MB_TYPE_SKIP};
  // The first row of each range after the first.
  const std::vector<std::vector<int32_t>> splits = {{}, {1, 2, 3}, {2}, {1, 3}};
  std::mt19937 random(20261216);
  for (int round = 0; round < 40; ++round) {
    const uint32_t seed = static_cast<uint32_t>(random());
    std::vector<uint8_t> planes[3];
    std::vector<int8_t> counts;
    for (size_t s = 0; s < splits.size(); ++s) {
      std::mt19937 content(seed);
      DeblockingFixture f(kW, kH);
      std::vector<int> levels(kW * kH);
      for (int32_t i = 0; i < kW * kH; ++i) {
        SMB& mb = f.mb(i % kW, i / kW);
        mb.uiMbType = kTypes[content() % 4];
        mb.uiLumaQp = mb.uiChromaQp = static_cast<uint8_t>(24 + content() % 24);
        mb.bTransform8x8Flag = mb.uiMbType != MB_TYPE_SKIP && content() % 3 == 0;
        for (int32_t k = 0; k < 24; ++k) {
          mb.pNonZeroCount[k] = static_cast<int8_t>(content() % 4 == 0 ? 1 + content() % 3 : 0);
        }
        for (int32_t k = 0; k < 16; ++k) {
          mb.sMv[k] = {static_cast<int16_t>(static_cast<int>(content() % 9) - 4), 0};
        }
        levels[i] = static_cast<int>(content() % 256);
      }
      std::vector<uint8_t> samples[3];
      for (int p = 0; p < 3; ++p) {
        const int32_t size = p == 0 ? 16 : 8;
        const int32_t stride = size * kW;
        samples[p].resize(static_cast<size_t>(stride) * size * kH);
        for (size_t n = 0; n < samples[p].size(); ++n) {
          const int32_t x = static_cast<int32_t>(n % stride), y = static_cast<int32_t>(n / stride);
          const int v = levels[(y / size) * kW + x / size] + static_cast<int>(content() % 7) - 3;
          samples[p][n] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
        f.layer().pCsData[p] = samples[p].data();
        f.layer().iCsStride[p] = stride;
      }
      PikeEnc::SetupDeblockingFuncs(&f.funcs().sDeblockingFunc,
                                    PikeCommon::PikeCPUFeatureDetect(nullptr));
      f.funcs().pfNonZeroCountToFlag = PikeCommon::NonZeroFlags_c;
      f.SetSlices({0});
      if (s == 0) {
        DeblockingPicture(&f.layer(), &f.funcs());
      } else {
        int32_t first = 0;
        for (size_t k = 0; k <= splits[s].size(); ++k) {
          const int32_t last = k < splits[s].size() ? splits[s][k] - 1 : kH - 1;
          DeblockingPictureRows(&f.layer(), &f.funcs(), first, last);
          first = last + 1;
        }
      }
      std::vector<int8_t> after;
      for (int32_t i = 0; i < kW * kH; ++i) {
        const int8_t* c = f.mb(i % kW, i / kW).pNonZeroCount;
        after.insert(after.end(), c, c + 24);
      }
      if (s == 0) {
        for (int p = 0; p < 3; ++p) planes[p] = samples[p];
        counts = after;
        continue;
      }
      for (int p = 0; p < 3; ++p) {
        ASSERT_EQ(planes[p], samples[p]) << "round " << round << " split " << s << " plane " << p;
      }
      ASSERT_EQ(counts, after) << "round " << round << " split " << s;
    }
  }
}

}  // namespace
}  // namespace PikeEnc
