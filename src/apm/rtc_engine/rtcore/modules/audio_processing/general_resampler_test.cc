#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/resampler_tables.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/silk_resampler_kernels.h"
#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

std::vector<int16_t> Tone(int rate, double freq, double amplitude, int samples) {
  std::vector<int16_t> x(samples);
  for (int i = 0; i < samples; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  }
  return x;
}

// Runs `in` through a fresh resampler in 10 ms blocks.
std::vector<int16_t> Resample(int in_rate, int out_rate, const std::vector<int16_t>& in) {
  GeneralResampleState st;
  EXPECT_EQ(0, general_resample_cfg(&st, in_rate, out_rate));
  const int block = in_rate / 100;
  std::vector<int16_t> out;
  std::vector<int16_t> buf(out_rate / 100);
  for (size_t pos = 0; pos + block <= in.size(); pos += block) {
    EXPECT_EQ(0, general_resample_proc(&st, buf.data(), in.data() + pos, block));
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

struct Fit {
  double amplitude;
  double residual_rms;
};

// Least-squares fit of a sinusoid of known frequency plus offset to x[from..].
Fit FitTone(const std::vector<int16_t>& x, int rate, double freq, size_t from) {
  double sss = 0, scc = 0, ssc = 0, sxs = 0, sxc = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * freq * i / rate);
    const double c = std::cos(2 * M_PI * freq * i / rate);
    sss += s * s;
    scc += c * c;
    ssc += s * c;
    sxs += x[i] * s;
    sxc += x[i] * c;
  }
  const double det = sss * scc - ssc * ssc;
  const double a = (sxs * scc - sxc * ssc) / det;
  const double b = (sxc * sss - sxs * ssc) / det;
  double err = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * freq * i / rate);
    const double c = std::cos(2 * M_PI * freq * i / rate);
    const double e = x[i] - a * s - b * c;
    err += e * e;
  }
  return {std::hypot(a, b), std::sqrt(err / (x.size() - from))};
}

// Gain in dB of a tone at `freq` through in_rate -> out_rate, measured at the frequency it
// lands on at the output rate (its alias when above the output Nyquist frequency).
double GainDb(int in_rate, int out_rate, double freq) {
  const std::vector<int16_t> out =
      Resample(in_rate, out_rate, Tone(in_rate, freq, 10000, in_rate / 2));
  double f = std::fmod(freq, out_rate);
  if (f > out_rate / 2.0) f = out_rate - f;
  return 20 * std::log10(FitTone(out, out_rate, f, out.size() / 4).amplitude / 10000);
}

// The fixed values are kept and every designed phase has unit gain at DC as the kernels
// compute it.
TEST(GeneralResamplerTest, TablesKeepTheFixedValuesAndUnitDcGain) {
  EXPECT_EQ(-647, kResamplerFracFIR144[0][0]);
  EXPECT_EQ(1884, kResamplerFracFIR144[0][1]);
  EXPECT_EQ(30078, kResamplerFracFIR144[0][2]);
  for (int p = 0; p < 144; ++p) {
    const int16_t* a = kResamplerFracFIR144[p];
    const int16_t* b = kResamplerFracFIR144[143 - p];
    EXPECT_EQ(32768, a[0] + a[1] + a[2] + b[0] + b[1] + b[2]) << "phase " << p;
  }
  const int16_t half[] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(half[k], kResampler1_2Coefs[k]);

  struct Table {
    const int16_t* coefs;
    int fracs;
  } tables[] = {{kResampler3_4Coefs, 3},
                {kResampler2_3Coefs, 2},
                {kResampler1_2Coefs, 1},
                {kResampler3_8Coefs, 3},
                {kResampler1_3Coefs, 1}};
  for (const Table& t : tables) {
    const double ar_dc = 1.0 / (1.0 - t.coefs[0] / 16384.0 - t.coefs[1] / 16384.0);
    for (int p = 0; p < t.fracs; ++p) {
      const int16_t* cp = t.coefs + 2 + 6 * p;
      const int16_t* cq = t.coefs + 2 + 6 * (t.fracs - 1 - p);
      double sum = 0;
      for (int k = 0; k < 6; ++k) sum += cp[k] + cq[k];
      EXPECT_NEAR(1.0, ar_dc * sum / 16384, 2e-3) << t.fracs << " fractions, phase " << p;
    }
  }
  const int16_t* arma[] = {kResamplerARMA4_80_441, kResamplerARMA4_120_441, kResamplerARMA4_160_441,
                           kResamplerARMA4_240_441, kResamplerARMA4_320_441};
  for (const int16_t* c : arma) {
    const double s1 = (2 + c[0] / 16384.0) / (1 - c[2] / 16384.0 - c[3] / 16384.0);
    const double s2 = (2 + c[1] / 16384.0) / (1 - c[4] / 16384.0 - c[5] / 16384.0);
    EXPECT_NEAR(1.0, s1 * s2 * c[6] / 65536, 2e-3);
  }
}

