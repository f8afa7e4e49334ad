/*
 * Checks the low-pass design through its frequency response and the filters through sample values
 * worked out by hand. Design tests call the design functions and filterc directly, while the
 * filter tests go through fliter_proc on a zeroed state from MakeFilter, so each sets just the
 * fields its type needs. Some tests split a signal over several calls to prove that histories
 * carry over. The death tests match message text, so rewording a check can break them.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/filter_design.h"

namespace pelmor_apm {
namespace {

// Evaluates the cascade at f cycles per sample by putting z^-1 = e^(-2 pi i f) into each section
// and multiplying the results. a[0] is taken as 1.
std::complex<double> SectionResponse(const float* b, const float* a, int sections, double f) {
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f);
  std::complex<double> h = 1.0;
  for (int s = 0; s < sections; ++s) {
    const float* bs = b + 3 * s;
    const float* as = a + 3 * s;
    const double b0 = bs[0], b1 = bs[1], b2 = bs[2], a1 = as[1], a2 = as[2];
    h *= (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
  }
  return h;
}

TEST(FilterDesignTest, BilinearOfIdentityIsIdentity) {
  const float one[3] = {1.f, 0.f, 0.f};
  float b[3], a[3];
  bilinear(one, one, b, a, 2);
  // The constant 1 becomes (1 + z^-1)^2 on both sides. The common factor is not cancelled, so b
  // and a both read 1, 2, 1.
  const float expected[3] = {1.f, 2.f, 1.f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i], expected[i]);
    EXPECT_EQ(a[i], expected[i]);
  }
  // First-order analog low-pass 1 / (1 + s): b = [0.5, 0.5], a = [1, 0].
  const float num[2] = {1.f, 0.f};
  const float den[2] = {1.f, 1.f};
  // The denominator becomes (1 + z^-1) + (1 - z^-1) = 2, and dividing by it gives the values
  // below.
  bilinear(num, den, b, a, 1);
  EXPECT_FLOAT_EQ(b[0], 0.5f);
  EXPECT_FLOAT_EQ(b[1], 0.5f);
  EXPECT_FLOAT_EQ(a[0], 1.f);
  EXPECT_FLOAT_EQ(a[1], 0.f);
}

TEST(FilterDesignTest, LowpassSectionsMeetTheSpecification) {
  struct Case {
    int order;
    float fp, fs, atten;
  };
  for (const Case& c : {Case{12, 0.93f * 0.25f, 0.25f, 90.f}, Case{20, 0.93f / 6, 1.f / 6, 90.f},
                        Case{8, 0.15f, 0.3f, 60.f}}) {
    // Three floats for each of the order / 2 sections: order 12 needs 18.
    std::vector<float> b(3 * c.order / 2), a(3 * c.order / 2);
    fda_lowpass_design(c.order, b.data(), a.data(), c.fp, c.fs, c.atten);
    const int sections = c.order / 2;
    for (int s = 0; s < sections; ++s) {
      // Unit gain at DC per section: the coefficient sums agree.
      EXPECT_NEAR(b[3 * s] + b[3 * s + 1] + b[3 * s + 2], 1 + a[3 * s + 1] + a[3 * s + 2],
                  1e-5 * (1 + std::fabs(a[3 * s + 1])))
          << c.order << " section " << s;
      // Poles inside the unit circle.
      EXPECT_LT(a[3 * s + 2], 1.f);
    }
    EXPECT_NEAR(std::abs(SectionResponse(b.data(), a.data(), sections, 0.0)), 1.0, 1e-3);
    // Scans from the stopband edge up to Nyquist with 1 dB of slack. The added 1e-20 keeps the
    // logarithm finite if a frequency falls on a zero of the response.
    for (double f = c.fs; f < 0.5; f += 0.003) {
      const double db =
          20 * std::log10(std::abs(SectionResponse(b.data(), a.data(), sections, f)) + 1e-20);
      EXPECT_LT(db, -c.atten + 1.0) << c.order << " f " << f;
    }
    // The design pins the stopband edge; the passband falls monotonically and is less than
    // 3 dB down at half the stopband edge for these orders.
    double previous = 1.0;
    for (double f = 0.0; f <= 0.5 * c.fs; f += 0.002) {
      const double mag = std::abs(SectionResponse(b.data(), a.data(), sections, f));
      EXPECT_LE(mag, previous + 1e-4) << c.order << " f " << f;
      previous = mag;
    }
    EXPECT_GT(20 * std::log10(previous), -3.0) << c.order;
  }
  float b[3] = {7, 7, 7}, a[3] = {7, 7, 7};
  fda_lowpass_design(1, b, a, 0.1f, 0.2f, 60.f);
  EXPECT_EQ(b[0], 7.f);  // nothing for N < 2
}

TEST(FilterDesignTest, CascadeBlocksMatchOneLongBlockAndFlushTinyValues) {
  std::vector<float> b(6), a(6);
  fda_lowpass_design(4, b.data(), a.data(), 0.1f, 0.15f, 60.f);
  std::vector<float> x(300);
  // Gives a repeatable, noise-like signal of whole numbers from -1000 to 1000.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 2001) - 1000.f;
  std::vector<float> one = x, blocks = x;
  float xh1[6] = {0}, yh1[6] = {0}, xh2[6] = {0}, yh2[6] = {0};
  filterc(b.data(), a.data(), 2, 2, one.data(), 300, xh1, yh1);
  int pos = 0;
  // The lengths add up to 300 and include a block of 1, shorter than the two past samples a
  // section needs.
  for (int len : {1, 17, 100, 82, 100}) {
    filterc(b.data(), a.data(), 2, 2, blocks.data() + pos, len, xh2, yh2);
    pos += len;
  }
  // Exact equality is right here: each section sees the same samples in the same order, so the
  // float operations are identical.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(one[i], blocks[i]) << i;
  std::vector<float> tiny(10, 1e-8f);
  float xh3[6] = {0}, yh3[6] = {0};
  filterc(b.data(), a.data(), 2, 2, tiny.data(), 10, xh3, yh3);
  // Each output falls below 1e-6 and is stored as 0, so the feedback never builds up.
  for (float v : tiny) EXPECT_EQ(v, 0.f);
}

TEST(FilterDesignDeathTest, DivergingCascadeStops) {
  const float b[3] = {1.f, 0.f, 0.f};
  // The recursion is y[n] = x[n] + 2 y[n-1], so with input 1000 the nth output is 1000 * (2^n -
  // 1), which passes 1e10 at the 24th of the 100 samples.
  const float a[3] = {1.f, -2.f, 0.f};  // pole at 2
  float xh[3] = {0}, yh[3] = {0};
  std::vector<float> data(100, 1000.f);
  EXPECT_DEATH(filterc(b, a, 2, 1, data.data(), 100, xh, yh), "unstable");
}

std::unique_ptr<FilterState> MakeFilter(int type, int channels) {
  auto f = std::make_unique<FilterState>();
  std::memset(f.get(), 0, sizeof(FilterState));
  f->type = type;
  f->channels = channels;
  return f;
}

TEST(FiltersTest, MovingAverageOfAStep) {
  auto f = MakeFilter(kFilterMovingAverage, 1);
  f->num_length = 4;
  fliter_reset(f.get());
  const int16_t in[] = {400, 400, 400, 400, 400};
  int16_t out[5];
  fliter_proc(f.get(), in, 5, out);
  // The ring starts with zeros, so the mean climbs by 400 / 4 = 100 per sample; the fifth input
  // replaces the first 400 and the mean holds.
  const int16_t expected[] = {100, 200, 300, 400, 400};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(FiltersTest, FirAndIirCarryHistoriesAcrossBlocks) {
  auto fir = MakeFilter(kFilterFir, 1);
  fir->num_length = 3;
  fir->num[0] = 0.5f;
  fir->num[1] = 0.25f;
  fir->num[2] = 0.25f;
  const int16_t in[] = {1000, 0, 0, 0, -32768, -32768};
  int16_t out[6];
  fliter_proc(fir.get(), in, 2, out);
  fliter_proc(fir.get(), in + 2, 4, out + 2);
  // The third value, the first of the second block, is 0.25 * 1000 from the sample two back, which
  // only the history can supply. The last two are 0.5 and 0.75 times -32768.
  const int16_t expected[] = {500, 250, 250, 0, -16384, -24576};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;

  // y[n] = x[n] + 0.5 y[n-1]
  auto iir = MakeFilter(kFilterIir, 1);
  iir->num_length = 1;
  iir->num[0] = 1.f;
  iir->den_length = 2;
  iir->den[0] = 1.f;
  iir->den[1] = -0.5f;
  const int16_t step[] = {1000, 0, 0, 0};
  fliter_proc(iir.get(), step, 1, out);
  fliter_proc(iir.get(), step + 1, 3, out + 1);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 500);
  EXPECT_EQ(out[2], 250);
  EXPECT_EQ(out[3], 125);
  // Saturation instead of wrapping.
  const int16_t loud[] = {30000, 30000};
  // Clears the decaying tail of the step, which would otherwise add to the next outputs.
  fliter_reset(iir.get());
  fliter_proc(iir.get(), loud, 2, out);
  // The second value is 30000 + 0.5 * 30000 = 45000, beyond the 16-bit range.
  EXPECT_EQ(out[1], 32767);
}

TEST(FiltersTest, StereoSectionsFilterEachChannel) {
  auto f = MakeFilter(kFilterSections, 2);
  f->order = 2;
  f->sections = 2;
  fda_lowpass_design(4, f->num, f->den, 0.05f, 0.1f, 60.f);
  // Left: DC (passes), right: near-Nyquist tone (stopped).
  std::vector<int16_t> in(2 * 400), out(2 * 400);
  for (int i = 0; i < 400; ++i) {
    in[2 * i] = 10000;
    // Alternating signs make a tone at 0.5 cycles per sample, well above the stopband edge of 0.1.
    in[2 * i + 1] = static_cast<int16_t>(i % 2 ? 10000 : -10000);
  }
  fliter_proc(f.get(), in.data(), 800, out.data());
  // The last pair is tested because the start-up transient has died away by then.
  EXPECT_NEAR(out[2 * 399], 10000, 5);
  // 60 dB of attenuation is a factor of 1000, which leaves at most 10 of an amplitude of 10000.
  EXPECT_LE(std::abs(out[2 * 399 + 1]), 10);
}

TEST(FiltersDeathTest, RefusesUnsupportedConfigurations) {
  int16_t x[4] = {0, 0, 0, 0};
  auto ma = MakeFilter(kFilterMovingAverage, 2);
  ma->num_length = 2;
  EXPECT_DEATH(fliter_proc(ma.get(), x, 4, x), "moving average");
  // Type 5 is outside FilterType and reaches the default branch of the dispatch.
  auto bad = MakeFilter(5, 1);
  EXPECT_DEATH(fliter_proc(bad.get(), x, 4, x), "type=5");
  auto order = MakeFilter(kFilterSections, 1);
  order->order = 3;
  order->sections = 1;
  EXPECT_DEATH(fliter_proc(order.get(), x, 4, x), "order=3");
  // The FIR type is valid, but the channel check comes before any dispatch on type.
  auto mode = MakeFilter(kFilterFir, 3);
  EXPECT_DEATH(fliter_proc(mode.get(), x, 4, x), "channels=3");
}

}  // namespace
}  // namespace pelmor_apm
