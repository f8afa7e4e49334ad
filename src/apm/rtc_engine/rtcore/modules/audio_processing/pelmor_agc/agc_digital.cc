/*
 * Builds a table of gains and uses it to compress 10 ms audio frames in fixed-point arithmetic.
 * agcdigital_init comes first because it clears the whole state, the curve included;
 * agcdigital_gaintable then fills the curve that agcdigital_proc looks up. For each frame the
 * voice ratio from agcdigital_vad_proc sets how fast a slow envelope may fall, and the larger of a
 * slow and a fast envelope selects the gain. Envelopes, last gain, gate level and voice statistics
 * carry over between frames, so a state belongs to one signal.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_agc/agc_digital.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/all_pass_down_by_2.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/splitting_filter.h"

namespace pelmor_apm {
namespace {

constexpr int kDiffGainMax = 127;
constexpr int32_t kLog2Of10Q14 = 54426;
constexpr int32_t k10Log10Of2Q14 = 49321;
constexpr int32_t kLog2OfEQ14 = 23637;
// Half of k10Log10Of2Q14, matching the factor 8192 (2^14 / 2): A * 8192 / 24660 counts the 3.01 dB
// steps in A, so 15 dB gives 4 and limiter_idx 6.
constexpr int32_t kLimiterIndexDivisor = 24660;
constexpr int32_t kDecayFastEnvelope = 1000;  // about 131 ms
constexpr int32_t kRiseSlowEnvelope = 500;

// round(256 log2(1 + e^k)), Q8. Entries past 127 follow the same formula: the largest
// difference gains index up to 130, which a 128-entry table would read past its end.
struct SoftplusTable {
  uint16_t v[131];
  SoftplusTable() {
    for (int k = 0; k < 131; ++k)
      v[k] = static_cast<uint16_t>(std::lround(256.0 * std::log2(1.0 + std::exp(k))));
  }
};

const SoftplusTable& Softplus() {
  static const SoftplusTable table;
  return table;
}

// Leading zero bits of a 32-bit value; 31 for 0.
int LeadingZeros(uint32_t v) { return v == 0 ? 31 : __builtin_clz(v); }

// Left shift that normalises a signed value (redundant sign bits); 0 for 0.
int NormW32(int32_t v) {
  if (v == 0) return 0;
  const uint32_t a = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return a == 0 ? 31 : __builtin_clz(a) - 1;
}

inline int32_t ShiftLeft(int32_t v, int s) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}

// floor(a * b / 65536).
inline int32_t MulQ16(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 16);
}

int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

}  // namespace

int agcdigital_init(AgcCompressorState* st) {
  std::memset(st, 0, sizeof(*st));
  st->slowEnvelope = 134217728;  // 0 dB gain at the start
  st->fastEnvelope = 0;
  st->lastGain = 65536;
  st->gateLevel = 0;
  AgcVoiceState* v = &st->voice;
  v->updateCount = 3;
  v->longMean = 15360;
  v->shortMean = 15360;
  // A mean square in Q8, not a variance: the deviation is sqrt(128000 * 4096 - 15360 * 15360),
  // about 16981, or 16.6 in Q10.
  v->longVariance = 128000;
  v->shortVariance = 128000;
  return 0;
}

int agcdigital_gaintable(int32_t* curve, int16_t compression_gain_db, int16_t target_level_dbfs,
                         uint8_t limiter_enable, int16_t reference_gain_db) {
  const int32_t D = compression_gain_db, T = target_level_dbfs, A = reference_gain_db;
  const int32_t max_gain = std::max(A - T, A - T + (2 * (D - A) + 1) / 3);
  const int32_t diff_gain = (2 * D + 1) / 3;
  if (diff_gain < 0 || diff_gain > kDiffGainMax) return -1;
  const int32_t limiter_idx = 2 + (A * 8192) / kLimiterIndexDivisor;
  const int32_t limiter_lvl = T;
  const uint16_t* table = Softplus().v;
  const int32_t const_max_gain = table[diff_gain];
  const int32_t den = 20 * const_max_gain;  // Q8

  for (int i = 0; i < kAgcGainCurveSize; ++i) {
    // For D = A = 15 and T = 3, entry 1 has in_level 10 * 16384 and num becomes (12 - 10) *
    // const_max_gain * 64: 2 dB before the limiter line.
    const int32_t in_level = diff_gain * 16384 - (2 * (i - 1) * k10Log10Of2Q14 + 1) / 3;  // Q14
    const uint32_t a = static_cast<uint32_t>(in_level < 0 ? -in_level : in_level);
    const uint32_t n = a >> 14;
    const uint32_t f = a & 0x3FFF;
    uint32_t t1 = table[n] * 16384u +
                  static_cast<uint32_t>((table[n + 1] - table[n]) * static_cast<int32_t>(f));
    uint32_t log_approx = t1 >> 8;
    if (in_level < 0) {
      // log2(1 + 2^-x) = log2(1 + 2^x) - x
      const int z = LeadingZeros(a);
      int scale = 0;
      uint32_t t2;
      // Keeping 17 bits of a holds the product under 2^32. For z from 9 to 14 the shifts before
      // and after it add up to 6, which brings Q28 to the Q22 of t1: 3 and 3 when z is 12.
      if (z < 15) {
        t2 = (a >> (15 - z)) * kLog2OfEQ14;
        if (z < 9) {
          t1 >>= 9 - z;
          scale = 9 - z;
        } else {
          t2 >>= z - 9;
        }
      } else {
        t2 = (a * kLog2OfEQ14) >> 6;
      }
      log_approx = t1 > t2 ? (t1 - t2) >> (8 - scale) : 0;
    }
    int32_t num = max_gain * const_max_gain * 64 - static_cast<int32_t>(log_approx) * diff_gain;
    int z;
    if (num > (den >> 8) || -num > (den >> 8))
      z = NormW32(num);
    else
      z = NormW32(den) + 8;
    // num is Q14 and den Q8. Shifting them by z and z - 9 makes the quotient Q15 while using the
    // available 32 bits, and the rounding below halves it to Q14.
    num = ShiftLeft(num, z);
    const int32_t d = z >= 9 ? ShiftLeft(den, z - 9) : den >> (9 - z);
    int32_t y = num / d;
    y = y >= 0 ? (y + 1) >> 1 : -((1 - y) >> 1);  // Q14, rounded
    // Entry 1 gets -T dB and each later one 3.01 dB more, which holds the output at the target: T
    // = 3 gives -49142 / 20 = -2457, a log10 gain of -0.15.
    if (limiter_enable && i < limiter_idx)
      y = ((i - 1) * k10Log10Of2Q14 - limiter_lvl * 16384 + 10) / 20;
    int32_t t;
    if (y > 39000)
      t = static_cast<int32_t>(((static_cast<int64_t>(y >> 1) * kLog2Of10Q14) + 4096) >> 13);
    else
      t = static_cast<int32_t>((static_cast<int64_t>(y) * kLog2Of10Q14 + 8192) >> 14);
    t += 16 * 16384;
    const int int_part = std::min(30, std::max(0, t >> 14));
    const int32_t frac = t & 0x3FFF;
    int32_t g;
    // Two straight lines approximate 2^f - 1 and meet at f = 0.5, where both give 6433 (0.393;
    // exact 0.414).
    if (frac >= 8192)
      g = 16384 - (((16384 - frac) * 9951) >> 13);
    else
      g = (frac * 6433) >> 13;
    curve[i] =
        (1 << int_part) + (int_part < 14 ? g >> (14 - int_part) : ShiftLeft(g, int_part - 14));
  }
  return 0;
}

int16_t agcdigital_vad_proc(AgcVoiceState* v, const int16_t* in, int count) {
  // Energy of ten 1 ms sub-blocks at 4 kHz after a first-order high-pass. Unsigned: the
  // squares of full-scale samples do not fit in 31 bits.
  uint32_t energy = 0;
  int16_t buf1[8], buf2[4];
  for (int k = 0; k < 10; ++k) {
    if (count == 160) {
      for (int i = 0; i < 8; ++i) buf1[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) >> 1);
      in += 16;
    } else {
      std::memcpy(buf1, in, sizeof(buf1));
      in += 8;
    }
    AllPassDownBy2(buf1, 8, buf2, v->decimatorState);
    for (int i = 0; i < 4; ++i) {
      const int32_t out = buf2[i] + v->highPassState;
      v->highPassState = static_cast<int16_t>(((600 * out) >> 10) - buf2[i]);
      const uint32_t m = static_cast<uint32_t>(out < 0 ? -out : out);
      energy += (m * m) >> 6;
    }
  }
  const int z = LeadingZeros(energy);
  // Each doubling of the energy adds 2048; silence has z = 31 and gives -32768, which still fits
  // int16_t.
  const int32_t db = (15 - z) * 2048;  // Q10

  if (v->updateCount < 250) v->updateCount += 1;
  v->shortMean = static_cast<int16_t>((v->shortMean * 15 + db) >> 4);
  v->shortVariance = (((db * db) >> 12) + v->shortVariance * 15) / 16;
  v->shortDeviation =
      static_cast<int16_t>(sqrt_fix(v->shortVariance * 4096 - v->shortMean * v->shortMean));

  const int32_t n = std::min<int32_t>(v->updateCount + 1, 32767);
  v->longMean = div_w32_w16_res16(v->longMean * v->updateCount + db, n);
  v->longVariance = div_w32_w16(((db * db) >> 12) + v->longVariance * v->updateCount, n);
  v->longDeviation =
      static_cast<int16_t>(sqrt_fix(v->longVariance * 4096 - v->longMean * v->longMean));

  const int32_t diff = static_cast<int16_t>(db - v->longMean);
  // After the shift by 6 this is 192 * diff / deviation + 0.8125 * previous, so a level that stays
  // one deviation above the mean settles at 192 / 0.1875 = 1024.
  int32_t ratio = div_w32_w16(12288 * diff, v->longDeviation);
  ratio += (v->voiceLogRatio * 53248) >> 10;
  ratio >>= 6;
  v->voiceLogRatio = static_cast<int16_t>(std::min(2048, std::max(-2048, ratio)));
  return v->voiceLogRatio;
}

int agcdigital_proc(AgcCompressorState* st, const int16_t* const* in_bands, int num_bands,
                    int16_t* const* out, int sample_rate) {
  int L, L2;
  if (sample_rate == 8000) {
    L = 8;
    L2 = 3;
  } else if (sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000) {
    L = 16;
    L2 = 4;
  } else {
    return -1;
  }
  for (int b = 0; b < num_bands; ++b) {
    if (in_bands[b] != out[b]) std::memcpy(out[b], in_bands[b], sizeof(int16_t) * 10 * L);
  }

  const int16_t r = agcdigital_vad_proc(&st->voice, out[0], 10 * L);
  int32_t decay;
  // Voice lets the slow envelope fall by up to 65 / 65536 per subframe; a negative ratio freezes
  // it, so the gain does not climb in pauses. r = 512 gives -33.
  if (r > 1024)
    decay = -65;
  else if (r < 0)
    decay = 0;
  else
    decay = (-r * 65) >> 10;

  int32_t env[10];
  for (int k = 0; k < 10; ++k) {
    int32_t peak = 0;
    for (int n = 0; n < L; ++n) {
      const int32_t x = out[0][k * L + n];
      peak = std::max(peak, x * x);
    }
    env[k] = peak;
  }

  int32_t gains[11];
  gains[0] = st->lastGain;
  int z = 0;
  int32_t frac = 0;
  for (int k = 0; k < 10; ++k) {
    // MulQ16 rounds down, so a small envelope still loses 1 per step and reaches 0; truncation
    // towards zero would leave it stuck at 65.
    st->fastEnvelope += MulQ16(-kDecayFastEnvelope, st->fastEnvelope);
    if (env[k] > st->fastEnvelope) st->fastEnvelope = env[k];
    if (env[k] > st->slowEnvelope)
      st->slowEnvelope += MulQ16(kRiseSlowEnvelope, env[k] - st->slowEnvelope);
    else
      st->slowEnvelope += MulQ16(decay, st->slowEnvelope);
    const int32_t level = std::max(st->fastEnvelope, st->slowEnvelope);
    z = LeadingZeros(static_cast<uint32_t>(level));
    // The twelve bits after the leading one. A level of 1.5 * 2^26 has z = 5 and frac 2048,
    // halfway between entries 5 and 4.
    frac = static_cast<int32_t>(((static_cast<uint32_t>(level) << z) & 0x7FFFFFFF) >> 19);
    const int zi = std::max(z, 1);
    gains[k + 1] =
        st->gainCurve[zi] +
        static_cast<int32_t>(
            (static_cast<int64_t>(st->gainCurve[zi - 1] - st->gainCurve[zi]) * frac) >> 12);
  }

  // Gate: pull the gain towards the table's lowest entry while the level sits near the noise.
  const int32_t zs = (z << 9) - (frac >> 3);
  const int zf = LeadingZeros(static_cast<uint32_t>(st->fastEnvelope));
  const int32_t zf2 =
      (zf << 9) -
      static_cast<int32_t>(((static_cast<uint32_t>(st->fastEnvelope) << zf) & 0x7FFFFFFF) >> 22);
  // zf2 - zs is log2(level / fastEnvelope) in Q9, so the gate rises when the fast envelope drops
  // below the slow one or when the short-term level hardly varies.
  int32_t gate = 1000 + zf2 - zs - st->voice.shortDeviation;
  if (gate < 0) {
    st->gateLevel = 0;
  } else {
    gate = (gate + 7 * st->gateLevel) >> 3;
    st->gateLevel = static_cast<int16_t>(gate);
  }
  if (gate > 0) {
    // Near gate 0 adj is 78 and the factor 256 / 256 = 1, so the gate sets in without a jump; from
    // 2500 on the factor is 178 / 256.
    const int32_t adj = gate < 2500 ? (2500 - gate) >> 5 : 0;
    for (int k = 0; k < 10; ++k) {
      const int32_t diff = gains[k + 1] - st->gainCurve[0];
      const int64_t scaled = diff > 8388608 ? static_cast<int64_t>(diff >> 8) * (178 + adj)
                                            : (static_cast<int64_t>(diff) * (178 + adj)) >> 8;
      gains[k + 1] = st->gainCurve[0] + static_cast<int32_t>(scaled);
    }
  }

  // Keep the subframe peak below full scale (about -0.1 dB per step).
  for (int k = 0; k < 10; ++k) {
    // With s = 10 the test below means env * gain^2 > 131068 * 8192, just under the square of
    // 32768.
    const int s = gains[k + 1] >= 47453133 ? 16 - NormW32(gains[k + 1]) : 10;
    auto squared = [&]() {
      const int64_t g = (gains[k + 1] >> s) + 1;
      return g * g;
    };
    const int shift = 2 * (11 - s);
    const int64_t limit = shift >= 0 ? int64_t{32767} << shift : int64_t{32767} >> -shift;
    int64_t g2 = squared();
    while ((((static_cast<int64_t>(env[k] >> 12) + 1) * g2) >> 13) > limit) {
      gains[k + 1] = gains[k + 1] > 8388607 ? (gains[k + 1] / 256) * 253 : gains[k + 1] * 253 / 256;
      g2 = squared();
    }
  }

  // Gain decreases take effect one subframe early.
  for (int k = 1; k < 10; ++k) gains[k] = std::min(gains[k], gains[k + 1]);
  st->lastGain = gains[10];

  // Apply, interpolating per sample. Products are saturated: a wrapped sample would be a
  // full-scale click.
  for (int k = 0; k < 10; ++k) {
    int64_t g32 = static_cast<int64_t>(gains[k]) * 16;
    // g32 is the gain times 16 and grows by delta for L samples, 8 * 2 or 16 * 1 times the
    // difference, so it lands on gains[k + 1].
    const int64_t delta = static_cast<int64_t>(gains[k + 1] - gains[k]) * (1 << (4 - L2));
    for (int n = 0; n < L; ++n) {
      for (int b = 0; b < num_bands; ++b) {
        const int64_t x = out[b][k * L + n];
        if (k == 0) {
          // gains[0] comes from the previous frame, so the peak loop has not limited it. probe is
          // the output divided by 8: above 4095 means 32768 or more.
          const int64_t probe = (x * ((g32 + 127) >> 7)) >> 16;
          if (probe > 4095) {
            out[b][n] = 32767;
            continue;
          }
          if (probe < -4096) {
            out[b][n] = -32768;
            continue;
          }
        }
        out[b][k * L + n] = Saturate16((x * (g32 >> 4)) >> 16);
      }
      g32 += delta;
    }
  }
  return 0;
}

}  // namespace pelmor_apm
