#include "codec/h264/processing/background_detection.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

// Analysis statistics for `mbs` macroblocks, set per macroblock by hand.
struct Statistics {
  explicit Statistics(int32_t mbs) : sad(4 * mbs), sd(4 * mbs), mad(4 * mbs) {
    r.sad8x8 = sad.data();
    r.pSumOfDiff8x8 = sd.data();
    r.pMad8x8 = mad.data();
  }
  // Spreads the SAD and the difference sum over the four quadrants (first quadrant the rest).
  void Set(int32_t mb, int32_t total_sad, int32_t total_sd, uint8_t largest = 10) {
    for (int32_t k = 0; k < 4; ++k) {
      sad[4 * mb + k] = total_sad / 4 + (k == 0 ? total_sad % 4 : 0);
      sd[4 * mb + k] = total_sd / 4 + (k == 0 ? total_sd % 4 : 0);
      mad[4 * mb + k] = largest;
    }
  }
  std::vector<int32_t> sad, sd;
  std::vector<uint8_t> mad;
  VpVaaResult r;
};

std::vector<int8_t> Detect(CBackgroundDetection& detector, Statistics& stats, TestPicture& cur,
                           TestPicture& ref, int32_t map_bytes) {
  std::vector<int8_t> map(map_bytes, -1);
  VpBackgroundParam param;
  param.pBackgroundMbFlag = map.data();
  param.pCalcRes = &stats.r;
  EXPECT_EQ(detector.Set(0, &param), VP_RET_SUCCESS);
  EXPECT_EQ(detector.Process(0, cur.map(), ref.map()), VP_RET_SUCCESS);
  return map;
}

// A row of equal macroblocks keeps its initial flags (a lone one is its own four neighbours);
// five of them cover the four-at-a-time and the single-macroblock code.
TEST(BackgroundDetection, InitialFlagsFollowTheThresholds) {
  struct Case {
    int32_t sad, sd;
    uint8_t largest;
    int8_t flag;
  };
  const Case cases[] = {
      {128, 127, 10, 1}, {129, 95, 10, 1}, {129, 96, 10, 0}, {512, 255, 10, 1},
      {512, 256, 10, 0}, {1024, 0, 10, 0}, {100, 0, 64, 0},  {1023, 0, 63, 1},
      {512, -255, 10, 1}, {512, -256, 10, 0}, {300, -224, 10, 1}, {300, -225, 10, 0},
  };
  for (const Case& c : cases) {
    for (int32_t mbs : {1, 5}) {
      CBackgroundDetection detector(0);
      Statistics stats(mbs);
      for (int32_t mb = 0; mb < mbs; ++mb) stats.Set(mb, c.sad, c.sd, c.largest);
      TestPicture cur(16 * mbs, 16), ref(16 * mbs, 16);
      const std::vector<int8_t> map = Detect(detector, stats, cur, ref, mbs);
      for (int32_t mb = 0; mb < mbs; ++mb) {
        EXPECT_EQ(map[mb], c.flag) << "sad " << c.sad << " sd " << c.sd << " largest "
                                   << int{c.largest} << " mb " << mb << " of " << mbs;
      }
    }
  }
}

// A background macroblock surrounded by foreground loses its flag from SAD 129 on.
TEST(BackgroundDetection, IsolatedBackgroundNeedsASmallSad) {
  for (int32_t sad : {128, 129}) {
    CBackgroundDetection detector(0);
    Statistics stats(9);
    for (int32_t mb = 0; mb < 9; ++mb) stats.Set(mb, 2000, 0);
    stats.Set(4, sad, 0);
    TestPicture cur(48, 48), ref(48, 48);
    EXPECT_EQ(Detect(detector, stats, cur, ref, 9)[4], sad == 128 ? 1 : 0) << sad;
  }
}

// A width not a multiple of 16: the analysis holds width / 16 macroblocks per row, the map
// (width + 15) / 16 bytes per row.
TEST(BackgroundDetection, PartialColumnsKeepTheRowsApart) {
  CBackgroundDetection detector(0);
  Statistics stats(4);  // 2 x 2 complete macroblocks of a 40 x 32 picture
  stats.Set(0, 0, 0);
  stats.Set(1, 0, 0);
  stats.Set(2, 2000, 0);  // second row, first column: foreground
  stats.Set(3, 0, 0);
  TestPicture cur(40, 32), ref(40, 32);
  const std::vector<int8_t> map = Detect(detector, stats, cur, ref, 6);
  EXPECT_EQ(map, (std::vector<int8_t>{1, 1, -1, 0, 1, -1}));
}

