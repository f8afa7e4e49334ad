// Four floats processed side by side (the compilers' vector extension; SSE on x86-64). Each
// lane does exactly what the scalar expression does, so a loop that runs four independent
// iterations in lanes gives the scalar loop's result to the bit.
#ifndef APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_
#define APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_

#include <cstring>

namespace pelmor_apm {

typedef float Lanes4 __attribute__((vector_size(16)));

inline Lanes4 LoadLanes(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void StoreLanes(float* p, Lanes4 v) { std::memcpy(p, &v, sizeof(v)); }
inline Lanes4 SplatLanes(float x) { return Lanes4{x, x, x, x}; }

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_
