#include "codec/h264/processing/scene_change_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/processing/processing_test_support.h"
#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {
namespace {

// Portable and detected kernels.
class SceneChange : public ::testing::TestWithParam<uint32_t> {};

// Gives 8x8 block (bx, by) of the current picture the SAD `sad` against a zero reference.
void SetBlockSad(TestPicture& cur, int32_t bx, int32_t by, int32_t sad) {
  for (int32_t k = 0; k < 64; ++k) {
    const int32_t v = sad / 64 + (k < sad % 64 ? 1 : 0);
    cur.at(0, bx * 8 + k % 8, by * 8 + k / 8) = static_cast<uint8_t>(v);
  }
}

TEST_P(SceneChange, CameraGradesAgainstFractionsOfTheBlockCount) {
  struct Case {
    std::vector<int32_t> sads;  // per block of a 16x16 picture
    int32_t count;
    int32_t level;
  };
  const Case cases[] = {
      {{321, 321, 321, 0}, 3, VP_SCENE_LARGE_CHANGE},
      {{321, 321, 0, 0}, 2, VP_SCENE_MEDIUM_CHANGE},
      {{321, 320, 320, 320}, 1, VP_SCENE_SIMILAR},
      {{0, 0, 0, 0}, 0, VP_SCENE_SIMILAR},
  };
  for (const Case& c : cases) {
    CSceneChangeDetectionVideo detector(VP_METHOD_SCENE_CHANGE_VIDEO, GetParam());
    TestPicture cur(16, 16), ref(16, 16);
    for (int32_t k = 0; k < 4; ++k) SetBlockSad(cur, k % 2, k / 2, c.sads[k]);
    ASSERT_EQ(detector.Process(0, cur.map(), ref.map()), VP_RET_SUCCESS);
    VpSceneChangeResult result;
    ASSERT_EQ(detector.Get(0, &result), VP_RET_SUCCESS);
    EXPECT_EQ(result.iMotionBlockNum, c.count);
    EXPECT_EQ(result.eSceneChangeIdc, c.level);
    EXPECT_EQ(result.iFrameComplexity, 0);
  }
  // No whole block: both thresholds are 0, so the grade is a large change.
  CSceneChangeDetectionVideo detector(VP_METHOD_SCENE_CHANGE_VIDEO, GetParam());
  TestPicture tiny(16, 7), tiny_ref(16, 7);
  ASSERT_EQ(detector.Process(0, tiny.map(), tiny_ref.map()), VP_RET_SUCCESS);
  VpSceneChangeResult result;
  detector.Get(0, &result);
  EXPECT_EQ(result.eSceneChangeIdc, VP_SCENE_LARGE_CHANGE);
  EXPECT_EQ(result.iMotionBlockNum, 0);
}

// A picture of 67 block columns (more than one run of row SADs, with groups of two and four
// blocks and a remainder) and a width that is no multiple of 8: every block on either side of
// the threshold is counted where it is, and the partial column counts for nothing.
TEST_P(SceneChange, CameraCountsEveryBlockOfWideRows) {
  constexpr int32_t kColumns = 67;
  TestPicture cur(8 * kColumns + 5, 16), ref(8 * kColumns + 5, 16);
  int32_t expected = 0;
  for (int32_t by = 0; by < 2; ++by) {
    for (int32_t bx = 0; bx < kColumns; ++bx) {
      const bool moving = (bx * 7 + by * 3) % 5 < 2;
      SetBlockSad(cur, bx, by, moving ? 321 : 320);
      expected += moving ? 1 : 0;
    }
  }
  // The partial column differs everywhere; it is no block of the count.
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 8 * kColumns; x < 8 * kColumns + 5; ++x) cur.at(0, x, y) = 255;
  }
  CSceneChangeDetectionVideo detector(VP_METHOD_SCENE_CHANGE_VIDEO, GetParam());
  ASSERT_EQ(detector.Process(0, cur.map(), ref.map()), VP_RET_SUCCESS);
  VpSceneChangeResult result;
  ASSERT_EQ(detector.Get(0, &result), VP_RET_SUCCESS);
  EXPECT_EQ(result.iMotionBlockNum, expected);
}

