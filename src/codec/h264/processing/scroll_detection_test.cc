/*
 * Checks scroll detection on synthetic luma pictures cut from a taller block of random rows.
 * Content makes the block, Show copies a window of it into a picture, and Detect runs Set, Process
 * and Get in the order the detector needs. Showing the same content at two offsets gives a known
 * shift, the current offset minus the reference offset. The last test goes through the framework
 * instead of calling the detector directly.
 */
#include "codec/h264/processing/scroll_detection.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

// Screen-like content taller than the pictures: every row different.
std::vector<uint8_t> Content(int32_t width, int32_t rows, uint32_t seed) {
  // A fixed seed makes the rows repeat from run to run. The samples are 0, 60, 120 or 180, so a
  // strip row nearly always has the four distinct values that qualify it as an anchor.
  std::mt19937 random(seed);
  std::vector<uint8_t> content(static_cast<size_t>(width) * rows);
  for (uint8_t& v : content) v = static_cast<uint8_t>(random() % 4 * 60);
  return content;
}

// Luma row y of the picture = content row y + offset.
void Show(TestPicture* pic, const std::vector<uint8_t>& content, int32_t offset) {
  // The content must hold at least offset plus picture height rows: offset 33 with 240 rows reads
  // up to row 272, inside the 280 that the first test makes.
  for (int32_t y = 0; y < pic->PlaneHeight(0); ++y) {
    for (int32_t x = 0; x < pic->PlaneWidth(0); ++x) {
      pic->at(0, x, y) = content[static_cast<size_t>(y + offset) * pic->PlaneWidth(0) + x];
    }
  }
}

VpScrollInfo Detect(CScrollDetection* detection, TestPicture* cur, TestPicture* ref,
                    const VpScrollInfo& in = VpScrollInfo()) {
  // Set takes a non-const pointer, so the caller's record is copied first.
  VpScrollInfo set = in;
  EXPECT_EQ(VP_RET_SUCCESS, detection->Set(0, &set));
  EXPECT_EQ(VP_RET_SUCCESS, detection->Process(0, cur->map(), ref->map()));
  VpScrollInfo out;
  EXPECT_EQ(VP_RET_SUCCESS, detection->Get(0, &out));
  return out;
}

TEST(ScrollDetectionTest, FindsTheRowsContentMoved) {
  const std::vector<uint8_t> content = Content(320, 240 + 40, 7);
  struct Case {
    int32_t ref_offset, cur_offset, want_y;
  };
  // Moved up by 7 (the current row y is the reference row y + 7), down by 7, and still.
  const Case cases[] = {{10, 17, 7}, {17, 10, -7}, {10, 10, 0}, {0, 33, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "reference " << c.ref_offset << ", current " << c.cur_offset);
    TestPicture ref(320, 240), cur(320, 240, 0);  // different strides
    Show(&ref, content, c.ref_offset);
    Show(&cur, content, c.cur_offset);
    CScrollDetection detection(0);
    // For offsets 10 and 10 each strip matches at 0 and the search goes on to the last one, which
    // leaves the flag set.
    const VpScrollInfo out = Detect(&detection, &cur, &ref);
    EXPECT_TRUE(out.bScrollDetectFlag);
    EXPECT_EQ(0, out.iScrollMvX);
    EXPECT_EQ(c.want_y, out.iScrollMvY);
  }
}

TEST(ScrollDetectionTest, FindsNothingWithoutDistinctiveMatchingRows) {
  const std::vector<uint8_t> content = Content(320, 240, 3);
  CScrollDetection detection(0);
  // A flat picture has no anchor row.
  TestPicture flat(320, 240), ref(320, 240);
  // One value per row fails the line test, so identical flat pictures report no scroll rather than
  // a shift of 0.
  flat.FillPlane(0, 90);
  ref.FillPlane(0, 90);
  EXPECT_FALSE(Detect(&detection, &flat, &ref).bScrollDetectFlag);
  // Unrelated content.
  TestPicture a(320, 240), b(320, 240);
  Show(&a, content, 0);
  b.FillRandom(11);
  EXPECT_FALSE(Detect(&detection, &a, &b).bScrollDetectFlag);
  // Strips narrower than 13 samples never match, even identical pictures.
  TestPicture small(64, 64), same(64, 64);
  // At 64x64 the border is 4 and a strip is (64 - 8) / 6 = 9 columns wide.
  Show(&small, Content(64, 64, 5), 0);
  Show(&same, Content(64, 64, 5), 0);
  EXPECT_FALSE(Detect(&detection, &small, &same).bScrollDetectFlag);
}

TEST(ScrollDetectionTest, RegionsTooSmallOrOutsideFindNothing) {
  const std::vector<uint8_t> content = Content(320, 280, 9);
  TestPicture ref(320, 240), cur(320, 240);
  Show(&ref, content, 0);
  Show(&cur, content, 5);
  CScrollDetection detection(0);
  VpScrollInfo region;
  region.bRegionGiven = true;
  region.iRegionTop = 20;
  region.iRegionLeft = 40;
  region.iRegionWidth = 200;
  region.iRegionHeight = 160;
  VpScrollInfo out = Detect(&detection, &cur, &ref, region);
  EXPECT_TRUE(out.bScrollDetectFlag);
  EXPECT_EQ(5, out.iScrollMvY);
  struct Case {
    const char* name;
    int32_t top, left, width, height;
  };
  // Each case breaks one limit only, while the pictures still hold a real shift of 5, so a clear
  // flag comes from the refusal.
  const Case refused[] = {
      {"height 50", 20, 40, 200, 50},        {"width 101", 20, 40, 101, 160},
      {"past the right", 20, 200, 200, 160}, {"past the bottom", 100, 40, 200, 160},
      {"above the top", -10, 40, 200, 160},  {"left of the picture", 20, -8, 200, 160}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    region.iRegionTop = c.top;
    region.iRegionLeft = c.left;
    region.iRegionWidth = c.width;
    region.iRegionHeight = c.height;
    region.bScrollDetectFlag = true;  // a stale result is cleared
    region.iScrollMvY = 3;
    out = Detect(&detection, &cur, &ref, region);
    EXPECT_FALSE(out.bScrollDetectFlag);
    EXPECT_EQ(0, out.iScrollMvY);
  }
}

TEST(ScrollDetectionTest, RefusesMissingOrMismatchedPicturesThroughTheFramework) {
  CVpFrameWork framework;
  TestPicture a(320, 240), b(320, 224);
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Process(VP_METHOD_SCROLL_DETECTION, a.map(), b.map()));
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Process(VP_METHOD_SCROLL_DETECTION, a.map(), nullptr));
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Set(VP_METHOD_SCROLL_DETECTION, nullptr));
  const std::vector<uint8_t> content = Content(320, 260, 1);
  TestPicture ref(320, 240), cur(320, 240);
  Show(&ref, content, 0);
  Show(&cur, content, 12);
  VpScrollInfo info;
  // Set, Process and Get build on each other, hence ASSERT: the later checks mean nothing after a
  // failure.
  ASSERT_EQ(VP_RET_SUCCESS, framework.Set(VP_METHOD_SCROLL_DETECTION, &info));
  ASSERT_EQ(VP_RET_SUCCESS, framework.Process(VP_METHOD_SCROLL_DETECTION, cur.map(), ref.map()));
  ASSERT_EQ(VP_RET_SUCCESS, framework.Get(VP_METHOD_SCROLL_DETECTION, &info));
  EXPECT_TRUE(info.bScrollDetectFlag);
  EXPECT_EQ(12, info.iScrollMvY);
}

}  // namespace
}  // namespace DudoZE
