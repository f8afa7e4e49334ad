// The equalisers' analysis and synthesis window: power-complementary over half its length
// (w[i]^2 + w[i + L/2]^2 = 1), so windowing twice and overlap-adding by L/2 gives the input back.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EQ_WINDOW_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EQ_WINDOW_H_

// Fills w[0..length); `double_precision` selects the graphic equaliser's arithmetic.
void FillEqWindow(float* w, int length, bool double_precision);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EQ_WINDOW_H_
