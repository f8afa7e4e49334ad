// Fixed-point 2:1 decimator of two all-pass branches (three first-order sections each), shared
// by the echo canceller instance and the gain compressor's voice activity detector.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ALL_PASS_DOWN_BY_2_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ALL_PASS_DOWN_BY_2_H_

#include <cstdint>

namespace pelmor_apm {

// `count` samples in (even), count / 2 out; `state` holds eight values, zero at the start.
void AllPassDownBy2(const int16_t* in, int count, int16_t* out, int32_t* state);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_ALL_PASS_DOWN_BY_2_H_