// SADs handed over in the variance analysis's layout (four per macroblock, rows of whole
// macroblocks) count as the measured ones: for pictures of whole macroblocks, and for block rows
// and columns that end in the middle of a macroblock (width and height no multiple of 16). Given
// SADs are counted, not measured again; rows narrower than the picture are refused.
TEST_P(SceneChange, CameraCountsGivenSadsAsMeasuredOnes) {
  for (const auto& size : {std::pair{64, 48}, {72, 40}, {8 * 67 + 5, 24}, {8, 8}}) {
    const int32_t width = size.first, height = size.second;
    const int32_t mb_width = (width + 15) / 16, mb_height = (height + 15) / 16;
    TestPicture cur(16 * mb_width, 16 * mb_height), ref(16 * mb_width, 16 * mb_height);
    ref.FillRandom(width);
    std::mt19937 random(height);
    for (int32_t by = 0; by < 2 * mb_height; ++by) {
      for (int32_t bx = 0; bx < 2 * mb_width; ++bx) {
        const int32_t amplitude = (bx * 7 + by * 3) % 12;  // SADs of 0 to about 350
        for (int32_t k = 0; k < 64; ++k) {
          const int32_t x = 8 * bx + k % 8, y = 8 * by + k / 8;
          const int32_t noise = static_cast<int32_t>(random() % (2 * amplitude + 1)) - amplitude;
          cur.at(0, x, y) = static_cast<uint8_t>(std::clamp(ref.at(0, x, y) + noise, 0, 255));
        }
      }
    }
    std::vector<int32_t> sads(4 * mb_width * mb_height);
    int32_t frame_sad = 0;
    VaaFrameSad_c(cur.origin(0), ref.origin(0), 16 * mb_width, 16 * mb_height, cur.stride(0),
                  &frame_sad, sads.data());
    VpPixelMap cur_map = *cur.map(), ref_map = *ref.map();
    cur_map.sRect = ref_map.sRect = {0, 0, width, height};
    CSceneChangeDetectionVideo measuring(VP_METHOD_SCENE_CHANGE_VIDEO, GetParam());
    ASSERT_EQ(measuring.Process(0, &cur_map, &ref_map), VP_RET_SUCCESS);
    VpSceneChangeResult measured;
    measuring.Get(0, &measured);

    CSceneChangeDetectionVideo counting(VP_METHOD_SCENE_CHANGE_VIDEO, GetParam());
    VpSceneChangeResult given;
    given.pSad8x8 = sads.data();
    given.iSadMbWidth = mb_width;
    counting.Set(0, &given);
    ASSERT_EQ(counting.Process(0, &cur_map, &ref_map), VP_RET_SUCCESS);
    VpSceneChangeResult counted;
    counting.Get(0, &counted);
    EXPECT_EQ(counted.iMotionBlockNum, measured.iMotionBlockNum) << width << "x" << height;
    EXPECT_EQ(counted.eSceneChangeIdc, measured.eSceneChangeIdc) << width << "x" << height;
    if (width == 64) {
      EXPECT_GT(measured.iMotionBlockNum, 0);
      EXPECT_LT(measured.iMotionBlockNum, 48);
    }

    std::fill(sads.begin(), sads.end(), 0);
    counting.Process(0, &cur_map, &ref_map);
    counting.Get(0, &counted);
    EXPECT_EQ(counted.iMotionBlockNum, 0);
    given.iSadMbWidth = (width / 8 - 1) / 2;
    counting.Set(0, &given);
    EXPECT_EQ(counting.Process(0, &cur_map, &ref_map), VP_RET_INVALID_PARAM);
  }
}

