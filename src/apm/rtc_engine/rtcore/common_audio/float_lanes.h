// Four floats processed side by side (the compilers' vector extension; SSE on x86-64). Each
// lane does exactly what the scalar expression does, so a loop that runs four independent
// iterations in lanes gives the scalar loop's result to the bit.
#ifndef APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_
#define APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_

#include <cstdint>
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

// Comparisons of Lanes4 give all-ones (true) or zero per lane.
typedef int32_t Mask4 __attribute__((vector_size(16)));

inline Mask4 LaneBits(Lanes4 v) {
  Mask4 m;
  std::memcpy(&m, &v, sizeof(m));
  return m;
}
inline Lanes4 LaneFloats(Mask4 m) {
  Lanes4 v;
  std::memcpy(&v, &m, sizeof(v));
  return v;
}
// mask ? a : b, lane by lane.
inline Lanes4 SelectLanes(Mask4 mask, Lanes4 a, Lanes4 b) {
  return LaneFloats((LaneBits(a) & mask) | (LaneBits(b) & ~mask));
}
inline Lanes4 AbsLanes(Lanes4 v) { return LaneFloats(LaneBits(v) & 0x7fffffff); }
inline bool AnyLane(Mask4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_FLOAT_LANES_H_