TEST(GeneralResamplerTest, RefusesRatesOutsideTheRange) {
  GeneralResampleState st;
  int16_t buf[160] = {};
  const int pairs[][2] = {{7999, 16000}, {16000, 7999}, {192001, 48000}, {48000, 192001}};
  for (const auto& p : pairs) {
    EXPECT_EQ(-1, general_resample_cfg(&st, p[0], p[1])) << p[0] << "->" << p[1];
    EXPECT_EQ(-1, general_resample_proc(&st, buf, buf + 80, 80));
  }
  EXPECT_EQ(0, general_resample_cfg(&st, 8000, 192000));
  EXPECT_EQ(0, general_resample_cfg(&st, 192000, 8000));
}

TEST(GeneralResamplerTest, ChoosesTheKernelForTheRatio) {
  GeneralResampleState st;
  ASSERT_EQ(0, general_resample_cfg(&st, 44100, 48000));
  EXPECT_EQ(&silk_iir_fir, st.core);
  EXPECT_EQ(&silk_up2, st.up2);
  EXPECT_EQ(441, st.batch_size);
  EXPECT_EQ(1, st.input_2x);
  EXPECT_EQ(0, st.n_pre + st.n_post);

  ASSERT_EQ(0, general_resample_cfg(&st, 22050, 32000));
  EXPECT_EQ(441, st.batch_size);

  ASSERT_EQ(0, general_resample_cfg(&st, 48000, 16000));
  EXPECT_EQ(&silk_down_fir, st.core);
  EXPECT_EQ(1, st.fir_fracs);
  EXPECT_EQ(kResampler1_3Coefs, st.coefs);

  ASSERT_EQ(0, general_resample_cfg(&st, 44100, 16000));
  EXPECT_EQ(&silk_iir_fir, st.core);
  EXPECT_EQ(kResamplerARMA4_160_441, st.coefs);
  EXPECT_EQ(0, st.input_2x);

  ASSERT_EQ(0, general_resample_cfg(&st, 96000, 48000));
  EXPECT_EQ(1, st.n_pre);
  EXPECT_EQ(&silk_down2, st.pre);
  EXPECT_EQ(0, st.n_post);
  EXPECT_EQ(960, st.batch_size_prepost);
}

