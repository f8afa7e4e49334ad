/*
 * Resamples in two steps: general_resample_cfg turns a pair of rates into stage functions,
 * coefficients and fixed-point ratios kept in the caller's state, and general_resample_proc pushes
 * samples through an optional pre-stage, the core and an optional post-stage. Filter histories
 * live in the same state, so the blocks of one stream must pass through one state in order, and
 * configuring again clears them. The marker is written last, which lets proc refuse a state whose
 * configuration failed.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"

#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/resampler_tables.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/silk_resampler_kernels.h"

namespace pelmor_apm {
namespace {

constexpr int kMaxPrePostBatch = 480;  // 10 ms at the reduced rate

// Core for equal reduced rates, e.g. 96000 to 48000, where silk_down2 has already done the
// conversion.
void CoreCopy(GeneralResampleState* /*state*/, int16_t* out, const int16_t* in, int32_t count) {
  if (out != in) std::memmove(out, in, count * sizeof(int16_t));
}

void CoreUp2HighQuality(GeneralResampleState* state, int16_t* out, const int16_t* in,
                        int32_t count) {
  upsample2_fixed(&state->iir, out, in, count);
}

void Up2HighQuality(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  // The state pointer is the first member of the Upsample2State embedded in the resampler.
  Upsample2State* st = reinterpret_cast<Upsample2State*>(s);
  upsample2_fixed(st, out, in, count);
}

