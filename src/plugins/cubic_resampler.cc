#include "plugins/cubic_resampler.h"

#include <cmath>
#include <cstring>
#include <numeric>

namespace {

constexpr int kLookBack = 8;
constexpr int kHistorySize = 15360;

struct Tap {
  int16_t base;
  int16_t c[4];
};

}  // namespace

struct CubicResamplerChannel {
  int32_t last_length = 0;
  bool table_valid = false;
  int16_t history[kHistorySize] = {};
  Tap table[kCubicResamplerMaxOutput] = {};
  float in_rate = 0;
  float out_rate = 0;
  // The output grid runs on across blocks: `phase` counts the input samples since the last
  // point where an output falls exactly where a block of whole outputs would start one; it
  // wraps at `period`, the input samples between two such points.
  int64_t in_rate_i = 0;
  int64_t out_rate_i = 0;
  int64_t period = 0;
  int64_t phase = 0;
  int64_t table_phase = 0;
};

namespace {

int16_t Round13(float w) { return static_cast<int16_t>(std::lround(w * 8192.0f)); }

int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }

// The first output on the grid that a block starting `t` input samples after an aligned point
// produces. Output j sits at input position (j + 0.5) * r - 0.5; a block takes the outputs from
// its start on (downsampling), or those whose step falls in it (upsampling, where the first
// output reaches half a sample before the block). Either way the interpolation reads only
// samples the block has, and a block of whole outputs gets exactly n / r of them.
int64_t FirstOutput(const CubicResamplerChannel& ch, int64_t t) {
  if (ch.in_rate_i >= ch.out_rate_i) {
    return CeilDiv(2 * t * ch.out_rate_i + ch.out_rate_i - ch.in_rate_i, 2 * ch.in_rate_i);
  }
  return CeilDiv(t * ch.out_rate_i, ch.in_rate_i);
}

// Outputs of a block of n samples: the fraction a block length leaves over is carried to the
// next block, so no output is lost and the pitch and the time base stay as they were.
int32_t OutputsFor(const CubicResamplerChannel& ch, int32_t n) {
  return static_cast<int32_t>(FirstOutput(ch, ch.phase + n) - FirstOutput(ch, ch.phase));
}

void BuildTable(CubicResamplerChannel* ch, int32_t m) {
  const float r = ch->in_rate / ch->out_rate;
  const int64_t first = FirstOutput(*ch, ch->phase);
  const double exact_r = static_cast<double>(ch->in_rate_i) / static_cast<double>(ch->out_rate_i);
  for (int32_t i = 0; i < m; ++i) {
    // A block that starts on an aligned point keeps the coefficients it always had; elsewhere
    // the position is taken in double, as the grid's index can be large.
    const float pos = ch->phase == 0
                          ? (static_cast<float>(i) + 0.5f) * r - 0.5f
                          : static_cast<float>((static_cast<double>(first + i) + 0.5) * exact_r -
                                               0.5 - static_cast<double>(ch->phase));
    const float k = std::floor(pos);
    const float t = pos - k;
    const float t1 = t + 1.0f;
    const float u = 1.0f - t;
    const float w0 = ((-0.75f * t1 + 3.75f) * t1 - 6.0f) * t1 + 3.0f;
    const float w1 = (1.25f * t - 2.25f) * t * t + 1.0f;
    const float w2 = (1.25f * u - 2.25f) * u * u + 1.0f;
    const float w3 = 1.0f - w0 - w1 - w2;
    ch->table[i] = {static_cast<int16_t>(k), {Round13(w0), Round13(w1), Round13(w2), Round13(w3)}};
  }
  ch->table_valid = true;
  ch->table_phase = ch->phase;
}