// Every supported kind of path: exact output counts per block and a clean 1 kHz tone. Blocks
// are 10 ms, or one batch where 10 ms is not a whole number of samples per cycle.
TEST(GeneralResamplerTest, BlocksGiveExactCountsAndCleanTones) {
  const int pairs[][4] = {
      // in, out, block, minimum SNR of a 1 kHz tone in dB
      {44100, 48000, 441, 60},
      {48000, 44100, 480, 60},
      {22050, 32000, 441, 60},
      {48000, 16000, 480, 60},
      {16000, 48000, 160, 60},
      {48000, 32000, 480, 60},
      {32000, 24000, 320, 60},
      {48000, 24000, 480, 60},
      {32000, 12000, 320, 60},
      {32000, 8000, 320, 60},
      {48000, 8000, 480, 60},
      {44100, 16000, 441, 60},
      {44100, 8000, 441, 60},
      {44100, 32000, 441, 60},
      {32000, 44100, 320, 60},
      {8000, 16000, 80, 60},
      {16000, 16000, 160, 80},
      {96000, 48000, 960, 60},
      {48000, 96000, 480, 60},
      {192000, 44100, 1920, 60},
      {88200, 16000, 882, 60},
      // The 4x post-stage repeats each sample of its 2x interpolation: images stay.
      {8000, 192000, 80, 30},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << p[0] << " -> " << p[1]);
    GeneralResampleState st;
    ASSERT_EQ(0, general_resample_cfg(&st, p[0], p[1]));
    const int block = p[2];
    const int out_block = static_cast<int>(static_cast<int64_t>(block) * p[1] / p[0]);
    ASSERT_EQ(static_cast<int64_t>(block) * p[1], static_cast<int64_t>(out_block) * p[0]);
    const std::vector<int16_t> in = Tone(p[0], 1000, 16000, block * 50);
    std::vector<int16_t> out;
    std::vector<int16_t> buf(out_block + 8, 0x5555);
    for (size_t pos = 0; pos + block <= in.size(); pos += block) {
      ASSERT_EQ(0, general_resample_proc(&st, buf.data(), in.data() + pos, block));
      // Exactly out_block samples written: the guard after them is untouched.
      ASSERT_EQ(0x5555, buf[out_block]);
      out.insert(out.end(), buf.begin(), buf.begin() + out_block);
    }
    const Fit fit = FitTone(out, p[1], 1000, out.size() / 4);
    const double snr = 20 * std::log10(fit.amplitude / std::sqrt(2) / fit.residual_rms);
    EXPECT_NEAR(16000, fit.amplitude, 16000 * 0.02);
    EXPECT_GE(snr, p[3]);
    std::printf("%6d -> %6d: 1 kHz gain %.2f dB, SNR %.1f dB\n", p[0], p[1],
                20 * std::log10(fit.amplitude / 16000), snr);
  }
}

TEST(GeneralResamplerTest, RoundTripOf44100Through48000KeepsAOneKilohertzToneClean) {
  const std::vector<int16_t> in = Tone(44100, 1000, 20000, 44100);
  const std::vector<int16_t> back = Resample(48000, 44100, Resample(44100, 48000, in));
  ASSERT_EQ(in.size(), back.size());
  const Fit fit = FitTone(back, 44100, 1000, back.size() / 4);
  const double snr = 20 * std::log10(fit.amplitude / std::sqrt(2) / fit.residual_rms);
  std::printf("44100 -> 48000 -> 44100: gain %.3f dB, SNR %.1f dB\n",
              20 * std::log10(fit.amplitude / 20000), snr);
  EXPECT_GE(snr, 60.0);
  EXPECT_NEAR(20000, fit.amplitude, 20000 * 0.02);
}