// The chroma edge test compares each picture at its own stride.
TEST(BackgroundDetection, ChromaEdgesUseEachPicturesStride) {
  // Row of three: foreground, background candidate (SAD 200), background. The candidate has two
  // background neighbours counting itself above and below, so its chroma edges decide.
  for (bool edge_differs : {false, true}) {
    CBackgroundDetection detector(0);
    Statistics stats(3);
    stats.Set(0, 2000, 0);
    stats.Set(1, 200, 0);
    stats.Set(2, 0, 0);
    TestPicture cur(48, 16), ref(48, 16, 64);  // different strides
    cur.FillPlane(1, 100);
    cur.FillPlane(2, 100);
    ref.FillPlane(1, 100);
    ref.FillPlane(2, 100);
    if (edge_differs) {
      for (int32_t y = 0; y < 8; ++y) cur.at(2, 8, y) = 105;  // left edge, sum 40
    }
    const std::vector<int8_t> map = Detect(detector, stats, cur, ref, 3);
    EXPECT_EQ(map[1], edge_differs ? 0 : 1);
  }
}

// Each chroma edge of a candidate next to one moving neighbour: a change along the shared edge
// (summed difference 40) takes its flag, the same change one sample inside keeps it, in either
// chroma plane.
TEST(BackgroundDetection, ChromaEdgeNextToTheMovingNeighbourDecides) {
  struct Edge {
    const char* name;
    int32_t moving_mb;  // of the 3 x 3 macroblocks; the candidate is the centre one
    bool column;        // the edge is a column of the centre's 8x8 chroma block (else a row)
    int32_t on_edge, inside;
  };
  const Edge edges[] = {{"left", 3, true, 8, 9},
                        {"right", 5, true, 15, 14},
                        {"up", 1, false, 8, 9},
                        {"down", 7, false, 15, 14}};
  for (const Edge& e : edges) {
    for (int32_t plane : {1, 2}) {
      for (bool on_edge : {true, false}) {
        CBackgroundDetection detector(0);
        Statistics stats(9);
        for (int32_t mb = 0; mb < 9; ++mb) stats.Set(mb, 0, 0);
        stats.Set(e.moving_mb, 2000, 0);
        stats.Set(4, 200, 0);
        TestPicture cur(48, 48), ref(48, 48);
        for (int32_t p : {1, 2}) {
          cur.FillPlane(p, 100);
          ref.FillPlane(p, 100);
        }
        const int32_t line = on_edge ? e.on_edge : e.inside;
        for (int32_t t = 8; t < 16; ++t) {
          if (e.column) {
            cur.at(plane, line, t) = 105;
          } else {
            cur.at(plane, t, line) = 105;
          }
        }
        const std::vector<int8_t> map = Detect(detector, stats, cur, ref, 9);
        EXPECT_EQ(map[4], on_edge ? 0 : 1)
            << e.name << " plane " << plane << (on_edge ? " on the edge" : " inside");
      }
    }
  }
}

// The row edge's summed difference against the threshold (above 32 in magnitude), with samples
// up to 255 and the difference in one sample or spread over all eight, in either direction.
TEST(BackgroundDetection, RowEdgeSumsTheWholeRow) {
  struct Case {
    const char* name;
    int32_t base, step;  // current samples base + step * t along the row
    int32_t diff[8];     // current minus reference per sample
    bool differs;
  };
  const Case cases[] = {
      {"even 32", 200, 7, {4, 4, 4, 4, 4, 4, 4, 4}, false},
      {"even 40", 200, 7, {5, 5, 5, 5, 5, 5, 5, 5}, true},
      {"last 33", 200, 7, {0, 0, 0, 0, 0, 0, 0, 33}, true},
      {"first -33", 200, 7, {-33, 0, 0, 0, 0, 0, 0, 0}, true},
      {"even -32", 200, 7, {-4, -4, -4, -4, -4, -4, -4, -4}, false},
      {"white 33", 255, 0, {0, 0, 0, 33, 0, 0, 0, 0}, true},
      {"white 32", 255, 0, {0, 0, 0, 0, 32, 0, 0, 0}, false},
      {"black -33", 0, 0, {0, -33, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    CBackgroundDetection detector(0);
    Statistics stats(9);
    for (int32_t mb = 0; mb < 9; ++mb) stats.Set(mb, 0, 0);
    stats.Set(1, 2000, 0);  // moving above the candidate
    stats.Set(4, 200, 0);
    TestPicture cur(48, 48), ref(48, 48);
    for (int32_t p : {1, 2}) {
      cur.FillPlane(p, 100);
      ref.FillPlane(p, 100);
    }
    for (int32_t t = 0; t < 8; ++t) {
      cur.at(2, 8 + t, 8) = static_cast<uint8_t>(c.base + c.step * t);
      ref.at(2, 8 + t, 8) = static_cast<uint8_t>(c.base + c.step * t - c.diff[t]);
    }
    EXPECT_EQ(Detect(detector, stats, cur, ref, 9)[4], c.differs ? 0 : 1) << c.name;
  }
}

TEST(BackgroundDetection, RefusesAProcessWithoutSet) {
  CBackgroundDetection detector(0);
  TestPicture cur(16, 16), ref(16, 16);
  EXPECT_EQ(detector.Set(0, nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(detector.Process(0, cur.map(), ref.map()), VP_RET_INVALID_PARAM);
}

}  // namespace
}  // namespace DudoZE
