/*
 * Checks the real and complex transforms against DFT sums evaluated directly in double precision,
 * then covers the small helpers declared beside them. Signals come from seeded generators, so a
 * failure repeats with the same numbers. The real transforms share one packed layout family but
 * differ in sign, scale and the place of the Nyquist term, and the expected values below pin those
 * differences down. Some tests change process-wide state, namely the kernel table and the CPU
 * probe, and put it back before they end, because later tests in the process read it.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/rdft_core.h"

namespace pelmor_apm {
namespace {

// Values lie within ±1000; the factor 1000 in the tolerances of the apm_rdft test is this
// amplitude.
std::vector<float> RandomSignal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1000.f, 1000.f);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

// Direct evaluation of the real DFT in the transform's order.
std::vector<double> DirectRdft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<double> a(n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    // The two purely real bins share the first pair: DC goes in a[0] and the Nyquist bin, whose
    // cosine alternates +1, -1, goes in a[1]. That is why the loop below starts at k = 1.
    a[0] += x[j];
    a[1] += (j % 2 ? -1.0 : 1.0) * x[j];
  }
  for (size_t k = 1; k < n / 2; ++k)
    for (size_t j = 0; j < n; ++j) {
      a[2 * k] += x[j] * std::cos(2 * M_PI * j * k / n);
      // The sine is added with a plus sign, so apm_rdft with sign 1 is checked against e^(+j), the
      // opposite of apm_fft_forward.
      a[2 * k + 1] += x[j] * std::sin(2 * M_PI * j * k / n);
    }
  return a;
}

TEST(ApmRdftTest, MatchesDirectDftForEverySize) {
  for (int n = 2; n <= 512; n *= 2) {
    std::vector<float> x = RandomSignal(static_cast<size_t>(n), static_cast<unsigned>(n));
    const std::vector<double> expected = DirectRdft(x);
    // A zero ip[0] makes the first call build the tables. The backward call below reuses the same
    // ip and w.
    size_t ip[64] = {0};
    std::vector<float> w(static_cast<size_t>(n / 2 + 2));
    std::vector<float> a = x;
    apm_rdft(n, 1, a.data(), ip, w.data());
    // The error bound grows with n because each bin sums n products of values up to 1000; n = 512
    // allows 5.12.
    const double tolerance = 1e-5 * 1000 * n;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i], expected[i], tolerance) << n << " " << i;
    apm_rdft(n, -1, a.data(), ip, w.data());
    // Forward then backward returns x scaled by n / 2, so 2 / n undoes it; for n = 16 the raw
    // result is 8 times the input.
    for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i] * 2.0 / n, x[i], 1e-6 * 1000 * n) << n << " " << i;
  }
}

TEST(ApmRdftTest, TablesGrowAndServeShorterLengths) {
  size_t ip[64] = {0};
  float w[256];
  std::vector<float> small = RandomSignal(16, 1);
  std::vector<float> a = small;
  apm_rdft(16, 1, a.data(), ip, w);
  // Both table parts hold n / 4 entries: 4 for n = 16, and 128 once n = 512 has been requested.
  EXPECT_EQ(ip[0], 4u);
  EXPECT_EQ(ip[1], 4u);
  std::vector<float> big(512, 0.f);
  apm_rdft(512, 1, big.data(), ip, w);
  EXPECT_EQ(ip[0], 128u);
  EXPECT_EQ(ip[1], 128u);
  std::vector<float> b = small;
  // The sizes now in ip belong to n = 512, so the short transform has to pick its twiddles from a
  // longer table and still agree with the first result.
  apm_rdft(16, 1, b.data(), ip, w);  // large tables, short transform
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], 1e-2) << i;
}

TEST(ApmFftTest, ImpulseGivesFlatRealSpectrum) {
  ApmFftTable table;
  apm_fft_init(&table, 256);
  EXPECT_EQ(table.N, 256);
  std::vector<float> x(256, 0.f), spectrum(256);
  x[0] = 1.f;
  apm_fft_forward(&table, x.data(), spectrum.data());
  EXPECT_FLOAT_EQ(spectrum[0], 1.f / 256);
  // The Nyquist term sits in the last slot here, not in slot 1 as apm_rdft leaves it. This moves
  // bin k to 2k - 1 (real) and 2k (imaginary).
  EXPECT_FLOAT_EQ(spectrum[255], 1.f / 256);
  for (int k = 1; k < 128; ++k) {
    EXPECT_NEAR(spectrum[2 * k - 1], 1.f / 256, 1e-7) << k;
    EXPECT_NEAR(spectrum[2 * k], 0.f, 1e-7) << k;
  }
}

TEST(ApmFftTest, SinusoidLandsInItsBinWithMinusJConvention) {
  ApmFftTable table;
  apm_fft_init(&table, 128);
  std::vector<float> x(128), spectrum(128);
  // cos gives +1/2 real, sin gives -1/2 imaginary with e^(-j).
  for (int i = 0; i < 128; ++i)
    x[i] = static_cast<float>(std::cos(2 * M_PI * 5 * i / 128) + std::sin(2 * M_PI * 9 * i / 128));
  apm_fft_forward(&table, x.data(), spectrum.data());
  for (int k = 1; k < 64; ++k) {
    // Bin 5 is read from slots 9 and 10, bin 9 from slots 17 and 18.
    const float re = spectrum[2 * k - 1], im = spectrum[2 * k];
    EXPECT_NEAR(re, k == 5 ? 0.5f : 0.f, 1e-5) << k;
    EXPECT_NEAR(im, k == 9 ? -0.5f : 0.f, 1e-5) << k;
  }
}

TEST(ApmFftTest, InverseRestoresInput) {
  // Both ends of the accepted range, 4 and 512, are included. No factor is applied to the result,
  // since the forward transform already carries the 1/N.
  for (int n : {4, 64, 256, 512}) {
    ApmFftTable table;
    apm_fft_init(&table, n);
    const std::vector<float> x = RandomSignal(static_cast<size_t>(n), 3);
    std::vector<float> spectrum(static_cast<size_t>(n)), back(static_cast<size_t>(n));
    apm_fft_forward(&table, x.data(), spectrum.data());
    apm_fft_inverse(&table, spectrum.data(), back.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 2e-3) << n << " " << i;
  }
}

TEST(ApmFftDeathTest, RefusesUnsupportedSizes) {
  ApmFftTable table;
  // 1024 is a power of two beyond the limit; 96 is within the limit but not a power of two. The
  // two calls therefore exercise separate conditions.
  EXPECT_DEATH(apm_fft_init(&table, 1024), "apm_fft_init N=1024");
  EXPECT_DEATH(apm_fft_init(&table, 96), "apm_fft_init N=96");
}

// The kernel table can be replaced; the transform then calls the new kernels.
int g_first_stage_calls = 0;
// Delegates to the portable kernel, so the transform still completes normally while the calls are
// counted.
void CountingFirstStage(int m, float* a) {
  ++g_first_stage_calls;
  RdftFirstStageC(m, a);
}

TEST(ApmFftTest, CallsKernelsThroughTheTable) {
  ApmFftTable table;
  apm_fft_init(&table, 64);
  // The replacement has to follow apm_fft_init, which installs the portable kernels and would
  // overwrite it.
  g_rdft_kernels.first_stage = CountingFirstStage;
  std::vector<float> x(64, 1.f), y(64);
  apm_fft_forward(&table, x.data(), y.data());
  EXPECT_EQ(g_first_stage_calls, 1);
  apm_fft_init(&table, 64);  // reinstalls the portable kernels
  EXPECT_EQ(g_rdft_kernels.first_stage, &RdftFirstStageC);
  EXPECT_EQ(g_apm_vector_kernels_enabled, 1);
}

TEST(BlockAverageTest, AveragesWholeBlocks) {
  BlockAverage avg;
  block_average_init(&avg, 3);
  EXPECT_TRUE(block_average_at_start(&avg));
  block_average_add(&avg, 1.f);
  EXPECT_FALSE(block_average_at_start(&avg));
  block_average_add(&avg, 2.f);
  // The average stays 0 until a block is complete: after 1 and 2 nothing is published, and the
  // third value gives (1 + 2 + 3) / 3 = 2.
  EXPECT_EQ(block_average_value(&avg), 0.f);
  block_average_add(&avg, 3.f);
  EXPECT_EQ(block_average_value(&avg), 2.f);
  EXPECT_TRUE(block_average_at_start(&avg));
  block_average_add(&avg, 9.f);
  // Resetting in the middle of a block drops the pending 9 and also clears the average published
  // by the previous block.
  block_average_reset(&avg);
  EXPECT_TRUE(block_average_at_start(&avg));
  EXPECT_EQ(block_average_value(&avg), 0.f);
}

TEST(Upsample2Test, ZeroInZeroOutAndToneKeepsAmplitude) {
  Upsample2State state = {};
  // The output starts as ones, so a sample that was not written would fail the zero check.
  std::vector<int16_t> zeros(80, 0), out(160, 1);
  upsample2_fixed(&state, out.data(), zeros.data(), 80);
  for (int16_t v : out) EXPECT_EQ(v, 0);

  // A 1 kHz tone at 16 kHz becomes the same tone at 32 kHz.
  Upsample2State s2 = {};
  std::vector<int16_t> in(1600), up(3200);
  for (int i = 0; i < 1600; ++i)
    in[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 16000));
  upsample2_fixed(&s2, up.data(), in.data(), 1600);
  double re = 0, im = 0, power = 0;
  // The first 400 outputs are left out to let the filter settle. The remaining 2800 span 87.5
  // periods of 32 samples, where the squared and crossed sine and cosine terms still sum exactly,
  // so no whole number of periods is needed.
  for (int i = 400; i < 3200; ++i) {
    re += up[i] * std::cos(2 * M_PI * 1000 * i / 32000);
    im += up[i] * std::sin(2 * M_PI * 1000 * i / 32000);
    power += static_cast<double>(up[i]) * up[i];
  }
  // Correlating with both cosine and sine makes the result independent of the filter's delay. A
  // tone of amplitude A gives a magnitude of A * 2800 / 2, hence the factor 2 / 2800.
  const double amplitude = 2 * std::sqrt(re * re + im * im) / 2800;
  EXPECT_NEAR(amplitude, 10000, 300);
  // Nearly all power is the tone (the image at 15 kHz is suppressed).
  EXPECT_NEAR(power / 2800, amplitude * amplitude / 2, amplitude * amplitude / 2 * 0.02);

  // Full-scale input saturates instead of wrapping: where the half-scale output doubled leaves
  // the 16-bit range, the full-scale output sticks to the rail with the same sign.
  Upsample2State s3 = {}, s4 = {};
  std::vector<int16_t> square(400), half(400), sq_out(800), half_out(800);
  for (int i = 0; i < 400; ++i) {
    square[i] = (i / 4) % 2 ? 32767 : -32768;
    // Half scale, 16383 and -16384, leaves headroom for the filter's overshoot, so doubling this
    // output shows where the full-scale one would have gone.
    half[i] = static_cast<int16_t>(square[i] / 2);
  }
  upsample2_fixed(&s3, sq_out.data(), square.data(), 400);
  upsample2_fixed(&s4, half_out.data(), half.data(), 400);
  int overshoots = 0;
  for (int i = 100; i < 800; ++i) {
    // The threshold lies beyond 32767 by more than a thousand, so small rounding differences
    // between the two runs do not count as overshoot.
    if (2 * half_out[i] > 34000) {
      ++overshoots;
      EXPECT_GT(sq_out[i], 30000) << i;
    } else if (2 * half_out[i] < -34000) {
      ++overshoots;
      EXPECT_LT(sq_out[i], -30000) << i;
    }
  }
  // Without a single overshoot the loop above would have checked nothing.
  EXPECT_GT(overshoots, 0);

  std::vector<int16_t> copy(80);
  copy_samples(&state, copy.data(), in.data(), 80);
  EXPECT_EQ(copy[17], in[17]);
}

TEST(CpuFeatureTest, ProbesKnownFeaturesOnly) {
  // 2 is outside the CpuFeature values.
  EXPECT_EQ(cpu_has_feature(2), 0);
#if defined(__x86_64__)
  EXPECT_EQ(cpu_has_feature(kCpuFeatureSse2), 1);  // every x86-64 CPU has SSE2
#endif
  g_cpu_feature_probe = [](int) { return 1; };
  EXPECT_EQ(cpu_has_feature(kCpuFeatureSse3), 1);
  // The probe is a process-wide pointer, so the real one has to be put back.
  g_cpu_feature_probe = cpu_feature_probe_x86;
}

TEST(OptRfftTest, ImpulseAndSpectrum) {
  OptRfftCfg cfg;
  EXPECT_EQ(opt_rfftcfg(&cfg, 512), 0);
  EXPECT_EQ(cfg.ip[0], 128);
  EXPECT_EQ(cfg.ip[1], 128);
  std::vector<float> data(512, 0.f);
  data[0] = 1.f;
  // Unlike apm_fft_forward this transform does not scale, so a unit impulse gives 1 in the bins,
  // with DC and Nyquist in the first two slots.
  EXPECT_EQ(opt_rfft(&cfg, data.data(), 512), 0);
  EXPECT_EQ(data[0], 1.f);
  EXPECT_EQ(data[1], 1.f);
  for (int k = 1; k < 256; ++k) {
    EXPECT_NEAR(data[2 * k], 1.f, 1e-6);
    EXPECT_NEAR(data[2 * k + 1], 0.f, 1e-6);
  }
  std::vector<float> re(512), im(512);
  // Expands the packed half spectrum into all 512 complex bins, including the mirrored upper half.
  opt_rfft_spectrum(re.data(), im.data(), data.data(), 512);
  for (int k = 0; k < 512; ++k) {
    EXPECT_NEAR(re[k], 1.f, 1e-6) << k;
    EXPECT_NEAR(im[k], 0.f, 1e-6) << k;
  }
}

TEST(OptRfftTest, SpectrumMatchesComplexDftAndRefusesOtherLengths) {
  OptRfftCfg cfg;
  opt_rfftcfg(&cfg, 64);
  const std::vector<float> x = RandomSignal(64, 11);
  std::vector<float> data = x;
  // A length other than the configured one is refused even though it is shorter and a power of
  // two.
  EXPECT_EQ(opt_rfft(&cfg, data.data(), 32), -1);
  EXPECT_EQ(data, x);  // untouched
  ASSERT_EQ(opt_rfft(&cfg, data.data(), 64), 0);
  std::vector<float> re(64), im(64);
  opt_rfft_spectrum(re.data(), im.data(), data.data(), 64);
  for (int k = 0; k < 64; ++k) {
    double er = 0, ei = 0;
    for (int j = 0; j < 64; ++j) {
      // The negative angle means the expanded spectrum follows e^(-j).
      er += x[j] * std::cos(-2 * M_PI * j * k / 64);
      ei += x[j] * std::sin(-2 * M_PI * j * k / 64);
    }
    EXPECT_NEAR(re[k], er, 0.05) << k;
    EXPECT_NEAR(im[k], ei, 0.05) << k;
  }
  ASSERT_EQ(opt_rfft_inverse(&cfg, data.data(), 64), 0);
  // The inverse is unscaled as well: the round trip multiplies by n / 2, which is 32 for n = 64.
  for (int j = 0; j < 64; ++j) EXPECT_NEAR(data[j], 32 * x[j], 0.05) << j;
}

TEST(OptRfftDeathTest, RefusesLengthAbove512) {
  OptRfftCfg cfg;
  EXPECT_DEATH(opt_rfftcfg(&cfg, 513), "opt_rfftcfg n=513");
}

// Compares cfft_forward with the e^(-j) sum divided by n, so the forward direction is expected to
// carry the 1/n scale. The seed lets callers vary the input.
void ExpectMatchesDft(const CfftState* st, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<CfftComplex> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
  for (auto& c : in) c = {dist(rng), dist(rng)};
  cfft_forward(st, in.data(), out.data());
  for (int k = 0; k < n; ++k) {
    double er = 0, ei = 0;
    for (int j = 0; j < n; ++j) {
      const double ph = -2 * M_PI * static_cast<double>(j) * k / n;
      er += in[j].r * std::cos(ph) - in[j].i * std::sin(ph);
      ei += in[j].r * std::sin(ph) + in[j].i * std::cos(ph);
    }
    ASSERT_NEAR(out[k].r, er / n, 1e-5) << n << " " << k;
    ASSERT_NEAR(out[k].i, ei / n, 1e-5) << n << " " << k;
  }
}

TEST(CfftTest, FactorsAndTransformsMixedRadixLengths) {
  CfftState* st = cfft_alloc(480);
  ASSERT_NE(st, nullptr);
  // The list holds pairs of a radix and the length left after dividing by it: 480 / 5 = 96, 96 / 3
  // = 32, 32 / 4 = 8, 8 / 2 = 4, 4 / 4 = 1.
  const int16_t expected[] = {5, 96, 3, 32, 4, 8, 2, 4, 4, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(st->factors[i], expected[i]) << i;
  // -1 marks a state with its own twiddles, in contrast to the shared one below.
  EXPECT_EQ(st->shift, -1);
  ExpectMatchesDft(st, 480, 1);
  cfft_free(st);
  // Covers the trivial length 1, single radices 2 to 5 and products of them.
  for (int n : {1, 2, 3, 4, 5, 8, 12, 60, 64, 100, 120, 240, 256}) {
    CfftState* s = cfft_alloc(n);
    ASSERT_NE(s, nullptr) << n;
    ExpectMatchesDft(s, n, static_cast<unsigned>(n));
    cfft_free(s);
  }
}

TEST(CfftTest, RefusesFactorsAboveFive) {
  // 14 and 448 both leave a factor 7 that no supported radix divides; 0 has no transform at all.
  EXPECT_EQ(cfft_alloc(14), nullptr);
  EXPECT_EQ(cfft_alloc(7 * 64), nullptr);
  EXPECT_EQ(cfft_alloc(0), nullptr);
}

TEST(CfftTest, SharesTwiddlesWithALargerBase) {
  CfftState* base = cfft_alloc(480);
  CfftState* half = cfft_alloc_shared(240, nullptr, nullptr, base);
  ASSERT_NE(half, nullptr);
  // The shift is the power of two between the lengths: 240 << 1 = 480.
  EXPECT_EQ(half->shift, 1);
  EXPECT_EQ(half->twiddles, base->twiddles);
  ExpectMatchesDft(half, 240, 5);
  EXPECT_EQ(cfft_alloc_shared(200, nullptr, nullptr, base), nullptr);  // 480 / 200 is no power of 2
  // The twiddles belong to base, so the state borrowing them is freed first.
  cfft_free(half);
  cfft_free(base);
}

TEST(CfftTest, UsesCallerMemoryWhenLargeEnough) {
  size_t length = 0;
  // With no memory and a length of 0 the call serves as a size query: it returns null and stores
  // the bytes needed.
  EXPECT_EQ(cfft_alloc_shared(60, nullptr, &length, nullptr), nullptr);
  EXPECT_EQ(length, sizeof(CfftState));
  // A separate variable keeps the full size in length for the successful call below.
  size_t short_length = length - 1;
  alignas(CfftState) unsigned char memory[sizeof(CfftState)];
  EXPECT_EQ(cfft_alloc_shared(60, memory, &short_length, nullptr), nullptr);
  CfftState* st = cfft_alloc_shared(60, memory, &length, nullptr);
  ASSERT_EQ(static_cast<void*>(st), static_cast<void*>(memory));
  ExpectMatchesDft(st, 60, 9);
  cfft_free(st);  // releases the tables, not the caller's memory
}

}  // namespace
}  // namespace pelmor_apm