// Resamples n samples of one channel into out; returns the output count.
int32_t ResampleChannel(CubicResamplerChannel* ch, const int16_t* in, int32_t n, int16_t* out) {
  int16_t* h = ch->history;
  // The look-back always holds the last 8 samples of the previous block, whatever its length.
  if (ch->last_length > 0) {
    std::memmove(h, h + ch->last_length, kLookBack * sizeof(int16_t));
  }
  std::memcpy(h + kLookBack, in, static_cast<size_t>(n) * sizeof(int16_t));
  const int32_t m = OutputsFor(*ch, n);
  if (n != ch->last_length || ch->phase != ch->table_phase || !ch->table_valid) BuildTable(ch, m);
  ch->last_length = n;
  ch->phase = (ch->phase + n) % ch->period;
  for (int32_t i = 0; i < m; ++i) {
    const Tap& tap = ch->table[i];
    const int16_t* s = h + tap.base + 3;
    int32_t acc = s[0] * tap.c[0] + s[1] * tap.c[1] + s[2] * tap.c[2] + s[3] * tap.c[3] + 4096;
    acc >>= 13;
    if (acc > 32767) acc = 32767;
    if (acc < -32768) acc = -32768;
    out[i] = static_cast<int16_t>(acc);
  }
  return m;
}

}  // namespace

CubicResampler::CubicResampler() = default;
CubicResampler::~CubicResampler() = default;

int CubicResampler_Init(CubicResampler* self, int32_t in_rate, int32_t out_rate, int32_t channels) {
  if (!self || (channels != 1 && channels != 2) || in_rate <= 0 || out_rate <= 0) return -1;
  CubicResampler_Free(self);
  self->channels = channels;
  for (int32_t c = 0; c < channels; ++c) {
    self->channel[c] = std::make_unique<CubicResamplerChannel>();
    self->channel[c]->in_rate = static_cast<float>(in_rate);
    self->channel[c]->out_rate = static_cast<float>(out_rate);
    self->channel[c]->in_rate_i = in_rate;
    self->channel[c]->out_rate_i = out_rate;
    self->channel[c]->period = in_rate / std::gcd(in_rate, out_rate);
  }
  return 0;
}

int CubicResampler_Process(CubicResampler* self, const int16_t* in, int32_t in_count, int16_t* out,
                           int32_t out_capacity, int32_t out_channels, int32_t* out_count) {
  *out_count = 0;
  if (!self || (self->channels != 1 && self->channels != 2) ||
      (out_channels != 1 && out_channels != 2) || in_count < 0) {
    return -1;
  }
  const int32_t n = in_count / self->channels;
  // Less than one sample per channel: nothing to resample, and the history stays as it is (an
  // empty block would also hand memcpy the null data of an unused split buffer).
  if (n == 0) return 0;
  // Past these limits the history and the coefficient table would overflow.
  if (n > kCubicResamplerMaxInput) return -1;
  const int32_t m = OutputsFor(*self->channel[0], n);
  if (m > kCubicResamplerMaxOutput || m * out_channels > out_capacity) return -1;

  if (self->channels == 2) {
    for (int c = 0; c < 2; ++c) {
      if (self->split_in[c].size() < static_cast<size_t>(n)) self->split_in[c].resize(n);
      if (self->split_out[c].size() < static_cast<size_t>(m)) self->split_out[c].resize(m);
    }
    for (int32_t i = 0; i < n; ++i) {
      self->split_in[0][i] = in[2 * i];
      self->split_in[1][i] = in[2 * i + 1];
    }
    int16_t* left = self->split_out[0].data();
    int16_t* right = self->split_out[1].data();
    ResampleChannel(self->channel[0].get(), self->split_in[0].data(), n, left);
    ResampleChannel(self->channel[1].get(), self->split_in[1].data(), n, right);
    if (out_channels == 1) {
      for (int32_t i = 0; i < m; ++i) out[i] = static_cast<int16_t>((left[i] + right[i]) >> 1);
    } else {
      for (int32_t i = 0; i < m; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
      }
    }
  } else {
    ResampleChannel(self->channel[0].get(), in, n, out);
    if (out_channels == 2) {
      for (int32_t i = m; i-- > 0;) {
        out[2 * i] = out[i];
        out[2 * i + 1] = out[i];
      }
    }
  }
  *out_count = m * out_channels;
  return 0;
}

void CubicResampler_Free(CubicResampler* self) {
  if (!self) return;
  for (int c = 0; c < 2; ++c) {
    self->channel[c].reset();
    self->split_in[c].clear();
    self->split_in[c].shrink_to_fit();
    self->split_out[c].clear();
    self->split_out[c].shrink_to_fit();
  }
  self->channels = 0;
}
