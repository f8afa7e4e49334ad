/*
 * Compares the FFT wrappers with a directly summed DFT and with an impulse whose spectrum is known
 * in closed form. The tests cover both scalings, the round trip, in-place use and the two ways of
 * providing memory. PackedDft supplies expected values in the same packed order that the wrappers
 * write, so arrays compare index by index.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// A fixed seed gives the same signal on every run, so a failure can be repeated.
std::vector<float> Random(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = dist(rng);
  return x;
}

// Packed e^(-j) spectrum computed directly.
std::vector<double> PackedDft(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> out(x.size(), 0.0);
  // A real signal's upper bins mirror the lower ones, so bins 0 to n/2 carry everything.
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      re += x[j] * std::cos(2 * M_PI * j * k / n);
      im -= x[j] * std::sin(2 * M_PI * j * k / n);
    }
    // DC and Nyquist have no imaginary part, so each takes one slot and the total is exactly n:
    // for n = 8, 1 + 3 * 2 + 1.
    if (k == 0) {
      out[0] = re;
    } else if (k == n / 2) {
      out[n - 1] = re;
    } else {
      out[2 * k - 1] = re;
      out[2 * k] = im;
    }
  }
  return out;
}

TEST(RealFftWrapTest, SpxFftIsScaledPackedAndIfftRestores) {
  // Size 8 packs into 4 complex values and needs just the first and last butterfly stages; 256 and
  // 512 also run the middle stages.
  for (int n : {8, 256, 512}) {
    void* table = spx_fft_init(n);
    ASSERT_NE(table, nullptr);
    const std::vector<float> x = Random(n, static_cast<unsigned>(n));
    const std::vector<double> expected = PackedDft(x);
    std::vector<float> spectrum(x.size()), back(x.size());
    spx_fft(table, x.data(), spectrum.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(spectrum[i], expected[i] / n, 1e-5) << n << " " << i;
    spx_ifft(table, spectrum.data(), back.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-5) << n << " " << i;
    std::vector<float> in_place = x;  // in == out
    spx_fft(table, in_place.data(), in_place.data());
    // Exact equality is fair here, since both calls do the same arithmetic on a scratch copy of
    // the same input.
    EXPECT_EQ(in_place, spectrum);
    spx_fft_destroy(table);
  }
  EXPECT_EQ(spx_fft_init(100), nullptr);
}

TEST(RealFftWrapTest, KissFftrIsUnscaled) {
  const int n = 2048;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  ASSERT_NE(fwd, nullptr);
  ASSERT_NE(inv, nullptr);
  // Impulse at 1: bin k = e^(-2 pi i k / n).
  std::vector<float> x(n, 0.f), spectrum(n), back(n);
  // A unit impulse gives every bin magnitude 1; its delay of one sample turns the Nyquist bin to
  // -1.
  x[1] = 1.f;
  kiss_fftr2(fwd, x.data(), spectrum.data());
  EXPECT_NEAR(spectrum[0], 1.f, 1e-6);
  EXPECT_NEAR(spectrum[n - 1], -1.f, 1e-6);
  // Bin k sits at 2k - 1 and 2k, so bin 5 is at indices 9 and 10.
  EXPECT_NEAR(spectrum[2 * 5 - 1], std::cos(2 * M_PI * 5 / n), 1e-5);
  EXPECT_NEAR(spectrum[2 * 5], -std::sin(2 * M_PI * 5 / n), 1e-5);
  kiss_fftri2(inv, spectrum.data(), back.data());
  // Without scaling, the round trip multiplies by n, so the impulse comes back as 2048 and the
  // tolerance is wider.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(back[i], n * x[i], 1e-3) << i;
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
}

TEST(RealFftWrapTest, KissFftrUsesCallerMemory) {
  size_t length = 0;
  // With no memory given, the call fails but stores the required size in length.
  EXPECT_EQ(kiss_fftr_alloc(64, 0, nullptr, &length), nullptr);
  EXPECT_GT(length, 0u);
  // Doubles keep the block aligned for the pointers in the header, and the extra element makes up
  // for the rounded-down division.
  std::vector<double> memory(length / sizeof(double) + 1);
  kiss_fftr_cfg cfg = kiss_fftr_alloc(64, 0, memory.data(), &length);
  ASSERT_EQ(static_cast<void*>(cfg), static_cast<void*>(memory.data()));
  const std::vector<float> x = Random(64, 3);
  std::vector<float> spectrum(64);
  kiss_fftr2(cfg, x.data(), spectrum.data());
  const std::vector<double> expected = PackedDft(x);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(spectrum[i], expected[i], 1e-4);
  kiss_fftr_free(cfg);  // no-op for caller memory
  EXPECT_EQ(kiss_fftr_alloc(1000, 0, nullptr, nullptr), nullptr);
}

}  // namespace