int32_t Gcd(int32_t a, int32_t b) {
  while (b != 0) {
    const int32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

int general_resample_cfg(GeneralResampleState* st, int32_t in, int32_t out) {
  std::memset(st, 0, sizeof(*st));
  if (in < kGeneralResampleMinRate || in > kGeneralResampleMaxRate ||
      out < kGeneralResampleMinRate || out > kGeneralResampleMaxRate) {
    return -1;
  }
  // The strict comparisons keep the core's rates at or below 48000: 96000 is halved once, 192000
  // twice.
  if (in > 96000) {
    st->n_pre = 2;
    st->pre = silk_down4;
  } else if (in > 48000) {
    st->n_pre = 1;
    st->pre = silk_down2;
  }
  if (out > 96000) {
    st->n_post = 2;
    st->post = silk_up4;
  } else if (out > 48000) {
    st->n_post = 1;
    st->post = silk_up2;
  }
  if (st->n_pre + st->n_post > 0) {
    // Uses the unreduced rates. The shift is split because 192000 << 16 overflows 32 bits.
    // Rounding up keeps block lengths exact: 192000 to 44100 gives 15053, which maps 1920 samples
    // to 441, while 15052 would map them to 440.
    st->ratio_q16 = ((out << 13) / in) << 3;
    while (SMULWW(st->ratio_q16, in) < out) st->ratio_q16++;
    st->batch_size_prepost = in / 100;
    in >>= st->n_pre;
    out >>= st->n_post;
  }

  st->batch_size = in / 100;
  // Here 10 ms is not a whole number of samples, so the batch holds whole rate cycles instead:
  // 22050 and 32000 share the divisor 50, a cycle is 441 samples, and one fits in 480.
  if (in % 100 != 0) {
    const int32_t cycle = in / Gcd(in, out);
    st->batch_size = (kMaxPrePostBatch / cycle) * cycle;
    if (st->batch_size == 0) st->batch_size = kMaxPrePostBatch;
  }

  int32_t up2 = 0;
  int32_t down2 = 0;
  GeneralResampleStageFn interpolator = in > 24000 ? silk_up2 : Up2HighQuality;
  if (out > in) {
    if (out == 2 * in) {
      st->core = CoreUp2HighQuality;
    } else {
      st->core = silk_iir_fir;
      up2 = 1;
      st->up2 = interpolator;
    }
  } else if (out < in) {
    st->core = silk_down_fir;
    if (4 * out == 3 * in) {
      st->fir_fracs = 3;
      st->coefs = kResampler3_4Coefs;
    } else if (3 * out == 2 * in) {
      st->fir_fracs = 2;
      st->coefs = kResampler2_3Coefs;
    } else if (2 * out == in) {
      st->fir_fracs = 1;
      st->coefs = kResampler1_2Coefs;
    } else if (8 * out == 3 * in) {
      st->fir_fracs = 3;
      st->coefs = kResampler3_8Coefs;
    } else if (3 * out == in) {
      st->fir_fracs = 1;
      st->coefs = kResampler1_3Coefs;
    } else if (4 * out == in) {
      // Decimation by 4 in two halvings: 32000 goes to 16000 first, then the 1/2 table gives 8000.
      st->fir_fracs = 1;
      st->coefs = kResampler1_2Coefs;
      down2 = 1;
    } else if (6 * out == in) {
      st->fir_fracs = 1;
      st->coefs = kResampler1_3Coefs;
      down2 = 1;
    } else {
      st->core = silk_iir_fir;
      const int64_t o441 = 441LL * out;
      if (o441 == 80LL * in) {
        st->coefs = kResamplerARMA4_80_441;
      } else if (o441 == 120LL * in) {
        st->coefs = kResamplerARMA4_120_441;
      } else if (o441 == 160LL * in) {
        st->coefs = kResamplerARMA4_160_441;
      } else if (o441 == 240LL * in) {
        st->coefs = kResamplerARMA4_240_441;
      } else if (o441 == 320LL * in) {
        st->coefs = kResamplerARMA4_320_441;
      } else {
        // No table matches, e.g. 48000 to 44100, so the input is first interpolated to twice its
        // rate.
        up2 = 1;
        st->up2 = interpolator;
      }
    }
  } else {
    st->core = CoreCopy;
  }

  st->input_2x = up2 | down2;
  // Input step per output sample in Q16, counted after the optional doubling or halving: 32000 to
  // 8000 gives 131072, which is 2.0. It is rounded up like ratio_q16.
  st->inv_ratio_q16 = ((in << (14 + up2 - down2)) / out) << 2;
  while (SMULWW(st->inv_ratio_q16, out << down2) < (in << up2)) st->inv_ratio_q16++;
  st->marker = kGeneralResampleMarker;
  return 0;
}

int general_resample_proc(GeneralResampleState* st, int16_t* out, const int16_t* in,
                          int32_t count) {
  if (st->marker != kGeneralResampleMarker) return -1;
  // A negative count would index the kernels' histories backwards.
  if (count < 0) return -1;
  if (in == out) {
    // The copy buffer bounds an in-place block; a longer one would overrun it.
    if (count > kGeneralResampleCopyBuffer) return -1;
    std::memcpy(st->copy, in, count * sizeof(int16_t));
    in = st->copy;
  }
  // This path must return before the loop: without outer stages batch_size_prepost is 0 and count
  // would not go down.
  if (st->n_pre + st->n_post == 0) {
    st->core(st, out, in, count);
    return 0;
  }
  int16_t reduced[kMaxPrePostBatch];
  int16_t core_out[kMaxPrePostBatch];
  while (count > 0) {
    const int32_t n = count < st->batch_size_prepost ? count : st->batch_size_prepost;
    // Output samples at the final rate. For 8000 to 192000, n = 80 gives m = 1920, and the
    // post-stage reads m >> 2 = 480 samples, which just fills core_out.
    const int32_t m = SMULWB(st->ratio_q16, n);
    if (st->n_pre > 0) {
      st->pre(st->pre_state, reduced, in, n);
      if (st->n_post > 0) {
        st->core(st, core_out, reduced, n >> st->n_pre);
        st->post(st->post_state, out, core_out, m >> st->n_post);
      } else {
        st->core(st, out, reduced, n >> st->n_pre);
      }
    } else {
      st->core(st, core_out, in, n);
      st->post(st->post_state, out, core_out, m >> st->n_post);
    }
    in += n;
    out += m;
    count -= n;
  }
  return 0;
}

}  // namespace pelmor_apm
