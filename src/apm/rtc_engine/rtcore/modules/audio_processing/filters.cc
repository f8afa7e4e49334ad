/*
 * Filters 16-bit blocks with the coefficients and histories held in a FilterState. fliter_proc
 * splits stereo into two mono blocks, and Mono picks FIR, IIR or sections by type; the moving
 * average bypasses Mono. Both channels share num and den but keep separate histories, so the
 * blocks of a stream must arrive in order. in_history is a ring for the moving average and a
 * linear tail for FIR and IIR, so changing type calls for fliter_reset.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/filters.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/filter_design.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

inline int16_t ToS16(float v) {
  // Clamping comes first because casting an out-of-range float is undefined. The cast drops the
  // fraction: 1.9 gives 1 and -1.9 gives -1.
  if (v > 32767.f) return 32767;
  if (v < -32768.f) return -32768;
  return static_cast<int16_t>(v);
}

void MovingAverage(FilterState* f, const int16_t* in, int count, int16_t* out) {
  FilterChannel* ch = &f->channel[0];
  const int length = f->num_length;
  RTC_CHECK(length >= 1 && length <= kFilterInputHistory) << "fliter_proc moving average";
  const float scale = 1.f / static_cast<float>(length);
  for (int i = 0; i < count; ++i) {
    const int16_t x = in[i];
    // sum stays equal to the total of the ring's `length` entries, which holds only if ring,
    // position and sum start zeroed and num_length does not change midway.
    ch->sum += x - ch->in_history[ch->ring_pos];
    ch->in_history[ch->ring_pos] = x;
    ch->ring_pos = (ch->ring_pos + 1) % length;
    // A mean of 16-bit values stays within 16 bits, hence a plain cast without ToS16.
    out[i] = static_cast<int16_t>(scale * static_cast<float>(ch->sum));
  }
}

void Sections(FilterState* f, FilterChannel* ch, const int16_t* in, int count, int16_t* out) {
  RTC_CHECK(count <= kFilterMaxBlock) << "fliter_proc count=" << count;
  // Each section uses order + 1 entries in num, den, sec_x and sec_y, so 600 entries allow 200
  // sections of order 2 or 120 of order 4.
  RTC_CHECK(f->sections >= 0 && f->sections * (f->order + 1) <= kFilterCoefficients)
      << "fliter_proc sections=" << f->sections;
  float data[kFilterMaxBlock];
  for (int i = 0; i < count; ++i) data[i] = in[i];
  // Sections pass floats to each other, so rounding and clipping to 16 bits happen just once, at
  // the end.
  filterNOrNsSec(f->num, f->den, f->order, f->sections, data, count, ch->sec_x, ch->sec_y);
  for (int i = 0; i < count; ++i) out[i] = ToS16(data[i]);
}

void Mono(FilterState* f, FilterChannel* ch, const int16_t* in, int count, int16_t* out) {
  switch (f->type) {
    case kFilterFir:
      fir_proc(out, in, count, ch, f->num, f->num_length);
      break;
    case kFilterIir:
      iir_proc(out, in, count, ch->out_history, ch, f->num, f->num_length, f->den, f->den_length);
      break;
    case kFilterSections:
      Sections(f, ch, in, count, out);
      break;
    default:
      RTC_CHECK(false) << "fliter_proc type=" << f->type;
  }
}

}  // namespace

void fir_proc(int16_t* out, const int16_t* in, int count, FilterChannel* channel, const float* taps,
              int tap_count) {
  const int keep = tap_count - 1;
  RTC_CHECK(tap_count >= 1 && tap_count <= kFilterCoefficients &&
            count + keep <= kFilterInputHistory)
      << "fir_proc count=" << count << " taps=" << tap_count;
  int16_t x[kFilterInputHistory];
  std::memcpy(x, channel->in_history, sizeof(int16_t) * keep);
  // x holds the old tail followed by the whole block, so x[keep + i - j] never drops below index
  // 0, and `out` may be the same array as `in`.
  std::memcpy(x + keep, in, sizeof(int16_t) * count);
  for (int i = 0; i < count; ++i) {
    float y = 0.f;
    for (int j = 0; j < tap_count; ++j) y += x[keep + i - j] * taps[j];
    out[i] = ToS16(y);
  }
  // The last `keep` entries of x become the new tail. This also works for blocks shorter than the
  // tail, since x still contains older samples.
  std::memcpy(channel->in_history, x + count, sizeof(int16_t) * keep);
}

void iir_proc(int16_t* out, const int16_t* in, int count, float* out_history,
              FilterChannel* channel, const float* b, int nb, const float* a, int na) {
  const int keep_in = nb - 1;
  const int keep_out = na - 1;
  RTC_CHECK(nb >= 1 && na >= 1 && nb <= kFilterCoefficients && na <= kFilterCoefficients &&
            count + keep_in <= kFilterInputHistory && count + keep_out <= kFilterInputHistory)
      << "iir_proc count=" << count;
  int16_t x[kFilterInputHistory];
  float y[kFilterInputHistory];
  std::memcpy(x, channel->in_history, sizeof(int16_t) * keep_in);
  std::memcpy(x + keep_in, in, sizeof(int16_t) * count);
  std::memcpy(y, out_history, sizeof(float) * keep_out);
  for (int i = 0; i < count; ++i) {
    float v = 0.f;
    for (int j = 0; j < nb; ++j) v += b[j] * x[keep_in + i - j];
    // a[0] is not read; the coefficients must already be scaled so that it is 1.
    for (int j = 1; j < na; ++j) v -= a[j] * y[keep_out + i - j];
    // Feedback keeps the unclipped value and only `out` is clamped, so a loud passage does not
    // distort the filter's state.
    y[keep_out + i] = std::fabs(v) < 1e-6f ? 0.f : v;
    out[i] = ToS16(v);
  }
  std::memcpy(channel->in_history, x + count, sizeof(int16_t) * keep_in);
  std::memcpy(out_history, y + count, sizeof(float) * keep_out);
}

void filterNOrNsSec(const float* b, const float* a, int order, int sections, float* data, int count,
                    float* x_history, float* y_history) {
  RTC_CHECK(order == 2 || order == 4) << "filterNOrNsSec order=" << order;
  filterc(b, a, order, sections, data, count, x_history, y_history);
}

void fliter_proc(FilterState* filter, const int16_t* in, int count, int16_t* out) {
  if (filter->channels == 1) {
    if (filter->type == kFilterMovingAverage)
      MovingAverage(filter, in, count, out);
    else
      Mono(filter, &filter->channel[0], in, count, out);
    return;
  }
  RTC_CHECK(filter->channels == 2) << "fliter_proc channels=" << filter->channels;
  RTC_CHECK(filter->type != kFilterMovingAverage) << "fliter_proc: no stereo moving average";
  // For an odd count the last sample is neither read nor written.
  const int n = count / 2;
  RTC_CHECK(n <= kFilterMaxBlock) << "fliter_proc count=" << count;
  if (n <= 0) return;
  int16_t left[kFilterMaxBlock], right[kFilterMaxBlock];
  for (int i = 0; i < n; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
  Mono(filter, &filter->channel[0], left, n, left);
  Mono(filter, &filter->channel[1], right, n, right);
  for (int i = 0; i < n; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

// Only the histories are cleared; coefficients and configuration stay in place.
void fliter_reset(FilterState* filter) { std::memset(filter->channel, 0, sizeof(filter->channel)); }

}  // namespace pelmor_apm
