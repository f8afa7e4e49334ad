// The sharpening library's processor feature word, detected on first use (CPUID leaves 0, 1
// and 7 and the operating system's enabled register state) and then reused.
#ifndef KESH_CPU_FEATURES_H_
#define KESH_CPU_FEATURES_H_

#include <cstdint>

namespace kesh {

constexpr int32_t kCpuSse2 = 0x8;
constexpr int32_t kCpuSsse3 = 0x20;
constexpr int32_t kCpuSse41 = 0x40;
constexpr int32_t kCpuSse42 = 0x80;
constexpr int32_t kCpuAvx = 0x100;
constexpr int32_t kCpuAvx2 = 0x200;
constexpr int32_t kCpuAvx512 = 0x400;  // F, DQ, CD, BW and VL

// The feature word, detected on the first call.
int32_t cpu_features();
bool cpu_has_avx2();
bool cpu_has_avx512();

}  // namespace kesh

#endif  // KESH_CPU_FEATURES_H_
