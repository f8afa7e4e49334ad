// Float to 16-bit conversions of the effect code: truncated toward zero and clamped, to
// [-32768, 32767] or, where a stage keeps its output symmetric, to [-32767, 32767].
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_SAMPLE_CLAMP_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_SAMPLE_CLAMP_H_

#include <cstdint>

inline int16_t AemClamp16(double v) {
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

inline int16_t AemClampSym16(double v) {
  if (v >= 32767.0) return 32767;
  if (v <= -32767.0) return -32767;
  return static_cast<int16_t>(v);
}

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_SAMPLE_CLAMP_H_
