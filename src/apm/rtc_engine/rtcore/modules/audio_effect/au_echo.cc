#include "apm/rtc_engine/rtcore/modules/audio_effect/au_echo.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_effect/au_reverb.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/au2_gr.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/sample_clamp.h"

namespace {

constexpr float kModulatorLevelDb = -33.95769f;

// One channel: in_hist/out_hist hold the last M samples in front; the block is appended,
// processed and the last M kept for the next call.
void RunChannel(AuEcho* e, int c, const int16_t* in, int stride, int n, int m,
                const int32_t* delays, int16_t* out) {
  int16_t* xs = e->in_history[c];
  float* ys = e->out_history[c];
  for (int k = 0; k < n; ++k) xs[m + k] = in[k * stride];
  for (int k = 0; k < n; ++k) {
    const int d = delays != nullptr ? delays[k] : m;
    const float y = xs[m + k - d] + e->feedback * ys[m + k - d];
    ys[m + k] = y;
    const float dry = delays != nullptr ? e->dry * xs[m + k] : xs[m + k];
    out[k * stride] = AemClamp16(dry + e->wet * y);
  }
  std::memmove(xs, xs + n, sizeof(int16_t) * m);
  std::memmove(ys, ys + n, sizeof(float) * m);
  e->block_length[c] = n;
}

}  // namespace

void AU_echo_clear(AuEcho* e) {
  std::memset(e->in_history, 0, sizeof(e->in_history));
  std::memset(e->out_history, 0, sizeof(e->out_history));
  std::memset(e->block_length, 0, sizeof(e->block_length));
  AU2_gr_clear(&e->generator);
}

int AU_echo_cfg(AuEcho* e) {
  const double base = std::trunc(e->sample_rate * static_cast<double>(e->delay_ms) / 1000.0);
  const double swing = e->sample_rate * static_cast<double>(e->depth_ms) / 1000.0;
  // A swing beyond the base delay would reach samples not yet received; a non-finite
  // modulation would make the delays NaN, non-finite gains the samples.
  if (e->sample_rate <= 0 || (e->channels != 1 && e->channels != 2) || !(base >= 0) ||
      base >= kEchoMaxOrderDelay || !(swing >= 0) || swing > base ||
      !std::isfinite(e->mod_frequency) || !std::isfinite(e->wet) || !std::isfinite(e->feedback) ||
      !std::isfinite(e->dry)) {
    return -2;
  }
  e->Echo_D = static_cast<int32_t>(base);
  pelmor_apm::Generator& g = e->generator;
  g.sample_rate = static_cast<float>(e->sample_rate);
  g.channels = 1;
  g.frequency = e->mod_frequency;
  g.initial_phase = 0;
  g.type = pelmor_apm::kGeneratorSine;
  g.level_db = kModulatorLevelDb;
  AU2_gr_cfg(&g);
  g.amplitude = static_cast<float>(swing);
  return 0;
}

int AU_echo_proc(AuEcho* e, const int16_t* in, int count, int16_t* out) {
  const int channels = e->channels;
  if (channels != 1 && channels != 2) return -2;
  const int n = count / channels;
  const bool modulated = e->depth_ms != 0;
  const int m = modulated ? static_cast<int>(e->Echo_D + e->generator.amplitude) : e->Echo_D;
  // Histories hold M past samples and the block.
  if (count < 0 || n > kAuMaxPiece || m + n > kEchoHistory) return -2;
  int32_t delays[kAuMaxPiece];
  if (modulated) AU2_gr_sinmono_f_proc(&e->generator, delays, n, static_cast<float>(e->Echo_D));
  for (int c = 0; c < channels; ++c) {
    RunChannel(e, c, in + c, channels, n, m, modulated ? delays : nullptr, out + c);
  }
  return 0;
}
