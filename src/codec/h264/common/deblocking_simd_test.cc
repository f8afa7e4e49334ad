#include "codec/h264/common/deblocking_simd.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/common/deblocking.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

// For random edges near the filters' thresholds, the SSSE3 vertical-edge entries leave and
// change exactly the samples the portable ones do, to the same values; the samples around
// the 16 x 8 area stay untouched.
TEST(DeblockVerEdgeSsse3Test, EqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSsse3, "DeblockLuma*VerEdge_ssse3");
  std::mt19937 random(kernel_check::Seed());
  constexpr int32_t kStride = 24;
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<uint8_t> got(kStride * 20);
    const int level = static_cast<int>(random() % 256);
    const int spread = 1 + static_cast<int>(random() % 40);
    for (uint8_t& v : got) {
      const int s = level + static_cast<int>(random() % (2 * spread + 1)) - spread;
      v = static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
    }
    std::vector<uint8_t> want = got;
    const int32_t alpha = trial % 40 == 0 ? 0 : static_cast<int32_t>(random() % 256);
    const int32_t beta = trial % 40 == 1 ? 0 : static_cast<int32_t>(random() % 19);
    int8_t tc[4];
    for (int8_t& t : tc) t = static_cast<int8_t>(static_cast<int>(random() % 27) - 1);
    const int32_t at = 2 * kStride + 8;
    if (trial & 1) {
      DeblockLumaNormalVerEdge_ssse3(got.data() + at, kStride, alpha, beta, tc);
      DeblockLumaNormalVerEdge_c(want.data() + at, kStride, alpha, beta, tc);
    } else {
      DeblockLumaStrongVerEdge_ssse3(got.data() + at, kStride, alpha, beta);
      DeblockLumaStrongVerEdge_c(want.data() + at, kStride, alpha, beta);
    }
    ASSERT_EQ(got, want) << "trial " << trial << " alpha " << alpha << " beta " << beta;
  }
}

}  // namespace
}  // namespace PikeCommon
