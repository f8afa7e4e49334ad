/*
 * Checks the echo canceller kernels in two ways: the SSE2 table against the portable one on
 * identical random input, and single kernels against results worked out by hand. The comparison
 * runs the kernels as a chain on two buffer sets, so the output of one step feeds later ones and
 * rounding differences must stay within tolerance along the way. The hand-worked cases cover
 * limiting, the delay search, the curves and the filter constraint.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"

namespace pelmor_apm {
namespace {

constexpr int kBins = kAecMaxPartitions * PART_LEN1;

// Allocated on the heap by the tests, since xf and wf alone take 86,688 bytes.
struct Buffers {
  float xf[2][kBins];
  float wf[2][kBins];
  float ef[2][PART_LEN1];
  float df[2][PART_LEN1];
  float x1[2][PART_LEN1];
  float y[2][PART_LEN1];
  float pow[PART_LEN1];
  float h[PART_LEN1];
  AecCoherenceState coh;
};

// The same seed gives the same values, so two calls can produce equal inputs. Powers and gains go
// through fabs because they must not be negative.
void Fill(Buffers* b, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-100.f, 100.f);
  for (float* p = &b->xf[0][0]; p < &b->xf[0][0] + 2 * kBins; ++p) *p = uni(rng);
  for (float* p = &b->wf[0][0]; p < &b->wf[0][0] + 2 * kBins; ++p) *p = 0.01f * uni(rng);
  for (auto* a : {b->ef, b->df, b->x1, b->y}) {
    for (int k = 0; k < PART_LEN1; ++k) {
      a[0][k] = uni(rng);
      a[1][k] = uni(rng);
    }
  }
  for (int k = 0; k < PART_LEN1; ++k) {
    b->pow[k] = std::fabs(uni(rng)) * 100.f;
    b->h[k] = std::fabs(uni(rng)) / 100.f;
    b->coh.sd[k] = std::fabs(uni(rng));
    b->coh.se[k] = std::fabs(uni(rng));
    b->coh.sx[k] = std::fabs(uni(rng));
    for (int c = 0; c < 2; ++c) {
      b->coh.sde[k][c] = uni(rng);
      b->coh.sxd[k][c] = uni(rng);
    }
  }
}

void ExpectClose(const float* a, const float* b, int n, const char* what) {
  for (int i = 0; i < n; ++i) {
    // The tolerance is absolute near zero and relative for large values: at 100 it allows about
    // 0.002. A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_NEAR(a[i], b[i], 2e-5f * (1.f + std::fabs(a[i]))) << what << " " << i;
  }
}

// Both sets on the same random inputs, for several partition counts and block positions.
TEST(AecCoreKernelsTest, VectorSetMatchesPortableSet) {
  if (kAecSse2Kernels == nullptr || !cpu_has_feature(kCpuFeatureSse2)) {
    GTEST_SKIP() << "sse2 kernels not available";
  }
  const AecCoreKernels& p = kAecPortableKernels;
  const AecCoreKernels& v = *kAecSse2Kernels;
  auto a = std::make_unique<Buffers>();
  auto b = std::make_unique<Buffers>();
  AecTransform ta{}, tb{};
  // One partition; then 12 with a start of 5, which wraps at p = 7; then the full 42, once
  // unwrapped and once wrapping from p = 1.
  const struct { int partitions, block_pos; } cases[] = {{1, 0}, {12, 5}, {42, 0}, {42, 41}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    Fill(a.get(), seed);
    // The increment comes after both fills, so the two sets share a seed and the next case gets a
    // new one.
    Fill(b.get(), seed++);
    p.filter_far(c.partitions, c.block_pos, a->xf, a->wf, a->y);
    v.filter_far(c.partitions, c.block_pos, b->xf, b->wf, b->y);
    ExpectClose(&a->y[0][0], &b->y[0][0], 2 * PART_LEN1, "filter_far");
    p.scale_error(a->pow, a->ef, 0.5f, 1e-3f);
    v.scale_error(b->pow, b->ef, 0.5f, 1e-3f);
    ExpectClose(&a->ef[0][0], &b->ef[0][0], 2 * PART_LEN1, "scale_error");
    p.filter_adaptation(&ta, c.partitions, c.block_pos, a->xf, a->ef, a->wf);
    v.filter_adaptation(&tb, c.partitions, c.block_pos, b->xf, b->ef, b->wf);
    ExpectClose(&a->wf[0][0], &b->wf[0][0], 2 * kBins, "filter_adaptation");
    p.suppress(a->h, a->ef);
    v.suppress(b->h, b->ef);
    ExpectClose(&a->ef[0][0], &b->ef[0][0], 2 * PART_LEN1, "suppress");
    int16_t da = 0, db = 0;
    int32_t xa = 0, xb = 0;
    // With mult 2, switching the extended flag on for the 12-partition case alone exercises both
    // smoothing pairs.
    p.update_coherence(2, c.partitions == 12, a->ef, a->df, a->x1, &a->coh, &da, &xa);
    v.update_coherence(2, c.partitions == 12, b->ef, b->df, b->x1, &b->coh, &db, &xb);
    // Compares the whole state as one run of 903 floats, which relies on the struct holding
    // nothing but floats.
    ExpectClose(&a->coh.sde[0][0], &b->coh.sde[0][0], sizeof(AecCoherenceState) / sizeof(float),
                "update_coherence");
    EXPECT_EQ(da, db);
    EXPECT_EQ(xa, xb);
    float ca[2][PART_LEN1], cb[2][PART_LEN1];
    p.coherence(&a->coh, ca[0], ca[1]);
    v.coherence(&b->coh, cb[0], cb[1]);
    ExpectClose(&ca[0][0], &cb[0][0], 2 * PART_LEN1, "coherence");
    EXPECT_EQ(p.partition_delay(c.partitions, a->wf), v.partition_delay(c.partitions, b->wf));
  }
}

TEST(AecCoreKernelsTest, ScaleErrorLimitsOnlyBinsAboveTheThreshold) {
  float pow[PART_LEN1], ef[2][PART_LEN1];
  for (int k = 0; k < PART_LEN1; ++k) {
    pow[k] = 1.f;
    ef[0][k] = k < 64 ? 0.5f : 30.f;
    ef[1][k] = 0.f;
  }
  // An error of 0.5 is below the limit of 1 and is only halved by mu; 30 is cut to 1, then halved
  // to 0.5.
  AecCoreInstallKernels()->scale_error(pow, ef, 0.5f, 1.f);
  for (int k = 0; k < PART_LEN1; ++k) {
    EXPECT_NEAR(ef[0][k], k < 64 ? 0.25f : 0.5f, 1e-5f) << k;
  }
}

TEST(AecCoreKernelsTest, PartitionDelayPicksTheFirstStrongestPartition) {
  auto b = std::make_unique<Buffers>();
  std::memset(b->wf, 0, sizeof(b->wf));
  const AecCoreKernels* k = AecCoreInstallKernels();
  EXPECT_EQ(k->partition_delay(12, b->wf), 0);
  // Both partitions hold energy 4, so the earlier one wins; raising the later value to 3 gives
  // that partition energy 9.
  b->wf[0][5 * PART_LEN1 + 3] = 2.f;
  b->wf[1][9 * PART_LEN1 + 7] = 2.f;
  EXPECT_EQ(k->partition_delay(12, b->wf), 5);
  b->wf[1][9 * PART_LEN1 + 7] = 3.f;
  EXPECT_EQ(k->partition_delay(12, b->wf), 9);
}

TEST(AecCoreKernelsTest, CurvesHaveTheirPublishedValues) {
  const float* w = AecWeightCurve();
  EXPECT_FLOAT_EQ(w[0], 0.f);
  EXPECT_FLOAT_EQ(w[1], 0.1f);
  EXPECT_FLOAT_EQ(w[2], 0.1266f);
  EXPECT_FLOAT_EQ(w[3], 0.1376f);
  EXPECT_FLOAT_EQ(w[4], 0.1461f);
  EXPECT_FLOAT_EQ(w[128], 0.4f);
  const float* oc = AecOverdriveCurve();
  EXPECT_FLOAT_EQ(oc[0], 1.f);
  EXPECT_FLOAT_EQ(oc[1], 1.0884f);
  EXPECT_FLOAT_EQ(oc[2], 1.125f);
  EXPECT_FLOAT_EQ(oc[128], 2.f);
  EXPECT_FLOAT_EQ(AecSqrtHanning()[64], std::sin(static_cast<float>(M_PI) / 4));
}

// With an impulse as far end the update is the error itself, cut to its first 128 taps:
// an error impulse at tap 40 passes whole, one at tap 200 is removed by the constraint.
TEST(AecCoreKernelsTest, FilterAdaptationKeepsOnlyTheCausalHalf) {
  for (int tap : {40, 200}) {
    auto b = std::make_unique<Buffers>();
    std::memset(b.get(), 0, sizeof(Buffers));
    AecTransform tr{};
    float t[PART_LEN2] = {};
    t[tap] = 1.f;
    apm_rdft(PART_LEN2, 1, t, tr.ip, tr.w);
    kAecPortableKernels.store_as_complex(t, b->ef);
    // The spectrum of a unit impulse at tap 0 is 1 in every bin, so conj(X) * E is E itself.
    for (int k = 0; k < PART_LEN1; ++k) b->xf[0][k] = 1.f;
    kAecPortableKernels.filter_adaptation(&tr, 1, 0, b->xf, b->ef, b->wf);
    for (int k = 0; k < PART_LEN1; ++k) {
      const float want_re = tap < PART_LEN ? b->ef[0][k] : 0.f;
      const float want_im = tap < PART_LEN && k > 0 && k < PART_LEN ? b->ef[1][k] : 0.f;
      ASSERT_NEAR(b->wf[0][k], want_re, 1e-4f) << tap << " " << k;
      ASSERT_NEAR(b->wf[1][k], want_im, 1e-4f) << tap << " " << k;
    }
  }
}

}  // namespace
}  // namespace pelmor_apm
