// The general 16-bit filter: FIR, direct-form IIR, cascades of second- or fourth-order
// sections and moving average, mono or interleaved stereo (moving average mono only). The
// owner fills the configuration and coefficients; histories carry across calls.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTERS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTERS_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kFilterInputHistory = 1656;
constexpr int kFilterCoefficients = 600;
constexpr int kFilterMaxBlock = 1056;

enum FilterType { kFilterFir = -1, kFilterIir = 0, kFilterSections = 1, kFilterMovingAverage = 2 };

struct FilterChannel {
  int16_t in_history[kFilterInputHistory];  // FIR/IIR inputs; moving-average ring
  int32_t ring_pos;
  int32_t sum;
  float out_history[kFilterCoefficients];
  float sec_x[kFilterCoefficients];
  float sec_y[kFilterCoefficients];
};

struct FilterState {
  FilterChannel channel[2];
  float num[kFilterCoefficients];
  float den[kFilterCoefficients];
  int16_t num_length;  // also the moving-average length
  int16_t den_length;
  int32_t sections;
  int32_t order;     // section order, 2 or 4
  int32_t channels;  // 1 mono, 2 interleaved stereo
  int32_t type;      // FilterType
};

// 16-bit in and out, in place allowed. Unsupported types, orders, channel modes and blocks
// beyond the history sizes are fatal programming errors.
void fliter_proc(FilterState* filter, const int16_t* in, int count, int16_t* out);
void fliter_reset(FilterState* filter);

void fir_proc(int16_t* out, const int16_t* in, int count, FilterChannel* channel, const float* taps,
              int tap_count);
void iir_proc(int16_t* out, const int16_t* in, int count, float* out_history,
              FilterChannel* channel, const float* b, int nb, const float* a, int na);
// As filterc for order 2 or 4 only.
void filterNOrNsSec(const float* b, const float* a, int order, int sections, float* data, int count,
                    float* x_history, float* y_history);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTERS_H_
