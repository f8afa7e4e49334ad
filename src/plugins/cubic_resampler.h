// Cubic-interpolation resampler for 16-bit PCM blocks of one or two channels. Each channel
// keeps the last 8 input samples of the previous call, so consecutive blocks join without a
// seam; output lags the input by 4 input samples and needs no look-ahead. The output grid runs
// on across blocks, so blocks that do not hold a whole number of outputs (480 samples at 48 kHz
// to 22.05 kHz) lose none. Coefficients (13 fractional bits) are computed again only when the
// block length or the grid's phase changes. Not locked: one owner at a time.
#ifndef PLUGINS_CUBIC_RESAMPLER_H_
#define PLUGINS_CUBIC_RESAMPLER_H_

#include <cstdint>
#include <memory>
#include <vector>

// Per channel limits: input samples per call and outputs per call.
constexpr int32_t kCubicResamplerMaxInput = 7676;
constexpr int32_t kCubicResamplerMaxOutput = 7680;

struct CubicResamplerChannel;

struct CubicResampler {
  CubicResampler();
  ~CubicResampler();

  int32_t channels = 0;
  std::unique_ptr<CubicResamplerChannel> channel[2];
  std::vector<int16_t> split_in[2];
  std::vector<int16_t> split_out[2];
};

// Sets up `channels` (1 or 2) channel states converting `in_rate` to `out_rate`.
// 0, or -1 for a channel count or rate out of range.
int CubicResampler_Init(CubicResampler* self, int32_t in_rate, int32_t out_rate, int32_t channels);
// Resamples `in_count` interleaved samples into `out` (room for `out_capacity` samples) with
// `out_channels` (1 or 2) channels; `*out_count` gets the samples written. 0, or -1 for an
// unsupported channel setting, a block beyond the per-call limits or an output that would not
// fit (nothing is written then and `*out_count` is 0).
int CubicResampler_Process(CubicResampler* self, const int16_t* in, int32_t in_count, int16_t* out,
                           int32_t out_capacity, int32_t out_channels, int32_t* out_count);
void CubicResampler_Free(CubicResampler* self);

#endif  // PLUGINS_CUBIC_RESAMPLER_H_