TEST_P(SceneChange, ScreenClassifiesStillScrolledAndMovingBlocks) {
  TestPicture cur(32, 32), ref(32, 32);
  ref.FillRandom(5);
  // The current picture is the reference moved up by 16 rows; its bottom half is new content.
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) cur.at(0, x, y) = y < 16 ? ref.at(0, x, y + 16) : 7;
  for (int32_t x = 0; x < 8; ++x)
    for (int32_t y = 0; y < 8; ++y) cur.at(0, x, y) = ref.at(0, x, y);  // one still block
  std::vector<uint8_t> map(16, 0xEE);
  VpSceneChangeResult record;
  record.pStaticBlockIdc = map.data();
  record.sScrollResult.bScrollDetectFlag = true;
  record.sScrollResult.iScrollMvY = 16;
  CSceneChangeDetectionScreen detector(VP_METHOD_SCENE_CHANGE_SCREEN, GetParam());
  ASSERT_EQ(detector.Set(0, &record), VP_RET_SUCCESS);
  ASSERT_EQ(detector.Process(0, cur.map(), ref.map()), VP_RET_SUCCESS);
  VpSceneChangeResult result;
  ASSERT_EQ(detector.Get(0, &result), VP_RET_SUCCESS);
  int64_t moving_sad = 0;
  for (int32_t by = 0; by < 4; ++by) {
    for (int32_t bx = 0; bx < 4; ++bx) {
      const uint8_t want = (bx == 0 && by == 0) ? VP_BLOCK_STILL
                           : by < 2             ? VP_BLOCK_SCROLLED
                                                : VP_BLOCK_MOVING;
      EXPECT_EQ(map[by * 4 + bx], want) << bx << "," << by;
      if (want == VP_BLOCK_MOVING) {
        moving_sad += PikeCommon::PikeBlockSad8x8_c(&cur.at(0, 8 * bx, 8 * by), cur.stride(0),
                                                    &ref.at(0, 8 * bx, 8 * by), ref.stride(0));
      }
    }
  }
  // Moving blocks add their co-located SAD, though the displaced block was compared too.
  EXPECT_EQ(result.iFrameComplexity, moving_sad);

  // With both vector components set no block can be scrolled.
  record.sScrollResult.iScrollMvX = 8;
  detector.Set(0, &record);
  detector.Process(0, cur.map(), ref.map());
  for (int32_t k = 1; k < 8; ++k) EXPECT_EQ(map[k], VP_BLOCK_MOVING) << k;

  // Identical pictures: all still, nothing moving.
  detector.Process(0, ref.map(), ref.map());
  detector.Get(0, &result);
  EXPECT_EQ(result.iMotionBlockNum, 0);
  EXPECT_EQ(result.iFrameComplexity, 0);
  EXPECT_EQ(result.eSceneChangeIdc, VP_SCENE_SIMILAR);
  for (uint8_t v : map) EXPECT_EQ(v, VP_BLOCK_STILL);
}

INSTANTIATE_TEST_SUITE_P(Cpu, SceneChange,
                         ::testing::Values(0u, PikeCommon::kernel_check::DetectedCpuFlags()));

TEST(SceneChangeErrors, MissingRecordsMapsAndPicturesAreRefused) {
  CSceneChangeDetectionScreen screen(VP_METHOD_SCENE_CHANGE_SCREEN, 0);
  TestPicture cur(16, 16), ref(16, 16);
  EXPECT_EQ(screen.Set(0, nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(screen.Get(0, nullptr), VP_RET_INVALID_PARAM);
  // No still-block map was set: refused instead of writing through null.
  EXPECT_EQ(screen.Process(0, cur.map(), ref.map()), VP_RET_INVALID_PARAM);
  CSceneChangeDetectionVideo video(VP_METHOD_SCENE_CHANGE_VIDEO, 0);
  VpPixelMap none;
  EXPECT_EQ(video.Process(0, cur.map(), &none), VP_RET_INVALID_PARAM);
}

}  // namespace
}  // namespace DudoZE
