// Processor feature detection: one 32-bit flag word that every kernel-table initialiser takes,
// plus the logical-processor count of the same probe. Each call queries the processor afresh.
#ifndef CODEC_H264_COMMON_CPU_FEATURES_H_
#define CODEC_H264_COMMON_CPU_FEATURES_H_

#include <cstdint>

namespace PikeCommon {

// Bits of the CPU flag word.
enum : uint32_t {
  kCpuMmx = 0x00000001,
  kCpuMmxExt = 0x00000002,
  kCpuSse = 0x00000004,
  kCpuSse2 = 0x00000008,
  kCpuSse3 = 0x00000010,
  kCpuSse41 = 0x00000020,
  kCpu3dNow = 0x00000040,
  kCpu3dNowExt = 0x00000080,  // never set here
  kCpuAltivec = 0x00000100,   // never set here
  kCpuSsse3 = 0x00000200,
  kCpuSse42 = 0x00000400,
  kCpuAvx = 0x00000800,
  kCpuFpu = 0x00001000,
  kCpuHtt = 0x00002000,
  kCpuCmov = 0x00004000,
  kCpuMovbe = 0x00008000,
  kCpuAes = 0x00010000,
  kCpuFma = 0x00020000,
  kCpuAvx2 = 0x00040000,
  kCpuCacheLine16 = 0x10000000,
  kCpuCacheLine32 = 0x20000000,
  kCpuCacheLine64 = 0x40000000,
  kCpuCacheLine128 = 0x80000000,
};

// The flag word; 0 without CPUID or MMX. When `logical_processors` is non-null it receives the
// processor's logical-processor count (0 when the processor does not reveal it).
uint32_t PikeCPUFeatureDetect(int32_t* logical_processors);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_CPU_FEATURES_H_