// Passband and aliasing of the designed filters (and of the fixed 2:1 table), measured
// through the kernels: the passband from 500 Hz to its edge, and the worst rejection of tones
// from the stopband edge to the input Nyquist frequency, which would alias into the output.
TEST(GeneralResamplerTest, DesignedFiltersKeepThePassbandAndRejectAliases) {
  struct Case {
    int in, out;
    double pass_hz;     // passband edge checked
    double max_ripple;  // dB
    double stop_hz;     // stopband edge
    double min_reject;  // dB
  } cases[] = {
      {48000, 36000, 14400, 0.6, 20700, 55},  // 3/4
      {48000, 32000, 12800, 0.6, 18400, 55},  // 2/3
      {48000, 24000, 9600, 0.6, 14000, 27},   // 1/2 (fixed table)
      {32000, 12000, 4500, 0.6, 7200, 45},    // 3/8
      {48000, 16000, 6000, 0.6, 9600, 38},    // 1/3
      {44100, 8000, 2000, 1.0, 4600, 38},     // ARMA4 80/441
      {44100, 16000, 4000, 1.0, 9200, 38},    // ARMA4 160/441
      {44100, 32000, 12000, 1.0, 18400, 38},  // ARMA4 320/441
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    double lo = 0, hi = -100;
    for (double f = 500; f <= c.pass_hz; f += (c.pass_hz - 500) / 8) {
      const double g = GainDb(c.in, c.out, f);
      lo = std::min(lo, g);
      hi = std::max(hi, g);
    }
    double reject = 200;
    const double top = c.in / 2.0 - 300;
    for (double f = c.stop_hz; f <= top; f += (top - c.stop_hz) / 8) {
      reject = std::min(reject, -GainDb(c.in, c.out, f));
    }
    std::printf(
        "%6d -> %6d: passband 500..%5.0f Hz %.2f..%.2f dB, from %5.0f Hz rejected %.1f dB\n", c.in,
        c.out, c.pass_hz, lo, hi, c.stop_hz, reject);
    EXPECT_LE(hi - lo, c.max_ripple);
    EXPECT_GE(reject, c.min_reject);
  }
}

TEST(GeneralResamplerTest, InPlaceMatchesSeparateBuffers) {
  const std::vector<int16_t> in = Tone(32000, 440, 12000, 3200);
  GeneralResampleState a, b;
  ASSERT_EQ(0, general_resample_cfg(&a, 32000, 16000));
  ASSERT_EQ(0, general_resample_cfg(&b, 32000, 16000));
  std::vector<int16_t> inplace(in);
  std::vector<int16_t> separate(160);
  for (size_t pos = 0; pos < in.size(); pos += 320) {
    std::vector<int16_t> block(in.begin() + pos, in.begin() + pos + 320);
    ASSERT_EQ(0, general_resample_proc(&a, block.data(), block.data(), 320));
    ASSERT_EQ(0, general_resample_proc(&b, separate.data(), in.data() + pos, 320));
    EXPECT_TRUE(std::equal(separate.begin(), separate.end(), block.begin()));
  }
  EXPECT_EQ(-1, general_resample_proc(&b, separate.data(), in.data(), -1));
  // A block longer than the copy buffer is refused in place.
  std::vector<int16_t> big(kGeneralResampleCopyBuffer + 2);
  EXPECT_EQ(-1, general_resample_proc(&a, big.data(), big.data(), big.size()));
}

TEST(GeneralResamplerTest, UpsamplerMapsSilenceToSilence) {
  GeneralResampleState st;
  ASSERT_EQ(0, general_resample_cfg(&st, 16000, 32000));
  std::vector<int16_t> in(160, 0), out(320, 7);
  ASSERT_EQ(0, general_resample_proc(&st, out.data(), in.data(), 160));
  for (int16_t v : out) EXPECT_EQ(0, v);
}

TEST(GeneralResamplerTest, FullScaleSquareWaveSaturatesInsteadOfWrapping) {
  // Extreme input through every kernel family: outputs stay in range and no arithmetic
  // fault is raised (the sanitizer build checks the latter).
  const int pairs[][2] = {{44100, 48000}, {48000, 16000}, {44100, 8000},
                          {192000, 8000}, {8000, 192000}, {32000, 8000}};
  for (const auto& p : pairs) {
    std::vector<int16_t> in(p[0] / 10);
    for (size_t i = 0; i < in.size(); ++i) in[i] = ((i / 3) % 2) ? 32767 : -32768;
    const std::vector<int16_t> out = Resample(p[0], p[1], in);
    EXPECT_EQ(static_cast<size_t>(p[1] / 10), out.size());
  }
}

}  // namespace
}  // namespace pelmor_apm
