// Linear sample buffers of the effect code (kept from index 0: append at the back, take from
// the front) and its standalone delay line. Plain records inside their owners.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_BUFOPT_BUFFER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_BUFOPT_BUFFER_H_

#include <cstdint>

constexpr int kBufoptSize = 96000;

struct bufopt_buffer {
  int16_t samples[kBufoptSize];
  int32_t count;  // valid samples at the front
};

struct bufopt_buffer_32 {
  int32_t entries[kBufoptSize];
  int32_t count;
};

struct bufopt_sized {
  int16_t* samples;
  int32_t count;
  int32_t capacity;
};

// Zeroes the samples; the owner resets the count.
void bufclear2(bufopt_buffer* buf);
// Appends min(n, free space) samples.
void putinbuf2(bufopt_buffer* buf, const int16_t* src, int n);
// Takes n samples from the front, zeros beyond the count; returns the number of zeros.
int putoutbuf2(bufopt_buffer* buf, int16_t* dst, int n);
// 1 and n samples from the front when the count reaches n; else 0 and nothing taken.
int putoutAPI_ForReframe2(bufopt_buffer* buf, int16_t* dst, int n);
// Appends min(n, free space) samples of src x 32768, saturated.
void putinbuf_iNormalize2(bufopt_buffer* buf, const float* src, int n);
// As putoutAPI_ForReframe2, but dst gets n zeros when fewer are held.
int putout_forReframe_02(bufopt_buffer* buf, int16_t* dst, int n);

void buf_32uint_clear2(bufopt_buffer_32* buf);
// Returns the number appended.
int putin_32uint2(bufopt_buffer_32* buf, const int32_t* src, int n);
// Drops n entries from the front.
void putout_32uint_nottooutput2(bufopt_buffer_32* buf, int n);

// Allocates `capacity` zeroed samples; returns the capacity, 0 when it is not positive or
// memory runs out.
int Bufcreateloc2(bufopt_sized* buf, int capacity);
// 1 when samples were freed, 0 when there were none.
int Buffreeloc2(bufopt_sized* buf);
void putinloc2(bufopt_sized* buf, const int16_t* src, int n);
void putout_onlymoveloc2(bufopt_sized* buf, int n);
void discardloc2(bufopt_sized* buf);

constexpr int kAu2MaxDelay = 105600;

// Delays interleaved audio by `tao` samples.
struct au2_delay {
  int16_t history[kAu2MaxDelay];
  int32_t tao;            // total delay, interleaved samples
  int32_t delay_samples;  // per channel
  float delay_ms;
  int32_t channels;
  int32_t sample_rate;
};

void AU2_delay_clear(au2_delay* delay);
// tao = channels x delay_samples. Returns tao, or -2 (tao unchanged) when it would not be
// below 105600 or is negative.
int AU2_delay_cfg(au2_delay* delay);
// tao = trunc(sample_rate x delay_ms / 1000) x channels; results as AU2_delay_cfg.
int AU2_delay_timein_cfg(au2_delay* delay);
// out = in delayed by tao samples (out may be in). 0, -2 for a negative count, 6 when the
// work buffer cannot be allocated (out untouched).
int AU2_delay_proc(au2_delay* delay, const int16_t* in, int count, int16_t* out);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_BUFOPT_BUFFER_H_
