#include "codec/h264/common/expand_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/x86/expand_picture_x86.h"

namespace PikeCommon {
namespace {

// Every sample of the widened rectangle equals the nearest picture sample; the rest of the
// buffer is untouched.
void ExpectExpanded(TestPlane& plane, TestPlane& before, int32_t border) {
  // Walks the whole buffer, not only the border, so a sample written beyond the border is found
  // too.
  for (int32_t y = -plane.margin(); y < plane.height() + plane.margin(); ++y) {
    for (int32_t x = -plane.margin(); x < plane.width() + plane.margin(); ++x) {
      const bool inside =
          x >= -border && x < plane.width() + border && y >= -border && y < plane.height() + border;
      // Clamping yields the nearest picture sample: with width 16, x = -5 gives column 0 and x =
      // 20 gives column 15. Samples of the picture map to themselves.
      const int32_t cx = std::clamp(x, 0, plane.width() - 1);
      const int32_t cy = std::clamp(y, 0, plane.height() - 1);
      // Both branches read the copy, so an expander that altered the picture itself would fail as
      // well.
      const uint8_t expected = inside ? *before.at(cx, cy) : *before.at(x, y);
      // ASSERT_EQ leaves only this helper; the calling loop still goes on to its next case.
      ASSERT_EQ(expected, *plane.at(x, y)) << x << "," << y;
    }
  }
}

// The sizes of one row and one column make opposite borders take the same sample, where an
// expander that assumes a larger plane would go wrong.
TEST(ExpandPictureTest, BordersTakeTheNearestSample) {
  const struct {
    PikeExpandBorderFunc expand;
    int32_t border;
    int32_t width;
    int32_t height;
  } cases[] = {{&ExpandLumaBorder_c, 32, 16, 16},
               {&ExpandLumaBorder_c, 32, 48, 1},
               {&ExpandLumaBorder_c, 32, 1, 5},
               {&ExpandChromaBorder_c, 16, 8, 8},
               {&ExpandChromaBorder_c, 16, 24, 3}};
  for (const auto& c : cases) {
    // Four samples more than the border on every side act as a guard that must keep its random
    // content.
    TestPlane plane(c.width, c.height, c.border + 4);
    // The seed comes from the size (16x16 gives 1616), so a failing case repeats with the same
    // samples.
    plane.FillRandom(static_cast<uint32_t>(c.width * 100 + c.height));
    TestPlane before = plane;
    c.expand(plane.origin(), plane.stride(), c.width, c.height);
    ExpectExpanded(plane, before, c.border);
  }
}

TEST(ExpandPictureTest, CornerAndSingleRow) {
  // The margin equals the border here, so the expansion reaches the very ends of the buffer and
  // has no guard around it.
  TestPlane plane(32, 1, 32);
  plane.FillRandom(3);
  *plane.origin() = 7;
  ExpandLumaBorder_c(plane.origin(), plane.stride(), 32, 1);
  // The nearest sample of the whole 32x32 upper left corner is (0, 0), which holds 7.
  for (int32_t y = -32; y < 0; ++y) {
    for (int32_t x = -32; x < 0; ++x) ASSERT_EQ(7, *plane.at(x, y));
  }
  // 32 copies of the only row above and below it.
  for (int32_t i = 1; i <= 32; ++i) {
    for (int32_t x = 0; x < 32; ++x) {
      ASSERT_EQ(*plane.at(x, 0), *plane.at(x, -i));
      ASSERT_EQ(*plane.at(x, 0), *plane.at(x, i));
    }
  }
}

// Recording expanders: which one ran on which plane, with which size.
std::vector<std::string> g_calls;
// PikeExpandBorderFunc is a plain function pointer and carries no state, hence the global list. A
// luma width of 32 with margin 32 and height 8 is recorded as "luma 96 32x8". The plane is left as
// it was.
void RecordLuma(uint8_t*, int32_t pitch, int32_t w, int32_t h) {
  g_calls.push_back("luma " + std::to_string(pitch) + " " + std::to_string(w) + "x" +
                    std::to_string(h));
}
void RecordUnaligned(uint8_t*, int32_t pitch, int32_t w, int32_t h) {
  g_calls.push_back("unaligned " + std::to_string(pitch) + " " + std::to_string(w) + "x" +
                    std::to_string(h));
}
void RecordAligned(uint8_t*, int32_t pitch, int32_t w, int32_t h) {
  g_calls.push_back("aligned " + std::to_string(pitch) + " " + std::to_string(w) + "x" +
                    std::to_string(h));
}

// The choice falls on the chroma width, half the luma width: 16 and 30 give 8 and 15, below 16;
// 32, 64 and 96 give multiples of 16; 48 and 66 give 24 and 33, which are not.
TEST(ExpandPictureTest, ChromaExpanderChosenByLumaWidth) {
  const ChromaExpanderPair pair{&RecordUnaligned, &RecordAligned};
  const struct {
    int32_t width;
    const char* chroma;  // null: the portable expander, which records nothing
  } cases[] = {{16, nullptr},   {30, nullptr},     {32, "aligned"}, {48, "unaligned"},
               {64, "aligned"}, {66, "unaligned"}, {96, "aligned"}};
  for (const auto& c : cases) {
    // The list outlives each case, so leftovers of the previous width would spoil the comparison.
    g_calls.clear();
    const int32_t height = 8;
    TestPlane y(c.width, height, 32);
    TestPlane u(c.width / 2, height / 2, 16);
    TestPlane v(c.width / 2, height / 2, 16);
    uint8_t* const planes[3] = {y.origin(), u.origin(), v.origin()};
    const int32_t pitches[3] = {y.stride(), u.stride(), v.stride()};
    u.FillRandom(1);
    v.FillRandom(2);
    ExpandReferencingPicture(planes, c.width, height, pitches, &RecordLuma, &pair);
    // The expected order is luma, then the two chroma planes, each with its own pitch.
    std::vector<std::string> expected = {"luma " + std::to_string(y.stride()) + " " +
                                         std::to_string(c.width) + "x8"};
    const std::string chroma_size = " " + std::to_string(c.width / 2) + "x4";
    if (c.chroma != nullptr) {
      // The parentheses build a std::string first; two character pointers cannot be added.
      expected.push_back(c.chroma + (" " + std::to_string(u.stride())) + chroma_size);
      expected.push_back(c.chroma + (" " + std::to_string(v.stride())) + chroma_size);
    } else {
      // The portable expander ran on both chroma planes.
      EXPECT_EQ(*u.at(0, 0), *u.at(-16, -16)) << c.width;
      EXPECT_EQ(*v.at(0, 0), *v.at(-16, -16)) << c.width;
    }
    // Comparing whole lists also catches a surplus call, such as a recorded chroma expander at
    // width 16.
    EXPECT_EQ(expected, g_calls) << c.width;
  }
}

TEST(ExpandPictureTest, TableHoldsThePortableExpanders) {
  ExpandBorderTable table{};
  InitExpandPictureFunc(&table, 0);
  EXPECT_EQ(&ExpandLumaBorder_c, table.LumaExpander);
  EXPECT_EQ(&ExpandChromaBorder_c, table.ChromaExpanders.ChromaExpanderUnaligned);
  EXPECT_EQ(&ExpandChromaBorder_c, table.ChromaExpanders.ChromaExpanderAligned);
}

// With SSE2 the table holds the SSE2 expanders, and a whole picture comes out as with the
// portable ones: a chroma width of 8 (luma 16) still takes the portable chroma expander, 16
// and 32 the aligned one, 24 the unaligned one.
TEST(ExpandPictureTest, Sse2ExpandersGiveThePortablePicture) {
  // The SSE2 expanders are really executed below, so a CPU without these instructions has to skip.
  if ((PikeCPUFeatureDetect(nullptr) & kCpuSse2) == 0) GTEST_SKIP() << "no SSE2";
  ExpandBorderTable simd{}, portable{};
  // The flag words are given by hand, not detected, which lets both tables exist on one machine.
  InitExpandPictureFunc(&simd, kCpuSse2);
  InitExpandPictureFunc(&portable, 0);
  EXPECT_EQ(&ExpandPictureLuma_sse2, simd.LumaExpander);
  EXPECT_EQ(&ExpandPictureChromaUnalign_sse2, simd.ChromaExpanders.ChromaExpanderUnaligned);
  EXPECT_EQ(&ExpandPictureChromaAlign_sse2, simd.ChromaExpanders.ChromaExpanderAligned);
  for (int32_t width : {16, 32, 48, 64}) {
    // The first index selects the table that expands the set, 0 for SSE2 and 1 for portable; the
    // second selects the plane.
    TestPlane planes[2][3] = {
        {TestPlane(width, 16, 32), TestPlane(width / 2, 8, 16), TestPlane(width / 2, 8, 16)},
        {TestPlane(width, 16, 32), TestPlane(width / 2, 8, 16), TestPlane(width / 2, 8, 16)}};
    // Both sets get the same seed per plane and so start out equal; any later difference comes
    // from the expanders.
    for (int i = 0; i < 3; ++i) {
      planes[0][i].FillRandom(static_cast<uint32_t>(width + i));
      planes[1][i].FillRandom(static_cast<uint32_t>(width + i));
    }
    const ExpandBorderTable* tables[2] = {&simd, &portable};
    for (int t = 0; t < 2; ++t) {
      uint8_t* const pointers[3] = {planes[t][0].origin(), planes[t][1].origin(),
                                    planes[t][2].origin()};
      const int32_t pitches[3] = {planes[t][0].stride(), planes[t][1].stride(),
                                  planes[t][2].stride()};
      ExpandReferencingPicture(pointers, width, 16, pitches, tables[t]->LumaExpander,
                               &tables[t]->ChromaExpanders);
    }
    // data() covers picture and margin together, so this compares borders, corners and the
    // untouched picture at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(planes[0][i].data(), planes[1][i].data()) << width;
  }
}

}  // namespace
}  // namespace PikeCommon
