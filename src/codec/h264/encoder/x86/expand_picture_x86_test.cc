/*
 * Checks each SSE2 border expander against its portable counterpart by running both over
 * identically filled planes, for each width in its table row and four heights, then comparing the
 * complete buffers.
 */
#include "codec/h264/encoder/x86/expand_picture_x86.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

struct ExpandCase {
  const char* name;
  PikeExpandBorderFunc kernel;
  PikeExpandBorderFunc oracle;
  // Margin the kernel fills on each side; it only sizes the planes, so it must not be below the
  // real one.
  int32_t border;
  std::vector<int32_t> widths;
};

// Widths off 16 reach the shifted last store: luma width 20 spans 84 bytes, so the store at 80
// moves to 68.
const ExpandCase kExpandCases[] = {
    {"luma_sse2", &ExpandPictureLuma_sse2, &ExpandLumaBorder_c, 32, {16, 32, 48, 80, 20, 1}},
    {"chroma_unalign_sse2",
     &ExpandPictureChromaUnalign_sse2,
     &ExpandChromaBorder_c,
     16,
     {16, 24, 40, 8, 3}},
    {"chroma_align_sse2",
     &ExpandPictureChromaAlign_sse2,
     &ExpandChromaBorder_c,
     16,
     {16, 32, 64, 24}},
};

class ExpandKernel : public ::testing::TestWithParam<ExpandCase> {};

// The whole plane, margins and what lies beyond them, equals the portable expansion: corners,
// a height of 1, and widths that are not multiples of 16 included.
TEST_P(ExpandKernel, EqualsPortable) {
  const ExpandCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, c.name);
  for (int32_t width : c.widths) {
    for (int32_t height : {1, 2, 9, 16}) {
      // The 16 extra samples per side expose writes past the border.
      TestPlane got(width, height, c.border + 16), want(width, height, c.border + 16);
      got.FillRandom(static_cast<uint32_t>(width * 100 + height));
      // Same seed as `got`, so samples neither function writes still compare equal.
      want.FillRandom(static_cast<uint32_t>(width * 100 + height));
      c.kernel(got.origin(), got.stride(), width, height);
      c.oracle(want.origin(), want.stride(), width, height);
      ASSERT_EQ(got.data(), want.data()) << width << "x" << height;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, ExpandKernel, ::testing::ValuesIn(kExpandCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
