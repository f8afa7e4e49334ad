/*
 * Checks the sparse filter against hand-worked outputs and a direct per-sample reference, and
 * checks that the constructor refuses an empty filter or zero spacing.
 */
#include "apm/rtc_engine/rtcore/common_audio/sparse_fir_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor_apm {
namespace {

// Dense reference: y[i] = sum_j c[j] x[i - j*S - O].
std::vector<float> Reference(const std::vector<float>& x, const std::vector<float>& c, size_t s,
                             size_t o) {
  std::vector<float> y(x.size(), 0.f);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < c.size(); ++j)
      if (i >= j * s + o) y[i] += c[j] * x[i - j * s - o];
  return y;
}

TEST(SparseFirTest, OffsetDelaysFirstOutputs) {
  // With spacing 3 and offset 2 the second tap first counts at output 5, so these four outputs
  // show the first tap alone, two samples late.
  const float c[] = {1.f, 0.5f};
  SparseFir fir(c, 2, 3, 2);
  const float in[] = {1.f, 2.f, 3.f, 4.f};
  float out[4];
  fir.Filter(in, 4, out);
  EXPECT_EQ(out[0], 0.f);
  EXPECT_EQ(out[1], 0.f);
  EXPECT_EQ(out[2], 1.f);
  EXPECT_EQ(out[3], 2.f);
}

// The offsets give histories of 12, 13 and 15 samples, so the blocks, 97 samples in total, fall on
// both sides of them and exercise both ways of computing the first outputs.
TEST(SparseFirTest, BlocksOfAnySizeMatchOneLongBlock) {
  const std::vector<float> c = {0.3f, -0.2f, 0.7f, 0.1f};
  std::vector<float> x(97);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 11) - 5.f;
  for (size_t offset : {0u, 1u, 3u}) {
    const std::vector<float> expected = Reference(x, c, 4, offset);
    SparseFir fir(c.data(), c.size(), 4, offset);
    std::vector<float> y(x.size());
    size_t pos = 0;
    for (size_t block : {1u, 5u, 13u, 2u, 40u, 36u}) {
      fir.Filter(x.data() + pos, block, y.data() + pos);
      pos += block;
    }
    ASSERT_EQ(pos, x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << i;
  }
}

TEST(SparseFirDeathTest, RefusesEmptyFilterAndZeroSparsity) {
  const float c[] = {1.f};
  EXPECT_DEATH(SparseFir(c, 0, 1, 0), "num_nonzero_coeffs >= 1");
  EXPECT_DEATH(SparseFir(c, 1, 0, 0), "sparsity >= 1");
}

}  // namespace
}  // namespace pelmor_apm
