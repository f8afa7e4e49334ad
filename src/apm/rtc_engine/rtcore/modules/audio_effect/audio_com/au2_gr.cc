/*
 * Wraps the shared generator for the effects, adding a count limit and a sine written as integer
 * delays.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/au2_gr.h"

#include <cmath>

namespace {
constexpr float kTwoPi = 6.28318530717958647692f;
}  // namespace

void AU2_gr_clear(pelmor_apm::Generator* gen) { pelmor_apm::gr_init(gen); }

int AU2_gr_cfg(pelmor_apm::Generator* gen) {
  pelmor_apm::gr_cfg(gen);
  return gen->type;
}

int AU2_gr_proc(pelmor_apm::Generator* gen, const int16_t* in, int count, int16_t* out) {
  if (count < 0 || count > kAu2GrMaxCount) return -2;
  pelmor_apm::gr_proc(gen, in, count, out);
  return 0;
}

void AU2_gr_sinmono_f_proc(pelmor_apm::Generator* gen, int32_t* out, int count, float offset) {
  // Loads the initial phase once after a clear, so later calls continue the wave without a jump.
  if (!gen->phase_loaded) {
    gen->phase = gen->initial_phase;
    gen->phase_loaded = 1;
  }
  for (int i = 0; i < count; ++i) {
    gen->phase += gen->increment;
    out[i] = static_cast<int32_t>(std::sin(gen->phase) * gen->amplitude + offset);
  }
  // Removes whole turns so the float phase stays small and keeps its precision.
  gen->phase = gen->phase - kTwoPi * std::trunc(gen->phase / kTwoPi);
}
